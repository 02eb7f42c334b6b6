// What the eye is surest of on the panel: greys in black and white, inks asked for kept solid,
// text without coloured fringes; palette files and the tone controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>

#include "files.h"
#include "pictures.h"
#include "pipeline.h"
#include "run.h"

namespace {

using namespace epdconv;

constexpr Dither kDithers[] = {Dither::Search, Dither::FloydSteinberg, Dither::Atkinson,
                               Dither::None};
constexpr PaletteKind kPalettes[] = {PaletteKind::Inks, PaletteKind::Pure};
constexpr Tone kTones[] = {Tone::Fit, Tone::Absolute};

// Every tone mode, palette and method.
std::vector<std::tuple<Tone, PaletteKind, Dither>> every_way() {
    std::vector<std::tuple<Tone, PaletteKind, Dither>> out;
    for (Tone tone : kTones) {
        for (PaletteKind palette : kPalettes) {
            for (Dither dither : kDithers) {
                out.emplace_back(tone, palette, dither);
            }
        }
    }
    return out;
}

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
    Picture p = epdtest::flat(kPanelWidth, kPanelHeight, 0, 0, 0);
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
    const Picture photo = decode_picture(epdtest::jpeg_of(panel_picture(grey_photo)));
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
    for (const auto& [tone, palette, dither] : every_way()) {
        Options options;
        options.tone = tone;
        options.palette = palette;
        options.dither = dither;
        std::vector<std::vector<std::uint8_t>> frames;
        for (const Picture& p : pictures) {
            frames.push_back(convert(p, options));
        }
        for (const Case& c : cases) {
            const auto got = shares(frames[c.picture], c.where);
            const std::string what = c.name + ", " + name_of(dither) +
                                     (palette == PaletteKind::Pure ? ", pure" : "") +
                                     (tone == Tone::Absolute ? ", absolute" : "");
            if (c.solid >= 0) {
                EXPECT_EQ(got[static_cast<std::size_t>(c.solid)], 1.0) << what;
            } else {
                EXPECT_LE(colour_share(got), c.colour_at_most) << what;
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
    for (Tone tone : kTones) {
        for (Dither dither : kDithers) {
            Options options;
            options.tone = tone;
            options.dither = dither;
            const auto got = shares(convert(disc, options));
            EXPECT_EQ(got[Yellow] + got[Black], 0) << name_of(dither);
            EXPECT_GT(got[Red], 0.15) << name_of(dither);
        }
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
        for (const auto& [tone, palette, dither] : every_way()) {
            Options options;
            options.tone = tone;
            options.palette = palette;
            options.dither = dither;
            const auto got = shares(convert(picture, options));
            EXPECT_EQ(colour_share(got), 0) << int(ink) << " " << name_of(dither);
            EXPECT_GT(got[Black], 0.01) << int(ink) << " " << name_of(dither);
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
    epdtest::TempDir dir;
    epdtest::write_bytes(dir / "panel.json", [] {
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
    epdtest::write_bytes(dir / "red.png", epdtest::png_of(red));
    const auto r = epdtest::run(dir.path(), std::string(EPD_CONVERT_BIN) +
                                                " --palette panel.json red.png out.bin"
                                                " --preview p.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(epdtest::read_bytes(dir / "out.bin"), stored);
    EXPECT_EQ(decode_picture(epdtest::read_bytes(dir / "p.png")).rgba, preview.rgba);
}

// The mean light of the pixels of a logical picture (landscape or not) for which `where`
// holds, in the inks' colours, as CIE L*: what the eye sees of them from afar.
double seen_lightness(const std::vector<std::uint8_t>& stored, bool landscape,
                      const std::function<bool(int, int)>& where) {
    const auto inks = palette(PaletteKind::Inks);
    const int width = landscape ? kPanelHeight : kPanelWidth;
    const int height = landscape ? kPanelWidth : kPanelHeight;
    double light = 0, count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (where(x, y)) {
                light += luminance(inks[stored_code(stored, x, y, landscape)]);
                count += 1;
            }
        }
    }
    const double y = light / count;
    return cielab({y, y, y})[0];
}

TEST(Tone, FitKeepsEveryStepOfARampAndThinLines) {
    // A 16-step ramp from black to white, across (24 pixels a step, landscape) and down (24
    // rows a step): each step must be seen lighter than the one before by a step the eye tells
    // apart, black stay black and white white. The darkest steps are a few white dots in
    // black, which neither a one-pixel blur nor error diffusion's slow start may lose.
    // Atkinson's drops a quarter of every error, and so the darkest steps, by design.
    constexpr int kSteps = 16;
    struct Ramp {
        const char* name;
        bool landscape;
    };
    for (const Ramp& ramp : {Ramp{"across", true}, Ramp{"down", false}}) {
        const int width = ramp.landscape ? kPanelHeight : kPanelWidth;
        const int height = ramp.landscape ? kPanelWidth : kPanelHeight;
        auto step_of = [&](int x, int y) {
            return (ramp.landscape ? x * kSteps / width : y * kSteps / height);
        };
        Picture picture = epdtest::flat(width, height, 0, 0, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto g = static_cast<std::uint8_t>(255 * step_of(x, y) / (kSteps - 1));
                std::fill_n(&picture.rgba[(static_cast<std::size_t>(y) * width + x) * 4], 3, g);
            }
        }
        for (Dither dither : {Dither::Search, Dither::FloydSteinberg}) {
            Options options;
            options.dither = dither;
            const auto stored = convert(picture, options);
            std::vector<double> light;
            for (int s = 0; s < kSteps; ++s) {
                light.push_back(seen_lightness(stored, ramp.landscape,
                                               [&](int x, int y) { return step_of(x, y) == s; }));
            }
            const std::string what = std::string(ramp.name) + ", " + name_of(dither);
            for (int s = 1; s < kSteps; ++s) {
                EXPECT_GE(light[s] - light[s - 1], 2.5) << what << ", step " << s;
            }
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const std::uint8_t code = stored_code(stored, x, y, ramp.landscape);
                    if (step_of(x, y) == 0) {
                        ASSERT_EQ(code, Black) << what << " at " << x << ", " << y;
                    } else if (step_of(x, y) == kSteps - 1) {
                        ASSERT_NE(code, Black) << what << " at " << x << ", " << y;
                    }
                }
            }
        }
    }
    // One-pixel lines on white, across and down: white is solid, so all of a line's error
    // must stay on the line.
    struct Line {
        std::uint8_t grey;
        double black_at_least;
    };
    for (const Line& line : {Line{200, 0.15}, Line{128, 0.40}}) {
        auto on_line = [](int x, int y) {
            return (y == 100 && x >= 10 && x < 158) || (x == 84 && y >= 150 && y < 350);
        };
        const Picture picture = panel_picture([&](int x, int y) {
            const std::uint8_t g = on_line(x, y) ? line.grey : 255;
            return std::array<std::uint8_t, 3>{g, g, g};
        });
        for (Dither dither : {Dither::Search, Dither::FloydSteinberg, Dither::Atkinson}) {
            Options options;
            options.dither = dither;
            const auto stored = convert(picture, options);
            const auto across =
                shares(stored, [&](int x, int y) { return on_line(x, y) && y == 100; });
            const auto down =
                shares(stored, [&](int x, int y) { return on_line(x, y) && x == 84; });
            const std::string what = std::to_string(line.grey) + ", " + name_of(dither);
            EXPECT_GE(across[Black], line.black_at_least) << what << " across";
            EXPECT_GE(down[Black], line.black_at_least) << what << " down";
            EXPECT_EQ(shares(stored, [&](int x, int y) { return !on_line(x, y); })[White], 1.0)
                << what;
        }
    }
}

TEST(Tone, FitMapsWhiteAndBlackOntoTheInks) {
    // White and black land on the white and black inks' lightness, a grey stays grey, and a
    // colour keeps its a* and b*; with pure RGB as the inks nothing moves.
    const auto inks = palette(PaletteKind::Inks);
    const ToneFit fit(inks[Black], inks[White]);
    EXPECT_NEAR(luminance(fit({1, 1, 1})), luminance(inks[White]), 1e-5);
    EXPECT_NEAR(luminance(fit({0, 0, 0})), luminance(inks[Black]), 1e-5);
    const Vec3 grey = fit({0.2f, 0.2f, 0.2f});
    EXPECT_NEAR(grey[0], grey[1], 1e-5);
    EXPECT_NEAR(grey[1], grey[2], 1e-5);
    const Vec3 orange{0.8f, 0.3f, 0.05f};
    const Vec3 before = linear_to_cielab(orange), after = linear_to_cielab(fit(orange));
    EXPECT_NEAR(after[1], before[1], 0.01);
    EXPECT_NEAR(after[2], before[2], 0.01);
    EXPECT_LT(after[0], before[0]);
    const auto pure = palette(PaletteKind::Pure);
    const Vec3 same = ToneFit(pure[Black], pure[White])(orange);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(same[k], orange[k], 1e-5);
    }
    // So in a picture white and black are the inks' whole, and the darkest grey short of black
    // already has white dots.
    const Picture ends = panel_picture([](int, int y) {
        const std::uint8_t g = y < 128 ? 0 : y < 256 ? 10 : 255;
        return std::array<std::uint8_t, 3>{g, g, g};
    });
    for (Dither dither : kDithers) {
        Options options;
        options.dither = dither;
        const auto stored = convert(ends, options);
        EXPECT_EQ(shares(stored, [](int, int y) { return y < 128; })[Black], 1.0);
        EXPECT_EQ(shares(stored, [](int, int y) { return y >= 256; })[White], 1.0);
        if (dither != Dither::None && dither != Dither::Atkinson) {
            EXPECT_GT(shares(stored, [](int, int y) { return y >= 128 && y < 256; })[White], 0)
                << name_of(dither);
        }
    }
}

// A picture with something of everything the converter treats apart: every hue at several
// lightnesses, a black-and-white photograph, and on white a red disc with an anti-aliased rim
// and bars of pure black and dark grey.
Picture proof_picture(int width, int height) {
    Picture p = epdtest::flat(width, height, 255, 255, 255);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width, v = (y + 0.5) / height;
            std::array<double, 3> c{255, 255, 255};
            if (v < 1.0 / 3) {
                const double h = u * 6.28318, l = 0.1 + 0.8 * v * 3;
                for (std::size_t k = 0; k < 3; ++k) {
                    c[k] = 255 * (l + 0.45 * std::cos(h + 2.094 * static_cast<double>(k)));
                }
            } else if (v < 2.0 / 3) {
                const double g = 128 + 90 * std::sin(x * 0.05) * std::cos(y * 0.03) +
                                 30 * std::sin(x * 0.9 + y * 1.7) * std::sin(x * y * 0.01);
                c = {g, g, g};
            } else if (u < 0.1) {
                c = {0, 0, 0};
            } else if (u < 0.2) {
                c = {40, 40, 40};
            } else {
                int inside = 0;  // of 4 x 4 samples
                for (int k = 0; k < 16; ++k) {
                    const double dx = (x + (k % 4 + 0.5) / 4) / width - 0.6;
                    const double dy = (y + (k / 4 + 0.5) / 4) / height - 5.0 / 6;
                    inside += dx * dx + dy * dy < 0.12 * 0.12;
                }
                c = {255, 255 - inside * 255 / 16.0, 255 - inside * 255 / 16.0};
            }
            for (std::size_t k = 0; k < 3; ++k) {
                p.rgba[(static_cast<std::size_t>(y) * width + x) * 4 + k] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(c[k], 0.0, 255.0)));
            }
        }
    }
    return p;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) {
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}

