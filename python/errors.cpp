// The module's exceptions: BadInput for what the caller gave, Error (with its cause) for the
// board or the panel.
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

    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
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
