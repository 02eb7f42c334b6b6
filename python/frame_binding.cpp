// Frame, its enums and the bitmap fonts: the C++ layer's drawing calls for Python.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <tuple>

#include "binding.h"

namespace epaper29py {

namespace {

using epaper29::Colour;
using epaper29::Frame;

// The colour code of each pixel the panel shows, in the frame's own coordinates, row by row.
// Mirroring applies to drawing: what was drawn mirrored is shown mirrored, so the pixels are
// read without it.
std::string logical_codes(const Frame& drawn) {
    // The mirror is switched off on a copy, so the caller's frame keeps its setting for what it
    // draws next.
    Frame frame = drawn;
    frame.set_mirror(epaper29::Mirror::Off);
    std::string codes;
    // One byte a pixel: 168 x 384 and 384 x 168 both come to 64,512. The cast makes the
    // multiplication run in size_t.
    codes.reserve(static_cast<std::size_t>(frame.width()) * frame.height());
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            // The enum's value is stored as it is, so the pixel (x, y) lands at index y * width +
            // x: on a 384-wide frame (2, 1) is at 386. frame_of_codes(), to_image() and to_array()
            // rely on this order.
            codes.push_back(static_cast<char>(frame.at(x, y)));
        }
    }
    return codes;
}

// A frame turned `rotation` whose pixels, in its own coordinates, are `codes` (as
// logical_codes gives them for a frame of the same size).
Frame frame_of_codes(const std::string& codes, epaper29::Rotation rotation) {
    Frame frame(rotation);
    std::size_t at = 0;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            // The walk is the one logical_codes() writes in, and the index is not checked: `codes`
            // must hold width x height entries for this rotation, or the read runs past its end.
            const auto colour = static_cast<Colour>(codes[at++]);
            // Skipping white saves a call for each background pixel, and rests on a new frame
            // starting out white. If that default paper changed, this test would have to go.
            if (colour != Colour::White) {
                frame.point(x, y, colour);
            }
        }
    }
    return frame;
}

// A stored picture from the bytes Python gives: TypeError for what holds no bytes, BadInput
// for another size than 16,128.
epaper29::Stored stored_of(py::handle data) {
    // The kind is settled before buffer_bytes() runs, so a path or a Pillow image gets a TypeError
    // that names its type, not a complaint about its size.
    if (kind_of_picture(data) != PictureKind::Bytes) {
        throw py::type_error(
            "a stored picture is 16,128 bytes (bytes, bytearray, memoryview), not " +
            type_name(data));
    }
    const std::vector<std::uint8_t> bytes = buffer_bytes(data);
    // 16,128 is 168 x 384 / 4: with four inks a pixel takes two bits, so four share a byte. The
    // size is the only property checked here; the bytes do not say which way up the picture was
    // made.
    if (bytes.size() != epaper29::frame_bytes) {
        throw epaper29::BadInput("a stored picture is 16,128 bytes, not " +
                                 std::to_string(bytes.size()) +
                                 " (epaper29.convert() makes one from a picture)");
    }
    return epaper29::Stored(bytes);
}

// The two landscape rotations share one size, 384 x 168, and differ by half a turn.
// frame_from_image() uses this to match a rotation to the converter's two orientations.
bool is_landscape(epaper29::Rotation rotation) {
    return rotation == epaper29::Rotation::Landscape ||
           rotation == epaper29::Rotation::LandscapeFlipped;
}

