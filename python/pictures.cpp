// Pictures from Python: Pillow images, paths and the bytes of picture files, converted to the
// panel's stored picture with epd-convert's options.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "binding.h"

namespace epaper29py {

namespace {

// The conversion option a keyword stands for: the one whose name, without its dashes in front
// and with the others made underscores, is the keyword (auto_tone for --auto-tone), or null.
// orientation= stands for the two flags --landscape and --portrait, and is read on its own.
const epaper29::OptionName* option_of(const std::string& keyword) {
    for (const epaper29::OptionName& o : epaper29::convert_option_list()) {
        std::string name(o.option.substr(2));
        std::replace(name.begin(), name.end(), '-', '_');
        if (name == keyword) {
            return &o;
        }
    }
    return nullptr;
}

// orientation= is epd-convert's pair of flags, --landscape and --portrait, as one keyword.
void set_orientation(const std::string& value, epaper29::ConvertOptions& options) {
    if (value == "auto") {
        options.orientation = epaper29::Orientation::Auto;
    } else if (value == "portrait") {
        options.orientation = epaper29::Orientation::Portrait;
    } else if (value == "landscape") {
        options.orientation = epaper29::Orientation::Landscape;
    } else {
        throw epaper29::BadInput("orientation " + value + ": use auto, portrait or landscape");
    }
}

// Which keywords take a number; the others take text (palette also a path).
bool takes_number(const std::string& keyword) {
    const epaper29::OptionName* o = option_of(keyword);
    return o != nullptr && o->kind == epaper29::OptionKind::Number;
}

// An option's value as it would stand on epd-convert's command line.
std::string option_text(const std::string& keyword, py::handle value) {
    const bool number = !py::isinstance<py::bool_>(value) &&
                        (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
    if (takes_number(keyword)) {
        if (!number) {
            throw epaper29::BadInput(keyword + "=" + py::repr(value).cast<std::string>() +
                                     ": give a number");
        }
        return py::str(value).cast<std::string>();
    }
    if (py::isinstance<py::str>(value)) {
        return value.cast<std::string>();
    }
    if (keyword == "palette" && py::hasattr(value, "__fspath__")) {
        return file_path(value);
    }
    if (number) {
        // As epd-convert would refuse it, naming the choices.
        return py::str(value).cast<std::string>();
    }
    throw epaper29::BadInput(keyword + "=" + py::repr(value).cast<std::string>() + ": give " +
                             (keyword == "palette" ? "a name or a path" : "a name"));
}

// The options as epd-convert would have them: each keyword's value as it would stand on the
// command line, checked by epd-convert's own parsing. A value of the wrong type is as bad a
// value as a misspelt one (ValueError).
epaper29::ConvertOptions options_from(const ConvertKeywords& keywords) {
    epaper29::ConvertOptions options;
    const std::pair<const char*, const py::object*> given[] = {
        {"orientation", &keywords.orientation}, {"fit", &keywords.fit},
        {"dither", &keywords.dither},           {"palette", &keywords.palette},
        {"exposure", &keywords.exposure},       {"contrast", &keywords.contrast},
        {"saturation", &keywords.saturation},   {"tone", &keywords.tone},
        {"auto_tone", &keywords.auto_tone},
    };
    for (const auto& [keyword_name, object] : given) {
        const std::string keyword = keyword_name;
        const py::handle value = *object;
        if (value.is_none()) {
            continue;  // the default
        }
        const epaper29::OptionName* found = option_of(keyword);
        // A flag of epd-convert's (auto_tone= for --auto-tone) as True or False.
        if (found != nullptr && found->kind == epaper29::OptionKind::Flag) {
            if (!py::isinstance<py::bool_>(value)) {
                throw epaper29::BadInput(keyword + "=" + py::repr(value).cast<std::string>() +
                                         ": give True or False");
            }
            if (value.cast<bool>()) {
                std::string arg0(found->option);
                char* argv[] = {arg0.data(), nullptr};
                int i = 0;
                epaper29::parse_option(1, argv, i, options);
            }
            continue;
        }
        const std::string text = option_text(keyword, value);
        if (text.find('\0') != std::string::npos) {
            throw epaper29::BadInput(keyword + ": a value cannot hold a NUL character");
        }
        if (keyword == "orientation") {
            set_orientation(text, options);
            continue;
        }
        std::string arg0(found->option);
        std::string arg1 = text;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int i = 0;
        try {
            epaper29::parse_option(2, argv, i, options);
        } catch (const epaper29::BadInput& e) {
            // "--fit x: use crop or pad" as "fit x: use crop or pad".
            std::string message = e.what();
            if (message.rfind(found->option, 0) == 0) {
                message.replace(0, found->option.size(), keyword);
            }
            throw epaper29::BadInput(message);
        }
    }
    return options;
}

// Pixels as the converter takes them from Python: 8-bit RGBA, row by row.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    epaper29::ImageView view() const { return {pixels.data(), width, height, 4, 0}; }
};

// The pixels of a Pillow image, as decoding it saved as a PNG gives them. A picture with an
// orientation tag is taken as its pixels stand (PIL.ImageOps.exif_transpose turns it first).
Rgba pillow_pixels(py::handle image) {
    py::object rgba = image.attr("convert")("RGBA");
    const auto size = rgba.attr("size").cast<std::pair<long long, long long>>();
    const py::bytes pixels = rgba.attr("tobytes")();
    const std::string_view data = pixels;
    if (size.first <= 0 || size.second <= 0) {
        throw epaper29::BadInput("picture has no pixels");
    }
    if (size.first > epaper29::max_picture_side || size.second > epaper29::max_picture_side) {
        throw epaper29::BadInput("picture of " + std::to_string(size.first) + " x " +
                                 std::to_string(size.second) + " pixels: the most is " +
                                 std::to_string(epaper29::max_picture_side) + " a side");
    }
    if (data.size() != static_cast<std::size_t>(size.first * size.second * 4)) {
        throw epaper29::BadInput("the image's pixels do not match its size");
    }
    Rgba picture;
    picture.width = static_cast<int>(size.first);
    picture.height = static_cast<int>(size.second);
    picture.pixels.assign(data.begin(), data.end());
    return picture;
}

// An object's buffer, held while it is read and released however the reading ends; empty
// (with Python's error cleared) where the object cannot give one of that kind.
class HeldBuffer {
   public:
    HeldBuffer(py::handle object, int flags)
        : held_(PyObject_GetBuffer(object.ptr(), &view_, flags) == 0) {
        if (!held_) {
            PyErr_Clear();
        }
    }
    ~HeldBuffer() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    explicit operator bool() const { return held_; }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

