// Frame, its enums and the bitmap fonts: the C++ layer's drawing calls for Python.
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <tuple>

#include "binding.h"
#include "panel_inks.h"

namespace epaper29py {

namespace {

using epaper29::Colour;
using epaper29::Frame;

std::uint32_t size_of(long long value, const char* name) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        throw epdconv::BadInput(std::string(name) + " " + std::to_string(value) +
                                " is out of range: 0 or more");
    }
    return static_cast<std::uint32_t>(value);
}

std::uint16_t radius_of(long long value) {
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
        throw epdconv::BadInput("radius " + std::to_string(value) + " is out of range: 0 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

// The panel pixel (as the controller scans it) that logical pixel (x, y) of a frame turned
// `rotation` lands on: the drawing library's mapping, without mirroring, which stays visible.
std::array<unsigned, 2> panel_pixel(epaper29::Rotation rotation, unsigned x, unsigned y) {
    constexpr unsigned last_x = EPD_WIDTH - 1;
    constexpr unsigned last_y = EPD_HEIGHT - 1;
    switch (rotation) {
        case epaper29::Rotation::LandscapeFlipped:
            return {last_x - y, x};
        case epaper29::Rotation::PortraitFlipped:
            return {last_x - x, last_y - y};
        case epaper29::Rotation::Landscape:
            return {y, last_y - x};
        case epaper29::Rotation::Portrait:
            break;
    }
    return {x, y};
}

// The colour code of each pixel of the frame, in its own coordinates, row by row.
// TODO(issue 28/33): the C++ Frame's own read of a logical pixel, once it has one, in place of
// panel_pixel.
std::string logical_codes(const Frame& frame) {
    const unsigned width = frame.width();
    const unsigned height = frame.height();
    const auto bytes = frame.bytes();
    std::string codes(static_cast<std::size_t>(width) * height, '\0');
    std::size_t out = 0;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const auto [px, py] = panel_pixel(frame.rotation(), x, y);
            codes[out++] =
                static_cast<char>(bytes[py * EPD_ROW_BYTES + px / 4] >> (6 - 2 * (px % 4)) & 3);
        }
    }
    return codes;
}

// A frame turned `rotation` whose pixels, in its own coordinates, are `codes` (as
// logical_codes gives them for a frame of the same size).
Frame frame_of_codes(const std::string& codes, epaper29::Rotation rotation) {
    Frame frame(rotation);
    std::size_t at = 0;
    for (unsigned y = 0; y < frame.height(); ++y) {
        for (unsigned x = 0; x < frame.width(); ++x) {
            const auto colour = static_cast<Colour>(codes[at++]);
            if (colour != Colour::White) {
                frame.pixel(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), colour);
            }
        }
    }
    return frame;
}

// The stored picture's colour code for each panel code and back (stored: 0 white, 1 yellow,
// 2 red, 3 black; panel: 0 black, 1 white, 2 yellow, 3 red): one step round the four.
unsigned stored_code(unsigned panel_code) {
    return (panel_code + 3) & 3;
}
unsigned panel_code(unsigned stored) {
    return (stored + 1) & 3;
}

// Each byte's four pixels through `recode`.
template <typename Recode>
std::string recoded(std::span<const std::uint8_t> bytes, Recode recode) {
    std::string out(bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned byte = 0;
        for (unsigned shift = 0; shift < 8; shift += 2) {
            byte |= recode(bytes[i] >> shift & 3u) << shift;
        }
        out[i] = static_cast<char>(byte);
    }
    return out;
}

