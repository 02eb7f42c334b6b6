// The module's exceptions, one family under epaper29.Error: BadInput (a ValueError) for what
// the caller gave, with the file errors beside it, and a class for each way the board or the
// panel fails, under the builtin exception a Python program would catch for it.
#include <sys/stat.h>
#include <unistd.h>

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
};
Family family;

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

// Sets Python's error to `type`; the caller returns to Python or throws error_already_set.
void set_error(py::handle type, const std::string& message, const std::string& cause,
               int error_number = 0, const std::string& filename = {}) {
    py::object raised = type(pythonic(message));
    raised.attr("cause") = pythonic(cause);
    if (error_number != 0) {
        raised.attr("errno") = error_number;
        raised.attr("strerror") = std::strerror(error_number);
    }
    if (!filename.empty()) {
        raised.attr("filename") = py::str(filename);
    }
    PyErr_SetObject(type.ptr(), raised.ptr());
}

// Which failure of the board or the panel `e` is. The driver keeps why the last bring-up
// failed; the message tells a stop from a panel that did not answer.
py::handle kind_of(const epaper29::Error& e) {
    const std::string_view what = e.what();
    if (what == "the board could not be brought up") {
        switch (EPD_BringUpFault()) {
            case EpdBringUpFault::NoGpioChip:
                return family.no_gpio_chip;
            case EpdBringUpFault::LineInUse:
                return family.lines_in_use;
            case EpdBringUpFault::NoSpi:
                return family.no_spi;
            case EpdBringUpFault::None:
                break;
        }
    } else if (what == "the panel did not answer") {
        return family.not_answering;
    } else if (what.starts_with("stopped by ")) {
        return family.stopped;
    }
    return family.error;
}

}  // namespace

void raise_if_unreadable(const std::string& path, const std::string& message) {
    struct stat info {};
    int error_number = 0;
    if (::stat(path.c_str(), &info) != 0) {
        error_number = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error_number = EISDIR;
    } else if (::access(path.c_str(), R_OK) != 0) {
        error_number = errno;
    }
    py::handle type;
    if (error_number == ENOENT || error_number == ENOTDIR) {
        type = family.no_such_file;
    } else if (error_number == EISDIR) {
        type = family.is_a_folder;
    } else if (error_number == EACCES || error_number == EPERM) {
        type = family.not_permitted;
    } else {
        return;  // readable: the file's content is what was wrong
    }
    set_error(type, message, "", error_number, path);
    throw py::error_already_set();
}

void define_errors(py::module_& m) {
    family.error = define(
        m, "Error", {PyExc_RuntimeError},
        "Everything the module raises of its own. For the board or the panel, str() says what "
        "went wrong and .cause what is most likely behind it and how to put it right; the "
        "subclasses tell the failures apart.");
    family.error.attr("cause") = "";
    family.bad_input = define(m, "BadInput", {family.error, PyExc_ValueError},
                              "A picture or an option that cannot be used: a file that is not a "
                              "picture, a stored picture of the wrong size, a value out of "
                              "range or of the wrong type. Raised before the panel is touched.");
    family.no_such_file = define(m, "NoSuchFile", {family.bad_input, PyExc_FileNotFoundError},
                                 "A picture or font file that is not there.");
    family.is_a_folder = define(m, "IsAFolder", {family.bad_input, PyExc_IsADirectoryError},
                                "A folder given where a file belongs.");
    family.not_permitted = define(m, "NotPermitted", {family.bad_input, PyExc_PermissionError},
                                  "A file this user may not read.");
    family.no_gpio_chip = define(m, "NoGpioChip", {family.error},
                                 "No GPIO chip carries the panel's lines (not a Raspberry Pi?).");
    family.no_access = define(m, "NoAccess", {family.error, PyExc_PermissionError},
                              "The GPIO chip or SPI device is there but this user may not open "
                              "it: the gpio and spi groups.");
    family.lines_in_use = define(m, "LinesInUse", {family.error},
                                 "Another program holds the panel's lines; .holder is its name "
                                 "where the system says it (else None).");
    family.lines_in_use.attr("holder") = py::none();
    family.no_spi =
        define(m, "NoSpi", {family.error}, "The SPI device is missing: SPI is not enabled.");
    family.not_answering =
        define(m, "NotAnswering", {family.error, PyExc_TimeoutError},
               "The panel did not signal ready in time: its power or wiring, most likely.");
    family.stopped = define(m, "Stopped", {family.error},
                            "A stop signal (SIGTERM, SIGHUP) ended the operation at a safe "
                            "point, with the panel left asleep.");

    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const epdconv::BadInput& e) {
            set_error(family.bad_input, e.what(), "");
        } catch (const epaper29::Error& e) {
            set_error(kind_of(e), e.what(), e.cause());
        }
    });
}

}  // namespace epaper29py
