# The commands the project installs, each with the line its manual page gives it. Install rules,
# manual pages, the Debian package and the test of --help and --version all follow this list, so
# a new command is one line here beside its folder under tools/.
set(EPD_COMMANDS
    "epd-demo:show the demo on the 2.9-inch four-colour e-paper panel"
    "epd-show:show a picture on the e-paper panel"
    "epd-convert:convert a PNG, JPEG or WebP picture to the e-paper panel's inks"
    "epd-text:put lines of text on the e-paper panel"
    "epd-doctor:check the board and the e-paper panel"
    "epd-serve:the e-paper panel as a small service, with a web page and an API")

# EPD_COMMAND_NAMES: the names alone, in the order above. EPD_COMMAND_WHAT_<name>: its line.
set(EPD_COMMAND_NAMES)
foreach(_entry ${EPD_COMMANDS})
    string(FIND "${_entry}" ":" _colon)
    string(SUBSTRING "${_entry}" 0 ${_colon} _name)
    math(EXPR _colon "${_colon} + 1")
    string(SUBSTRING "${_entry}" ${_colon} -1 _what)
    list(APPEND EPD_COMMAND_NAMES ${_name})
    set(EPD_COMMAND_WHAT_${_name} "${_what}")
endforeach()

# The commands of the list that this build makes: epd-serve is left out where its HTTP and JSON
# libraries are missing. Called once every folder has been added.
function(epd_built_commands out)
    set(_built)
    foreach(_name ${EPD_COMMAND_NAMES})
        if(TARGET ${_name})
            list(APPEND _built ${_name})
        endif()
    endforeach()
    set(${out} ${_built} PARENT_SCOPE)
endfunction()
