// Pictures from Python: Pillow images, paths and the bytes of picture files, converted to the
// panel's stored picture with epd-convert's options.
#include <cstring>
#include <string_view>
#include <utility>

#include "binding.h"

namespace epaper29py {

namespace {

// Each keyword option and the epd-convert option it stands for, whose value parsing and
// messages it takes over; a new conversion option is one more line.
struct Keyword {
    const char* keyword;
    const char* option;
};
constexpr Keyword kKeywords[] = {
    {"fit", "--fit"},           {"dither", "--dither"},     {"palette", "--palette"},
    {"exposure", "--exposure"}, {"contrast", "--contrast"}, {"saturation", "--saturation"},
    {"tone", "--tone"},
};

// orientation= is epd-convert's pair of flags, --landscape and --portrait, as one keyword.
void set_orientation(const std::string& value, epdconv::Options& options) {
    if (value == "auto") {
        options.orientation = epdconv::Orientation::Auto;
    } else if (value == "portrait") {
        options.orientation = epdconv::Orientation::Portrait;
    } else if (value == "landscape") {
        options.orientation = epdconv::Orientation::Landscape;
    } else {
        throw epdconv::BadInput("orientation " + value + ": use auto, portrait or landscape");
    }
}

std::string known_keywords() {
    std::string names;
    for (const Keyword& k : kKeywords) {
        names += std::string(k.keyword) + ", ";
    }
    return names + "orientation, auto_tone";
}

// An option's value as it would stand on epd-convert's command line: text, a number, or a
// path (for a file the option names).
std::string option_text(const std::string& keyword, py::handle value) {
    if (py::isinstance<py::str>(value)) {
        return value.cast<std::string>();
    }
    if (!py::isinstance<py::bool_>(value) &&
        (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))) {
        return py::str(value).cast<std::string>();
    }
    if (py::hasattr(value, "__fspath__")) {
        return file_path(value);
    }
    throw epdconv::BadInput(keyword + "=" + py::repr(value).cast<std::string>() +
                            ": give text, a number or a path");
}

epdconv::Options options_from(const py::kwargs& kwargs) {
    epdconv::Options options;
    for (const auto& [key, value] : kwargs) {
        const std::string keyword = key.cast<std::string>();
        if (value.is_none()) {
            continue;  // the default
        }
        // auto_tone= is epd-convert's flag --auto-tone, as True or False.
        if (keyword == "auto_tone") {
            if (!py::isinstance<py::bool_>(value)) {
                throw epdconv::BadInput("auto_tone=" + py::repr(value).cast<std::string>() +
                                        ": give True or False");
            }
            options.auto_tone = value.cast<bool>();
            continue;
        }
        const std::string text = option_text(keyword, value);
        if (text.find('\0') != std::string::npos) {
            throw epdconv::BadInput(keyword + ": a value cannot hold a NUL character");
        }
        if (keyword == "orientation") {
            set_orientation(text, options);
            continue;
        }
        const Keyword* found = nullptr;
        for (const Keyword& k : kKeywords) {
            if (keyword == k.keyword) {
                found = &k;
            }
        }
        if (found == nullptr) {
            throw epdconv::BadInput("unknown option " + keyword + " (the options are " +
                                    known_keywords() + ")");
        }
        std::string arg0 = found->option;
        std::string arg1 = text;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int i = 0;
        try {
            epdconv::parse_option(2, argv, i, options);
        } catch (const epdconv::BadInput& e) {
            // "--fit x: use crop or pad" as "fit x: use crop or pad".
            std::string message = e.what();
            if (message.rfind(found->option, 0) == 0) {
                message.replace(0, std::strlen(found->option), keyword);
            }
            throw epdconv::BadInput(message);
        }
    }
    return options;
}

// The pixels of a Pillow image, as decoding it saved as a PNG gives them: 8-bit RGBA, row by
// row. A picture with an orientation tag is taken as its pixels stand
// (PIL.ImageOps.exif_transpose turns it first).
epdconv::Picture pillow_pixels(py::handle image) {
    py::object rgba = image.attr("convert")("RGBA");
    const auto size = rgba.attr("size").cast<std::pair<long long, long long>>();
    const py::bytes pixels = rgba.attr("tobytes")();
    const std::string_view data = pixels;
    if (size.first <= 0 || size.second <= 0) {
        throw epdconv::BadInput("picture has no pixels");
    }
    if (size.first > epdconv::kMaxSide || size.second > epdconv::kMaxSide) {
        throw epdconv::BadInput("picture of " + std::to_string(size.first) + " x " +
                                std::to_string(size.second) + " pixels: the most is " +
                                std::to_string(epdconv::kMaxSide) + " a side");
    }
    if (data.size() != static_cast<std::size_t>(size.first * size.second * 4)) {
        throw epdconv::BadInput("the image's pixels do not match its size");
    }
    epdconv::Picture picture;
    picture.width = static_cast<int>(size.first);
    picture.height = static_cast<int>(size.second);
    picture.rgba.assign(data.begin(), data.end());
    return picture;
}

}  // namespace

