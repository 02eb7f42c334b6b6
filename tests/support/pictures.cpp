/*
 * Makes image files in memory for tests: real encodings of small pictures, and files whose headers
 * declare something the pixel data does not bear out. PNG and JPEG files of a Picture go through
 * `rgb_of`, which leaves out alpha, while WebP gets the RGBA bytes directly. `png_declaring` and
 * `with_chunk` build their chunks with the same helpers, and `jpeg_declaring` alters the output of
 * `jpeg_of`. What is returned is a vector of the caller's own.
 */
#include "pictures.h"

#include <webp/encode.h>

#include <png.h>
#include <zlib.h>

#include <stdexcept>

namespace epdtest {

// Four bytes a pixel, alpha fully opaque: 16 by 16 gives 1024 bytes.
epdconv::Picture flat(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    epdconv::Picture p{width, height, {}};
    for (int i = 0; i < width * height; ++i) {
        p.rgba.insert(p.rgba.end(), {r, g, b, 0xFF});
    }
    return p;
}

namespace {

// libpng calls this for each piece it writes. The pointer is the one given to png_set_write_fn, so
// that vector must live until the writing ends.
void append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

}  // namespace

// `samples` holds the rows from the top, already packed for the colour type and bit depth, and
// `palette` holds red, green, blue triples. The height must not be 0, since the row size is found
// by dividing by it.
std::vector<std::uint8_t> png(int width, int height, int color_type, int bit_depth,
                              const std::vector<std::uint8_t>& samples,
                              const std::vector<std::uint8_t>& palette, bool interlaced) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where it becomes an exception once the write
    // structures are freed. It has to be set before the calls that may fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("test PNG could not be written");
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 bit_depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    // Leftover bytes that make no full triple are dropped: 7 bytes give two colours.
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3) {
        plte.push_back({palette[i], palette[i + 1], palette[i + 2]});
    }
    if (!plte.empty()) {
        png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    }
    png_write_info(png, info);
    // No row size is passed in: 96 bytes over 4 rows make 24 a row, enough for 8 RGB pixels of 8
    // bits.
    const std::size_t row_bytes = samples.size() / static_cast<std::size_t>(height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(const_cast<png_bytep>(samples.data()) + y * row_bytes);
    }
    // png_write_image makes the Adam7 passes itself, so the rows are given whole and in order for
    // interlaced files too.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

// Alpha is dropped without blending, so a transparent pixel keeps its stored colour.
std::vector<std::uint8_t> rgb_of(const epdconv::Picture& picture) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        rgb.insert(rgb.end(), picture.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                   picture.rgba.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    }
    return rgb;
}

}  // namespace

std::vector<std::uint8_t> png_of(const epdconv::Picture& picture) {
    return epdconv::encode_png_rgb(picture.width, picture.height, rgb_of(picture));
}

std::vector<std::uint8_t> webp_of(const epdconv::Picture& picture, bool lossless) {
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless
                                 ? WebPEncodeLosslessRGBA(picture.rgba.data(), picture.width,
                                                          picture.height, picture.width * 4, &out)
                                 : WebPEncodeRGBA(picture.rgba.data(), picture.width,
                                                  picture.height, picture.width * 4, 90, &out);
    // libwebp allocated `out`, so the bytes are copied before WebPFree releases it.
    std::vector<std::uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

std::vector<std::uint8_t> jpeg_of(const epdconv::Picture& picture) {
    return epdconv::encode_jpeg_rgb(picture.width, picture.height, rgb_of(picture), 95);
}

// Adds an Exif block with a single directory entry: tag 0x0112 (orientation), type 3 (a 16-bit
// number), count 1. The value fills the first two bytes of a four-byte field, so it is written as
// 0, value in big-endian order and as value, 0 in little-endian.
std::vector<std::uint8_t> with_orientation(std::vector<std::uint8_t> jpeg, std::uint8_t value,
                                           bool big_endian) {
    std::vector<std::uint8_t> tiff =
        big_endian ? std::vector<std::uint8_t>{'M',  'M', 0, 42, 0, 0, 0, 8, 0,     1, 0x01,
                                               0x12, 0,   3, 0,  0, 0, 1, 0, value, 0, 0}
                   : std::vector<std::uint8_t>{'I',  'I', 42, 0, 8, 0, 0, 0,     1, 0, 0x12,
                                               0x01, 3,   0,  1, 0, 0, 0, value, 0, 0, 0};
    tiff.insert(tiff.end(), {0, 0, 0, 0});  // no further directory
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The length counts itself but not the FF E1 marker: 10 bytes of header and 26 of TIFF make
    // 36, so 34 is stored. The high byte can stay 0 as long as the block is this small.
    app1[3] = static_cast<std::uint8_t>(app1.size() - 2);
    // Goes in straight after the two-byte start marker.
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

namespace {

// PNG numbers have the highest byte first: 300 becomes 00 00 01 2C.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The length covers the body alone, while the checksum covers the kind and the body. `kind` must
// have four characters.
void chunk(std::vector<std::uint8_t>& out, const char* kind,
           const std::vector<std::uint8_t>& body) {
    put32(out, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> typed(kind, kind + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out,
          static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<unsigned>(typed.size()))));
}

}  // namespace

// The sizes go in unchecked, so 0 or a huge number can be declared without any pixels. The
// checksums are right, so a reader gets as far as the declared values.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height, int color_type,
                                        int bit_depth, bool interlaced) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(),
                {static_cast<std::uint8_t>(bit_depth), static_cast<std::uint8_t>(color_type), 0, 0,
                 static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", {0x78, 0x9C});  // a zlib header, and nothing after it
    chunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> with_chunk(std::vector<std::uint8_t> png, const char* kind,
                                     const std::vector<std::uint8_t>& body, int copies) {
    std::vector<std::uint8_t> one;
    chunk(one, kind, body);
    // The signature (8 bytes) and the header chunk (25) come first.
    for (int i = 0; i < copies; ++i) {
        // The header chunk's 25 bytes are length 4, kind 4, body 13 and checksum 4, so 33 is where
        // the next chunk starts. With no copies the file comes back unchanged.
        png.insert(png.begin() + 33, one.begin(), one.end());
    }
    return png;
}

std::vector<std::uint8_t> jpeg_declaring(int width, int height, bool progressive) {
    std::vector<std::uint8_t> jpeg = jpeg_of(flat(16, 16, 200, 100, 50));
    // The frame header: FF C0, its length, the precision, then height and width.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        // From the marker at `i`, the length is at 2 and 3, the precision at 4, the height at 5
        // and 6, and the width at 7 and 8.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            if (progressive) {
                // Only the marker changes; the picture data stays as it was encoded, 16 by 16.
                jpeg[i + 1] = 0xC2;
            }
            // Two bytes, the high one first, so just the low 16 bits of a size are kept: 300
            // becomes 01 2C.
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

}  // namespace epdtest