   private:
    Py_buffer view_{};
    bool held_;
};

}  // namespace

std::vector<std::uint8_t> buffer_bytes(py::handle object) {
    const HeldBuffer view(object, PyBUF_C_CONTIGUOUS);
    if (!view) {
        throw epaper29::BadInput("the bytes of a picture must lie in one piece: pass bytes(...)");
    }
    const auto* begin = static_cast<const std::uint8_t*>(view->buf);
    return {begin, begin + view->len};
}

std::string file_path(py::handle path) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    std::string text = encoded;
    if (text.find('\0') != std::string::npos) {
        throw epaper29::BadInput("a path cannot hold a NUL character");
    }
    return text;
}

bool ConvertKeywords::any_given() const {
    for (const py::object* value : {&orientation, &fit, &dither, &palette, &exposure, &contrast,
                                    &saturation, &tone, &auto_tone}) {
        if (!value->is_none()) {
            return true;
        }
    }
    return false;
}

std::string type_name(py::handle object) {
    return py::str(py::type::of(object).attr("__name__")).cast<std::string>();
}

PictureKind kind_of_picture(py::handle picture) {
    // Pillow is not imported for this: a program that holds an image has imported it.
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("PIL.Image") &&
        py::isinstance(picture, modules["PIL.Image"].attr("Image"))) {
        return PictureKind::Pillow;
    }
    if (PyObject_CheckBuffer(picture.ptr()) != 0) {
        // One that cannot say its shape is refused, with its reason, where it is read.
        const HeldBuffer view(picture, PyBUF_RECORDS_RO);
        return view && view->ndim > 1 ? PictureKind::Array : PictureKind::Bytes;
    }
    if (py::isinstance<py::str>(picture) || py::hasattr(picture, "__fspath__")) {
        return PictureKind::Path;
    }
    return PictureKind::Other;
}

