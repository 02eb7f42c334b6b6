// epaper29.Font: text in any installed font, at any size, drawn into a Frame.
//
// The C++ layer has no font object of its own yet, so this piece holds the drawing library's
// outline font itself and draws with it into the frame. Once epaper29::Font and
// Frame::text(x, y, utf8, const Font&, ink, paper) exist, OutlineFont becomes that class and
// the text overload below calls Frame::text; the Python interface stays as it is.
#include <memory>

#include "binding.h"
#include "epd_text.h"

namespace epaper29py {

namespace {

using epaper29::Colour;

class OutlineFont {
   public:
    OutlineFont(const std::string& name, long long size, bool smooth) : size_(size) {
        if (size < 1 || size > TEXT_MAX_SIZE) {
            throw epdconv::BadInput("font size " + std::to_string(size) + ": use 1 to " +
                                    std::to_string(TEXT_MAX_SIZE) + " pixels");
        }
        font_.reset(Gui_Open_Font(name.c_str(), static_cast<std::uint16_t>(size),
                                  smooth ? TEXT_SMOOTH : TEXT_CRISP));
        if (!font_) {
            throw epdconv::BadInput(Gui_Font_Error());
        }
    }
    GuiOutlineFont* get() const { return font_.get(); }
    long long size() const { return size_; }

   private:
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> font_;
    long long size_;
};

// A name or a file: a path object is a file, text is looked up as fontconfig looks names up
// (a file when it holds a '/').
std::string font_name(py::handle name) {
    if (py::isinstance<py::str>(name)) {
        std::string text = name.cast<std::string>();
        if (text.find('\0') != std::string::npos) {
            throw epdconv::BadInput("a font name cannot hold a NUL character");
        }
        return text;
    }
    std::string path = file_path(name);
    return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

void define_outline_font(py::module_& m, py::class_<epaper29::Frame>& frame) {
    py::class_<OutlineFont>(
        m, "Font",
        "Font(name, size, smooth=False): an installed font by fontconfig name ('DejaVu Sans', "
        "'DejaVu Serif:bold', 'monospace') or a font file, at a size in pixels to the em "
        "(1 to 1024). Crisp by default (one bit a pixel, hinted); smooth draws anti-aliased "
        "glyphs thresholded to the ink, for large type. BadInput when no such font is "
        "installed.")
        .def(py::init([](py::handle name, long long size, bool smooth) {
                 return OutlineFont(font_name(name), size, smooth);
             }),
             py::arg("name"), py::arg("size"), py::arg("smooth") = false)
        .def_property_readonly("file", [](const OutlineFont& f) { return Gui_Font_File(f.get()); })
        .def_property_readonly("family",
                               [](const OutlineFont& f) { return Gui_Font_Family(f.get()); })
        .def_property_readonly("size", &OutlineFont::size)
        .def_property_readonly(
            "line_spacing", [](const OutlineFont& f) { return Gui_Font_Line_Spacing(f.get()); },
            "From one line's top to the next's, in pixels.")
        .def(
            "measure",
            [](const OutlineFont& f, const std::string& text) {
                const GuiTextSize size = Gui_Measure_Text(text.c_str(), f.get());
                return py::make_tuple(size.Width, size.Height, size.Baseline);
            },
            py::arg("text"),
            "(width, height, baseline) of the text's box: its advance, ascender to descender, "
            "and the rows from the top to the baseline.");

    frame.def(
        "text",
        [](epaper29::Frame& f, long long x, long long y, const std::string& text,
           const OutlineFont& font, Colour ink, std::optional<Colour> paper) {
            const std::uint16_t at_x = position(x, "x");
            const std::uint16_t at_y = position(y, "y");
            // Every Frame call makes the frame the drawing library's image, with its rotation
            // and mirroring; a size query is the one that draws nothing.
            (void)f.width();
            Gui_Draw_Text(at_x, at_y, text.c_str(), font.get(),
                          paper ? static_cast<std::uint16_t>(*paper) : BG_TRANSPARENT,
                          static_cast<std::uint16_t>(ink));
        },
        py::arg("x"), py::arg("y"), py::arg("text"), py::arg("font"), py::arg("ink"),
        py::arg("paper") = Colour::White);
}

}  // namespace epaper29py
