// The pieces of the Python module, each defining its part of `epaper29` in module.cpp's order,
// and what they share.
#ifndef EPD_PYTHON_BINDING_H
#define EPD_PYTHON_BINDING_H

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "2in9_epd.h"
#include "epaper29.hpp"
#include "epd_convert.h"
#include "epd_text.h"

namespace epaper29py {

namespace py = pybind11;

// BadInput and Error, and how C++ exceptions become them.
void define_errors(py::module_& m);
// The driver's messages on the logger "epaper29", and catch_signals().
void define_messages(py::module_& m);
// convert(), and Panel.show's pictures.
void define_pictures(py::module_& m);
// Colour, Rotation, Mirror, the bitmap fonts and Frame.
py::class_<epaper29::Frame> define_frame(py::module_& m);
// Font, and Frame.text in it: text in any installed font.
void define_outline_font(py::module_& m, py::class_<epaper29::Frame>& frame);
void define_panel(py::module_& m);

// A stored picture (16,128 bytes) from a Pillow image, a path (str or os.PathLike) or the
// bytes of a picture file, converted with the keyword options as epd-convert's. The conversion
// runs without the GIL. BadInput for a picture or option that cannot be used, TypeError for
// anything else.
std::vector<std::uint8_t> stored_from_picture(py::handle picture, const py::kwargs& options);

// The bytes of a buffer that lies in one piece (bytes, bytearray, a contiguous memoryview);
// BadInput for one in pieces.
std::vector<std::uint8_t> buffer_bytes(py::handle object);

// A path from str, bytes or os.PathLike, as the file system takes it; BadInput for one with a
// NUL in it, which the system would cut short and so open another file.
std::string file_path(py::handle path);

// A position for the C++ layer, which clips what reaches past the frame's edges. BadInput beyond
// -32767 to 32767.
int position(long long value, const char* name);

// Whether `object` is a Pillow image. Pillow is not imported for this: a program that holds
// one has imported it.
bool is_pillow_image(py::handle object);

}  // namespace epaper29py

#endif