TEST(Tone, AbsoluteIsTheConversionAsItWas) {
    // Outputs of the conversion before tones were fitted (taken again when the converter's cube
    // roots became its own), for a picture at the panel's size and one resampled, with each
    // palette and method in turn.
    constexpr std::uint64_t kBefore[] = {
        0x0dc46660e06e1190ull, 0xf1147088958c950bull, 0x0b178d998ab82539ull, 0x8222c419cc18d39eull,
        0x4fd7a2e60a67a23dull, 0x9b25817809da1110ull, 0xbe7a035f2884a1c6ull, 0x251a0011b105488aull,
        0xa02833500250398bull, 0xc4254c244ecdbb0dull, 0xcf3fc65b0b4d9036ull, 0x1b8b1ef80bfb2ec0ull,
        0xb04aabe0757342ddull, 0x5c2e709180c554b5ull, 0xc113a8eb2630f0b7ull, 0x1a5a0692445c168aull};
    std::size_t i = 0;
    for (const auto& [width, height] : {std::pair{168, 384}, std::pair{300, 200}}) {
        const Picture picture = proof_picture(width, height);
        for (PaletteKind palette : kPalettes) {
            for (Dither dither : kDithers) {
                Options options;
                options.tone = Tone::Absolute;
                options.palette = palette;
                options.dither = dither;
                EXPECT_EQ(fnv1a(convert(picture, options)), kBefore[i++])
                    << width << " x " << height << ", " << name_of(dither)
                    << (palette == PaletteKind::Pure ? ", pure" : "");
            }
        }
    }
}

