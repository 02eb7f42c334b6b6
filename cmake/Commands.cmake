# The commands the project installs, each with the line its manual page gives it. Install rules,
# manual pages, the Debian package and the test of --help and --version all follow this list, so
# a new command is one line here beside its folder under tools/.
set(EPD_COMMANDS
    "epd-demo:show the demo on the 2.9-inch four-colour e-paper panel"
    "epd-show:show a picture on the e-paper panel"
    "epd-convert:convert a PNG or JPEG picture to the e-paper panel's inks"
    "epd-text:put lines of text on the e-paper panel"
    "epd-doctor:check the board and the e-paper panel")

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
