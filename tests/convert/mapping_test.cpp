// Fitting, colour mapping, dithering and the stored format, called on the library directly.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <type_traits>

#include "pipeline.h"
#include "files.h"
#include "panel_inks.h"
#include "pictures.h"

namespace {

using namespace epdconv;

LinearImage uniform(int w, int h, const Vec3& c) {
    return {w, h, std::vector<Vec3>(static_cast<std::size_t>(w) * h, c)};
}

Vec3 srgb(int r, int g, int b) {
    return {srgb_to_linear(r / 255.0f), srgb_to_linear(g / 255.0f), srgb_to_linear(b / 255.0f)};
}

// The average light of a dithered patch, leaving out its first rows and columns, where the
// error has not yet settled.
Vec3 mean_of(const std::vector<std::uint8_t>& codes, int w, int h,
             const std::array<Vec3, 4>& colours) {
    Vec3 sum{0, 0, 0};
    int n = 0;
    for (int y = 8; y < h; ++y) {
        for (int x = 8; x < w - 8; ++x) {
            const Vec3& c = colours[codes[static_cast<std::size_t>(y) * w + x]];
            for (std::size_t k = 0; k < 3; ++k) {
                sum[k] += c[k];
            }
            ++n;
        }
    }
    for (float& v : sum) {
        v /= static_cast<float>(n);
    }
    return sum;
}

TEST(Fit, ShrinksInLinearLight) {
    // One white column in four, shrunk four times: a grey of a quarter of the light (sRGB 137,
    // not the 64 that averaging sRGB values gives), and only if every source column is weighed
    // in, as a filter not widened to the shrink would not.
    LinearImage src{672, 1536, {}};
    for (int y = 0; y < 1536; ++y) {
        for (int x = 0; x < 672; ++x) {
            src.px.push_back(x % 4 == 0 ? Vec3{1, 1, 1} : Vec3{0, 0, 0});
        }
    }
    const LinearImage out = fit(src, 168, 384, Fit::Pad);
    // Away from the edges, where the filter has only one side to weigh.
    for (int y = 0; y < 384; ++y) {
        for (int x = 2; x < 166; ++x) {
            ASSERT_NEAR(out.at(x, y)[0], 0.25f, 0.01f) << x << "," << y;
        }
    }
}

TEST(Fit, FlatStaysFlatToTheEdges) {
    // The filter's weights are made whole where it hangs over an edge, at any scale.
    for (const auto& [w, h] : {std::pair{50, 90}, {1000, 2000}, {168, 384}, {7, 3}}) {
        const LinearImage out = fit(uniform(w, h, {0.3f, 0.6f, 0.9f}), 168, 384, Fit::Crop);
        for (const Vec3& p : out.px) {
            ASSERT_NEAR(p[0], 0.3f, 1e-4) << w << " x " << h;
            ASSERT_NEAR(p[2], 0.9f, 1e-4) << w << " x " << h;
        }
    }
}

TEST(Fit, PadCentresOnWhiteAndCropCutsTheSides) {
    // A wide picture: left third red, middle green, right blue.
    LinearImage src{300, 100, {}};
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 300; ++x) {
            src.px.push_back(x < 100 ? Vec3{1, 0, 0} : x < 200 ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
        }
    }
    // Padded: 168 x 56 in the middle, white above and below.
    const LinearImage pad = fit(src, 168, 384, Fit::Pad);
    EXPECT_EQ(pad.at(84, 0), (Vec3{1, 1, 1}));
    EXPECT_EQ(pad.at(84, 383), (Vec3{1, 1, 1}));
    EXPECT_NEAR(pad.at(10, 192)[0], 1, 0.01);
    EXPECT_NEAR(pad.at(84, 192)[1], 1, 0.01);
    EXPECT_NEAR(pad.at(160, 192)[2], 1, 0.01);
    // Cropped: only the middle third is wide enough to fill a portrait panel.
    const LinearImage crop = fit(src, 168, 384, Fit::Crop);
    for (const Vec3& p : crop.px) {
        ASSERT_NEAR(p[1], 1, 0.01);
    }
}

