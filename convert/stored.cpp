// The stored picture format, and the conversion as a whole.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "epaper29_version.h"
#include "pipeline.h"
#include "turns.h"

namespace epdconv {
namespace {

// Turns a picture into the panel's 16,128 stored bytes, four 2-bit pixels to a byte. Each
// conversion checks its options first and ends in finish(), which tones, dithers and packs a
// picture already at the panel's size. Pixels held in memory pass row by row through
// convert_rows(), which settles the orientation; files and encoded bytes come already fitted from
// fit_file() or fit_bytes(). Packing and reading back share one position mapping, so stored_code()
// undoes pack() when given the same landscape flag.
constexpr int kRowBytes = kPanelWidth / 4;

// Logical pixel (x, y) of a landscape picture is panel pixel (y, 383 - x): the panel turned a
// quarter clockwise, as the demo's scene draws with rotation 270.
void panel_position(int x, int y, bool landscape, int& px, int& py) {
    // In landscape, logical (0, 0) lands on panel (0, 383) and logical (383, 0) on panel (0, 0).
    epd::turned_from(landscape ? epd::kQuarterClockwise : epd::kAsStored, kPanelWidth, kPanelHeight,
                     x, y, px, py);
}

}  // namespace

const char* const kVersion = EPAPER29_VERSION;

// Expects one code for each logical pixel, row by row in the picture's own orientation, so the
// caller's landscape flag must be the one the picture was fitted with.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& codes, bool landscape) {
    const int width = landscape ? kPanelHeight : kPanelWidth;
    const int height = landscape ? kPanelWidth : kPanelHeight;
    // The bytes must start at zero because pixels are ORed in one by one; in landscape the four
    // pixels of a byte come from four different logical rows.
    std::vector<std::uint8_t> stored(kStoredBytes, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int px = 0, py = 0;
            panel_position(x, y, landscape, px, py);
            // The leftmost pixel takes the top two bits: px 5 is the second pixel of byte 1, so
            // its shift is 4 and code 3 goes in as 0x30.
            const int shift = 6 - 2 * (px % 4);
            stored[static_cast<std::size_t>(py * kRowBytes + px / 4)] |= static_cast<std::uint8_t>(
                (codes[static_cast<std::size_t>(y) * width + x] & 3) << shift);
        }
    }
    return stored;
}

// Coordinates are logical and are not checked, so x and y must lie within the picture's size in
// the given orientation.
std::uint8_t stored_code(const std::vector<std::uint8_t>& stored, int x, int y, bool landscape) {
    int px = 0, py = 0;
    panel_position(x, y, landscape, px, py);
    return (stored[static_cast<std::size_t>(py * kRowBytes + px / 4)] >> (6 - 2 * (px % 4))) & 3;
}

namespace {

// The colours that stand for an ink when a pixel is exactly one of them: the colours matched
// against, pure RGB, and under pure RGB the panel's inks as well.
std::vector<Inks> exact_inks(const Options& options, const Inks& inks) {
    const Inks pure{{{255, 255, 255}, {255, 255, 0}, {255, 0, 0}, {0, 0, 0}}};
    // A palette file overrides the palette kind, here as in finish(), so the two tests must stay
    // in step.
    if (options.palette == PaletteKind::Pure && options.palette_file.empty()) {
        return {pure, inks};
    }
    return {inks, pure};
}

// The rest of a conversion, from a picture at the panel's size.
std::vector<std::uint8_t> finish(LinearImage image, bool landscape, const Options& options) {
    const Inks inks = inks_of(options);
    const std::array<Vec3, 4> colours =
        options.palette_file.empty() ? palette(options.palette) : palette(inks);
    // The tone controls come before prepare() and diffuse(), so both work on the adjusted light.
    apply_tone(image, options);
    const Roles roles = prepare(
        image, colours, exact_inks(options, inks),
        options.dither == Dither::Search ? Closeness::Ciede2000 : Closeness::OkLab, options.tone);
    return pack(diffuse(image, colours, options.dither, &roles, options.tone == Tone::Fit),
                landscape);
}

// Feeds `height` rows, each made by `row(y, out)` in linear light, through the resampler.
template <typename RowFn>
std::vector<std::uint8_t> convert_rows(int width, int height, const Options& options, bool* turned,
                                       RowFn row) {
    const bool landscape = goes_landscape(options, width, height);
    if (turned != nullptr) {
        *turned = landscape;
    }
    Resampler r(width, height, landscape ? kPanelHeight : kPanelWidth,
                landscape ? kPanelWidth : kPanelHeight, options.fit);
    std::vector<Vec3> linear(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        // A row the resampler does not want is not made, which saves its conversion to linear
        // light. The push still happens for it, with whatever `linear` held before.
        if (r.wants(y)) {
            row(y, linear.data());
        }
        r.push(linear.data());
    }
    LinearImage image = r.take();
    // The stretch measures and changes just the area given by shown(), and it comes before the
    // exposure, contrast and saturation applied in finish().
    if (options.auto_tone) {
        stretch_tones(image, r.shown());
    }
    return finish(std::move(image), landscape, options);
}

}  // namespace

