// Small pictures made by the tests themselves, in the formats the converter reads: whole ones
// and ones that declare more than they hold.
#ifndef EPD_TESTS_PICTURES_H
#define EPD_TESTS_PICTURES_H

#include <cstdint>
#include <vector>

#include "pipeline.h"

namespace epdtest {

// A width x height picture of one 8-bit sRGB colour.
epdconv::Picture flat(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// A PNG of any colour type and depth libpng writes; `samples` are the rows' samples as they
// go in the file (16-bit samples big-endian), `palette` RGB triples for a palette PNG.
std::vector<std::uint8_t> png(int width, int height, int color_type, int bit_depth,
                              const std::vector<std::uint8_t>& samples,
                              const std::vector<std::uint8_t>& palette = {},
                              bool interlaced = false);
// The picture as an RGB PNG and an RGB JPEG.
std::vector<std::uint8_t> png_of(const epdconv::Picture& picture);
std::vector<std::uint8_t> jpeg_of(const epdconv::Picture& picture);
// The picture as a WebP, lossless (RGBA) or lossy.
std::vector<std::uint8_t> webp_of(const epdconv::Picture& picture, bool lossless);

// A PNG that declares width x height (colour type, depth and interlacing as given) and then
// holds only the start of a compressed stream, no pixels, before its end chunk.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height, int color_type,
                                        int bit_depth, bool interlaced);
// The PNG with a chunk of `kind` holding `body` inserted `copies` times after its header.
std::vector<std::uint8_t> with_chunk(std::vector<std::uint8_t> png, const char* kind,
                                     const std::vector<std::uint8_t>& body, int copies = 1);
// A small baseline JPEG's bytes with the size in its frame header changed to width x height,
// and marked progressive when asked: a file that declares far more than it holds.
std::vector<std::uint8_t> jpeg_declaring(int width, int height, bool progressive);
// The JPEG with the EXIF orientation a camera writes, just after the start of the file.
std::vector<std::uint8_t> with_orientation(std::vector<std::uint8_t> jpeg, std::uint8_t value,
                                           bool big_endian = false);

}  // namespace epdtest

#endif