TEST(Diffuse, SerpentineOnATinyImage) {
    // Pure palette and a grey of 1/4 over 2 x 2 pixels. A grey is a mix of white and black
    // alone, so each pixel takes white when its value is 1/2 or more. Checked by hand:
    //   (0,0) 1/4 -> black, error 1/4: 7/64 right, 5/64 down, 1/64 down-right
    //   (1,0) 1/4 + 7/64 = 23/64 -> black: 69/1024 to (0,1), 115/1024 to (1,1)
    //   the second row runs right to left:
    //   (1,1) 1/4 + 1/64 + 115/1024 = 387/1024 -> black: 7/16 of it on to (0,1)
    //   (0,1) 1/4 + 5/64 + 69/1024 + 2709/16384 = 9189/16384 -> white
    // Left to right the second row would instead give (0,1) black and (1,1) white.
    const auto colours = palette(PaletteKind::Pure);
    const auto codes =
        diffuse(uniform(2, 2, {0.25f, 0.25f, 0.25f}), colours, Dither::FloydSteinberg);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{Black, Black, White, Black}));
}

TEST(Diffuse, FlatInksStayPure) {
    // Each ink given as itself comes out as itself and nothing else, in both palettes and with
    // every way of dithering.
    for (PaletteKind kind : {PaletteKind::Inks, PaletteKind::Pure}) {
        const auto colours = palette(kind);
        for (std::uint8_t code = 0; code < 4; ++code) {
            for (Dither how : {Dither::FloydSteinberg, Dither::Atkinson, Dither::None}) {
                LinearImage patch = uniform(40, 40, colours[code]);
                map_to_gamut(patch, colours);
                for (std::uint8_t got : diffuse(patch, colours, how)) {
                    ASSERT_EQ(got, code) << "palette " << static_cast<int>(kind);
                }
            }
        }
    }
}

TEST(Diffuse, InBetweenColoursUseOnlyTheirInks) {
    // Mixes of two inks, and a grey: dithered from those inks alone, keeping the average light.
    const auto inks = palette(PaletteKind::Inks);
    auto between = [&](Code a, Code b, float t) {
        Vec3 c{};
        for (std::size_t k = 0; k < 3; ++k) {
            c[k] = inks[a][k] * (1 - t) + inks[b][k] * t;
        }
        return c;
    };
    struct Case {
        const char* name;
        Vec3 colour;
        std::set<std::uint8_t> allowed;
    };
    const Case cases[] = {
        {"grey", between(White, Black, 0.5f), {White, Black}},
        {"light grey", between(White, Black, 0.2f), {White, Black}},
        {"orange", between(Yellow, Red, 0.5f), {Yellow, Red}},
        {"pink", between(White, Red, 0.4f), {White, Red}},
        {"dark red", between(Red, Black, 0.5f), {Red, Black}},
        {"olive", between(Yellow, Black, 0.6f), {Yellow, Black}},
    };
    for (const Case& c : cases) {
        for (Dither how : {Dither::FloydSteinberg, Dither::Atkinson}) {
            const LinearImage patch = uniform(64, 64, c.colour);
            const auto codes = diffuse(patch, inks, how);
            std::set<std::uint8_t> used(codes.begin(), codes.end());
            EXPECT_EQ(used, c.allowed) << c.name;
            if (how == Dither::FloydSteinberg) {  // Atkinson drops a quarter of the error
                const Vec3 mean = mean_of(codes, 64, 64, inks);
                for (std::size_t k = 0; k < 3; ++k) {
                    EXPECT_NEAR(mean[k], c.colour[k], 0.01) << c.name << " channel " << k;
                }
            }
        }
        // Without dithering each pixel is one ink all over.
        const auto plain = diffuse(uniform(8, 8, c.colour), inks, Dither::None);
        EXPECT_EQ(std::set<std::uint8_t>(plain.begin(), plain.end()).size(), 1u) << c.name;
    }
}

