// Frame, its enums and the bitmap fonts: the C++ layer's drawing calls for Python.
#include <array>
#include <limits>
#include <optional>

#include "binding.h"
#include "panel_inks.h"
#include "turns.h"

namespace epaper29py {

namespace {

using epaper29::Colour;
using epaper29::Frame;

int size_of(long long value, const char* name) {
    if (value < 1 || value > 32767) {
        throw epdconv::BadInput(std::string(name) + " " + std::to_string(value) +
                                " is out of range: 1 to 32767");
    }
    return static_cast<int>(value);
}

int radius_of(long long value) {
    if (value < 0 || value > 32767) {
        throw epdconv::BadInput("radius " + std::to_string(value) + " is out of range: 0 to 32767");
    }
    return static_cast<int>(value);
}

// The panel pixel (as the controller scans it) that logical pixel (x, y) of a frame turned
// `rotation` lands on: the drawing library's mapping, without mirroring, which stays visible.
std::array<unsigned, 2> panel_pixel(epaper29::Rotation rotation, unsigned x, unsigned y) {
    int px = 0, py = 0;
    epd::turned_from(epd::turn_of_rotation(static_cast<unsigned>(rotation)), EPD_WIDTH, EPD_HEIGHT,
                     static_cast<int>(x), static_cast<int>(y), px, py);
    return {static_cast<unsigned>(px), static_cast<unsigned>(py)};
}

// What the panel shows, in its inks' colours, turned as the frame is drawn.
py::object to_image(const Frame& frame) {
    const py::module_ pil = py::module_::import("PIL.Image");
    const unsigned width = frame.width();
    const unsigned height = frame.height();
    const auto bytes = frame.bytes();
    std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
    std::size_t out = 0;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const auto [px, py] = panel_pixel(frame.rotation(), x, y);
            const unsigned code =
                bytes[py * (epaper29::panel_width / 4) + px / 4] >> (6 - 2 * (px % 4)) & 3;
            const epd::Rgb& ink = epd::kPanelInks[code];
            rgb[out++] = static_cast<char>(ink.r);
            rgb[out++] = static_cast<char>(ink.g);
            rgb[out++] = static_cast<char>(ink.b);
        }
    }
    return pil.attr("frombytes")("RGB", py::make_tuple(width, height), py::bytes(rgb));
}

}  // namespace

int position(long long value, const char* name) {
    if (value < -32767 || value > 32767) {
        throw epdconv::BadInput(std::string(name) + " " + std::to_string(value) +
                                " is out of range: -32767 to 32767");
    }
    return static_cast<int>(value);
}

