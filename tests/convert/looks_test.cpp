// What the eye is surest of on the panel: greys in black and white, inks asked for kept solid,
// text without coloured fringes; palette files and the tone controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "fixtures.h"
#include "pipeline.h"

namespace {

using namespace epdconv;

constexpr Dither kDithers[] = {Dither::Search, Dither::FloydSteinberg, Dither::Atkinson,
                               Dither::None};
constexpr PaletteKind kPalettes[] = {PaletteKind::Inks, PaletteKind::Pure};

const char* name_of(Dither d) {
    switch (d) {
        case Dither::Search:
            return "search";
        case Dither::FloydSteinberg:
            return "floyd-steinberg";
        case Dither::Atkinson:
            return "atkinson";
        case Dither::None:
            return "none";
    }
    return "?";
}

// A picture the panel's size, so that it goes on the panel pixel for pixel.
Picture panel_picture(const std::function<std::array<std::uint8_t, 3>(int, int)>& colour) {
    Picture p = fixtures::flat(kPanelWidth, kPanelHeight, 0, 0, 0);
    for (int y = 0; y < kPanelHeight; ++y) {
        for (int x = 0; x < kPanelWidth; ++x) {
            const auto c = colour(x, y);
            std::copy(c.begin(), c.end(),
                      &p.rgba[(static_cast<std::size_t>(y) * kPanelWidth + x) * 4]);
        }
    }
    return p;
}

// The share of each colour code among the pixels for which `where` holds.
std::array<double, 4> shares(const std::vector<std::uint8_t>& stored,
                             const std::function<bool(int, int)>& where = {}) {
    std::array<double, 4> count{};
    double total = 0;
    for (int y = 0; y < kPanelHeight; ++y) {
        for (int x = 0; x < kPanelWidth; ++x) {
            if (!where || where(x, y)) {
                count[stored_code(stored, x, y, false)] += 1;
                total += 1;
            }
        }
    }
    for (double& c : count) {
        c /= total;
    }
    return count;
}

double colour_share(const std::array<double, 4>& s) {
    return s[Yellow] + s[Red];
}

// A made-up black-and-white photograph: smooth light and shade with fine grain.
std::array<std::uint8_t, 3> grey_photo(int x, int y) {
    const double v = 128 + 90 * std::sin(x * 0.05) * std::cos(y * 0.03) +
                     30 * std::sin(x * 0.9 + y * 1.7) * std::sin(x * y * 0.01);
    const auto g = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    return {g, g, g};
}

TEST(Looks, FlatColoursAndPatchesGiveTheirInks) {
    using Colour = std::array<std::uint8_t, 3>;
    // Bands of flat colour, one picture for each kind, so that each band also has neighbours.
    const std::vector<Colour> inks = {
        {255, 255, 255},    {255, 255, 0},      {255, 0, 0},        {0, 0, 0},  // pure RGB
        {0xE8, 0xE6, 0xDE}, {0xEC, 0xC4, 0x12}, {0xB8, 0x20, 0x24}, {0x1C, 0x1C, 0x1E}};
    const std::vector<Colour> greys = {
        {100, 100, 100}, {150, 150, 150}, {200, 200, 200}, {230, 230, 230}, {245, 245, 245}};
    auto bands = [](const std::vector<Colour>& colours) {
        return panel_picture([&](int, int y) {
            return colours[static_cast<std::size_t>(y) * colours.size() / kPanelHeight];
        });
    };
    auto band = [](std::size_t i, std::size_t n) {
        // Two rows in from each edge: what the eye sees of the band, away from its neighbours.
        return [=](int, int y) {
            return static_cast<std::size_t>(y) * n / kPanelHeight == i &&
                   static_cast<std::size_t>(y + 2) * n / kPanelHeight == i &&
                   static_cast<std::size_t>(y >= 2 ? y - 2 : 0) * n / kPanelHeight == i;
        };
    };
    // A bar of pure red across a grey ground.
    auto in_bar = [](int, int y) { return y >= 100 && y < 200; };
    const Picture bar = panel_picture([&](int x, int y) {
        return in_bar(x, y) ? Colour{255, 0, 0} : Colour{128, 128, 128};
    });
    // A grey photograph saved as a colour JPEG, whose chroma comes back not quite nought.
    const Picture photo = decode_picture(fixtures::jpeg_of(panel_picture(grey_photo)));
    const Picture pictures[] = {bands(inks), bands(greys), bar, photo};

    struct Case {
        std::string name;
        std::size_t picture;
        std::function<bool(int, int)> where;
        int solid;              // the code every pixel there must have, or -1
        double colour_at_most;  // else the share of yellow and red allowed
    };
    std::vector<Case> cases;
    const Code ink_codes[] = {White, Yellow, Red, Black};
    for (std::size_t i = 0; i < inks.size(); ++i) {
        cases.push_back(
            {"ink band " + std::to_string(i), 0, band(i, inks.size()), ink_codes[i % 4], 0});
    }
    for (std::size_t i = 0; i < greys.size(); ++i) {
        cases.push_back(
            {"grey " + std::to_string(greys[i][0]), 1, band(i, greys.size()), -1, 0.005});
    }
    cases.push_back({"bar of red", 2, in_bar, Red, 0});
    cases.push_back({"grey around the bar", 2, [&](int x, int y) { return !in_bar(x, y); }, -1, 0});
    cases.push_back({"black-and-white photo", 3, {}, -1, 0.005});
    for (PaletteKind palette : kPalettes) {
        for (Dither dither : kDithers) {
            Options options;
            options.palette = palette;
            options.dither = dither;
            std::vector<std::vector<std::uint8_t>> frames;
            for (const Picture& p : pictures) {
                frames.push_back(convert(p, options));
            }
            for (const Case& c : cases) {
                const auto got = shares(frames[c.picture], c.where);
                const std::string what = c.name + ", " + name_of(dither) +
                                         (palette == PaletteKind::Pure ? ", pure" : "");
                if (c.solid >= 0) {
                    EXPECT_EQ(got[static_cast<std::size_t>(c.solid)], 1.0) << what;
                } else {
                    EXPECT_LE(colour_share(got), c.colour_at_most) << what;
                }
            }
        }
    }
    // A red disc on white with an anti-aliased rim: the rim is a mix of red and white, drawn
    // with those two alone.
    const Picture disc = panel_picture([](int x, int y) {
        int inside = 0;  // of 4 x 4 samples
        for (int k = 0; k < 16; ++k) {
            const double dx = x + (k % 4 + 0.5) / 4 - 84, dy = y + (k / 4 + 0.5) / 4 - 192;
            inside += dx * dx + dy * dy < 60.0 * 60.0;
        }
        const auto gb = static_cast<std::uint8_t>(255 - inside * 255 / 16);
        return Colour{255, gb, gb};
    });
    for (Dither dither : kDithers) {
        Options options;
        options.dither = dither;
        const auto got = shares(convert(disc, options));
        EXPECT_EQ(got[Yellow] + got[Black], 0) << name_of(dither);
        EXPECT_GT(got[Red], 0.15) << name_of(dither);
    }
}

TEST(Looks, AntiAliasedTextGetsNoColouredFringes) {
    // Three lines of letter-like strokes (rings, stems and slants two pixels wide), in black and
    // in mid grey, anti-aliased over 4 x 4 samples on white.
    auto text = [](std::uint8_t ink) {
        return panel_picture([ink](int x, int y) {
            int inside = 0;
            for (int k = 0; k < 16; ++k) {
                const double sx = x + (k % 4 + 0.5) / 4, sy = y + (k / 4 + 0.5) / 4;
                const int line = static_cast<int>(sy / 28), glyph = static_cast<int>(sx / 12);
                if (line >= 3 || glyph >= 13) {
                    continue;
                }
                const double u = sx - glyph * 12 - 6, v = sy - line * 28 - 14;
                const double r = std::hypot(u, v);
                bool on = false;
                switch ((glyph + line) % 3) {
                    case 0:
                        on = r > 3.3 && r < 5.3;
                        break;
                    case 1:
                        on = std::fabs(u + 1.3) < 1.0 && std::fabs(v) < 8;
                        break;
                    default:
                        on = std::fabs(u - v * 0.4) < 1.0 && std::fabs(v) < 7;
                }
                inside += on;
            }
            const auto g = static_cast<std::uint8_t>(255 - inside * (255 - ink) / 16);
            return std::array<std::uint8_t, 3>{g, g, g};
        });
    };
    for (std::uint8_t ink : {0, 128}) {
        const Picture picture = text(ink);
        for (PaletteKind palette : kPalettes) {
            for (Dither dither : kDithers) {
                Options options;
                options.palette = palette;
                options.dither = dither;
                const auto got = shares(convert(picture, options));
                EXPECT_EQ(colour_share(got), 0) << int(ink) << " " << name_of(dither);
                EXPECT_GT(got[Black], 0.01) << int(ink) << " " << name_of(dither);
            }
        }
    }
}

TEST(Looks, ToneControls) {
    // A picture with every hue at several lightnesses.
    const Picture hues = panel_picture([](int x, int y) {
        const double h = x / 168.0 * 6.28318, l = 0.2 + 0.6 * y / 384.0;
        auto c = [&](double phase) {
            return static_cast<std::uint8_t>(
                std::clamp(255 * (l + 0.4 * std::cos(h + phase)), 0.0, 255.0));
        };
        return std::array<std::uint8_t, 3>{c(0), c(2.094), c(4.189)};
    });
    for (Dither dither : kDithers) {
        Options options;
        options.dither = dither;
        options.saturation = 0;
        EXPECT_EQ(colour_share(shares(convert(hues, options))), 0) << name_of(dither);
    }
    // Exposure lightens a grey; contrast darkens what is below middle grey and lightens what is
    // above it.
    const Picture dark = panel_picture([](int, int) {
        return std::array<std::uint8_t, 3>{90, 90, 90};
    });
    const Picture light = panel_picture([](int, int) {
        return std::array<std::uint8_t, 3>{170, 170, 170};
    });
    auto white_share = [](const Picture& p, float exposure, float contrast) {
        Options options;
        options.dither = Dither::FloydSteinberg;  // tone comes before any halftoning
        options.exposure = exposure;
        options.contrast = contrast;
        return shares(convert(p, options))[White];
    };
    EXPECT_GT(white_share(dark, 2, 1), white_share(dark, 1, 1) + 0.1);
    EXPECT_LT(white_share(dark, 1, 1.5), white_share(dark, 1, 1) - 0.02);
    EXPECT_GT(white_share(light, 1, 1.5), white_share(light, 1, 1) + 0.02);
    // The library refuses what the command line does.
    Options bad;
    bad.saturation = NAN;
    EXPECT_THROW(convert(dark, bad), BadInput);
}

TEST(Looks, PaletteFileGivesTheInks) {
    fixtures::TempDir dir;
    fixtures::write_bytes(dir / "panel.json", [] {
        const std::string text =
            "{\n  \"note\": \"measured in daylight\",\n  \"black\": \"#202020\",\n"
            "  \"white\": \"#d0d0c8\", \"yellow\": \"#C0A000\", \"red\": \"#901010\"\n}\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    const Inks inks = load_inks(dir / "panel.json");
    EXPECT_EQ(inks[Black], (std::array<std::uint8_t, 3>{0x20, 0x20, 0x20}));
    EXPECT_EQ(inks[White], (std::array<std::uint8_t, 3>{0xD0, 0xD0, 0xC8}));
    EXPECT_EQ(inks[Yellow], (std::array<std::uint8_t, 3>{0xC0, 0xA0, 0x00}));
    EXPECT_EQ(inks[Red], (std::array<std::uint8_t, 3>{0x90, 0x10, 0x10}));
    // Its red is matched as red, and the preview shows its colours.
    Options options;
    options.palette_file = dir / "panel.json";
    const Picture red = panel_picture([](int, int) {
        return std::array<std::uint8_t, 3>{0x90, 0x10, 0x10};
    });
    const auto stored = convert(red, options);
    EXPECT_EQ(shares(stored)[Red], 1.0);
    const Picture preview = decode_picture(preview_png(stored, false, inks_of(options)));
    EXPECT_EQ(std::vector<std::uint8_t>(preview.rgba.begin(), preview.rgba.begin() + 3),
              (std::vector<std::uint8_t>{0x90, 0x10, 0x10}));
    // epd-convert takes it as the library does.
    fixtures::write_bytes(dir / "red.png", fixtures::png_of(red));
    const auto r = fixtures::run(dir.path(), std::string(EPD_CONVERT_BIN) +
                                                 " --palette panel.json red.png out.bin"
                                                 " --preview p.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixtures::read_bytes(dir / "out.bin"), stored);
    EXPECT_EQ(decode_picture(fixtures::read_bytes(dir / "p.png")).rgba, preview.rgba);
}

}  // namespace
