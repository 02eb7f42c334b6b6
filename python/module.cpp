// The Python module `epaper29`: the panel, its frames and the picture converter for Python
// programs, over the C++ layer.
#include "binding.h"

PYBIND11_MODULE(epaper29, m) {
    m.doc() =
        "The 2.9-inch four-colour e-paper panel (168 x 384; black, white, yellow, red): "
        "convert() makes a picture the panel's, Frame draws one, Panel shows it.";
    m.attr("__version__") = EPD_PROJECT_VERSION;
    epaper29py::define_errors(m);
    epaper29py::define_messages(m);
    epaper29py::define_pictures(m);
    auto frame = epaper29py::define_frame(m);
    epaper29py::define_outline_font(m, frame);
    epaper29py::define_panel(m);
}