// A frame of a Pillow image or an array of pixels, converted with the keyword options and
// upright in `rotation`: by default landscape for a picture wider than it is high, as the
// converter turns it.
Frame frame_from_image(py::handle picture, py::object rotation_given, ConvertKeywords options) {
    // The size lookup further down depends on this check: a Pillow image is asked for its size and
    // whatever else gets past here for a buffer's shape.
    const PictureKind kind = kind_of_picture(picture);
    if (kind != PictureKind::Pillow && kind != PictureKind::Array) {
        throw py::type_error("Frame.from_image takes a Pillow image or an array of pixels, not " +
                             type_name(picture) +
                             ": for a file, PIL.Image.open(path) or Panel.show(path)");
    }
    // Portrait stands when no branch below changes it: for orientation="portrait" without a
    // rotation, and for a value none of them knows, which goes on to stored_from_picture()
    // unchanged to be judged there.
    epaper29::Rotation rotation = epaper29::Rotation::Portrait;
    if (!rotation_given.is_none()) {
        rotation = rotation_given.cast<epaper29::Rotation>();
        const char* wanted = is_landscape(rotation) ? "landscape" : "portrait";
        // A given rotation settles the orientation, so an orientation beside it must say the same.
        // LANDSCAPE_FLIPPED goes with "landscape"; "portrait" and even "auto" are refused. The
        // type is tested before the cast, because casting an object that is not a string would
        // throw pybind11's own error in place of this BadInput.
        if (!options.orientation.is_none() &&
            !(py::isinstance<py::str>(options.orientation) &&
              options.orientation.cast<std::string>() == wanted)) {
            throw epaper29::BadInput(
                "orientation=" + py::repr(options.orientation).cast<std::string>() +
                " does not go with rotation " + py::str(rotation_given).cast<std::string>());
        }
        // Naming the orientation keeps the converter from choosing by the picture's shape: an 800
        // x 600 image asked for in PORTRAIT must be laid out as portrait, or the frame below would
        // read its bytes the wrong way round. `options` is this function's own copy, so the
        // caller's keywords stay as they were.
        options.orientation = py::str(wanted);
    } else if (options.orientation.is_none() ||
               (py::isinstance<py::str>(options.orientation) &&
                options.orientation.cast<std::string>() == "auto")) {
        // With the choice left open, the picture's own size decides. It is measured here because
        // the frame needs a rotation, and the stored bytes that come back do not carry one.
        long long width = 0;
        long long height = 0;
        if (kind == PictureKind::Pillow) {
            std::tie(width, height) = picture.attr("size").cast<std::pair<long long, long long>>();
        } else {
            // The memoryview reads the shape through the buffer protocol, so a buffer that is not
            // numpy's works too.
            const auto shape = py::memoryview(py::reinterpret_borrow<py::object>(picture))
                                   .attr("shape")
                                   .cast<py::tuple>();
            // Rows come first in an array, the reverse of Pillow's size: shape (480, 800, 3) is
            // 800 wide and 480 high.
            height = shape[0].cast<long long>();
            width = shape[1].cast<long long>();
        }
        // The decision is passed on as a word, so that the converter and the frame cannot come to
        // different answers. The test is strict: 800 x 480 becomes landscape, while a square 300 x
        // 300 stays portrait. The next line must use the same comparison.
        options.orientation = py::str(width > height ? "landscape" : "portrait");
        rotation = width > height ? epaper29::Rotation::Landscape : epaper29::Rotation::Portrait;
    } else if (py::isinstance<py::str>(options.orientation) &&
               options.orientation.cast<std::string>() == "landscape") {
        rotation = epaper29::Rotation::Landscape;
    }
    // For each orientation the branches above recognise, `rotation` and options.orientation now
    // agree, which is what lets the bytes be read back in the matching layout.
    const epaper29::Stored stored = stored_from_picture(picture, options);
    // The converter lays a landscape picture out as a Landscape frame shows it; a flipped
    // rotation is the same picture turned half round.
    const epaper29::Rotation laid =
        is_landscape(rotation) ? epaper29::Rotation::Landscape : epaper29::Rotation::Portrait;
    // The rotation given here must be the one the bytes were laid out in, so a flipped rotation
    // cannot be passed straight in: the picture is first read as it lies and turned afterwards.
    Frame frame = Frame::from_stored(stored, laid);
    // Each pixel keeps its own coordinates while the frame beneath it is turned. The picture
    // therefore reads upright in the flipped rotation and lies half a turn round on the panel. The
    // codes fit because both frames have the same width and height.
    return laid == rotation ? frame : frame_of_codes(logical_codes(frame), rotation);
}

// What the panel shows, in its inks' colours, turned as the frame is drawn.
py::object to_image(const Frame& frame) {
    py::module_ pil;
    try {
        // Pillow is imported at the call, so the rest of the module works without it.
        pil = py::module_::import("PIL.Image");
    } catch (py::error_already_set& e) {
        // ImportError takes in its subclass ModuleNotFoundError. An error of another kind raised
        // while Pillow loads is passed on, since advice to install it would mislead.
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        throw py::import_error(
            "Frame.to_image() makes a Pillow image, and Pillow is not installed: sudo apt "
            "install python3-pil, or pip install Pillow in a venv");
    }
    const std::string codes = logical_codes(frame);
    // Three bytes a pixel, 193,536 in all, sized beforehand so that the loop can write by index.
    std::string rgb(codes.size() * 3, '\0');
    std::size_t out = 0;
    for (const char code : codes) {
        const epaper29::Rgb ink = epaper29::ink_colour(static_cast<Colour>(code));
        rgb[out++] = static_cast<char>(ink.r);
        rgb[out++] = static_cast<char>(ink.g);
        rgb[out++] = static_cast<char>(ink.b);
    }
    // Pillow takes the size as (width, height) and wants exactly width x height x 3 bytes, row by
    // row from the top, which is the order logical_codes() gives.
    return pil.attr("frombytes")("RGB", py::make_tuple(frame.width(), frame.height()),
                                 py::bytes(rgb));
}

