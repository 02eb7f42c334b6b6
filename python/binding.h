// The pieces of the Python module, each defining its part of `epaper29._epaper29` in
// module.cpp's order, and what they share. The package's __init__.py adds what is written in
// Python (canvas()) and gives everything its public name.
#ifndef EPD_PYTHON_BINDING_H
#define EPD_PYTHON_BINDING_H

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "epaper29.hpp"

namespace epaper29py {

namespace py = pybind11;

// The exception family under epaper29.Error, and how C++ exceptions become it.
void define_errors(py::module_& m);
// The driver's messages on the logger "epaper29", and catch_signals().
void define_messages(py::module_& m);
// A warning the program's user is to see whatever the program did with logging (what a stop
// signal waits for): on the logger "epaper29" where logging is set up, else on standard error,
// which the package's NullHandler would otherwise leave it off.
void tell_the_user(const std::string& text);
// convert(), and Panel.show's pictures.
void define_pictures(py::module_& m);
// Colour, Rotation, Mirror, the bitmap fonts and Frame.
py::class_<epaper29::Frame> define_frame(py::module_& m);
// The metaclass of the module's enums: they iterate over their members, as Python's own do.
py::object iterable_enum_type();
// Font, and Frame.text in it: text in any installed font.
void define_outline_font(py::module_& m, py::class_<epaper29::Frame>& frame);
void define_panel(py::module_& m);

// The converter's keyword arguments, each None for its default, as every call that converts
// takes them (convert(), Frame.from_image(), Panel.show()): keyword-only (after py::kw_only()),
// in this order.
struct ConvertKeywords {
    py::object orientation, fit, dither, palette, exposure, contrast, saturation, tone, auto_tone;
    bool any_given() const;
};
#define EPD_CONVERT_KEYWORDS                                            \
    py::arg("orientation") = py::none(), py::arg("fit") = py::none(),   \
    py::arg("dither") = py::none(), py::arg("palette") = py::none(),    \
    py::arg("exposure") = py::none(), py::arg("contrast") = py::none(), \
    py::arg("saturation") = py::none(), py::arg("tone") = py::none(),   \
    py::arg("auto_tone") = py::none()

// The kinds of picture the calls that convert take.
enum class PictureKind {
    Pillow,  // a Pillow image
    Array,   // an array of pixels (numpy's, or any buffer of H x W x 3 or 4 bytes)
    Bytes,   // a buffer of one dimension: the bytes of a picture file, or a stored picture
    Path,    // str or os.PathLike
    Other,
};
PictureKind kind_of_picture(py::handle picture);

// A stored picture (16,128 bytes) from a picture, converted with the keyword options as
// epd-convert's. The conversion runs without the GIL. BadInput for a picture or option that
// cannot be used, TypeError for a picture of no kind.
epaper29::Stored stored_from_picture(py::handle picture, const ConvertKeywords& options);

// The bytes of a buffer that lies in one piece (bytes, bytearray, a contiguous memoryview);
// BadInput for one in pieces.
std::vector<std::uint8_t> buffer_bytes(py::handle object);

// A path from str, bytes or os.PathLike, as the file system takes it; BadInput for one with a
// NUL in it, which the system would cut short and so open another file.
std::string file_path(py::handle path);

// A position for the C++ layer, which clips what reaches past the frame's edges. BadInput beyond
// -32767 to 32767.
int position(long long value, const char* name);

// A coordinate or size as Pillow's ImageDraw takes one: any real number (int, float, numpy's),
// cut toward zero as Pillow draws it. TypeError for what is no number, BadInput beyond -32767
// to 32767 (NaN and the infinities too).
int coordinate(py::handle value, const char* name);
// A Colour, or an ink's name as Pillow names it ("red", any case). TypeError for another type,
// BadInput for another name.
epaper29::Colour colour_of(py::handle value, const char* name);
// As colour_of, or None: leave the paper as it is.
std::optional<epaper29::Colour> paper_of(py::handle value);

// The type's name, for messages.
std::string type_name(py::handle object);

}  // namespace epaper29py

#endif
