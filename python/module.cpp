// The Python module `epaper29`: the panel, its frames and the picture converter for Python
// programs, over the C++ layer.
#include "binding.h"

namespace py = pybind11;

PYBIND11_MODULE(_epaper29, m) {
    // Classes and signatures under the package's public name, epaper29.Frame and not
    // epaper29._epaper29.Frame: pybind11 takes a class's module from the scope's name.
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "epaper29";
    // Each function's docstring starts with its signature as Python writes one, so that
    // inspect.signature() and help() read it (pybind11's own names C++ types).
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "The 2.9-inch four-colour e-paper panel (168 x 384; black, white, yellow, red): "
        "convert() makes a picture the panel's, Frame draws one, Panel shows it.";
    m.attr("__version__") = std::string(epaper29::version());
    epaper29py::define_errors(m);
    epaper29py::define_messages(m);
    epaper29py::define_pictures(m);
    auto frame = epaper29py::define_frame(m);
    epaper29py::define_outline_font(m, frame);
    epaper29py::define_panel(m);
    m.attr("__name__") = own_name;
}