py::class_<Frame> define_frame(py::module_& m) {
    py::enum_<Colour>(m, "Colour", "The panel's four inks.")
        .value("BLACK", Colour::Black)
        .value("WHITE", Colour::White)
        .value("YELLOW", Colour::Yellow)
        .value("RED", Colour::Red);
    py::enum_<epaper29::Rotation>(
        m, "Rotation",
        "How a frame lies on the panel, clockwise. PORTRAIT is 168 x 384 with the connector at "
        "the bottom; LANDSCAPE is 384 x 168, its top along the panel's left edge, as the demo's "
        "scene is drawn.")
        .value("PORTRAIT", epaper29::Rotation::Portrait)
        .value("LANDSCAPE_FLIPPED", epaper29::Rotation::LandscapeFlipped)
        .value("PORTRAIT_FLIPPED", epaper29::Rotation::PortraitFlipped)
        .value("LANDSCAPE", epaper29::Rotation::Landscape);
    py::enum_<epaper29::Mirror>(m, "Mirror")
        .value("OFF", epaper29::Mirror::Off)
        .value("LEFT_RIGHT", epaper29::Mirror::LeftRight)
        .value("TOP_BOTTOM", epaper29::Mirror::TopBottom)
        .value("BOTH", epaper29::Mirror::Both);

    // The five bitmap fonts, for ASCII text; Font draws any installed font.
    py::class_<epaper29::BitmapFont>(m, "BitmapFont",
                                     "One of the five fixed-cell bitmap fonts, Font8 to Font24.")
        .def_property_readonly("width", &epaper29::BitmapFont::width, "The cell's width in pixels.")
        .def_property_readonly("height", &epaper29::BitmapFont::height,
                               "The cell's height in pixels.")
        .def("__repr__", [](const epaper29::BitmapFont& f) {
            return "<epaper29.BitmapFont " + std::to_string(f.width()) + " x " +
                   std::to_string(f.height()) + ">";
        });
    for (const auto& [name, font] :
         {std::pair{"Font8", &epaper29::Font8}, std::pair{"Font12", &epaper29::Font12},
          std::pair{"Font16", &epaper29::Font16}, std::pair{"Font20", &epaper29::Font20},
          std::pair{"Font24", &epaper29::Font24}}) {
        m.attr(name) = py::cast(font, py::return_value_policy::reference);
    }

    using Paper = std::optional<Colour>;
    py::class_<Frame> frame(
        m, "Frame",
        "One picture for the panel, drawn in the frame's own (rotated) coordinates and clipped "
        "at its edges.");
    frame
        .def(py::init<epaper29::Rotation, Colour>(),
             py::arg("rotation") = epaper29::Rotation::Portrait, py::arg("paper") = Colour::White)
        .def_property_readonly("width", &Frame::width)
        .def_property_readonly("height", &Frame::height)
        .def_property_readonly("rotation", &Frame::rotation)
        .def("set_mirror", &Frame::set_mirror, py::arg("mirror"),
             "Mirrors what is drawn from now on.")
        .def("clear", &Frame::clear, py::arg("colour"))
        .def(
            "pixel",
            [](Frame& f, long long x, long long y, Colour colour) {
                f.point(position(x, "x"), position(y, "y"), colour);
            },
            py::arg("x"), py::arg("y"), py::arg("colour"))
        .def(
            "fill",
            [](Frame& f, long long x0, long long y0, long long x1, long long y1, Colour colour) {
                const int right = position(x1, "x1") - 1;
                const int bottom = position(y1, "y1") - 1;
                if (right >= x0 && bottom >= y0) {
                    f.rectangle(position(x0, "x0"), position(y0, "y0"), right, bottom, colour,
                                true);
                }
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            "The pixels x0 <= x < x1, y0 <= y < y1.")
        .def(
            "point",
            [](Frame& f, long long x, long long y, Colour colour, long long size) {
                const int reach = size_of(size, "size") - 1;
                f.rectangle(position(x, "x") - reach, position(y, "y") - reach,
                            static_cast<int>(x) + reach, static_cast<int>(y) + reach, colour, true);
            },
            py::arg("x"), py::arg("y"), py::arg("colour"), py::arg("size") = 1,
            "A square dot of side 2 x size - 1 around (x, y).")
        .def(
            "line",
            [](Frame& f, long long x0, long long y0, long long x1, long long y1, Colour colour,
               long long width, bool dotted) {
                if (dotted) {
                    throw epdconv::BadInput("dotted lines are no longer drawn");
                }
                f.line(position(x0, "x0"), position(y0, "y0"), position(x1, "x1"),
                       position(y1, "y1"), colour, size_of(width, "width"));
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            py::arg("width") = 1, py::arg("dotted") = false,
            "Each point of the line is a dot of side 2 x width - 1; dotted keeps every third, "
            "which leaves gaps at width 1 only.")
        .def(
            "rectangle",
            [](Frame& f, long long x0, long long y0, long long x1, long long y1, Colour colour,
               bool filled, long long width) {
                f.rectangle(position(x0, "x0"), position(y0, "y0"), position(x1, "x1"),
                            position(y1, "y1"), colour, filled, size_of(width, "width"));
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            py::arg("filled") = false, py::arg("width") = 1)
        .def(
            "circle",
            [](Frame& f, long long x, long long y, long long radius, Colour colour, bool filled,
               long long width) {
                f.circle(position(x, "x"), position(y, "y"), radius_of(radius), colour, filled,
                         size_of(width, "width"));
            },
            py::arg("x"), py::arg("y"), py::arg("radius"), py::arg("colour"),
            py::arg("filled") = false, py::arg("width") = 1)
        .def(
            "text",
            [](Frame& f, long long x, long long y, const std::string& text,
               const epaper29::BitmapFont& font, Colour ink,
               Paper paper) { f.text(position(x, "x"), position(y, "y"), text, font, ink, paper); },
            py::arg("x"), py::arg("y"), py::arg("text"), py::arg("font"), py::arg("ink"),
            py::arg("paper") = Colour::White,
            "Text with its top-left corner at (x, y); paper=None leaves the background as it "
            "is. A bitmap font draws ASCII, any other character as '?', and wraps at the right "
            "edge; a Font draws any text on one line.")
        .def(
            "number",
            [](Frame& f, long long x, long long y, std::int32_t number,
               const epaper29::BitmapFont& font, Colour ink, Paper paper) {
                f.number(position(x, "x"), position(y, "y"), number, font, ink, paper);
            },
            py::arg("x"), py::arg("y"), py::arg("number"), py::arg("font"), py::arg("ink"),
            py::arg("paper") = Colour::White)
        .def(
            "time",
            [](Frame& f, long long x, long long y, int hour, int minute, int second,
               const epaper29::BitmapFont& font, Colour ink, Paper paper) {
                f.time(position(x, "x"), position(y, "y"), hour, minute, second, font, ink, paper);
            },
            py::arg("x"), py::arg("y"), py::arg("hour"), py::arg("minute"), py::arg("second"),
            py::arg("font"), py::arg("ink"), py::arg("paper") = Colour::White,
            "HH:MM:SS; a field outside 0-99 shows as '--'.")
        .def(
            "bytes",
            [](const Frame& f) {
                const auto data = f.bytes();
                return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
            },
            "The frame as the panel takes it: 16,128 bytes in the panel's colour codes (not the "
            "stored picture format that convert() makes).")
        .def("to_image", &to_image,
             "A Pillow image (RGB) of what the panel shows, in the inks' colours, the frame's "
             "way up.");
    return frame;
}

}  // namespace epaper29py