// A frame turned `rotation` that shows the stored picture `data` (in the panel's own layout,
// whichever way the frame is turned).
Frame frame_from_stored(py::handle data, epaper29::Rotation rotation) {
    if (kind_of_picture(data) != PictureKind::Bytes) {
        throw py::type_error(
            "a stored picture is 16,128 bytes (bytes, bytearray, memoryview), "
            "not " +
            type_name(data));
    }
    const std::vector<std::uint8_t> stored = buffer_bytes(data);
    if (stored.size() != EPD_FRAME_BYTES) {
        throw epdconv::BadInput("a stored picture is 16,128 bytes, not " +
                                std::to_string(stored.size()) +
                                " (epaper29.convert() makes one from a picture)");
    }
    // The panel's codes as they lie, read as a portrait frame (the panel's own layout).
    const std::string panel = recoded(stored, panel_code);
    Frame raw(epaper29::Rotation::Portrait);
    for (unsigned y = 0; y < EPD_HEIGHT; ++y) {
        for (unsigned x = 0; x < EPD_WIDTH; ++x) {
            const unsigned code =
                static_cast<std::uint8_t>(panel[y * EPD_ROW_BYTES + x / 4]) >> (6 - 2 * (x % 4)) &
                3;
            if (code != EPD_WHITE) {
                raw.pixel(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                          static_cast<Colour>(code));
            }
        }
    }
    if (rotation == epaper29::Rotation::Portrait) {
        return raw;
    }
    // Drawn again turned: each panel pixel where the turned frame puts it.
    Frame turned(rotation);
    for (unsigned y = 0; y < turned.height(); ++y) {
        for (unsigned x = 0; x < turned.width(); ++x) {
            const auto [px, py] = panel_pixel(rotation, x, y);
            const unsigned code = static_cast<std::uint8_t>(panel[py * EPD_ROW_BYTES + px / 4]) >>
                                      (6 - 2 * (px % 4)) &
                                  3;
            if (code != EPD_WHITE) {
                turned.pixel(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                             static_cast<Colour>(code));
            }
        }
    }
    return turned;
}

bool is_landscape(epaper29::Rotation rotation) {
    return rotation == epaper29::Rotation::Landscape ||
           rotation == epaper29::Rotation::LandscapeFlipped;
}

// A frame of a Pillow image or an array of pixels, converted with the keyword options and
// upright in `rotation`: by default landscape for a picture wider than it is high, as the
// converter turns it.
Frame frame_from_image(py::handle picture, py::object rotation_given, ConvertKeywords options) {
    const PictureKind kind = kind_of_picture(picture);
    if (kind != PictureKind::Pillow && kind != PictureKind::Array) {
        throw py::type_error("Frame.from_image takes a Pillow image or an array of pixels, not " +
                             type_name(picture) +
                             ": for a file, PIL.Image.open(path) or Panel.show(path)");
    }
    epaper29::Rotation rotation = epaper29::Rotation::Portrait;
    if (!rotation_given.is_none()) {
        rotation = rotation_given.cast<epaper29::Rotation>();
        const char* wanted = is_landscape(rotation) ? "landscape" : "portrait";
        if (!options.orientation.is_none() &&
            !(py::isinstance<py::str>(options.orientation) &&
              options.orientation.cast<std::string>() == wanted)) {
            throw epdconv::BadInput(
                "orientation=" + py::repr(options.orientation).cast<std::string>() +
                " does not go with rotation " + py::str(rotation_given).cast<std::string>());
        }
        options.orientation = py::str(wanted);
    } else if (options.orientation.is_none() ||
               (py::isinstance<py::str>(options.orientation) &&
                options.orientation.cast<std::string>() == "auto")) {
        long long width = 0;
        long long height = 0;
        if (kind == PictureKind::Pillow) {
            std::tie(width, height) = picture.attr("size").cast<std::pair<long long, long long>>();
        } else {
            const auto shape = py::memoryview(py::reinterpret_borrow<py::object>(picture))
                                   .attr("shape")
                                   .cast<py::tuple>();
            height = shape[0].cast<long long>();
            width = shape[1].cast<long long>();
        }
        options.orientation = py::str(width > height ? "landscape" : "portrait");
        rotation = width > height ? epaper29::Rotation::Landscape : epaper29::Rotation::Portrait;
    } else if (py::isinstance<py::str>(options.orientation) &&
               options.orientation.cast<std::string>() == "landscape") {
        rotation = epaper29::Rotation::Landscape;
    }
    const std::vector<std::uint8_t> stored = stored_from_picture(picture, options);
    const py::bytes data(reinterpret_cast<const char*>(stored.data()), stored.size());
    // The converter lays a landscape picture out as a Landscape frame shows it; a flipped
    // rotation is the same picture turned half round.
    const epaper29::Rotation laid =
        is_landscape(rotation) ? epaper29::Rotation::Landscape : epaper29::Rotation::Portrait;
    Frame frame = frame_from_stored(data, laid);
    return laid == rotation ? frame : frame_of_codes(logical_codes(frame), rotation);
}