namespace {

// An array of pixels, H x W x 3 (RGB) or 4 (RGBA), of uint8, in any strides (a numpy slice or
// transpose is taken as it stands).
Rgba array_pixels(py::handle array) {
    const HeldBuffer held(array, PyBUF_RECORDS_RO);
    if (!held) {
        throw epaper29::BadInput("the array's pixels cannot be read");
    }
    const Py_buffer& view = *held;
    const std::string_view format = view.format != nullptr ? view.format : "B";
    if (view.ndim != 3 || (view.shape[2] != 3 && view.shape[2] != 4)) {
        std::string shape;
        for (int i = 0; i < view.ndim; ++i) {
            shape += (i != 0 ? " x " : "") + std::to_string(view.shape[i]);
        }
        throw epaper29::BadInput(
            "an array of pixels is height x width x 3 (RGB) or 4 (RGBA), "
            "not " +
            shape);
    }
    if (view.itemsize != 1 ||
        (format != "B" && format != "=B" && format != "<B" && format != ">B" && format != "|B")) {
        throw epaper29::BadInput("an array of pixels holds uint8 values (0 to 255), not '" +
                                 std::string(format) +
                                 "': array.astype(numpy.uint8) after scaling");
    }
    const auto height = view.shape[0];
    const auto width = view.shape[1];
    const auto channels = view.shape[2];
    if (width <= 0 || height <= 0) {
        throw epaper29::BadInput("picture has no pixels");
    }
    if (width > epaper29::max_picture_side || height > epaper29::max_picture_side) {
        throw epaper29::BadInput("picture of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels: the most is " +
                                 std::to_string(epaper29::max_picture_side) + " a side");
    }
    Rgba picture;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.pixels.resize(static_cast<std::size_t>(width * height * 4));
    const auto* base = static_cast<const std::uint8_t*>(view.buf);
    std::size_t out = 0;
    for (Py_ssize_t y = 0; y < height; ++y) {
        for (Py_ssize_t x = 0; x < width; ++x) {
            const std::uint8_t* pixel = base + y * view.strides[0] + x * view.strides[1];
            for (Py_ssize_t c = 0; c < 4; ++c) {
                picture.pixels[out++] = c < channels ? pixel[c * view.strides[2]] : 255;
            }
        }
    }
    return picture;
}

}  // namespace

epaper29::Stored stored_from_picture(py::handle picture, const ConvertKeywords& keywords) {
    const epaper29::ConvertOptions options = options_from(keywords);
    switch (kind_of_picture(picture)) {
        case PictureKind::Pillow: {
            const Rgba pixels = pillow_pixels(picture);
            py::gil_scoped_release unlocked;
            return epaper29::Stored::convert(pixels.view(), options);
        }
        case PictureKind::Array: {
            const Rgba pixels = array_pixels(picture);
            py::gil_scoped_release unlocked;
            return epaper29::Stored::convert(pixels.view(), options);
        }
        case PictureKind::Bytes: {
            const std::vector<std::uint8_t> file = buffer_bytes(picture);
            py::gil_scoped_release unlocked;
            return epaper29::Stored::convert(std::span<const std::uint8_t>(file), options);
        }
        case PictureKind::Path: {
            const std::filesystem::path path = file_path(picture);
            py::gil_scoped_release unlocked;
            return epaper29::Stored::convert(path, options);
        }
        case PictureKind::Other:
            break;
    }
    throw py::type_error(
        "a picture is a Pillow image, an array of pixels, a path or the bytes of a picture "
        "file, not " +
        type_name(picture));
}

void define_pictures(py::module_& m) {
    // The converter's options as the commands spell them, for the test that walks them through
    // every layer: ("--fit", "choice"), ...
    py::list table;
    for (const epaper29::OptionName& o : epaper29::convert_option_list()) {
        static constexpr const char* kKinds[] = {"flag", "choice", "number", "palette"};
        table.append(py::make_tuple(std::string(o.option), kKinds[static_cast<int>(o.kind)]));
    }
    m.attr("_conversion_options") = table;
    m.def(
        "convert",
        [](py::object picture, py::object orientation, py::object fit, py::object dither,
           py::object palette, py::object exposure, py::object contrast, py::object saturation,
           py::object tone, py::object auto_tone) {
            const epaper29::Stored stored =
                stored_from_picture(picture, {orientation, fit, dither, palette, exposure, contrast,
                                              saturation, tone, auto_tone});
            const auto bytes = stored.bytes();
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        py::arg("picture"), py::kw_only(), EPD_CONVERT_KEYWORDS,
        "convert(picture, *, orientation=None, fit=None, dither=None, palette=None, "
        "exposure=None, contrast=None, saturation=None, tone=None, auto_tone=None)\n--\n\n"
        "The stored picture the panel shows (16,128 bytes) made from a Pillow image, an array "
        "of pixels (numpy, height x width x 3 or 4, uint8), a path or the bytes of a PNG, JPEG "
        "or WebP file, as epd-convert makes it: orientation 'auto', 'portrait' or 'landscape'; "
        "fit 'pad' or 'crop'; dither 'search', 'floyd-steinberg', 'atkinson' or 'none'; palette "
        "'inks', 'pure' or a palette file (.json); exposure, contrast and saturation as "
        "epd-convert's tone controls (saturation 0: black and white); tone 'fit' (the "
        "picture's black and white onto the inks') or 'absolute' (each colour as it is); "
        "auto_tone True to stretch the picture's own range first. None is the default. A "
        "Pillow image or an array gives the bytes epd-convert gives for it saved as a PNG. "
        "Raises BadInput (a ValueError) for a picture or an option that cannot be used, "
        "NoSuchFile, IsAFolder or NotPermitted (BadInput too) for a file that cannot be read.");
}

}  // namespace epaper29py
