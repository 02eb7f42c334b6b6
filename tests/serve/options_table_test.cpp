// The converter's option table walked through every layer that takes conversion options:
// epd-convert's command line is the reference, and the C++ layer's parse_option and
// ConvertOptions, and epd-serve's query fields and MQTT user properties (one parser, both), must
// give the same bytes for each option. Python walks it in tests/python/test_convert.py.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "epaper29.hpp"
#include "files.h"
#include "pictures.h"
#include "pipeline.h"
#include "requests.h"
#include "run.h"

namespace {

using epdtest::TempDir;

// A value for each row that differs from its default, and the picture it shows on: the
// orientations each on the picture whose own way is the other.
struct Sample {
    std::string value;  // empty for a flag
    bool wide = true;   // the wide picture, or the tall one
};
const std::map<std::string, Sample> kSamples = {
    {"--landscape", {"", false}}, {"--portrait", {"", true}}, {"--fit", {"crop"}},
    {"--dither", {"atkinson"}},   {"--palette", {"pure"}},    {"--exposure", {"1.6"}},
    {"--contrast", {"1.4"}},      {"--saturation", {"0.3"}},  {"--tone", {"absolute"}},
    {"--auto-tone", {""}},
};

// Colours in bands, none of them at the inks' ends, so that every tone control moves pixels.
epdconv::Picture bands(int width, int height) {
    epdconv::Picture p = epdtest::flat(width, height, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            px[0] = static_cast<std::uint8_t>(60 + 130 * x / width);
            px[1] = static_cast<std::uint8_t>(50 + 150 * y / height);
            px[2] = static_cast<std::uint8_t>(x % 40 < 20 ? 70 : 160);
        }
    }
    return p;
}

std::vector<std::uint8_t> by_command(const TempDir& dir, const std::string& picture,
                                     const std::string& args) {
    const epdtest::Run r =
        epdtest::run(dir.path(), EPD_CONVERT_BIN " " + args + " " + picture + " out.bin");
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    return epdtest::read_bytes(dir / "out.bin");
}

std::vector<std::uint8_t> by_cxx_layer(const std::string& picture, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    epaper29::ConvertOptions options;
    for (int i = 0; i < static_cast<int>(argv.size()); ++i) {
        EXPECT_TRUE(epaper29::parse_option(static_cast<int>(argv.size()), argv.data(), i, options))
            << args[0] << " is not taken by the C++ layer";
    }
    const epaper29::Stored stored = epaper29::Stored::convert(picture, options);
    return {stored.bytes().begin(), stored.bytes().end()};
}

std::vector<std::uint8_t> by_service(const std::string& picture, const std::string& option,
                                     const std::string& value) {
    const epdserve::Query query{{std::string(option.substr(2)), value}};
    return epdserve::convert_picture(epdtest::read_bytes(picture),
                                     epdserve::picture_options(query, ""))
        .stored;
}

TEST(OptionTable, EveryLayerConvertsEachOptionAsTheCommandDoes) {
    TempDir dir;
    const std::string wide = dir / "wide.png", tall = dir / "tall.png";
    epdtest::write_bytes(wide, epdtest::png_of(bands(120, 80)));
    epdtest::write_bytes(tall, epdtest::png_of(bands(80, 120)));
    for (const epdconv::ConversionOption& row : epdconv::kConversionOptions) {
        const std::string option(row.option);
        SCOPED_TRACE(option);
        const auto sample = kSamples.find(option);
        ASSERT_NE(sample, kSamples.end()) << "the table has an option this test has no value for";
        const std::string& value = sample->second.value;
        const std::string& picture = sample->second.wide ? wide : tall;
        std::vector<std::string> args{option};
        if (!value.empty()) {
            args.push_back(value);
        }
        const auto reference =
            by_command(dir, picture, value.empty() ? option : option + " " + value);
        ASSERT_EQ(reference.size(), epdconv::kStoredBytes);
        EXPECT_NE(reference, by_command(dir, picture, "")) << "the sample value changes nothing";
        EXPECT_EQ(by_cxx_layer(picture, args), reference) << "the C++ layer";
        EXPECT_EQ(by_service(picture, option, value), reference) << "epd-serve";
    }
}

}  // namespace
