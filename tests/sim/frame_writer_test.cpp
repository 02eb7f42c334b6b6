// Pictures of the panel: each rotation puts an off-centre mark where a viewer of the turned
// panel expects it, in the ink's colour, and the raw frame is kept as received.
#include "frame_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "files.h"
#include "panel_inks.h"

namespace epdsim {
namespace {

namespace fs = std::filesystem;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<png_byte> rgb;
    epd::Rgb at(int u, int v) const {
        const std::size_t i = static_cast<std::size_t>((v * width + u) * 3);
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Picture read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture p;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return p;
    }
    image.format = PNG_FORMAT_RGB;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr);
    return p;
}

bool same(epd::Rgb a, epd::Rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

fs::path scratch(const char* name) {
    static const epdtest::TempDir dir("frame-writer");
    return dir.path() / name;
}

struct RotationCase {
    int rotate;
    int width, height;  // of the picture, in panel pixels
    int u, v;           // where panel pixel (1, 2) lands
};

// Named "Rotate90" rather than "90": CTest puts a printed parameter in place of a case name
// made of digits alone.
std::string rotation_name(const RotationCase& c) {
    return "Rotate" + std::to_string(c.rotate);
}

void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << rotation_name(c);
}

class FrameWriterRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(FrameWriterRotation, PutsTheMarkWhereTheViewerSeesIt) {
    const RotationCase c = GetParam();
    FrameMemory frame;
    frame.fill(0x55);            // white
    frame[2 * 42] = 0b01110101;  // panel pixel (1, 2) red
    std::string error;
    const fs::path path = scratch(("rot" + std::to_string(c.rotate) + ".png").c_str());
    ASSERT_TRUE(write_frame_png(path, frame, c.rotate, error)) << error;
    const Picture p = read_png(path);
    ASSERT_EQ(p.width, c.width * kPictureScale);
    ASSERT_EQ(p.height, c.height * kPictureScale);
    int red = 0;
    for (int v = 0; v < p.height; ++v) {
        for (int u = 0; u < p.width; ++u) {
            if (!same(p.at(u, v), epd::kPanelInks[1])) {
                ++red;
                EXPECT_TRUE(same(p.at(u, v), epd::kPanelInks[3]));
                EXPECT_EQ(u / kPictureScale, c.u);
                EXPECT_EQ(v / kPictureScale, c.v);
            }
        }
    }
    EXPECT_EQ(red, kPictureScale * kPictureScale);
}

INSTANTIATE_TEST_SUITE_P(Turns, FrameWriterRotation,
                         testing::Values(RotationCase{0, 168, 384, 1, 2},
                                         RotationCase{90, 384, 168, 381, 1},
                                         RotationCase{180, 168, 384, 166, 381},
                                         RotationCase{270, 384, 168, 2, 166}),
                         [](const auto& info) { return rotation_name(info.param); });

TEST(FrameWriter, EachInkHasItsColourAndTheBinIsAStoredPicture) {
    FrameMemory frame;
    frame.fill(0x1B);  // black, white, yellow, red, repeated
    std::string error;
    const fs::path png = scratch("inks.png");
    const fs::path bin = scratch("inks.bin");
    ASSERT_TRUE(write_frame_png(png, frame, 0, error)) << error;
    ASSERT_TRUE(write_frame_bin(bin, frame, error)) << error;
    const Picture p = read_png(png);
    for (int code = 0; code < 4; ++code) {
        EXPECT_TRUE(same(p.at(code * kPictureScale, 0), epd::kPanelInks[code])) << code;
    }
    std::ifstream in(bin, std::ios::binary);
    const std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(raw.size(), kFrameBytes);
    // The same four pixels in the stored codes: 3 black, 0 white, 1 yellow, 2 red.
    EXPECT_EQ(static_cast<unsigned char>(raw[100]), 0xC6);
}

TEST(FrameWriter, AFolderThatCannotBeWrittenIsNamed) {
    FrameMemory frame{};
    std::string error;
    EXPECT_FALSE(write_frame_bin("/nonexistent-folder/frame-01.bin", frame, error));
    EXPECT_NE(error.find("/nonexistent-folder/frame-01.bin"), std::string::npos) << error;
}

}  // namespace
}  // namespace epdsim
