# What the tree gives to programs outside it, in one place:
#   - the namespaced targets epaper29::panel, ::epd, ::gui, ::fonts, ::text, ::text-card,
#     ::convert, ::epaper29 (the C++ layer) and ::sim, for a project that adds this tree with
#     add_subdirectory() or FetchContent as much as for one that finds the installed package;
#   - `cmake --install`: libraries, headers under include/epaper29/, the commands, the docs, the
#     CMake package with its version file, and the pkg-config files, all relocatable;
#   - `cpack -G DEB`: the same tree as a Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(EPD_INSTALL "Install rules and packaging" ${PROJECT_IS_TOP_LEVEL})

# ---- Version header ------------------------------------------------------------------------

# Configured beside the driver (CMakeLists.txt); the commands take it too.
set(_epd_version_dir ${PROJECT_BINARY_DIR}/version)

epd_built_commands(_epd_commands)
foreach(_cmd ${_epd_commands})
    target_include_directories(${_cmd} PRIVATE ${_epd_version_dir})
endforeach()

# ---- Targets -------------------------------------------------------------------------------

# target:exported name. The commands' shared code (cli/) is not among them: it is their process
# policy, built into each command and into the C++ layer.
set(_epd_libraries epaper29-panel:panel epaper29-hal:hal epaper29-epd:epd epaper29-fonts:fonts
                   epaper29-gui:gui epaper29-text:text epaper29-text-card:text-card
                   epaper29-convert:convert epaper29:epaper29)
if(EPD_BACKEND_SIM)
    list(APPEND _epd_libraries epaper29-sim:sim)
    set(EPD_PACKAGE_BACKEND sim)
else()
    list(APPEND _epd_libraries epaper29-lgpio:lgpio)
    set(EPD_PACKAGE_BACKEND lgpio)
endif()

# The installed headers, each library's by the folder its target is defined in, all under
# include/epaper29/ and reached with that prefix (<epaper29/2in9_epd.h>), so that none of their
# names is on a program's include path alone. The simulated board's stand-in lgpio.h goes in a
# folder of its own, for a program written against lgpio that epaper29-sim.pc points there.
set(_epd_include ${CMAKE_INSTALL_INCLUDEDIR}/epaper29)
set(_epd_sim_include ${_epd_include}/sim)
set(_epd_headers epaper29-hal:kd_lgpio.h epaper29-hal:board_messages.h epaper29-epd:2in9_epd.h
                 epaper29-panel:panel/epaper29_export.h epaper29-panel:panel/epd_colors.h
                 epaper29-panel:panel/epd_panel.h epaper29-panel:panel/bad_input.h epaper29-fonts:fonts.h epaper29-gui:epd_gui.h
                 epaper29-text:epd_text.h epaper29-text-card:text_card.h
                 epaper29-convert:epd_convert.h epaper29-cxx:epaper29.hpp)
if(EPD_BACKEND_SIM)
    list(APPEND _epd_headers epaper29-sim:include/epd_sim.h epaper29-sim:include/panel_model.h)
endif()
# The same layout in the build tree, for a project that adds this tree with add_subdirectory().
set(_epd_build_include ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${_epd_build_include}/epaper29)
set(_epd_header_files)
foreach(_entry ${_epd_headers})
    string(REPLACE ":" ";" _entry ${_entry})
    list(GET _entry 0 _target)
    list(GET _entry 1 _header)
    get_target_property(_dir ${_target} SOURCE_DIR)
    get_filename_component(_name ${_header} NAME)
    list(APPEND _epd_header_files ${_dir}/${_header})
    file(CREATE_LINK ${_dir}/${_header} ${_epd_build_include}/epaper29/${_name} SYMBOLIC)
endforeach()
file(CREATE_LINK ${_epd_version_dir}/epaper29_version.h
     ${_epd_build_include}/epaper29/epaper29_version.h SYMBOLIC)

