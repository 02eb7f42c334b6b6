// The search that lowers the error the eye sees, and decoding that never holds a whole picture.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline.h"
#include "pictures.h"

namespace {

using namespace epdconv;

// Smooth colour with some detail, some of it beyond the inks' reach, mapped as the search
// takes it.
LinearImage sample(int w, int h, const std::array<Vec3, 4>& colours) {
    LinearImage image{w, h, std::vector<Vec3>(static_cast<std::size_t>(w) * h)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            image.at(x, y) = {0.5f + 0.45f * std::sin(0.4f * x + 0.1f * y),
                              static_cast<float>(y) / static_cast<float>(h),
                              0.3f + 0.3f * std::cos(0.3f * x * y / static_cast<float>(w))};
        }
    }
    map_to_gamut(image, colours, Closeness::Ciede2000);
    return image;
}

TEST(Search, LowersTheErrorAndIsDeterministic) {
    for (PaletteKind kind : {PaletteKind::Inks, PaletteKind::Pure}) {
        const auto colours = palette(kind);
        const LinearImage image = sample(40, 30, colours);
        const std::vector<std::uint8_t> start = diffuse(image, colours, Dither::FloydSteinberg);
        std::vector<std::uint8_t> codes = start;
        EXPECT_GT(refine(image, colours, codes), 0);
        EXPECT_LT(perceived_error(image, colours, codes), perceived_error(image, colours, start));
        EXPECT_EQ(codes, diffuse(image, colours, Dither::Search));
        EXPECT_EQ(diffuse(image, colours, Dither::Search), codes);
    }
}

TEST(Search, LeavesAFlatPatchOfEachInkAlone) {
    const auto colours = palette(PaletteKind::Inks);
    for (std::uint8_t ink = 0; ink < 4; ++ink) {
        const LinearImage flat{12, 10, std::vector<Vec3>(120, colours[ink])};
        std::vector<std::uint8_t> codes(120, ink);
        EXPECT_EQ(refine(flat, colours, codes), 0) << int(ink);
        EXPECT_EQ(codes, std::vector<std::uint8_t>(120, ink)) << int(ink);
    }
}

TEST(Search, NoSinglePixelChangeHelpsWhenItEnds) {
    // Brute force: every other colour at every pixel, its error computed from scratch.
    const auto colours = palette(PaletteKind::Inks);
    const LinearImage image = sample(10, 8, colours);
    std::vector<std::uint8_t> codes = diffuse(image, colours, Dither::Search);
    const double error = perceived_error(image, colours, codes);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint8_t mine = codes[i];
        for (std::uint8_t other = 0; other < 4; ++other) {
            if (other == mine) {
                continue;
            }
            codes[i] = other;
            EXPECT_GE(perceived_error(image, colours, codes), error * (1 - 1e-9))
                << "pixel " << i << " to " << int(other);
        }
        codes[i] = mine;
    }
}

TEST(Search, OverlappingSweepsMakeWhatOneThreadMakes) {
    // A photo readied as the converter readies it, upright and on its side (fewer, longer
    // rows): the search runs many sweeps on it, a few of them at once on several threads,
    // which must leave every code, and the count of changes, as one thread sweeping in turn.
    for (Orientation orientation : {Orientation::Portrait, Orientation::Landscape}) {
        Options options;
        options.orientation = orientation;
        LinearImage image = fit_file(PHOTO_DOCS, options).image;
        apply_tone(image, options);
        const auto colours = palette(options.palette);
        const Inks pure{{{255, 255, 255}, {255, 255, 0}, {255, 0, 0}, {0, 0, 0}}};
        const Roles roles =
            prepare(image, colours, {inks_of(options), pure}, Closeness::Ciede2000, options.tone);
        const std::vector<std::uint8_t> start =
            diffuse(image, colours, Dither::FloydSteinberg, &roles, true);
        struct Run {
            std::vector<std::uint8_t> codes;
            long changes;
        };
        const auto search = [&](int sweeps, int threads) {
            Run run{start, 0};
            run.changes = refine(image, colours, run.codes, sweeps, &roles, threads);
            return run;
        };
        // Left to run until a sweep finds nothing to change, which takes more than three
        // here; and stopped after three, while the sweeps after them are under way.
        const Run all = search(kSearchSweeps, 1), three = search(3, 1);
        EXPECT_NE(three.codes, all.codes);
        const struct {
            int sweeps, threads;
            const Run& alone;
        } cases[] = {{kSearchSweeps, 4, all}, {3, 2, three}};
        for (const auto& c : cases) {
            const Run run = search(c.sweeps, c.threads);
            EXPECT_EQ(run.codes, c.alone.codes) << c.sweeps << " sweeps on " << c.threads;
            EXPECT_EQ(run.changes, c.alone.changes) << c.sweeps << " sweeps on " << c.threads;
        }
    }
}

// Decoded whole and fitted, against decoded row by row into the resampler.
void expect_close(const LinearImage& a, const LinearImage& b, float tolerance,
                  const std::string& name) {
    ASSERT_EQ(a.width, b.width) << name;
    ASSERT_EQ(a.height, b.height) << name;
    float worst = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            worst = std::max(worst, std::fabs(a.px[i][c] - b.px[i][c]));
        }
    }
    EXPECT_LE(worst, tolerance) << name;
}

TEST(Streamed, SameFrameAsDecodingTheWholePicture) {
    // Eight times the panel's size, so that a JPEG is decoded at an eighth.
    Picture big = epdtest::flat(168 * 8, 384 * 8, 0, 0, 0);
    for (int y = 0; y < big.height; ++y) {
        for (int x = 0; x < big.width; ++x) {
            std::uint8_t* p = &big.rgba[(static_cast<std::size_t>(y) * big.width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / big.width);
            p[1] = static_cast<std::uint8_t>(y * 255 / big.height);
            p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x / 90.0));
        }
    }
    Options crop;
    crop.fit = Fit::Crop;
    crop.orientation = Orientation::Portrait;
    const auto whole = [&](const std::vector<std::uint8_t>& bytes) {
        return fit(to_linear(decode_picture(bytes)), kPanelWidth, kPanelHeight, crop.fit);
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        float tolerance;  // in linear light
    };
    const auto jpeg = epdtest::jpeg_of(big);
    const Case cases[] = {
        // Row by row through the same resampler: exactly the same.
        {"png", epdtest::png_of(big), 0},
        // libjpeg's scaling filters a little differently from the resampler.
        {"jpeg at an eighth", jpeg, 0.02f},
        {"jpeg at an eighth, turned", epdtest::with_orientation(jpeg, 6), 0.02f},
    };
    for (const Case& c : cases) {
        const Fitted streamed = fit_bytes(c.bytes, crop);
        expect_close(streamed.image, whole(c.bytes), c.tolerance, c.name);
    }
}

}  // namespace
