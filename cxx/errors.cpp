// The C++ layer's errors (the kinds and their names, Error and BadInput), and its version.
#include "layer.h"

namespace epaper29 {

std::string_view version() {
    return epdconv::kVersion;
}

// ---- errors -------------------------------------------------------------------------------

std::string_view name(ErrorKind kind) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point out a new kind left without a name. Moved breaks out to the return below, which also
    // answers for a value outside the enumeration.
    switch (kind) {
        case ErrorKind::BadInput:
            return "bad-input";
        case ErrorKind::NoGpioChip:
            return "no-gpio-chip";
        case ErrorKind::NoAccess:
            return "no-access";
        case ErrorKind::LinesInUse:
            return "lines-in-use";
        case ErrorKind::NoSpi:
            return "no-spi";
        case ErrorKind::NoAnswer:
            return "no-answer";
        case ErrorKind::Transfer:
            return "transfer";
        case ErrorKind::Stopped:
            return "stopped";
        case ErrorKind::PanelInUse:
            return "panel-in-use";
        case ErrorKind::Moved:
            break;
    }
    return "moved";
}

// The cause and holder come by value and are moved into place, while std::runtime_error keeps its
// own copy of the message.
Error::Error(ErrorKind kind, const std::string& what, std::string cause, std::error_code os_error,
             std::string holder)
    : std::runtime_error(what),
      kind_(kind),
      cause_(std::move(cause)),
      os_error_(os_error),
      holder_(std::move(holder)) {}

// The OS error comes before the cause here, the reverse of Error's order, so the two are swapped
// when passed on.
BadInput::BadInput(const std::string& what, std::error_code os_error, std::string cause,
                   std::filesystem::path file)
    : Error(ErrorKind::BadInput, what, std::move(cause), os_error), file_(std::move(file)) {}

}  // namespace epaper29