# The tree's own targets, which include the headers by their plain names from the source
# folders; a program outside the tree sees only the prefixed layout.
function(_epd_mark_in_tree dir)
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    if(_targets)
        set_property(TARGET ${_targets} PROPERTY EPD_IN_TREE ON)
    endif()
    get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(_subdir ${_subdirs})
        _epd_mark_in_tree(${_subdir})
    endforeach()
endfunction()
_epd_mark_in_tree(${PROJECT_SOURCE_DIR})

set(_epd_targets)
foreach(_entry ${_epd_libraries})
    string(REPLACE ":" ";" _entry ${_entry})
    list(GET _entry 0 _target)
    list(GET _entry 1 _name)
    list(APPEND _epd_targets ${_target})
    # A folder may name its own target so already.
    if(NOT TARGET epaper29::${_name})
        add_library(epaper29::${_name} ALIAS ${_target})
    endif()
    set_target_properties(${_target} PROPERTIES EXPORT_NAME ${_name})
    # The headers are C++20 (std::span, inline constexpr): a program needs no standard of its own.
    if(NOT _name STREQUAL "lgpio")
        target_compile_features(${_target} INTERFACE cxx_std_20)
    endif()

    get_target_property(_type ${_target} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        if(_name STREQUAL "epaper29")
            set(_output epaper29)
        else()
            set(_output epaper29-${_name})
        endif()
        # Before 1.0 a new minor version may change the interface, so it is in the SONAME.
        set_target_properties(${_target} PROPERTIES
            OUTPUT_NAME ${_output}
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
            INSTALL_RPATH "$ORIGIN")
    endif()

    # Source folders only for the tree's own targets; for everyone else the prefixed layout.
    get_target_property(_dirs ${_target} INTERFACE_INCLUDE_DIRECTORIES)
    set(_wrapped)
    if(_dirs)
        foreach(_dir ${_dirs})
            if(_dir MATCHES "^\\$<")
                list(APPEND _wrapped "${_dir}")
            else()
                list(APPEND _wrapped
                     "$<BUILD_INTERFACE:$<$<BOOL:$<TARGET_PROPERTY:EPD_IN_TREE>>:${_dir}>>")
            endif()
        endforeach()
    endif()
    if(NOT _name STREQUAL "lgpio")
        list(APPEND _wrapped "$<BUILD_INTERFACE:${_epd_build_include}>"
                             "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    endif()
    set_property(TARGET ${_target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_wrapped}")
endforeach()

if(NOT EPD_BACKEND_SIM)
    # The system's lgpio by name, wherever the installed tree ends up; only the driver's own
    # sources include lgpio.h.
    set_property(TARGET epaper29-lgpio PROPERTY INTERFACE_LINK_LIBRARIES
                 "$<BUILD_INTERFACE:${LGPIO_LIBRARY}>;$<INSTALL_INTERFACE:lgpio>;Threads::Threads")
endif()

if(NOT EPD_INSTALL)
    return()
endif()

# ---- Install tree --------------------------------------------------------------------------

set(_epd_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/epaper29)
set(_epd_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(BUILD_SHARED_LIBS)
    # The commands find the libraries beside them, wherever the tree is copied.
    file(RELATIVE_PATH _bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${_epd_commands} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
endif()

install(TARGETS ${_epd_targets} EXPORT epaper29Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${_epd_commands} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${_epd_header_files} ${_epd_version_dir}/epaper29_version.h
        DESTINATION ${_epd_include})
if(EPD_BACKEND_SIM)
    install(FILES ${PROJECT_SOURCE_DIR}/sim/include/lgpio.h DESTINATION ${_epd_sim_include})
endif()

# Manual pages made from each command's --help and --version, where help2man is at hand; a Pi
# building for itself goes without.
find_program(EPD_HELP2MAN help2man)
if(EPD_HELP2MAN)
    set(_epd_pages)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
    foreach(_cmd ${_epd_commands})
        set(_page ${PROJECT_BINARY_DIR}/man/${_cmd}.1)
        add_custom_command(OUTPUT ${_page}.gz
                           COMMAND ${EPD_HELP2MAN} --no-info "--name=${EPD_COMMAND_WHAT_${_cmd}}"
                                   --output=${_page} $<TARGET_FILE:${_cmd}>
                           COMMAND gzip -9nf ${_page}
                           DEPENDS ${_cmd}
                           COMMENT "Manual page for ${_cmd}" VERBATIM)
        list(APPEND _epd_pages ${_page}.gz)
    endforeach()
    add_custom_target(epd_man_pages ALL DEPENDS ${_epd_pages})
    install(FILES ${_epd_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The service's systemd unit, where the package puts units (systemd looks in
# /usr/local/lib/systemd/system too), and its generator, which adds the Pi's groups where they
# exist. The unit runs epd-serve from where it is installed: the prefix is the one given at
# install time (`cmake --install --prefix`, the package's /usr), so it is written then.
# Beside it, the one-shot unit and its timer, for a panel with nothing running between refreshes
# (neither enabled).
if(TARGET epd-serve)
    set(_units ${PROJECT_BINARY_DIR}/install/epd-serve.service
               ${PROJECT_BINARY_DIR}/install/epd-serve-once.service)
    install(CODE "
        set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
        if(NOT IS_ABSOLUTE \"\${_bindir}\")
            set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
        endif()
        set(EPD_SERVE \"\${_bindir}/epd-serve\")
        foreach(_name epd-serve epd-serve-once)
            configure_file(\"${PROJECT_SOURCE_DIR}/tools/epd-serve/\${_name}.service.in\"
                           \"${PROJECT_BINARY_DIR}/install/\${_name}.service\" @ONLY)
        endforeach()
    ")
    install(FILES ${_units} ${PROJECT_SOURCE_DIR}/tools/epd-serve/epd-serve-once.timer
            DESTINATION lib/systemd/system)
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/epd-serve/epd-serve-generator
            DESTINATION lib/systemd/system-generators)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/fonts/LICENSE-OFL.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The CMake package.
install(EXPORT epaper29Targets NAMESPACE epaper29:: DESTINATION ${_epd_cmake_dir})
get_target_property(_type epaper29-epd TYPE)
if(_type STREQUAL "STATIC_LIBRARY")
    set(EPD_PACKAGE_STATIC TRUE)
else()
    set(EPD_PACKAGE_STATIC FALSE)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/epaper29Config.cmake.in
                              ${PROJECT_BINARY_DIR}/package/epaper29Config.cmake
                              INSTALL_DESTINATION ${_epd_cmake_dir})
# Before 1.0, 0.2 and 0.3 are different interfaces.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/epaper29ConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/epaper29Config.cmake
              ${PROJECT_BINARY_DIR}/package/epaper29ConfigVersion.cmake
        DESTINATION ${_epd_cmake_dir})

# pkg-config, with the prefix found from where the .pc file lies. A static build lists what its
# libraries need in Requires and Libs, a shared one in their private forms.
file(RELATIVE_PATH EPD_PC_TO_PREFIX /${_epd_pc_dir} /)
string(REGEX REPLACE "/$" "" EPD_PC_TO_PREFIX "${EPD_PC_TO_PREFIX}")
if(EPD_PACKAGE_STATIC)
    set(EPD_PC_PRIVATE "")
else()
    set(EPD_PC_PRIVATE ".private")
endif()
if(EPD_BACKEND_SIM)
    # The simulated board's library, not its package: epaper29-sim.pc puts its lgpio.h on the
    # include path, which a program of the panel's own does not want.
    set(EPD_PC_REQUIRES "libpng libjpeg libwebp freetype2 fontconfig harfbuzz fribidi libunibreak")
    set(EPD_PC_BACKEND_LIBS " -lepaper29-sim")
else()
    set(EPD_PC_REQUIRES "libpng libjpeg libwebp freetype2 fontconfig harfbuzz fribidi libunibreak")
    # On the Libs line itself for static libraries, after them on a line of its own otherwise.
    if(EPD_PACKAGE_STATIC)
        set(EPD_PC_BACKEND_LIBS " -llgpio -pthread")
    else()
        set(EPD_PC_BACKEND_LIBS "\nLibs.private: -llgpio -pthread")
    endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/epaper29.pc.in
               ${PROJECT_BINARY_DIR}/package/epaper29.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/epaper29.pc DESTINATION ${_epd_pc_dir})
if(EPD_BACKEND_SIM)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/package/epaper29-sim.pc.in
                   ${PROJECT_BINARY_DIR}/package/epaper29-sim.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/epaper29-sim.pc DESTINATION ${_epd_pc_dir})
endif()

# ---- Debian package ------------------------------------------------------------------------

if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

set(EPD_DEB_MAINTAINER "epaper29 developers <epaper29@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

# Debian wants its copyright notice and changelog (changelog.gz: the package is built here,
# not from a Debian source package) in the package's doc folder; they are
# installed for the package only (component "debian", which a plain install leaves out).
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/changelog ${PROJECT_BINARY_DIR}/package/changelog
               @ONLY)
set(_epd_changelog ${PROJECT_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${_epd_changelog}
                   COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/package/changelog > ${_epd_changelog}
                   DEPENDS ${PROJECT_BINARY_DIR}/package/changelog VERBATIM)
add_custom_target(epd_deb_changelog ALL DEPENDS ${_epd_changelog})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/copyright ${_epd_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME epaper29)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "epaper29 developers")
set(CPACK_PACKAGE_CONTACT "${EPD_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "driver and drawing library for a 2.9-inch four-colour e-paper panel")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};epaper29;ALL;/"
                                 "${PROJECT_BINARY_DIR};epaper29;debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EPD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# epd-text's default font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
if(EPD_BACKEND_SIM)
    set(_epd_deb_backend
        "This build drives a simulated board and panel: programs linked against it run\n"
        "anywhere and leave a PNG picture of every refresh.")
else()
    set(_epd_deb_backend
        "This build drives the real panel through lgpio on a Raspberry Pi.")
endif()
# One line for each command, kept as it is by Debian's tools (it starts with a space).
set(_epd_deb_commands)
foreach(_cmd ${_epd_commands})
    string(APPEND _epd_deb_commands " ${_cmd}: ${EPD_COMMAND_WHAT_${_cmd}}\n")
endforeach()
# CPack puts the summary before it as the synopsis.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Libraries, headers and commands for a 168 x 384 e-paper panel with black,\n"
    "white, yellow and red inks, wired to a Raspberry Pi's SPI bus: the panel\n"
    "driver, a drawing library with shapes and five bitmap fonts, a converter\n"
    "from PNG and JPEG pictures to the panel's inks, a small C++ layer and,\n"
    "where it was built, the Python module epaper29.\n"
    "Programs find them with CMake (find_package(epaper29)) or pkg-config.\n"
    "The commands:\n"
    ${_epd_deb_commands}
    ${_epd_deb_backend})
if(NOT EPD_PACKAGE_STATIC)
    # Shared libraries in /usr/lib: a shlibs file for the packages built against them, and the
    # dynamic linker's cache refreshed on install.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/package/triggers)
else()
    # Static libraries leave their own dependencies to the programs linked against them.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS 
        "libpng-dev, libjpeg-dev, libwebp-dev, libfreetype-dev, libfontconfig-dev")
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libharfbuzz-dev, libfribidi-dev, libunibreak-dev")
    if(NOT EPD_BACKEND_SIM)
        string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", liblgpio-dev")
    endif()
endif()
if(TARGET epaper29_python)
    # The module is built for one version of Python, as Debian's own modules are.
    set(_epd_python_depends
        "python3 (>= ${EPD_PYTHON_VERSION}), python3 (<< ${EPD_PYTHON_NEXT_VERSION})")
    if(CPACK_DEBIAN_PACKAGE_DEPENDS)
        string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${_epd_python_depends}")
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_epd_python_depends}")
    endif()
    # Pillow images in and out.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pil")
endif()
include(CPack)