// Each pixel's Colour value, height x width, for numpy.asarray(frame).
py::object to_array(const Frame& frame, py::object dtype, py::object copy) {
    const py::module_ numpy = py::module_::import("numpy");
    (void)copy;  // always a new array
    // An array made by frombuffer over a bytes object is read-only and borrows its memory; the
    // copy gives the caller one that can be written to. The shape is rows first, so a landscape
    // frame gives (168, 384) and array[y, x] is the pixel at (x, y).
    py::object array = numpy.attr("frombuffer")(py::bytes(logical_codes(frame)), "uint8")
                           .attr("reshape")(frame.height(), frame.width())
                           .attr("copy")();
    // The values are Colour's numbers, so another dtype changes how they are held and not what
    // they mean.
    return dtype.is_none() ? array : array.attr("astype")(dtype);
}

}  // namespace

// An enum's type that iterates over its members in order and counts them, as Python's enums
// do: list(Colour) gives the four inks.
py::object iterable_enum_type() {
    // Made at the first call and kept, so that the enums share one metaclass.
    static py::object meta;
    if (!meta) {
        // Python requires a class's metaclass to derive from those of its bases, and pybind11's
        // classes have pybind11's metaclass. Deriving from plain `type` would make the enums'
        // creation fail.
        const py::handle base(
            reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
        // Calling type(name, bases, dict) creates the class at run time; the __module__ entry
        // makes it show as epaper29.EnumType.
        meta = py::module_::import("builtins")
                   .attr("type")("EnumType", py::make_tuple(base),
                                 py::dict(py::arg("__module__") = "epaper29"));
        // Python looks special methods up on an object's type, so iter(Colour) finds __iter__ here
        // and not on Colour itself. __members__ maps names to members in the order of the value()
        // calls: BLACK, WHITE, YELLOW, RED.
        meta.attr("__iter__") = py::cpp_function(
            [](py::object cls) {
                return cls.attr("__members__").attr("values")().attr("__iter__")();
            },
            py::is_method(meta));
        // len(Colour) gives 4 in the same way.
        meta.attr("__len__") = py::cpp_function(
            [](py::object cls) { return py::len(cls.attr("__members__")); }, py::is_method(meta));
    }
    return meta;
}

namespace {

// numbers.Real is an abstract class that int and float belong to and that numpy registers its real
// scalars with, so numpy need not be imported or named. bool passes as an int; decimal.Decimal is
// not registered and is refused.
bool is_real(py::handle value) {
    static const py::object real = py::module_::import("numbers").attr("Real");
    return PyObject_IsInstance(value.ptr(), real.ptr()) == 1;
}

}  // namespace

// Whole numbers and fractions take separate paths, and both end in position(), which holds the
// range. Whole numbers never pass through a double.
int coordinate(py::handle value, const char* name) {
    if (py::isinstance<py::str>(value) || !is_real(value)) {
        throw py::type_error(std::string(name) + ": a number, not " + type_name(value));
    }
    if (PyIndex_Check(value.ptr())) {
        // An int, numpy's integers, bool: as they are, checked for range below.
        const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        // A Python int can be longer than 64 bits. For 10**30 the conversion returns -1 and sets
        // this flag without raising an error, so without the test below the value would pass for
        // the valid coordinate -1.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow != 0) {
            throw epaper29::BadInput(std::string(name) + " " + py::str(value).cast<std::string>() +
                                     " is out of range: -32767 to 32767");
        }
        return position(v, name);
    }
    const double v = py::reinterpret_steal<py::float_>(PyNumber_Float(value.ptr())).cast<double>();
    // Pillow's drawing cuts a coordinate toward zero, as C's conversion to int does (1.6 draws
    // at 1, -0.6 at 0): seen with Debian 12's Pillow 9.4.
    if (!(std::abs(v) < 32768)) {  // NaN fails too
        throw epaper29::BadInput(std::string(name) + " " + py::repr(value).cast<std::string>() +
                                 " is out of range: -32767 to 32767");
    }
    // The range test has to come before this cast, since converting a double that does not fit, or
    // NaN, is undefined in C++. 32767.9 passes the test and is cut to 32767; 32768.0 is refused.
    return position(static_cast<long long>(std::trunc(v)), name);
}