// What the panel shows, in its inks' colours, turned as the frame is drawn.
py::object to_image(const Frame& frame) {
    const py::module_ pil = py::module_::import("PIL.Image");
    const std::string codes = logical_codes(frame);
    std::string rgb(codes.size() * 3, '\0');
    std::size_t out = 0;
    for (const char code : codes) {
        const epd::Rgb& ink = epd::kPanelInks[static_cast<std::uint8_t>(code)];
        rgb[out++] = static_cast<char>(ink.r);
        rgb[out++] = static_cast<char>(ink.g);
        rgb[out++] = static_cast<char>(ink.b);
    }
    return pil.attr("frombytes")("RGB", py::make_tuple(frame.width(), frame.height()),
                                 py::bytes(rgb));
}

// Each pixel's Colour value, height x width, for numpy.asarray(frame).
py::object to_array(const Frame& frame, py::object dtype, py::object copy) {
    const py::module_ numpy = py::module_::import("numpy");
    (void)copy;  // always a new array
    py::object array = numpy.attr("frombuffer")(py::bytes(logical_codes(frame)), "uint8")
                           .attr("reshape")(frame.height(), frame.width())
                           .attr("copy")();
    return dtype.is_none() ? array : array.attr("astype")(dtype);
}

}  // namespace

// An enum's type that iterates over its members in order and counts them, as Python's enums
// do: list(Colour) gives the four inks.
py::object iterable_enum_type() {
    static py::object meta;
    if (!meta) {
        const py::handle base(
            reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
        meta = py::module_::import("builtins")
                   .attr("type")("EnumType", py::make_tuple(base),
                                 py::dict(py::arg("__module__") = "epaper29"));
        meta.attr("__iter__") = py::cpp_function(
            [](py::object cls) {
                return cls.attr("__members__").attr("values")().attr("__iter__")();
            },
            py::is_method(meta));
        meta.attr("__len__") = py::cpp_function(
            [](py::object cls) { return py::len(cls.attr("__members__")); }, py::is_method(meta));
    }
    return meta;
}

std::uint16_t position(long long value, const char* name) {
    if (value < std::numeric_limits<std::int16_t>::min() ||
        value > std::numeric_limits<std::uint16_t>::max()) {
        throw epdconv::BadInput(std::string(name) + " " + std::to_string(value) +
                                " is out of range: -32768 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

py::class_<Frame> define_frame(py::module_& m) {
    const py::object enum_type = iterable_enum_type();
    py::enum_<Colour>(m, "Colour", "The panel's four inks.", py::metaclass(enum_type))
        .value("BLACK", Colour::Black)
        .value("WHITE", Colour::White)
        .value("YELLOW", Colour::Yellow)
        .value("RED", Colour::Red);
    py::enum_<epaper29::Rotation>(
        m, "Rotation",
        "How a frame lies on the panel, clockwise. PORTRAIT is 168 x 384 with the connector at "
        "the bottom; LANDSCAPE is 384 x 168, its top along the panel's left edge, as the demo's "
        "scene is drawn.",
        py::metaclass(enum_type))
        .value("PORTRAIT", epaper29::Rotation::Portrait)
        .value("LANDSCAPE_FLIPPED", epaper29::Rotation::LandscapeFlipped)
        .value("PORTRAIT_FLIPPED", epaper29::Rotation::PortraitFlipped)
        .value("LANDSCAPE", epaper29::Rotation::Landscape);
    py::enum_<epaper29::Mirror>(m, "Mirror", py::metaclass(enum_type))
        .value("OFF", epaper29::Mirror::Off)
        .value("LEFT_RIGHT", epaper29::Mirror::LeftRight)
        .value("TOP_BOTTOM", epaper29::Mirror::TopBottom)
        .value("BOTH", epaper29::Mirror::Both);

    // The five bitmap fonts, for ASCII text; Font draws any installed font.
    py::class_<GuiFont, std::unique_ptr<GuiFont, py::nodelete>>(
        m, "BitmapFont", "One of the five fixed-cell bitmap fonts, Font8 to Font24.")
        .def_readonly("width", &GuiFont::Width, "The cell's width in pixels.")
        .def_readonly("height", &GuiFont::Height, "The cell's height in pixels.")
        .def("__repr__", [](const GuiFont& f) {
            return "<epaper29.BitmapFont " + std::to_string(f.Width) + " x " +
                   std::to_string(f.Height) + ">";
        });
    for (const auto& [name, font] :
         {std::pair{"Font8", &Font8}, std::pair{"Font12", &Font12}, std::pair{"Font16", &Font16},
          std::pair{"Font20", &Font20}, std::pair{"Font24", &Font24}}) {
        m.attr(name) = py::cast(font, py::return_value_policy::reference);
    }

    using Paper = std::optional<Colour>;
    py::class_<Frame> frame(
        m, "Frame",
        "One picture for the panel, drawn in the frame's own (rotated) coordinates and clipped "
        "at its edges.");
    frame
        .def(py::init<epaper29::Rotation, Colour>(),
             py::arg("rotation") = epaper29::Rotation::Portrait, py::arg("paper") = Colour::White,
             "A frame turned `rotation`, all `paper`.")
        .def_property_readonly("width", &Frame::width)
        .def_property_readonly("height", &Frame::height)
        .def_property_readonly("rotation", &Frame::rotation)
        .def("set_mirror", &Frame::set_mirror, py::arg("mirror"),
             "set_mirror(self, /, mirror)\n--\n\nMirrors what is drawn from now on.")
        .def("clear", &Frame::clear, py::arg("colour"),
             "clear(self, /, colour)\n--\n\nThe whole frame in one colour.")
        .def(
            "pixel",
            [](Frame& f, long long x, long long y, Colour colour) {
                f.pixel(position(x, "x"), position(y, "y"), colour);
            },
            py::arg("x"), py::arg("y"), py::arg("colour"),
            "pixel(self, /, x, y, colour)\n--\n\nOne pixel.")
        .def(
            "fill",
            [](Frame& f, long long x0, long long y0, long long x1, long long y1, Colour colour) {
                f.fill(position(x0, "x0"), position(y0, "y0"), position(x1, "x1"),
                       position(y1, "y1"), colour);
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            "fill(self, /, x0, y0, x1, y1, colour)\n--\n\n"
            "The pixels x0 <= x < x1, y0 <= y < y1.")
        .def(
            "point",
            [](Frame& f, long long x, long long y, Colour colour, long long size) {
                f.point(position(x, "x"), position(y, "y"), colour, size_of(size, "size"));
            },
            py::arg("x"), py::arg("y"), py::arg("colour"), py::arg("size") = 1,
            "point(self, /, x, y, colour, size=1)\n--\n\n"
            "A square dot of side 2 x size - 1 around (x - 1, y - 1).")
        .def(
            "line",
            [](Frame& f, long long x0, long long y0, long long x1, long long y1, Colour colour,
               long long width, bool dotted) {
                f.line(position(x0, "x0"), position(y0, "y0"), position(x1, "x1"),
                       position(y1, "y1"), colour, size_of(width, "width"), dotted);
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            py::arg("width") = 1, py::arg("dotted") = false,
            "line(self, /, x0, y0, x1, y1, colour, width=1, dotted=False)\n--\n\n"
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
            py::arg("filled") = false, py::arg("width") = 1,
            "rectangle(self, /, x0, y0, x1, y1, colour, filled=False, width=1)\n--\n\n"
            "A rectangle with its corners at (x0, y0) and (x1, y1), outlined `width` thick or "
            "filled.")
        .def(
            "circle",
            [](Frame& f, long long x, long long y, long long radius, Colour colour, bool filled,
               long long width) {
                f.circle(position(x, "x"), position(y, "y"), radius_of(radius), colour, filled,
                         size_of(width, "width"));
            },
            py::arg("x"), py::arg("y"), py::arg("radius"), py::arg("colour"),
            py::arg("filled") = false, py::arg("width") = 1,
            "circle(self, /, x, y, radius, colour, filled=False, width=1)\n--\n\n"
            "A circle round (x, y), outlined `width` thick or filled.")
        .def(
            "text",
            [](Frame& f, long long x, long long y, const std::string& text, const GuiFont& font,
               Colour ink,
               Paper paper) { f.text(position(x, "x"), position(y, "y"), text, font, ink, paper); },
            py::arg("x"), py::arg("y"), py::arg("text"), py::arg("font"), py::arg("ink"),
            py::arg("paper") = Colour::White,
            "Text with its top-left corner at (x, y); paper=None leaves the background as it "
            "is. A bitmap font draws ASCII, any other character as '?', and wraps at the right "
            "edge; a Font draws any text on one line.")
        .def(
            "number",
            [](Frame& f, long long x, long long y, std::int32_t number, const GuiFont& font,
               Colour ink, Paper paper) {
                f.number(position(x, "x"), position(y, "y"), number, font, ink, paper);
            },
            py::arg("x"), py::arg("y"), py::arg("number"), py::arg("font"), py::arg("ink"),
            py::arg("paper") = Colour::White, "A whole number, as text is drawn.")
        .def(
            "time",
            [](Frame& f, long long x, long long y, int hour, int minute, int second,
               const GuiFont& font, Colour ink, Paper paper) {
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
            "bytes(self, /)\n--\n\nThe frame as the panel takes it: 16,128 bytes in the panel's "
            "colour codes (not the "
            "stored picture format that convert() makes).")
        .def("to_image", &to_image,
             "to_image(self, /)\n--\n\nA Pillow image (RGB) of what the panel shows, in the inks' "
             "colours, the frame's "
             "way up.")
        .def(
            "stored", [](const Frame& f) { return py::bytes(recoded(f.bytes(), stored_code)); },
            "stored(self, /)\n--\n\nThe frame as a stored picture (16,128 bytes, as convert() "
            "makes and epd-convert "
            "writes to a .bin), which Frame.from_stored() takes back.")
        .def_static("from_stored", &frame_from_stored, py::arg("data"),
                    py::arg("rotation") = epaper29::Rotation::Portrait,
                    "A frame showing a stored picture (16,128 bytes), to draw on turned "
                    "`rotation`. BadInput for another size.")
        .def_static(
            "from_image",
            [](py::object picture, py::object rotation, py::object orientation, py::object fit,
               py::object dither, py::object palette, py::object exposure, py::object contrast,
               py::object saturation) {
                return frame_from_image(
                    picture, rotation,
                    {orientation, fit, dither, palette, exposure, contrast, saturation});
            },
            py::arg("picture"), py::kw_only(), py::arg("rotation") = py::none(),
            EPD_CONVERT_KEYWORDS,
            "from_image(picture, *, rotation=None, orientation=None, fit=None, dither=None, "
            "palette=None, exposure=None, contrast=None, saturation=None)\n--\n\n"
            "A frame of a Pillow image or an array of pixels (numpy, height x width x 3 or 4, "
            "uint8), converted with convert()'s options and upright in `rotation`: by default "
            "LANDSCAPE for a picture wider than it is high (as the converter turns it), "
            "PORTRAIT otherwise.")
        .def("__array__", &to_array, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
             "__array__(self, /, dtype=None, copy=None)\n--\n\n"
             "numpy.asarray(frame): height x width uint8, each pixel's Colour value.")
        .def(
            "__copy__", [](const Frame& f) { return Frame(f); }, "__copy__(self, /)\n--\n\n")
        .def(
            "__deepcopy__", [](const Frame& f, py::handle) { return Frame(f); }, py::arg("memo"),
            "__deepcopy__(self, /, memo)\n--\n\n");
    return frame;
}

}  // namespace epaper29py
