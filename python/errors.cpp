// The module's exceptions: BadInput for what the caller gave, Error (with its cause) for the
// board or the panel. A file that cannot be read raises FileNotFoundError, IsADirectoryError or
// PermissionError, as Python's own open() would, each also a BadInput.
#include <cerrno>
#include <cstring>
#include <exception>

#include "binding.h"

namespace epaper29py {

void define_errors(py::module_& m) {
    // Held for the life of the process: the translator below may run until the very end.
    static const py::handle bad_input =
        py::exception<epdconv::BadInput>(m, "BadInput", PyExc_ValueError).release();
    static const py::handle error =
        py::exception<epaper29::Error>(m, "Error", PyExc_RuntimeError).release();
    bad_input.attr("__doc__") =
        "A picture or an option that cannot be used: a file that cannot be read or is not a "
        "picture, a stored picture of the wrong size, an unknown option or value.";
    error.attr("__doc__") =
        "The board or the panel failed. str() says what went wrong, .cause what is most likely "
        "behind it and how to put it right.";
    error.attr("cause") = "";

    // BadInput and the OSError Python raises for the same errno, under the OSError's own name:
    // `except FileNotFoundError` and `except epaper29.BadInput` both catch it.
    const auto file_error = [](const char* name, PyObject* os_error) {
        py::object type =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
                name, py::make_tuple(py::handle(os_error), bad_input),
                py::dict(py::arg("__module__") = "epaper29",
                         py::arg("__doc__") = "A file that cannot be read; also a BadInput."));
        return type.release();
    };
    static const py::handle not_found = file_error("FileNotFoundError", PyExc_FileNotFoundError);
    static const py::handle is_directory = file_error("IsADirectoryError", PyExc_IsADirectoryError);
    static const py::handle no_permission = file_error("PermissionError", PyExc_PermissionError);
    static const py::handle other_file = file_error("FileError", PyExc_OSError);

    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const epdconv::FileError& e) {
            const int n = e.error_number();
            const py::handle type = n == ENOENT || n == ENOTDIR ? not_found
                                    : n == EISDIR               ? is_directory
                                    : n == EACCES || n == EPERM ? no_permission
                                                                : other_file;
            // As OSError(errno, text, filename): str() is "[Errno 2] ...: '/nope.jpg'".
            const std::string text = e.what();
            const std::string problem = text.substr(std::min(text.size(), e.path().size() + 2));
            py::object raised = type(n, problem, e.path());
            PyErr_SetObject(type.ptr(), raised.ptr());
        } catch (const epdconv::BadInput& e) {
            PyErr_SetString(bad_input.ptr(), e.what());
        } catch (const epaper29::BadInput& e) {
            PyErr_SetString(bad_input.ptr(), e.what());
        } catch (const epaper29::Error& e) {
            py::object raised = error(e.what());
            raised.attr("cause") = e.cause();
            PyErr_SetObject(error.ptr(), raised.ptr());
        }
    });
}

}  // namespace epaper29py
