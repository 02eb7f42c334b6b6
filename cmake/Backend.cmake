# Chooses the lgpio backend and provides the target epaper29::lgpio.
#   EPD_BACKEND=lgpio  the real library (find_path/find_library, so CMAKE_PREFIX_PATH works)
#   EPD_BACKEND=sim    the simulated board in sim/
#   EPD_BACKEND=auto   the real library where it is found, the simulated board otherwise
string(TOLOWER "${EPD_BACKEND}" _backend)
if(NOT _backend MATCHES "^(auto|lgpio|sim)$")
    message(FATAL_ERROR "EPD_BACKEND must be auto, lgpio or sim (got '${EPD_BACKEND}')")
endif()

if(NOT _backend STREQUAL "sim")
    find_path(LGPIO_INCLUDE_DIR lgpio.h)
    find_library(LGPIO_LIBRARY lgpio)
endif()

if(_backend STREQUAL "lgpio" AND (NOT LGPIO_INCLUDE_DIR OR NOT LGPIO_LIBRARY))
    # Kept short so CMake prints it as one line.
    message(FATAL_ERROR "lgpio not found: install liblgpio-dev (or set CMAKE_PREFIX_PATH)")
endif()

if(NOT _backend STREQUAL "sim" AND LGPIO_INCLUDE_DIR AND LGPIO_LIBRARY)
    set(EPD_BACKEND_SIM OFF CACHE INTERNAL "")
    find_package(Threads REQUIRED)
    add_library(epaper29-lgpio INTERFACE)
    target_include_directories(epaper29-lgpio INTERFACE ${LGPIO_INCLUDE_DIR})
    target_link_libraries(epaper29-lgpio INTERFACE ${LGPIO_LIBRARY} Threads::Threads)
    add_library(epaper29::lgpio ALIAS epaper29-lgpio)
    message(STATUS "EPD backend: lgpio, the real library (${LGPIO_LIBRARY})")
else()
    set(EPD_BACKEND_SIM ON CACHE INTERNAL "")
    # The target epaper29::lgpio is defined in sim/CMakeLists.txt.
    message(STATUS "EPD backend: sim, the simulated board and panel")
endif()