// A Colour is taken as it is and a string is looked up by name. A bare number is a TypeError, even
// one that equals a Colour's value.
Colour colour_of(py::handle value, const char* name) {
    if (py::isinstance<Colour>(value)) {
        return value.cast<Colour>();
    }
    if (py::isinstance<py::str>(value)) {
        // Pillow's names for the four, in any case, as Pillow reads colour names.
        std::string text = value.cast<std::string>();
        // tolower() is undefined for negative values, which the bytes of a non-ASCII name are
        // where char is signed; hence the unsigned char.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The whole name must match: "RED" becomes "red" and is found, " red" with a space is not.
        // The message below shows the text as the caller wrote it.
        for (const auto& [ink, colour] :
             {std::pair{"black", Colour::Black}, std::pair{"white", Colour::White},
              std::pair{"yellow", Colour::Yellow}, std::pair{"red", Colour::Red}}) {
            if (text == ink) {
                return colour;
            }
        }
        throw epaper29::BadInput(std::string(name) + " " + py::repr(value).cast<std::string>() +
                                 ": the panel's inks are 'black', 'white', 'yellow' and 'red'");
    }
    throw py::type_error(std::string(name) +
                         ": a Colour or an ink's name ('black', 'white', 'yellow', 'red'), not " +
                         type_name(value));
}

// The empty optional tells the drawing calls to leave the background alone, which no Colour could
// say.
std::optional<Colour> paper_of(py::handle value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    return colour_of(value, "paper");
}

// The parameter is a long long so that the test sees the value before it is narrowed: 4294967301
// cut to 32 bits would be 5 and would pass.
int position(long long value, const char* name) {
    // The C++ layer refuses beyond 32767 as well: this keeps what Python gives within an int.
    if (value < -32767 || value > 32767) {
        throw epaper29::BadInput(std::string(name) + " " + std::to_string(value) +
                                 " is out of range: -32767 to 32767");
    }
    return static_cast<int>(value);
}

