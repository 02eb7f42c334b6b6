// Decoding: every kind of PNG and JPEG a user is likely to have, and what is not a picture.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "pipeline.h"
#include "files.h"
#include "pictures.h"

namespace {

using epdconv::BadInput;
using epdconv::decode_picture;
using epdconv::Picture;
using epdtest::png;

struct PngCase {
    const char* name;
    int color_type;
    int bit_depth;
    std::vector<std::uint8_t> samples;  // two pixels
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> rgba;  // what they decode to
};

void PrintTo(const PngCase& c, std::ostream* os) {
    *os << c.name;
}

class PngKinds : public testing::TestWithParam<PngCase> {};

TEST_P(PngKinds, DecodeToRgba) {
    const PngCase& c = GetParam();
    for (bool interlaced : {false, true}) {
        const Picture p =
            decode_picture(png(2, 1, c.color_type, c.bit_depth, c.samples, c.palette, interlaced));
        EXPECT_EQ(p.width, 2);
        EXPECT_EQ(p.height, 1);
        EXPECT_EQ(p.rgba, c.rgba) << (interlaced ? "interlaced" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decode, PngKinds,
    testing::Values(
        PngCase{"rgb8",
                PNG_COLOR_TYPE_RGB,
                8,
                {255, 0, 0, 10, 20, 30},
                {},
                {255, 0, 0, 255, 10, 20, 30, 255}},
        PngCase{"rgba8",
                PNG_COLOR_TYPE_RGBA,
                8,
                {1, 2, 3, 4, 5, 6, 7, 8},
                {},
                {1, 2, 3, 4, 5, 6, 7, 8}},
        PngCase{"grey8", PNG_COLOR_TYPE_GRAY, 8, {0, 200}, {}, {0, 0, 0, 255, 200, 200, 200, 255}},
        PngCase{"grey1", PNG_COLOR_TYPE_GRAY, 1, {0x40}, {}, {0, 0, 0, 255, 255, 255, 255, 255}},
        PngCase{"grey-alpha8",
                PNG_COLOR_TYPE_GRAY_ALPHA,
                8,
                {9, 0, 90, 128},
                {},
                {9, 9, 9, 0, 90, 90, 90, 128}},
        PngCase{"rgb16",
                PNG_COLOR_TYPE_RGB,
                16,
                {0xFF, 0xFF, 0, 0, 0x80, 0x00, 0, 0, 0, 0, 0x12, 0x34},
                {},
                {255, 0, 128, 255, 0, 0, 0x12, 255}},
        PngCase{"palette2",
                PNG_COLOR_TYPE_PALETTE,
                2,
                {0x90},
                {10, 20, 30, 40, 50, 60, 70, 80, 90},
                {70, 80, 90, 255, 40, 50, 60, 255}}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

TEST(Decode, JpegKeepsItsColours) {
    // Flat areas of a JPEG come back within a step or two.
    const Picture in = epdtest::flat(16, 16, 200, 40, 30);
    const Picture out = decode_picture(epdtest::jpeg_of(in));
    ASSERT_EQ(out.width, 16);
    ASSERT_EQ(out.height, 16);
    for (std::size_t i = 0; i < out.rgba.size(); ++i) {
        EXPECT_NEAR(out.rgba[i], in.rgba[i], 3) << i;
    }
}

TEST(Decode, JpegTurnedAsTheCameraSays) {
    // 32 x 16, red on the left, blue on the right.
    Picture in = epdtest::flat(32, 16, 0, 0, 255);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            in.rgba[static_cast<std::size_t>(y * 32 + x) * 4] = 255;
            in.rgba[static_cast<std::size_t>(y * 32 + x) * 4 + 2] = 0;
        }
    }
    struct Case {
        std::uint8_t orientation;
        int width;
        int red_x, red_y;  // a point well inside the red half, as seen
    };
    const Case cases[] = {
        {1, 32, 8, 8},   // as stored
        {3, 32, 24, 8},  // upside down: red on the right
        {6, 16, 8, 8},   // turned a quarter clockwise: red on top
        {8, 16, 8, 24},  // a quarter anticlockwise: red below
        {2, 32, 24, 8},  // mirrored
    };
    for (const Case& c : cases) {
        for (bool big : {false, true}) {
            const Picture out =
                decode_picture(epdtest::with_orientation(epdtest::jpeg_of(in), c.orientation, big));
            ASSERT_EQ(out.width, c.width) << int(c.orientation);
            const std::uint8_t* red =
                &out.rgba[static_cast<std::size_t>(c.red_y * out.width + c.red_x) * 4];
            EXPECT_GT(red[0], 200) << int(c.orientation);
            EXPECT_LT(red[2], 60) << int(c.orientation);
        }
    }
}

// `count` APP1 markers of `size` bytes each (XMP would be one such), inserted after the start
// of the JPEG.
std::vector<std::uint8_t> with_markers(std::vector<std::uint8_t> jpeg, int count,
                                       std::size_t size) {
    std::vector<std::uint8_t> marker = {0xFF, 0xE1, static_cast<std::uint8_t>((size + 2) >> 8),
                                        static_cast<std::uint8_t>(size + 2)};
    marker.resize(4 + size, 'x');
    std::vector<std::uint8_t> all;
    all.reserve(marker.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        all.insert(all.end(), marker.begin(), marker.end());
    }
    jpeg.insert(jpeg.begin() + 2, all.begin(), all.end());
    return jpeg;
}

// The orientation comes from the first EXIF block, however many other markers come before it,
// and a later EXIF block does not count.
TEST(Decode, JpegOrientationFromTheFirstExifBlockAmongMarkers) {
    const Picture in = epdtest::flat(32, 16, 200, 30, 30);
    // Orientation 6 first, 3 after it; then 100,000 empty markers and one large before both.
    const auto exif =
        epdtest::with_orientation(epdtest::with_orientation(epdtest::jpeg_of(in), 3), 6);
    const Picture out = decode_picture(with_markers(with_markers(exif, 1, 60000), 100000, 0));
    EXPECT_EQ(out.width, 16);
    EXPECT_EQ(out.height, 32);
}

// What a flood of markers makes the decoder hold: nothing of them. The decoding runs in a child
// process, whose peak memory is its own.
TEST(Decode, AJpegOfManyMarkersIsDecodedInLittleMemory) {
    // 20,000 markers of 2 KB: 40 MB that libjpeg would keep, were it asked to save them.
    const auto flood = with_markers(epdtest::jpeg_of(epdtest::flat(32, 16, 9, 9, 9)), 20000, 2046);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const Picture out = decode_picture(flood);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const long grew_kb = after.ru_maxrss - before.ru_maxrss;
        std::fprintf(stderr, "peak grew by %ld KB\n", grew_kb);
        _exit(out.width == 32 && grew_kb < 8 * 1024 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Decode, TransparencyIsWhite) {
    // A fully transparent pixel over white is white; half transparent black is mid grey in
    // linear light.
    const Picture p{2, 1, {0, 0, 0, 0, 0, 0, 0, 128}};
    const epdconv::LinearImage lin = epdconv::to_linear(p);
    EXPECT_FLOAT_EQ(lin.px[0][0], 1.0f);
    EXPECT_NEAR(lin.px[1][1], 127.0f / 255.0f, 1e-6);
}

// Messages name the problem in words a user understands; the tools add the file's name.
struct BadCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* says;
};

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
}

std::vector<std::uint8_t> corrupt_png() {
    std::vector<std::uint8_t> bytes = epdtest::png_of(epdtest::flat(8, 8, 1, 2, 3));
    bytes[bytes.size() / 2] ^= 0xFF;  // inside the pixel data: its checksum no longer holds
    return bytes;
}

std::vector<std::uint8_t> corrupt_webp() {
    std::vector<std::uint8_t> bytes = epdtest::webp_of(epdtest::flat(8, 8, 1, 2, 3), true);
    bytes[20] ^= 0xFF;  // the lossless stream's signature byte
    return bytes;
}

// A lossless WebP that declares WebP's largest size, 16,383 a side, and holds nothing more: a
// whole-picture decoding libwebp needs gigabytes for.
std::vector<std::uint8_t> huge_webp() {
    std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 18,  0, 0, 0, 'W', 'E', 'B',
                                       'P', 'V', 'P', '8', 'L', 5, 0, 0, 0,   0x2F};
    const std::uint32_t bits = 16382u | (16382u << 14);  // width - 1, height - 1
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    bytes.push_back(0);  // padding to an even size
    return bytes;
}

TEST(Decode, BadInputsSayWhatIsWrong) {
    const auto good_png = epdtest::png_of(epdtest::flat(40, 40, 10, 200, 30));
    const auto good_jpeg = epdtest::jpeg_of(epdtest::flat(40, 40, 10, 200, 30));
    const auto good_webp = epdtest::webp_of(epdtest::flat(40, 40, 10, 200, 30), false);
    const BadCase cases[] = {
        {"empty", {}, "empty file"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a PNG, JPEG or WebP"},
        {"png signature only", cut(good_png, 8), "truncated PNG"},
        {"png cut in its pixels", cut(good_png, good_png.size() / 2), "truncated PNG"},
        {"png without its end", cut(good_png, good_png.size() - 12), "truncated PNG"},
        {"png corrupt", corrupt_png(), "corrupt PNG"},
        {"jpeg cut in its header", cut(good_jpeg, 40), "truncated JPEG"},
        {"jpeg cut in its pixels", cut(good_jpeg, good_jpeg.size() - 40), "truncated JPEG"},
        {"webp cut in its header", cut(good_webp, 16), "truncated WebP"},
        {"webp cut in its pixels", cut(good_webp, good_webp.size() - 20), "truncated WebP"},
        {"webp corrupt", corrupt_webp(), "corrupt WebP"},
        {"webp too large to hold", huge_webp(), "too large to decode"},
    };
    for (const BadCase& c : cases) {
        try {
            decode_picture(c.bytes);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const BadInput& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(Decode, WebpAsPngAndJpegAre) {
    // Lossless WebP gives the picture's pixels, transparency and all, and the frame the
    // picture itself gives.
    Picture p = epdtest::flat(30, 20, 255, 255, 255);
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = static_cast<std::uint8_t>(i * 7);
        p.rgba[i + 1] = static_cast<std::uint8_t>(i / 3);
        p.rgba[i + 3] = static_cast<std::uint8_t>(1 + i % 255);  // a WebP may change under 0
    }
    const auto webp = epdtest::webp_of(p, true);
    EXPECT_EQ(decode_picture(webp).rgba, p.rgba);
    EXPECT_EQ(epdconv::convert_bytes(webp, {}), epdconv::convert(p, {}));
    const Picture lossy =
        decode_picture(epdtest::webp_of(epdtest::flat(16, 16, 200, 100, 50), false));
    ASSERT_EQ(lossy.width, 16);
    EXPECT_NEAR(lossy.rgba[0], 200, 6);
    EXPECT_NEAR(lossy.rgba[1], 100, 6);
    EXPECT_NEAR(lossy.rgba[2], 50, 6);
}

// The WebP of `simple` (a lossless one, of a single image chunk) in the extended form, with a
// colour profile of `profile` bytes before the picture, as a phone may write it.
std::vector<std::uint8_t> with_profile(const std::vector<std::uint8_t>& simple, int width,
                                       int height, std::size_t profile) {
    auto le = [](std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    std::vector<std::uint8_t> body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    le(body, 10, 4);
    body.push_back(0x20 | 0x10);  // a colour profile, and alpha
    le(body, 0, 3);
    le(body, static_cast<std::uint32_t>(width - 1), 3);
    le(body, static_cast<std::uint32_t>(height - 1), 3);
    body.insert(body.end(), {'I', 'C', 'C', 'P'});
    le(body, static_cast<std::uint32_t>(profile), 4);
    body.insert(body.end(), profile, 0x55);
    body.insert(body.end(), simple.begin() + 12, simple.end());  // the image chunk
    std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
    le(out, static_cast<std::uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(Decode, WebpWithALargeProfileBeforeThePicture) {
    Picture p = epdtest::flat(12, 9, 30, 60, 90);
    p.rgba[3] = 128;
    // From a file, which is read a block at a time, the profile reaching past the first.
    epdtest::TempDir dir;
    epdtest::write_bytes(dir / "p.webp", with_profile(epdtest::webp_of(p, true), 12, 9, 200000));
    EXPECT_EQ(epdconv::load_picture(dir / "p.webp").rgba, p.rgba);
}

TEST(Decode, StoredPictureMustBeWhole) {
    epdtest::TempDir dir;
    epdtest::write_bytes(dir / "ok.bin", std::vector<std::uint8_t>(16128, 0x1B));
    epdtest::write_bytes(dir / "short.bin", std::vector<std::uint8_t>(16127, 0));
    EXPECT_EQ(epdconv::load_stored(dir / "ok.bin").size(), 16128u);
    EXPECT_THROW(epdconv::load_stored(dir / "short.bin"), BadInput);
    EXPECT_THROW(epdconv::load_stored(dir / "missing.bin"), BadInput);
    EXPECT_THROW(epdconv::load_stored(dir.path().string()), BadInput);
}

}  // namespace