TEST(Tone, APhotoIsTheSameBytesOnEveryMachine) {
    // A JPEG photo through the decoder, the fitting, each tone and two methods: the same outputs
    // on x86-64 and arm64, Debian 12 and 13.
    constexpr std::uint64_t kBytes[] = {0x4303362d002c22deull, 0xfaac551fb2013117ull,
                                        0xfa2bc81cab521d77ull, 0x0122bbc63c0e3f8bull};
    const Picture photo = load_picture(PHOTO_DOCS);
    std::size_t i = 0;
    for (Tone tone : {Tone::Fit, Tone::Absolute}) {
        for (Dither dither : {Dither::Search, Dither::FloydSteinberg}) {
            Options options;
            options.tone = tone;
            options.dither = dither;
            EXPECT_EQ(fnv1a(convert(photo, options)), kBytes[i++])
                << name_of(dither) << (tone == Tone::Fit ? ", fit" : ", absolute");
        }
    }
}

TEST(Tone, AutoToneStretchesThePicturesOwnRange) {
    // A dusk photo: all its tones in the darkest fifth.
    auto dusk = [](int width, int height) {
        Picture p = epdtest::flat(width, height, 0, 0, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto g = static_cast<std::uint8_t>(grey_photo(x, y)[0] / 5);
                std::fill_n(&p.rgba[(static_cast<std::size_t>(y) * width + x) * 4], 3, g);
            }
        }
        return p;
    };
    Options plain, stretched;
    plain.dither = stretched.dither = Dither::FloydSteinberg;
    stretched.auto_tone = true;
    const Picture whole = dusk(kPanelWidth, kPanelHeight);
    const double dark = shares(convert(whole, plain))[Black];
    const double lifted = shares(convert(whole, stretched))[Black];
    EXPECT_GT(dark, 0.9);
    EXPECT_LT(lifted, dark - 0.3);
    // Padded onto the panel, the white bands are not the picture's white: the picture is
    // stretched all the same, and the bands stay white.
    plain.orientation = stretched.orientation = Orientation::Portrait;
    const Picture wide = dusk(kPanelWidth * 2, kPanelHeight / 2);
    const auto padded = convert(wide, stretched);
    auto in_picture = [](int, int y) { return y >= 96 + 2 && y < 288 - 2; };
    EXPECT_LT(shares(padded, in_picture)[Black],
              shares(convert(wide, plain), in_picture)[Black] - 0.15);
    EXPECT_EQ(shares(padded, [](int, int y) { return y < 96 || y >= 288; })[White], 1.0);
    // A picture that already runs from black to white, and one of a single grey, stay as they
    // were.
    for (const Picture& p : {proof_picture(kPanelWidth, kPanelHeight),
                             epdtest::flat(kPanelWidth, kPanelHeight, 90, 90, 90)}) {
        Options options;
        const auto plain_bytes = convert(p, options);
        options.auto_tone = true;
        EXPECT_EQ(convert(p, options), plain_bytes);
    }
    // epd-convert takes both options as the library does.
    epdtest::TempDir dir;
    epdtest::write_bytes(dir / "dusk.png", epdtest::png_of(whole));
    const auto r = epdtest::run(
        dir.path(), std::string(EPD_CONVERT_BIN) + " --tone absolute --auto-tone dusk.png out.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    Options both;
    both.tone = Tone::Absolute;
    both.auto_tone = true;
    EXPECT_EQ(epdtest::read_bytes(dir / "out.bin"), convert(whole, both));
}

}  // namespace