// The order matters: pybind11 turns a default argument into a Python object when the method is
// defined, so Rotation, Colour and BitmapFont have to be registered before Frame's methods that
// use them.
py::class_<Frame> define_frame(py::module_& m) {
    const py::object enum_type = iterable_enum_type();
    py::enum_<Colour>(m, "Colour", "The panel's four inks.", py::metaclass(enum_type))
        .value("BLACK", Colour::Black)
        .value("WHITE", Colour::White)
        .value("YELLOW", Colour::Yellow)
        .value("RED", Colour::Red);
    // list(Rotation) follows the order of these calls, so moving a line changes what Python
    // programs see.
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
        // The reference policy makes the Python object point at the C++ font without owning it, so
        // Python does not try to free a global when the object goes.
        m.attr(name) = py::cast(font, py::return_value_policy::reference);
    }

    // The drawing methods take positions and colours as plain handles and pass them through
    // coordinate() and colour_of(). Declared as int, a float such as 1.6 would be turned away by
    // pybind11 itself, and as Colour, the name "red" would be.
    py::class_<Frame> frame(
        m, "Frame",
        "One picture for the panel. Positions are the frame's own (rotated) coordinates, "
        "zero-based; a shape covers both its end points, as Pillow's ImageDraw draws it, and is "
        "clipped at the frame's edges.");
    frame
        .def(py::init([](epaper29::Rotation rotation, py::handle paper) {
                 return Frame(rotation, colour_of(paper, "paper"));
             }),
             py::arg("rotation") = epaper29::Rotation::Portrait, py::arg("paper") = Colour::White,
             "A frame turned `rotation`, all `paper`.")
        .def_property_readonly("width", &Frame::width)
        .def_property_readonly("height", &Frame::height)
        .def_property_readonly("rotation", &Frame::rotation)
        .def_property_readonly("mirror", &Frame::mirror)
        .def("set_mirror", &Frame::set_mirror, py::arg("mirror"),
             "set_mirror(self, /, mirror)\n--\n\nMirrors what is drawn from now on.")
        .def(
            "clear", [](Frame& f, py::handle colour) { f.clear(colour_of(colour, "colour")); },
            py::arg("colour"), "clear(self, /, colour)\n--\n\nThe whole frame in one colour.")
        .def(
            "at",
            [](const Frame& f, py::handle x, py::handle y) {
                // The cut toward zero comes first, so at(-0.6, 0) reads the pixel (0, 0) and does
                // not count as outside.
                return f.at(coordinate(x, "x"), coordinate(y, "y"));
            },
            py::arg("x"), py::arg("y"),
            "at(self, /, x, y)\n--\n\nThe Colour at (x, y); BadInput outside the frame.")
        .def(
            "point",
            [](Frame& f, py::handle x, py::handle y, py::handle colour) {
                // C++ leaves open the order in which arguments are evaluated, so with two bad ones
                // it is not fixed which the error names. They are converted before point() runs,
                // so a bad one leaves the frame undrawn.
                f.point(coordinate(x, "x"), coordinate(y, "y"), colour_of(colour, "colour"));
            },
            py::arg("x"), py::arg("y"), py::arg("colour"),
            "point(self, /, x, y, colour)\n--\n\nThe one pixel at (x, y).")
        .def(
            "line",
            [](Frame& f, py::handle x0, py::handle y0, py::handle x1, py::handle y1,
               py::handle colour, py::handle width) {
                // The width is cut like a position: width=2.9 draws with a pen of 2.
                f.line(coordinate(x0, "x0"), coordinate(y0, "y0"), coordinate(x1, "x1"),
                       coordinate(y1, "y1"), colour_of(colour, "colour"),
                       coordinate(width, "width"));
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            py::arg("width") = 1,
            "line(self, /, x0, y0, x1, y1, colour, width=1)\n--\n\n"
            "From (x0, y0) to (x1, y1), both ends in, as Pillow's line() draws it; a wider line "
            "is drawn with a square pen of `width` pixels a side.")
        .def(
            "rectangle",
            [](Frame& f, py::handle x0, py::handle y0, py::handle x1, py::handle y1,
               py::handle colour, bool filled, py::handle width) {
                f.rectangle(coordinate(x0, "x0"), coordinate(y0, "y0"), coordinate(x1, "x1"),
                            coordinate(y1, "y1"), colour_of(colour, "colour"), filled,
                            coordinate(width, "width"));
            },
            py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::arg("colour"),
            py::arg("filled") = false, py::arg("width") = 1,
            "rectangle(self, /, x0, y0, x1, y1, colour, filled=False, width=1)\n--\n\n"
            "The rectangle from corner (x0, y0) to corner (x1, y1), both in: filled, or "
            "outlined `width` thick inside it.")
        .def(
            "circle",
            [](Frame& f, py::handle x, py::handle y, py::handle radius, py::handle colour,
               bool filled, py::handle width) {
                // A radius of 10.7 is cut to 10, which spans 21 pixels, the centre included.
                f.circle(coordinate(x, "x"), coordinate(y, "y"), coordinate(radius, "radius"),
                         colour_of(colour, "colour"), filled, coordinate(width, "width"));
            },
            py::arg("x"), py::arg("y"), py::arg("radius"), py::arg("colour"),
            py::arg("filled") = false, py::arg("width") = 1,
            "circle(self, /, x, y, radius, colour, filled=False, width=1)\n--\n\n"
            "Centred on (x, y), from x - radius to x + radius: filled, or outlined `width` "
            "thick inside it.")
        .def(
            "text",
            [](Frame& f, py::handle x, py::handle y, const std::string& text,
               const epaper29::BitmapFont& font, py::handle ink, py::handle paper) {
                // This signature matches a BitmapFont only; text in a Font goes to the overload
                // that define_outline_font() adds to the same class.
                f.text(coordinate(x, "x"), coordinate(y, "y"), text, font, colour_of(ink, "ink"),
                       paper_of(paper));
            },
            py::arg("x"), py::arg("y"), py::arg("text"), py::arg("font"), py::arg("ink"),
            py::arg("paper") = Colour::White,
            "Text with its top-left corner at (x, y); paper=None leaves the background as it "
            "is. A bitmap font draws ASCII, any other character as '?', and wraps at the right "
            "edge; a Font lays any text out in lines (see Font).")
        .def(
            "number",
            [](Frame& f, py::handle x, py::handle y, std::int32_t number,
               const epaper29::BitmapFont& font, py::handle ink, py::handle paper) {
                // `number` goes through pybind11's own conversion, not coordinate(): 2.5, or
                // 3000000000, which does not fit 32 bits, is a TypeError and is not cut.
                f.number(coordinate(x, "x"), coordinate(y, "y"), number, font,
                         colour_of(ink, "ink"), paper_of(paper));
            },
            py::arg("x"), py::arg("y"), py::arg("number"), py::arg("font"), py::arg("ink"),
            py::arg("paper") = Colour::White, "A whole number, as text is drawn.")
        .def(
            "time",
            [](Frame& f, py::handle x, py::handle y, int hour, int minute, int second,
               const epaper29::BitmapFont& font, py::handle ink, py::handle paper) {
                f.time(coordinate(x, "x"), coordinate(y, "y"), hour, minute, second, font,
                       colour_of(ink, "ink"), paper_of(paper));
            },
            py::arg("x"), py::arg("y"), py::arg("hour"), py::arg("minute"), py::arg("second"),
            py::arg("font"), py::arg("ink"), py::arg("paper") = Colour::White,
            "HH:MM:SS; a field outside 0-99 shows as '--'.")
        .def(
            "bytes",
            [](const Frame& f) {
                const auto data = f.bytes();
                // py::bytes copies, so the result keeps its contents when the frame is drawn on
                // later.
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
            "stored",
            [](const Frame& f) {
                const epaper29::Stored stored = f.stored();  // held: bytes() is a view of it
                const auto data = stored.bytes();
                return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
            },
            "stored(self, /)\n--\n\nThe frame as a stored picture (16,128 bytes, as convert() "
            "makes and epd-convert "
            "writes to a .bin), which Frame.from_stored() takes back.")
        .def_static(
            "from_stored",
            [](py::handle data, epaper29::Rotation rotation) {
                // stored_of() has checked type and size by this point, so from_stored() gets a
                // whole picture.
                return Frame::from_stored(stored_of(data), rotation);
            },
            py::arg("data"), py::arg("rotation"),
            "A frame showing a stored picture (16,128 bytes), to draw on turned "
            "`rotation`: the rotation it was made in, which the bytes do not say (convert() "
            "turns a wide picture to LANDSCAPE). BadInput for another size.")
        .def_static(
            "from_image",
            [](py::object picture, py::object rotation, py::object orientation, py::object fit,
               py::object dither, py::object palette, py::object exposure, py::object contrast,
               py::object saturation, py::object tone, py::object auto_tone) {
                // The values fill ConvertKeywords by position and are all py::object, so two
                // swapped names would still compile and quietly exchange their options. The order
                // must match the struct, the lambda's parameters and EPD_CONVERT_KEYWORDS.
                return frame_from_image(picture, rotation,
                                        {orientation, fit, dither, palette, exposure, contrast,
                                         saturation, tone, auto_tone});
            },
            py::arg("picture"), py::kw_only(), py::arg("rotation") = py::none(),
            EPD_CONVERT_KEYWORDS,
            "from_image(picture, *, rotation=None, orientation=None, fit=None, dither=None, "
            "palette=None, exposure=None, contrast=None, saturation=None, tone=None, "
            "auto_tone=None)\n--\n\n"
            "A frame of a Pillow image or an array of pixels (numpy, height x width x 3 or 4, "
            "uint8), converted with convert()'s options and upright in `rotation`: by default "
            "LANDSCAPE for a picture wider than it is high (as the converter turns it), "
            "PORTRAIT otherwise.")
        .def("__array__", &to_array, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
             "__array__(self, /, dtype=None, copy=None)\n--\n\n"
             "numpy.asarray(frame): height x width uint8, each pixel's Colour value.")
        .def(
            "__eq__",
            [](const Frame& a, py::handle b) {
                // Comparing with an object of another type gives False and no error; the cast is
                // reached only for a Frame.
                return py::isinstance<Frame>(b) && a == b.cast<const Frame&>();
            },
            py::arg("other"), "__eq__(self, other, /)\n--\n\nThe same pixels.")
        .attr("__hash__") = py::none();
    // Setting __hash__ ended the chain of calls above, so the definitions start again here. A deep
    // copy needs nothing beyond the C++ copy, so the memo is ignored.
    frame
        .def(
            "__copy__", [](const Frame& f) { return Frame(f); }, "__copy__(self, /)\n--\n\n")
        .def(
            "__deepcopy__", [](const Frame& f, py::handle) { return Frame(f); }, py::arg("memo"),
            "__deepcopy__(self, /, memo)\n--\n\n");
    // The class is handed back so that define_outline_font() can add its text method to it.
    return frame;
}

}  // namespace epaper29py