std::vector<std::uint8_t> buffer_bytes(py::handle object) {
    Py_buffer view;
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        throw epdconv::BadInput("the bytes of a picture must lie in one piece: pass bytes(...)");
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const auto* begin = static_cast<const std::uint8_t*>(view.buf);
    return {begin, begin + view.len};
}

std::string file_path(py::handle path) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    std::string text = encoded;
    if (text.find('\0') != std::string::npos) {
        throw epdconv::BadInput("a path cannot hold a NUL character");
    }
    return text;
}

bool is_pillow_image(py::handle object) {
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("PIL.Image")) {
        return false;
    }
    return py::isinstance(object, modules["PIL.Image"].attr("Image"));
}

std::vector<std::uint8_t> stored_from_picture(py::handle picture, const py::kwargs& kwargs) {
    const epdconv::Options options = options_from(kwargs);
    if (is_pillow_image(picture)) {
        const epdconv::Picture pixels = pillow_pixels(picture);
        py::gil_scoped_release unlocked;
        return epdconv::convert(pixels, options);
    }
    if (PyObject_CheckBuffer(picture.ptr()) != 0) {
        const std::vector<std::uint8_t> file = buffer_bytes(picture);
        py::gil_scoped_release unlocked;
        return epdconv::convert_bytes(file, options);
    }
    if (py::isinstance<py::str>(picture) || py::hasattr(picture, "__fspath__")) {
        const std::string path = file_path(picture);
        py::gil_scoped_release unlocked;
        return epdconv::convert_file(path, options);
    }
    throw py::type_error(
        "a picture is a Pillow image, a path or the bytes of a picture file, not " +
        py::str(py::type::of(picture).attr("__name__")).cast<std::string>());
}

void define_pictures(py::module_& m) {
    m.def(
        "convert",
        [](py::handle picture, py::kwargs options) {
            const std::vector<std::uint8_t> stored = stored_from_picture(picture, options);
            return py::bytes(reinterpret_cast<const char*>(stored.data()), stored.size());
        },
        py::arg("picture"),
        "convert(picture, *, orientation='auto', fit='pad', dither='search', palette='inks', "
        "exposure=1, contrast=1, saturation=1, tone='fit', auto_tone=False)\n\n"
        "The stored picture the panel shows (16,128 bytes) made from a Pillow image, a path or "
        "the bytes of a PNG, JPEG or WebP file, as epd-convert makes it: orientation 'auto', "
        "'portrait' or 'landscape'; fit 'pad' or 'crop'; dither 'search', 'floyd-steinberg', "
        "'atkinson' or 'none'; palette 'inks', 'pure' or a palette file (.json); exposure, "
        "contrast and saturation as epd-convert's tone controls (saturation 0: black and "
        "white); tone 'fit' (the picture's black and white onto the inks') or 'absolute' "
        "(each colour as it is); auto_tone True to stretch the picture's own range first. A "
        "Pillow image gives the bytes "
        "epd-convert gives for it saved as a PNG. Raises BadInput for a picture or an option "
        "that cannot be used.");
}

}  // namespace epaper29py