TEST(Colour, CubeRootsAreTheSameBitsOnEveryMachine) {
    // Inputs where the C libraries' last bits part (Debian 12's and 13's cbrtf, x86-64's and
    // arm64's cbrt), and the converter's own roots of them, which no C library changes.
    const std::pair<float, float> floats[] = {{0x1.00001p-1f, 0x1.965ff2p-1f},
                                              {0x1.99999ep-4f, 0x1.db4c7ap-2f},
                                              {0x1.ccccdp-1f, 0x1.ee54a2p-1f},
                                              {-0x1.51ebcp-2f, -0x1.61d062p-1f}};
    const std::pair<double, double> doubles[] = {{0x1.0000000000002p-1, 0x1.965fea53d6e3dp-1},
                                                 {0x1.999999999999ap-4, 0x1.db4c7760bcff3p-2},
                                                 {0x1.ccccccccccccfp-1, 0x1.ee549fe7085e8p-1},
                                                 {-0x1.51eb851eb851fp-2, -0x1.61d04ca2e222ep-1}};
    const auto expect_bits = [](const auto& table) {
        for (const auto& [in, root] : table) {
            using Bits = std::conditional_t<sizeof in == 4, std::uint32_t, std::uint64_t>;
            EXPECT_EQ(std::bit_cast<Bits>(cube_root(in)), std::bit_cast<Bits>(root))
                << std::hexfloat << in;
        }
    };
    expect_bits(floats);
    expect_bits(doubles);
    // Over the whole range, the smallest subnormals to the largest numbers, within two ulps of
    // the C library's root (each within about one of the true root).
    const auto ulps = [](auto a, auto b) {
        using Bits = std::conditional_t<sizeof a == 4, std::int32_t, std::int64_t>;
        return std::abs(std::bit_cast<Bits>(a) - std::bit_cast<Bits>(b));
    };
    for (int e = -1074; e <= 1023; ++e) {
        for (const double m : {1.0, 1.3, 1.7, 1.9999999}) {
            const double v = std::ldexp(m, e);
            EXPECT_LE(ulps(cube_root(v), std::cbrt(v)), 2) << std::hexfloat << v;
            const auto f = static_cast<float>(v);
            if (f != 0 && std::isfinite(f)) {
                EXPECT_LE(ulps(cube_root(f), std::cbrt(f)), 2) << std::hexfloat << f;
            }
        }
    }
    // The inlined roots, their exponent split in the number's bits, against the same arithmetic
    // by frexp and ldexp: every exponent, both signs, the mantissas at its ends and a spread;
    // and a spread of floats over three binades, where the split comes round again.
    // (bench/convert/cube_root_check takes every float.)
    constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    for (std::uint64_t e = 0; e < 2048; ++e) {
        for (const std::uint64_t m : {std::uint64_t{0}, std::uint64_t{1}, kMantissa,
                                      0x5555555555555 * (e % 3), 0x123456789abcd ^ e}) {
            for (const std::uint64_t sign : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
                const auto v = std::bit_cast<double>(sign | e << 52 | m);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(cube_root(v)),
                          std::bit_cast<std::uint64_t>(cube_root_by_frexp(v)))
                    << std::hexfloat << v;
            }
        }
    }
    for (auto bits = std::bit_cast<std::uint32_t>(1.0f); bits < std::bit_cast<std::uint32_t>(8.0f);
         bits += 101) {
        const auto f = std::bit_cast<float>(bits);
        ASSERT_EQ(cube_root(f), static_cast<float>(cube_root_by_frexp(f))) << std::hexfloat << f;
    }
    // Taken several at once, the same bits as one at a time: every kind of value, in counts that
    // leave lanes over.
    std::vector<double> many;
    for (int e = -1074; e <= 1023; e += 7) {
        many.push_back(std::ldexp(e % 2 == 0 ? 1.3 : -1.7, e));
    }
    for (const double v :
         {0.0, -0.0, double{INFINITY}, -double{INFINITY}, double{NAN}, 0x1p-1070, 27.0}) {
        many.push_back(v);
    }
    for (const std::size_t count : {many.size(), std::size_t{1}, std::size_t{3}}) {
        std::vector<double> roots(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(count));
        cube_roots(roots.data(), count);
        std::vector<float> float_roots;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(roots[i]),
                      std::bit_cast<std::uint64_t>(cube_root(many[i])))
                << std::hexfloat << many[i];
            float_roots.push_back(static_cast<float>(many[i]));
        }
        cube_roots(float_roots.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto f = static_cast<float>(many[i]);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(float_roots[i]),
                      std::bit_cast<std::uint32_t>(cube_root(f)))
                << std::hexfloat << f;
        }
    }
    // A negative number's root is negative; zero (with its sign), infinity and NaN are kept.
    EXPECT_EQ(cube_root(-8.0), -2.0);
    EXPECT_TRUE(std::signbit(cube_root(-0.0f)));
    EXPECT_EQ(cube_root(-INFINITY), -INFINITY);
    EXPECT_TRUE(std::isnan(cube_root(NAN)));
}

