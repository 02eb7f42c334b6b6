// Encoding pictures: PNG and JPEG through libpng and libjpeg, and the preview.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "pipeline.h"

namespace epdconv {
namespace {

// Turns pixels into PNG or JPEG bytes held in memory, with no state kept between calls. Both kinds
// of PNG, plain RGB and the palette preview, go through encode_png, where libpng hands its output
// to a callback that appends it to the result vector. The preview first unpacks the stored picture
// into one colour code a pixel, which then serves as the palette index. JPEG output gathers in a
// buffer libjpeg allocates and is copied out at the end. A libpng error becomes an exception,
// while a libjpeg error ends the process.
void png_write_bytes(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

// Given because libpng, passed a null flush function, falls back on one that takes the io pointer
// for a FILE*, and here it is a vector.
void png_flush_nothing(png_structp) {}

// Encodes rows of `channels` bytes a pixel; a palette when `plte` is given.
std::vector<std::uint8_t> encode_png(int width, int height, const std::uint8_t* pixels,
                                     int channels, const png_color* plte, int plte_size) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back here, with setjmp then returning nonzero. `out` is
    // made before this point, so the jump skips no destructor and the throw frees it. A null
    // `info` also covers a failed `png`.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(png, &out, png_write_bytes, png_flush_nothing);
    // libpng takes the row length from this header, not from `channels`, so a palette must come
    // with 1 channel and RGB with 3.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 plte != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (plte != nullptr) {
        png_set_PLTE(png, info, plte, plte_size);
    }
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, pixels + static_cast<std::size_t>(y) * width * channels);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_png_rgb(int width, int height,
                                         const std::vector<std::uint8_t>& rgb) {
    return encode_png(width, height, rgb.data(), 3, nullptr, 0);
}

std::vector<std::uint8_t> preview_png(const std::vector<std::uint8_t>& stored, bool landscape) {
    return preview_png(stored, landscape, ink_rgb());
}

std::vector<std::uint8_t> preview_png(const std::vector<std::uint8_t>& stored, bool landscape,
                                      const Inks& inks) {
    const int width = landscape ? kPanelHeight : kPanelWidth;
    const int height = landscape ? kPanelWidth : kPanelHeight;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Codes are used as palette indices unchanged, so entry i of the palette below must be
            // the ink of code i.
            codes[static_cast<std::size_t>(y) * width + x] = stored_code(stored, x, y, landscape);
        }
    }
    png_color plte[4];
    for (int i = 0; i < 4; ++i) {
        plte[i] = {inks[i][0], inks[i][1], inks[i][2]};
    }
    return encode_png(width, height, codes.data(), 1, plte, 4);
}

std::vector<std::uint8_t> encode_jpeg_rgb(int width, int height,
                                          const std::vector<std::uint8_t>& rgb, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // Set before jpeg_create_compress, which may itself report an error.
    cinfo.err = jpeg_std_error(&err);  // errors here are ours, and libjpeg exits on them
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates one and enlarges it as needed; freeing it is left to
    // the caller.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the colour space set above and include a quality, so the caller's
    // quality has to come after them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(rgb.data()) +
                           static_cast<std::size_t>(cinfo.next_scanline) * width * 3};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The pointer and size are final only after jpeg_finish_compress, and jpeg_destroy_compress
    // leaves the buffer alone.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace epdconv
