// The module's exceptions, one family under epaper29.Error: BadInput (a ValueError) for what
// the caller gave, with the file errors beside it, and a class for each way the board or the
// panel fails, under the builtin exception a Python program would catch for it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "binding.h"

namespace epaper29py {

namespace {

// Held for the life of the process: the translator may run until the very end.
struct Family {
    py::handle error, bad_input, no_such_file, is_a_folder, not_permitted;
    py::handle no_gpio_chip, no_access, lines_in_use, no_spi, not_answering, stopped;
    py::handle panel_in_use, panel_closed;
};
Family family;

// A builtin OSError goes first among the bases, so that its own constructor sets errno,
// strerror and filename.
py::handle define(py::module_& m, const char* name, std::initializer_list<py::handle> bases,
                  const char* doc) {
    py::tuple tuple(bases.size());
    std::size_t i = 0;
    for (py::handle base : bases) {
        tuple[i++] = py::reinterpret_borrow<py::object>(base);
    }
    const std::string qualified = std::string("epaper29.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, tuple.ptr(), nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    m.add_object(name, py::handle(type));  // the module keeps the reference
    return type;
}

// The C++ layer's words for its own names, in Python's.
std::string pythonic(std::string text) {
    for (std::size_t at = 0; (at = text.find("epaper29::", at)) != std::string::npos;) {
        text.replace(at, 10, "epaper29.");
    }
    return text;
}

// Sets Python's error to `type`. Not named set_error: pybind11 2.13 has a py::set_error, which
// argument-dependent lookup would prefer for a py::handle and a const char*.
void set_python_error(py::handle type, const std::string& message) {
    py::object raised = type(pythonic(message));
    raised.attr("cause") = "";
    PyErr_SetObject(type.ptr(), raised.ptr());
}

// The class for a file that cannot be read, by the system's error; BadInput for any other.
py::handle file_class(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR:
            return family.no_such_file;
        case EISDIR:
            return family.is_a_folder;
        case EACCES:
        case EPERM:
            return family.not_permitted;
        default:
            return family.bad_input;
    }
}

// The class for each kind of failure the C++ layer tells apart.
py::handle kind_class(const epaper29::Error& e) {
    switch (e.kind()) {
        case epaper29::ErrorKind::BadInput:
            return e.os_error() ? file_class(e.os_error().value()) : family.bad_input;
        case epaper29::ErrorKind::NoGpioChip:
            return family.no_gpio_chip;
        case epaper29::ErrorKind::NoAccess:
            return family.no_access;
        case epaper29::ErrorKind::LinesInUse:
            return family.lines_in_use;
        case epaper29::ErrorKind::NoSpi:
            return family.no_spi;
        case epaper29::ErrorKind::NoAnswer:
            return family.not_answering;
        case epaper29::ErrorKind::Stopped:
            return family.stopped;
        case epaper29::ErrorKind::PanelInUse:
            return family.panel_in_use;
        case epaper29::ErrorKind::Moved:
            return family.panel_closed;
        case epaper29::ErrorKind::Transfer:
            break;
    }
    return family.error;
}

// A picture's, a stored picture's or a palette's file that was refused, as Python names a
// file's failure: one that could not be read as OSError(errno, text, filename), whose str() is
// "[Errno 2] ...: '/nope.jpg'"; one that was read and is no picture by the problem alone, as its
// message in the C++ layer says it after the file's name.
void raise_file_error(const epaper29::BadInput& e) {
    const std::string path = e.file().string();
    const std::string text = e.what();
    const std::string problem =
        text.rfind(path + ": ", 0) == 0 ? text.substr(path.size() + 2) : text;
    if (!e.os_error()) {
        set_python_error(family.bad_input, problem);
        return;
    }
    const int n = e.os_error().value();
    const py::handle type = file_class(n);
    py::object raised = type.is(family.bad_input) ? type(text) : type(n, problem, path);
    raised.attr("cause") = "";
    PyErr_SetObject(type.ptr(), raised.ptr());
}

}  // namespace

void define_errors(py::module_& m) {
    family.error = define(
        m, "Error", {PyExc_RuntimeError},
        "Everything the module raises of its own. For the board or the panel, str() says what "
        "went wrong and .cause what is most likely behind it and how to put it right; the "
        "subclasses tell the failures apart.");
    family.error.attr("cause") = "";
    family.error.attr("errno") = py::none();
    family.bad_input = define(m, "BadInput", {family.error, PyExc_ValueError},
                              "A picture or an option that cannot be used: a file that is not a "
                              "picture, a stored picture of the wrong size, a value out of "
                              "range or of the wrong type. Raised before the panel is touched.");
    family.no_such_file = define(m, "NoSuchFile", {PyExc_FileNotFoundError, family.bad_input},
                                 "A picture or font file that is not there.");
    family.is_a_folder = define(m, "IsAFolder", {PyExc_IsADirectoryError, family.bad_input},
                                "A folder given where a file belongs.");
    family.not_permitted = define(m, "NotPermitted", {PyExc_PermissionError, family.bad_input},
                                  "A file this user may not read.");
    family.no_gpio_chip = define(m, "NoGpioChip", {family.error},
                                 "No GPIO chip carries the panel's lines (not a Raspberry Pi?).");
    family.no_access = define(m, "NoAccess", {PyExc_PermissionError, family.error},
                              "The GPIO chip or SPI device is there but this user may not open "
                              "it: the gpio and spi groups.");
    family.lines_in_use = define(m, "LinesInUse", {family.error},
                                 "Another program holds the panel's lines; .holder is its name "
                                 "where the system says it (else None).");
    family.lines_in_use.attr("holder") = py::none();
    family.no_spi =
        define(m, "NoSpi", {family.error}, "The SPI device is missing: SPI is not enabled.");
    family.not_answering =
        define(m, "NotAnswering", {PyExc_TimeoutError, family.error},
               "The panel did not signal ready in time: its power or wiring, most likely.");
    family.panel_in_use = define(m, "PanelInUse", {family.error},
                                 "This program has a Panel open already: close it (or leave its "
                                 "with block) before opening another.");
    family.panel_closed = define(m, "PanelClosed", {family.error, PyExc_ValueError},
                                 "The Panel was closed: Python's ValueError for an operation on "
                                 "a closed object, as a closed file raises.");
    family.stopped = define(m, "Stopped", {family.error},
                            "A stop signal (SIGTERM, SIGHUP) ended the operation at a safe "
                            "point, with the panel left asleep.");

    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const epaper29::Error& e) {
            if (const auto* bad = dynamic_cast<const epaper29::BadInput*>(&e);
                bad != nullptr && !bad->file().empty()) {
                raise_file_error(*bad);
                return;
            }
            const py::handle type = kind_class(e);
            py::object raised = type(pythonic(e.what()));
            raised.attr("cause") = pythonic(e.cause());
            if (e.kind() == epaper29::ErrorKind::LinesInUse && !e.holder().empty()) {
                raised.attr("holder") = e.holder();
            }
            if (e.os_error()) {
                // errno alone: str() stays the message, which says more than strerror.
                raised.attr("errno") = e.os_error().value();
            }
            PyErr_SetObject(type.ptr(), raised.ptr());
        }
    });
}

}  // namespace epaper29py