TEST(Roles, APixelIsSolidExactlyWhenItsSRgbRoundsToAnExactColour) {
    // Each channel of each exact colour in turn at the light where its 8-bit sRGB steps onto the
    // colour's value and off it again, a float either side, the other two the colour's own: a
    // picture of several parts of them.
    const Inks pure{{{255, 255, 255}, {255, 255, 0}, {255, 0, 0}, {0, 0, 0}}};
    const std::vector<Inks> exact{ink_rgb(), pure};
    const auto byte = [](float v) { return std::lround(linear_to_srgb(v) * 255); };
    // The least light whose sRGB rounds to `b` or more.
    const auto step_onto = [&](int b) {
        float v = srgb_to_linear((b - 0.5f) / 255);
        while (byte(v) >= b) {
            v = std::nextafter(v, 0.0f);
        }
        while (byte(v) < b) {
            v = std::nextafter(v, 1.0f);
        }
        return v;
    };
    std::vector<Vec3> px;
    for (const Inks& inks : exact) {
        for (const auto& ink : inks) {
            for (std::size_t k = 0; k < 3; ++k) {
                for (const int b : {static_cast<int>(ink[k]), ink[k] + 1}) {
                    if (b == 0 || b == 256) {
                        continue;
                    }
                    const float on = step_onto(b);
                    for (const float v : {std::nextafter(on, 0.0f), on}) {
                        Vec3 c = srgb(ink[0], ink[1], ink[2]);
                        c[k] = v;
                        px.push_back(c);
                    }
                }
            }
        }
    }
    const std::size_t steps = px.size();
    px.resize(4096 * 2, srgb(10, 200, 90));
    LinearImage image{64, 128, px};
    const Roles roles =
        prepare(image, palette(PaletteKind::Inks), exact, Closeness::Ciede2000, Tone::Fit);
    for (std::size_t i = 0; i < steps; ++i) {
        bool is_exact = false;
        for (const Inks& inks : exact) {
            for (const auto& ink : inks) {
                is_exact = is_exact || (byte(px[i][0]) == ink[0] && byte(px[i][1]) == ink[1] &&
                                        byte(px[i][2]) == ink[2]);
            }
        }
        EXPECT_EQ((roles[i] & kSolid) != 0, is_exact)
            << i << ": " << px[i][0] << ", " << px[i][1] << ", " << px[i][2];
    }
}

TEST(Gamut, OutOfReachColoursComeAsCloseAsTheInksAllow) {
    const auto inks = palette(PaletteKind::Inks);
    struct Case {
        const char* name;
        Vec3 colour;
        std::set<std::uint8_t> must_use;
    };
    const Case cases[] = {
        // A pale yellow is lighter than the yellow ink but must not turn plain white.
        {"pale yellow", srgb(255, 250, 200), {Yellow}},
        // A green is nearest to a dark yellow, not a grey.
        {"green", srgb(60, 140, 40), {Yellow, Black}},
        {"orange", srgb(250, 160, 30), {Yellow, Red}},
        {"pure red", srgb(255, 0, 0), {Red}},
        {"blue", srgb(40, 60, 220), {Black}},
        {"white", srgb(255, 255, 255), {White}},
    };
    for (const Case& c : cases) {
        LinearImage patch = uniform(64, 64, c.colour);
        map_to_gamut(patch, inks);
        const Vec3 mapped = patch.px[0];
        // Lightness and colour are both kept as far as the inks can: no grey the inks can mix
        // (what clipping the chroma alone would give at best) is nearer in OKLab. The slack
        // is for the table the map interpolates.
        const Vec3 want = linear_to_oklab(c.colour);
        auto distance = [&](const Vec3& rgb) {
            const Vec3 lab = linear_to_oklab(rgb);
            return std::hypot(want[0] - lab[0], want[1] - lab[1], want[2] - lab[2]);
        };
        float nearest_grey = INFINITY;
        for (int i = 0; i <= 1000; ++i) {
            const float t = i / 1000.0f;
            Vec3 grey{};
            for (std::size_t k = 0; k < 3; ++k) {
                grey[k] = inks[Black][k] * (1 - t) + inks[White][k] * t;
            }
            nearest_grey = std::min(nearest_grey, distance(grey));
        }
        EXPECT_LE(distance(mapped), nearest_grey + 0.005) << c.name;
        // What the map gives, the dithering can show: its average comes back.
        const auto codes = diffuse(patch, inks, Dither::FloydSteinberg);
        const Vec3 mean = mean_of(codes, 64, 64, inks);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(mean[k], mapped[k], 0.012) << c.name << " channel " << k;
        }
        const std::set<std::uint8_t> used(codes.begin(), codes.end());
        for (std::uint8_t code : c.must_use) {
            EXPECT_TRUE(used.count(code)) << c.name << " lacks ink " << static_cast<int>(code);
        }
    }
}

// The built-in palettes' tables are made beforehand (tools/gamut-tables) and kept in the build:
// they must be what the search finds, bit for bit, or conversions would differ from the code.
TEST(Gamut, KeptTablesAreWhatTheSearchFinds) {
    for (const PaletteKind kind : {PaletteKind::Inks, PaletteKind::Pure}) {
        SCOPED_TRACE(kind == PaletteKind::Inks ? "inks" : "pure");
        const std::vector<Vec3> found = gamut_table(palette(kind), Closeness::Ciede2000);
        const std::vector<Vec3> kept = stored_gamut_table(kind);
        ASSERT_EQ(found.size(), kept.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            differ += std::memcmp(&found[i], &kept[i], sizeof(Vec3)) != 0 ? 1 : 0;
        }
        EXPECT_EQ(differ, 0u) << "run tools/gamut-tables to make convert/gamut-tables.bin afresh";
    }
}

