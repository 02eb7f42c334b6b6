# Gives every name the C++ layer's object defines a name of its own, but namespace epaper29's
# (the layer's interface) and the standard library's (template and inline code the compiler
# emits in every program that uses it, shared with the program's copy): the driver's delay,
# SPI_handle, Image and the rest become __epaper29_layer_delay and so on, so that a program's own
# delay or SPI_handle is its own and the layer's is the layer's. A group of inline code (a COMDAT
# group, named by its symbol) renamed this way is the layer's alone too, never dropped for a
# program's copy of it.
#   cmake -DNM=nm -DOBJCOPY=objcopy -DIN=all.o -DOUT=layer.o -P layer_names.cmake
execute_process(COMMAND ${NM} --defined-only --format=posix ${IN}
                OUTPUT_VARIABLE _symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _symbols "${_symbols}")
set(_renames "")
foreach(_line ${_symbols})
    string(REGEX MATCH "^([^ ]+) ([A-Za-z])" _ "${_line}")
    set(_name "${CMAKE_MATCH_1}")
    set(_kind "${CMAKE_MATCH_2}")
    # Lower case is a local symbol already, a section's name, or a debugging one.
    if(NOT _kind MATCHES "^[A-Zu]$")
        continue()
    endif()
    # The interface: namespace epaper29's functions, data, classes' type information and thunks.
    if(_name MATCHES "^_Z(N|NK|TI|TS|TV|TT|Th[^_]*_N|Tv[^_]*_[^_]*_N)8epaper29")
        continue()
    endif()
    # The standard library's templates and inline functions, with their local statics and guards.
    if(_name MATCHES "^_Z(GV|TH|TW)?Z?(N|NK)?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx|10__cxxabiv1)"
       OR _name MATCHES "^_ZT[ISV](St|N9__gnu_cxx|N10__cxxabiv1)"
       OR _name MATCHES "^DW\\.ref\\.")
        continue()
    endif()
    string(APPEND _renames "${_name} __epaper29_layer_${_name}\n")
endforeach()
get_filename_component(_dir ${OUT} DIRECTORY)
file(WRITE ${OUT}.names "${_renames}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.names ${IN} ${OUT}
                COMMAND_ERROR_IS_FATAL ANY)
