// The board's and the driver's messages as Python log records, on the logger "epaper29" (INFO
// for bring-up lines, WARNING, ERROR for failures), never on standard output; and
// catch_signals(), which makes SIGTERM and SIGHUP stop a panel operation safely as Ctrl-C does.
#include <signal.h>

#include "binding.h"

namespace epaper29py {

namespace {

// Whether a handler other than the package's NullHandler would get a record of the logger
// "epaper29": logging set up by the program, or by a library of its.
bool logging_is_set_up(py::handle logger) {
    const py::module_ logging = py::module_::import("logging");
    const py::object null_handler = logging.attr("NullHandler");
    for (py::object at = py::reinterpret_borrow<py::object>(logger); !at.is_none();
         at = at.attr("parent")) {
        for (const py::handle handler : at.attr("handlers")) {
            if (!py::isinstance(handler, null_handler)) {
                return true;
            }
        }
        if (!at.attr("propagate").cast<bool>()) {
            break;
        }
    }
    return false;
}

void log_to_python(epaper29::MessageLevel level, const std::string& text,
                   bool print_without_logging) {
    // A panel put to sleep as the interpreter goes has no logging left to write to.
#if PY_VERSION_HEX >= 0x030D0000
    if (!Py_IsInitialized() || Py_IsFinalizing()) {
        return;
    }
#else
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
        return;
    }
#endif
    const py::gil_scoped_acquire locked;
    // The exception of a signal that is stopping the panel may be pending on this thread: kept
    // aside while logging runs, and raised as before.
    PyObject* pending_type = nullptr;
    PyObject* pending_value = nullptr;
    PyObject* pending_traceback = nullptr;
    PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    // A handler's failure is the logging module's to report (it prints it and goes on); one
    // that escapes here must not end the panel operation that only wanted to say something.
    try {
        std::string line = text;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        const int python_level = level == epaper29::MessageLevel::Error     ? 40
                                 : level == epaper29::MessageLevel::Warning ? 30
                                                                            : 20;
        const py::object logger = py::module_::import("logging").attr("getLogger")("epaper29");
        if (print_without_logging && !logging_is_set_up(logger)) {
            const py::object err = py::module_::import("sys").attr("stderr");
            if (!err.is_none()) {
                err.attr("write")(line + "\n");
                err.attr("flush")();
            }
        } else {
            logger.attr("log")(python_level, "%s", line);
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("epaper29 logging a message");
    }
    PyErr_Restore(pending_type, pending_value, pending_traceback);
}

}  // namespace

void tell_the_user(const std::string& text) {
    log_to_python(epaper29::MessageLevel::Warning, text, true);
}

void define_messages(py::module_& m) {
    epaper29::set_message_handler([](epaper29::MessageLevel level, const std::string& text) {
        log_to_python(level, text, false);
    });

    m.def(
        "catch_signals",
        [] {
            const py::module_ signal = py::module_::import("signal");
            const py::object stop = py::cpp_function([](int, py::handle) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw py::error_already_set();
            });
            for (const char* name : {"SIGTERM", "SIGHUP"}) {
                const py::object sig = signal.attr(name);
                // Started with it ignored (nohup): it stays ignored.
                if (!signal.attr("getsignal")(sig).is(signal.attr("SIG_IGN"))) {
                    signal.attr("signal")(sig, stop);
                }
            }
        },
        "catch_signals()\n--\n\n"
        "Makes SIGTERM and SIGHUP stop the program as Ctrl-C does: a panel operation under way "
        "finishes its refresh, the panel is put to sleep and KeyboardInterrupt is raised. "
        "Call it from the main thread, as Python's signal.signal() wants. A signal the program "
        "was started with ignored (nohup) stays ignored.");
}

}  // namespace epaper29py
