# Fails when a file of a part of the project includes a header of a part beside it or above it:
# each part is built on the parts below it alone. Run as
#   cmake -DSOURCE_DIR=<the project> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

# Each folder and its floor, lowest first. epd/panel holds what every part shares (the panel's
# size, its colours, the export mark); the folders on one floor know nothing of each other. A
# folder not named here (tools/, examples/, tests/, bench/) is above them all.
set(floors
    epd/panel=0
    hal=1 sim=1 fonts=1
    epd=2 gui=2 convert=2
    cli=3 card=3
    cxx=4
    python=5 app=5)
# A folder that is built on one part alone, and may include no header but that part's and its
# own: the Python module is a binding of the C++ layer, and anything it needs from beneath is
# the C++ layer's to give (for C++ programs too). A header of no folder here (a generated one)
# is refused to it as well.
set(only_python cxx)

set(folders "")
foreach(pair IN LISTS floors)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 dir)
    list(GET pair 1 level)
    list(APPEND folders ${dir})
    set(floor_${dir} ${level})
endforeach()

# A folder's files, less those of a folder of its own inside it (epd/panel in epd).
function(files_of dir patterns out)
    list(TRANSFORM patterns PREPEND ${SOURCE_DIR}/${dir}/)
    file(GLOB_RECURSE found ${patterns})
    set(kept "")
    foreach(file IN LISTS found)
        set(inner FALSE)
        foreach(other IN LISTS folders)
            string(LENGTH "${other}" long)
            string(LENGTH "${dir}" short)
            if(long GREATER short AND file MATCHES "^${SOURCE_DIR}/${other}/")
                set(inner TRUE)
            endif()
        endforeach()
        if(NOT inner)
            list(APPEND kept ${file})
        endif()
    endforeach()
    set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Every header of these folders, by its name.
foreach(dir IN LISTS folders)
    files_of(${dir} "*.h;*.hpp" headers)
    foreach(path IN LISTS headers)
        get_filename_component(h ${path} NAME)
        if(DEFINED home_${h} AND NOT home_${h} STREQUAL dir)
            message(FATAL_ERROR "${h} is in both ${home_${h}}/ and ${dir}/: name one anew")
        endif()
        set(home_${h} ${dir})
    endforeach()
endforeach()

set(faults "")
foreach(dir IN LISTS folders)
    files_of(${dir} "*.h;*.hpp;*.c;*.cpp" files)
    foreach(file IN LISTS files)
        file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" included "${line}")
            get_filename_component(name "${included}" NAME)
            file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
            if(DEFINED only_${dir} AND NOT home_${name} STREQUAL dir
               AND NOT home_${name} IN_LIST only_${dir})
                list(APPEND faults "${shown}: ${name}, not of ${only_${dir}}/ or ${dir}/")
                continue()
            endif()
            if(NOT DEFINED home_${name} OR home_${name} STREQUAL dir)
                continue()
            endif()
            set(there ${home_${name}})
            if(NOT floor_${there} LESS floor_${dir})
                list(APPEND faults "${shown}: ${name} of ${there}/, not below ${dir}/")
            endif()
        endforeach()
    endforeach()
endforeach()
if(faults)
    list(JOIN faults "\n" faults)
    message(FATAL_ERROR "includes that do not run downward:\n${faults}")
endif()