std::vector<std::uint8_t> convert(const Picture& picture, const Options& options, bool* landscape) {
    check_options(options);
    return convert_rows(picture.width, picture.height, options, landscape, [&](int y, Vec3* out) {
        // Rows follow one another without gaps: at width 100, row 2 starts at byte 800.
        to_linear_row(&picture.rgba[static_cast<std::size_t>(y) * picture.width * 4], picture.width,
                      out);
    });
}

std::vector<std::uint8_t> convert_file(const std::string& path, const Options& options,
                                       bool* landscape) {
    check_options(options);
    Fitted f = fit_file(path, options);
    // The fit has already chosen the orientation; finish() gets the same flag, so that pack()
    // walks the image in its own shape.
    if (landscape != nullptr) {
        *landscape = f.landscape;
    }
    return finish(std::move(f.image), f.landscape, options);
}

std::vector<std::uint8_t> convert_bytes(const std::vector<std::uint8_t>& bytes,
                                        const Options& options, bool* landscape) {
    check_options(options);
    Fitted f = fit_bytes(bytes, options);
    if (landscape != nullptr) {
        *landscape = f.landscape;
    }
    return finish(std::move(f.image), f.landscape, options);
}

std::vector<std::uint8_t> convert_rgb(const std::uint8_t* rgb, int width, int height,
                                      const Options& options, std::size_t stride, bool* landscape) {
    check_options(options);
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    if (rgb == nullptr || width <= 0 || height <= 0) {
        throw BadInput("picture has no pixels");
    }
    // Stride 0 means rows without gaps. At width 10 a row is 30 bytes: a stride of 32 skips two
    // bytes after each, and 29 is refused.
    if (stride == 0) {
        stride = row;
    } else if (stride < row) {
        throw BadInput("rows overlap: stride " + std::to_string(stride) + " is less than " +
                       std::to_string(row) + " bytes");
    }
    // One row's buffer, reused. The copy below writes three bytes of each four, so the alpha set
    // here stays 255.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * 4, 0xFF);
    return convert_rows(width, height, options, landscape, [&](int y, Vec3* out) {
        const std::uint8_t* src = rgb + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::copy_n(src + x * 3, 3, &rgba[static_cast<std::size_t>(x) * 4]);
        }
        to_linear_row(rgba.data(), width, out);
    });
}

bool valid_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char ch : name) {
        // The cast is needed because the ctype functions are undefined for a negative char, which
        // a byte of UTF-8 can be.
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') {
            return false;
        }
    }
    return true;
}

// Expects all 16,128 bytes in `stored`. The name goes in as it stands, so it should be one that
// valid_name() accepts.
std::string cpp_source(const std::vector<std::uint8_t>& stored, const std::string& name,
                       const std::string& writer) {
    // The extern declaration comes first because a const at namespace scope is otherwise local to
    // its own source file in C++.
    std::string out = "// Written by " + writer +
                      ": a 168 x 384 picture in the stored picture format (0 white,\n"
                      "// 1 yellow, 2 red, 3 black; 42 bytes a row, leftmost pixel in bits 7-6).\n"
                      "#include <cstdint>\n\n"
                      "extern const uint8_t " +
                      name + "[16128];\nconst uint8_t " + name + "[16128] = {\n";
    // Each value prints as six characters, such as " 0x0F,", and the closing NUL makes seven.
    char hex[8];
    for (int row = 0; row < kPanelHeight; ++row) {
        out += "   ";
        for (int col = 0; col < kRowBytes; ++col) {
            std::snprintf(hex, sizeof hex, " 0x%02X,",
                          stored[static_cast<std::size_t>(row) * kRowBytes + col]);
            out += hex;
        }
        out += '\n';
    }
    out += "};\n";
    return out;
}

}  // namespace epdconv
