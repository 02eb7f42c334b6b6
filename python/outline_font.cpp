// epaper29.Font: text in any installed font, at any size, drawn into a Frame as epd-text lays
// it out (shaped, in lines, wrapped), through the C++ layer's Font and Frame::text.
#include "binding.h"

namespace epaper29py {

namespace {

using epaper29::Colour;

// A name or a file: a path object is a file, text is looked up as fontconfig looks names up
// (a file when it holds a '/').
std::string font_name(py::handle name) {
    // Text goes on unchanged, so "DejaVu Sans" stays a name to look up and "fonts/My.ttf" is
    // already a file by its '/'. Anything that is not a str is left to file_path() below.
    if (py::isinstance<py::str>(name)) {
        std::string text = name.cast<std::string>();
        // A Python str may hold a NUL, where a C string ends: a name passed on as one would be cut
        // short there and could find a different font.
        if (text.find('\0') != std::string::npos) {
            throw epaper29::BadInput("a font name cannot hold a NUL character");
        }
        return text;
    }
    std::string path = file_path(name);
    // A path object without a '/' would be looked up as a font name, so it gets one:
    // Path("My.ttf") becomes "./My.ttf", while "/usr/share/x.ttf" is kept as it is.
    return path.find('/') == std::string::npos ? "./" + path : path;
}

// Shared by Font.measure and Frame.text, so both take the same range, 0 to 65535. The value comes
// in as a long long and is checked before it is narrowed: a bare cast would turn 65536 into 0,
// which means no wrapping, and -1 into 65535.
std::uint16_t wrap_width(long long value) {
    if (value < 0 || value > 0xFFFF) {
        throw epaper29::BadInput("wrap " + std::to_string(value) +
                                 ": 0 (none) or a width in pixels");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// The order here matters: pybind11 converts a default argument to a Python object as def() runs,
// so Align must be registered before Frame.text names Align::Left, and Colour before this function
// is called.
void define_outline_font(py::module_& m, py::class_<epaper29::Frame>& frame) {
    py::enum_<epaper29::Align>(m, "Align", "How Frame.text aligns each line within its width.",
                               py::metaclass(iterable_enum_type()))
        .value("LEFT", epaper29::Align::Left)
        .value("CENTER", epaper29::Align::Center)
        .value("RIGHT", epaper29::Align::Right);

    py::class_<epaper29::Font>(
        m, "Font",
        "An installed font by fontconfig name ('DejaVu Sans', "
        "'DejaVu Serif:bold', 'monospace') or a font file, at a size in pixels to the em "
        "(1 to 1024). Crisp by default (one bit a pixel, hinted); smooth draws anti-aliased "
        "glyphs thresholded to the ink, for large type. Text is shaped and put in reading order. "
        "BadInput when the font cannot be had.")
        .def(py::init([](py::handle name, long long size, bool smooth) {
                 // Checked while still a long long: narrowed to int first, 4294967308 (2^32 + 12)
                 // would pass as size 12.
                 if (size < 1 || size > epaper29::max_font_size) {
                     throw epaper29::BadInput("font size " + std::to_string(size) + ": use 1 to " +
                                              std::to_string(epaper29::max_font_size) + " pixels");
                 }
                 // One that cannot be had raises BadInput, as a bad argument.
                 return std::make_unique<epaper29::Font>(
                     font_name(name), static_cast<int>(size),
                     smooth ? epaper29::Render::Smooth : epaper29::Render::Crisp);
             }),
             py::arg("name"), py::arg("size"), py::arg("smooth") = false,
             "__init__(self, /, name, size, smooth=False)\n--\n\n")
        .def_property_readonly("file", [](const epaper29::Font& f) { return f.file().string(); })
        .def_property_readonly("family", &epaper29::Font::family)
        .def_property_readonly("size", &epaper29::Font::size)
        .def_property_readonly("line_spacing", &epaper29::Font::line_spacing,
                               "From one line's top to the next's, in pixels.")
        .def(
            "measure",
            [](const epaper29::Font& f, const std::string& text, long long wrap) {
                const epaper29::TextSize size = f.measure(text, wrap_width(wrap));
                return py::make_tuple(size.width, size.height, size.lines);
            },
            py::arg("text"), py::arg("wrap") = 0,
            "measure(self, /, text, wrap=0)\n--\n\n(width, height, lines) of the text laid out as "
            "Frame.text lays it out: a line at "
            "each newline and, with a wrap width, more where a line would be wider.");

    // Added to the Frame class the caller hands in, and not where that class is defined, since its
    // signature needs Font and Align from above.
    frame.def(
        "text",
        [](epaper29::Frame& f, py::handle x, py::handle y, const std::string& text,
           const epaper29::Font& font, py::handle ink, py::handle paper, long long wrap,
           epaper29::Align align) {
            // Each argument is converted and checked before Frame::text is entered, so a bad
            // coordinate, ink or wrap raises with nothing drawn. C++ leaves the order of these
            // conversions open: with two bad arguments, either may be the one reported.
            f.text(coordinate(x, "x"), coordinate(y, "y"), text, font, colour_of(ink, "ink"),
                   paper_of(paper), wrap_width(wrap), align);
        },
        py::arg("x"), py::arg("y"), py::arg("text"), py::arg("font"), py::arg("ink"),
        py::arg("paper") = Colour::White, py::arg("wrap") = 0,
        py::arg("align") = epaper29::Align::Left,
        "Text in an outline font, its first line's top-left corner at (x, y): a line at each "
        "newline and, with a wrap width, wrapped to it; each line aligned within the wrap "
        "width (or the widest line).");
}

}  // namespace epaper29py