TEST(Stored, PortraitAndLandscapeLandWhereTheDemoDraws) {
    // Every pixel a different pattern, so any misplaced one shows.
    for (bool landscape : {false, true}) {
        const int w = landscape ? 384 : 168;
        const int h = landscape ? 168 : 384;
        std::vector<std::uint8_t> codes(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                codes[static_cast<std::size_t>(y) * w + x] =
                    static_cast<std::uint8_t>((x * 7 + y * 3 + x * y) % 4);
            }
        }
        const auto stored = pack(codes, landscape);
        ASSERT_EQ(stored.size(), kStoredBytes);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Panel pixel (px, py), four to a byte, leftmost in bits 7-6.
                const int px = landscape ? y : x;
                const int py = landscape ? 383 - x : y;
                const int field =
                    (stored[static_cast<std::size_t>(py * 42 + px / 4)] >> (6 - 2 * (px % 4))) & 3;
                ASSERT_EQ(field, codes[static_cast<std::size_t>(y) * w + x]) << x << "," << y;
                ASSERT_EQ(stored_code(stored, x, y, landscape), field);
            }
        }
    }
}

TEST(Stored, PreviewShowsTheInks) {
    std::vector<std::uint8_t> codes(168 * 384);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<std::uint8_t>(i % 4);
    }
    const Picture preview = decode_picture(preview_png(pack(codes, false), false));
    ASSERT_EQ(preview.width, 168);
    ASSERT_EQ(preview.height, 384);
    // Picture colour codes 0 white, 1 yellow, 2 red, 3 black; the inks are by panel code.
    const epd::Rgb by_code[4] = {epd::kPanelInks[1], epd::kPanelInks[2], epd::kPanelInks[3],
                                 epd::kPanelInks[0]};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const epd::Rgb& ink = by_code[codes[i]];
        ASSERT_EQ(preview.rgba[i * 4], ink.r) << i;
        ASSERT_EQ(preview.rgba[i * 4 + 1], ink.g) << i;
        ASSERT_EQ(preview.rgba[i * 4 + 2], ink.b) << i;
    }
}

TEST(Stored, CppSourceHoldsTheBytes) {
    std::vector<std::uint8_t> stored(kStoredBytes);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i] = static_cast<std::uint8_t>(i * 37);
    }
    const std::string text = cpp_source(stored, "my_picture");
    EXPECT_NE(text.find("extern const uint8_t my_picture[16128];"), std::string::npos);
    std::vector<std::uint8_t> back;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) {
        back.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(at + 2, 2), nullptr, 16)));
    }
    EXPECT_EQ(back, stored);
    EXPECT_TRUE(valid_name("gImage_1"));
    EXPECT_FALSE(valid_name("1st"));
    EXPECT_FALSE(valid_name("a-b"));
}

TEST(Library, FileAndHeldPixelsGiveTheSameFrame) {
    // A gradient with some colour, held padded to a longer stride as a camera buffer may be.
    constexpr int w = 50, h = 70;
    constexpr std::size_t stride = w * 3 + 10;
    std::vector<std::uint8_t> rgb(stride * h, 0xEE);
    Picture picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0xFF)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint8_t px[3] = {static_cast<std::uint8_t>(x * 5),
                                        static_cast<std::uint8_t>(y * 3),
                                        static_cast<std::uint8_t>(200 - x - y)};
            for (int c = 0; c < 3; ++c) {
                rgb[y * stride + x * 3 + c] = px[c];
                picture.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c] = px[c];
            }
        }
    }
    epdtest::TempDir dir;
    epdtest::write_bytes(dir / "in.png", epdtest::png_of(picture));
    Options options;
    options.fit = Fit::Crop;
    const auto frame = convert_rgb(rgb.data(), w, h, options, stride);
    ASSERT_EQ(frame.size(), kStoredBytes);
    EXPECT_EQ(frame, convert(picture, options));
    EXPECT_EQ(frame, convert_file(dir / "in.png", options));
    EXPECT_THROW(convert_rgb(rgb.data(), w, h, options, w * 3 - 1), BadInput);
    EXPECT_THROW(convert_rgb(rgb.data(), 0, h, options), BadInput);
}

}  // namespace
