// gamut_floor against actual halftones: no halftone of a picture with the inks may leave less
// error than the floor, or the floor is not one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "pipeline.h"
#include "files.h"
#include "pictures.h"
#include "run.h"

namespace {

const std::string kConvert = EPD_CONVERT_BIN;
const std::string kFloor = GAMUT_FLOOR_BIN;

// A panel-sized picture, fitted as it is: the inks' even mix in linear light (inside their
// hull, so cheap for the floor) behind a band of colours they cannot show: bright primaries,
// and a bluish grey just off the black-white edge, where CIEDE2000's jump at opposite hues
// makes the nearest mix hard to find.
epdconv::Picture picture() {
    std::uint8_t mix[3];
    for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (const auto& ink : epdconv::ink_rgb()) {
            sum += epdconv::srgb_to_linear(ink[c] / 255.0f);
        }
        mix[c] = static_cast<std::uint8_t>(std::lround(255 * epdconv::linear_to_srgb(sum / 4)));
    }
    epdconv::Picture p =
        epdtest::flat(epdconv::kPanelWidth, epdconv::kPanelHeight, mix[0], mix[1], mix[2]);
    const std::uint8_t band[][3] = {{0, 0, 255},     {0, 255, 0}, {0, 255, 255},   {255, 0, 255},
                                    {255, 255, 255}, {0, 0, 0},   {128, 128, 140}, {255, 128, 0}};
    for (int y = 188; y < 196; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const auto& c = band[x / 21];
            std::copy(c, c + 3, &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4]);
        }
    }
    return p;
}

double number(const epdtest::Run& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stod(r.out);
}

TEST(GamutFloor, IsNeverAboveAHalftonesError) {
    epdtest::TempDir dir;
    epdtest::write_bytes(dir / "ref.png", epdtest::png_of(picture()));
    std::string inks;
    for (const auto& ink : epdconv::ink_rgb()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, " %02X%02X%02X", ink[0], ink[1], ink[2]);
        inks += hex;
    }
    const double floor = number(epdtest::run(dir.path(), kFloor + " ref.png" + inks));
    EXPECT_GT(floor, 0);  // the band is out of the inks' reach
    for (const char* dither : {"search", "floyd-steinberg", "atkinson", "none"}) {
        SCOPED_TRACE(dither);
        const auto made = epdtest::run(
            dir.path(), kConvert + " ref.png out.bin --preview p.png --dither " + dither);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_LE(floor, number(epdtest::run(dir.path(), kFloor + " ref.png --against p.png")));
    }
}

}  // namespace
