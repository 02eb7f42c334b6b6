# Adds every folder below the current one that has a CMakeLists.txt of its own, in name order,
# so a new group of tests, tools or benchmarks builds with no edit of a shared file (a command
# that is installed is also named once in cmake/Commands.cmake).
function(epd_add_child_dirs)
    file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _children)
    foreach(_child ${_children})
        if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
            add_subdirectory(${_child})
        endif()
    endforeach()
endfunction()
