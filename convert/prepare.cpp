// What each pixel of a picture may be drawn with, and the colour it is drawn as: exact inks
// kept as they are, greys kept to black and white, edges between two inks kept to those two.
#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "pipeline.h"

namespace epdconv {
namespace {

// How far a colour may be from the line between two inks and still count as a mix of them:
// about the rounding of 8-bit sRGB, in sRGB and in linear light.
constexpr float kOnLineSrgb = 1.5f / 255;
constexpr float kOnLineLinear = 0.004f;

// Four lines at once, each as a lane of these: four floats that the compiler works on
// together, each lane as the same arithmetic on one float would give it, to the bit.
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;

// Lines from a to a + d, four of them.
struct Lines {
    Lanes a[3], d[3], length;
    LaneMask usable;  // a line of some length; not a lane left over
};

// Which of four lines `c` lies on, between the ends, within `tolerance` of it: the projection
// onto each and the distance from it, as a line at a time would work them out.
LaneMask on_lines(const Vec3& c, const Lines& l, float tolerance) {
    Lanes along{};
    for (std::size_t k = 0; k < 3; ++k) {
        along += (c[k] - l.a[k]) * l.d[k];
    }
    const Lanes t = along / l.length;
    Lanes off{};
    for (std::size_t k = 0; k < 3; ++k) {
        const Lanes d = c[k] - l.a[k] - t * l.d[k];
        off += d * d;
    }
    return l.usable & ~((t <= 0) | (t >= 1)) & (off <= tolerance * tolerance);
}

// The lines from `from` to `to`, four to a Lines.
std::vector<Lines> lines_of(const std::vector<std::array<Vec3, 2>>& ends) {
    std::vector<Lines> out((ends.size() + kLanes - 1) / kLanes);
    for (std::size_t i = 0; i < ends.size(); ++i) {
        Lines& l = out[i / kLanes];
        const std::size_t lane = i % kLanes;
        float length = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            l.a[k][lane] = ends[i][0][k];
            l.d[k][lane] = ends[i][1][k] - ends[i][0][k];
            length += l.d[k][lane] * l.d[k][lane];
        }
        l.length[lane] = length;
        l.usable[lane] = length < 1e-6f ? 0 : -1;
    }
    for (Lines& l : out) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            if (l.usable[lane] == 0) {
                l.length[lane] = 1;  // any, so that a lane left over divides by no nought
            }
        }
    }
    return out;
}

Vec3 srgb_of(const Inks& inks, std::size_t code) {
    return {inks[code][0] / 255.0f, inks[code][1] / 255.0f, inks[code][2] / 255.0f};
}

Vec3 held(const Vec3& c) {
    return {std::clamp(c[0], 0.0f, 1.0f), std::clamp(c[1], 0.0f, 1.0f),
            std::clamp(c[2], 0.0f, 1.0f)};
}

Vec3 to_srgb(const Vec3& c) {
    return {linear_to_srgb(c[0]), linear_to_srgb(c[1]), linear_to_srgb(c[2])};
}

// The light, a channel at a time, within which a pixel must lie to be a colour of `exact`: a
// quarter of a step of 8-bit sRGB beyond the two values that round to each of its channels.
// A pixel outside every colour's box cannot round to it, even allowing for the last bits of
// the powers either way (a quarter of a step is some thousands of those), and is told so
// without its sRGB being worked out.
struct ExactBox {
    Vec3 low, high;
    bool holds(const Vec3& c) const {
        return c[0] >= low[0] && c[0] <= high[0] && c[1] >= low[1] && c[1] <= high[1] &&
               c[2] >= low[2] && c[2] <= high[2];
    }
};

std::vector<ExactBox> exact_boxes(const std::vector<Inks>& exact) {
    std::vector<ExactBox> boxes;
    for (const Inks& inks : exact) {
        for (const auto& ink : inks) {
            ExactBox box{};
            for (std::size_t k = 0; k < 3; ++k) {
                const float v = ink[k];
                box.low[k] = v == 0 ? -INFINITY : srgb_to_linear((v - 0.75f) / 255);
                box.high[k] = v == 255 ? INFINITY : srgb_to_linear((v + 0.75f) / 255);
            }
            boxes.push_back(box);
        }
    }
    return boxes;
}

// The 8-bit sRGB of a colour within 0..1, as one number: each channel rounded as std::lround
// rounds (half away from nought), which for a float of 0..255 adding a half in double, where
// the sum is exact, and cutting off the fraction does as well.
std::uint32_t byte_key(const Vec3& srgb) {
    std::uint32_t key = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const float v = srgb[k] * 255;
        key |= static_cast<std::uint32_t>(static_cast<double>(v) + 0.5) << (8 * k);
    }
    return key;
}

}  // namespace

Roles prepare(LinearImage& image, const std::array<Vec3, 4>& colours,
              const std::vector<Inks>& exact, Closeness closeness, Tone tone) {
    const std::size_t n = image.px.size();
    const int width = image.width, height = image.height;
    // First, which pixels are exactly one of the colours of `exact`, and which of those colours
    // the picture has: kSolid and the colour's bit, or kAnyInk. Kept apart from the roles, which
    // the second pass writes while it reads these around each pixel.
    const std::unique_ptr<std::uint8_t[]> solid(new std::uint8_t[n]);
    const std::vector<ExactBox> boxes = exact_boxes(exact);
    // The colours of `exact` in order, each as byte_key has it: the first found wins.
    std::vector<std::uint32_t> keys;
    for (const Inks& inks : exact) {
        for (const auto& ink : inks) {
            keys.push_back(static_cast<std::uint32_t>(ink[0] | ink[1] << 8 | ink[2] << 16));
        }
    }
    // Each part of the picture notes the colours it finds on its own.
    std::vector<std::vector<std::array<bool, 4>>> found_in(
        static_cast<std::size_t>(parts()), std::vector<std::array<bool, 4>>(exact.size()));
    in_parts(n, [&](std::size_t begin, std::size_t end, int part) {
        std::vector<std::array<bool, 4>>& found = found_in[static_cast<std::size_t>(part)];
        // The last colour looked up, and what it was: a run of one colour (a padded picture's
        // white bands, a drawing's ground) is looked up once.
        Vec3 last{NAN, NAN, NAN};
        std::uint8_t last_role = kAnyInk;
        for (std::size_t i = begin; i < end; ++i) {
            solid[i] = kAnyInk;
            const Vec3 c = held(image.px[i]);
            if (std::none_of(boxes.begin(), boxes.end(),
                             [&](const ExactBox& b) { return b.holds(c); })) {
                continue;
            }
            if (c != last) {
                last = c;
                last_role = kAnyInk;
                const std::uint32_t key = byte_key(to_srgb(c));
                const auto hit = std::find(keys.begin(), keys.end(), key);
                if (hit != keys.end()) {
                    const auto at = static_cast<std::size_t>(hit - keys.begin());
                    last_role = kSolid | ink_bit(static_cast<int>(at % 4));
                    found[at / 4][at % 4] = true;
                }
            }
            solid[i] = last_role;
        }
    });
    std::vector<std::array<bool, 4>> found(exact.size());
    bool any_solid = false;
    for (const auto& part : found_in) {
        for (std::size_t s = 0; s < exact.size(); ++s) {
            for (std::size_t k = 0; k < 4; ++k) {
                found[s][k] = found[s][k] || part[s][k];
                any_solid = any_solid || part[s][k];
            }
        }
    }
    // Two exact colours that stand for different inks, one of them found in the picture: the
    // ends of a line that an anti-aliased edge between them lies on. (A photo has few such
    // colours, if any, and no edges of them.)
    std::vector<std::array<Vec3, 2>> ends_linear, ends_srgb;
    std::vector<std::array<int, 2>> ends_code;
    for (std::size_t s1 = 0; s1 < exact.size(); ++s1) {
        for (std::size_t s2 = s1; s2 < exact.size(); ++s2) {
            for (std::size_t a = 0; a < 4; ++a) {
                for (std::size_t b = s1 == s2 ? a + 1 : 0; b < 4; ++b) {
                    if (a == b || (!found[s1][a] && !found[s2][b])) {
                        continue;
                    }
                    const Vec3 sa = srgb_of(exact[s1], a), sb = srgb_of(exact[s2], b);
                    ends_linear.push_back({palette(exact[s1])[a], palette(exact[s2])[b]});
                    ends_srgb.push_back({sa, sb});
                    ends_code.push_back({static_cast<int>(a), static_cast<int>(b)});
                }
            }
        }
    }
    const std::vector<Lines> lines_linear = lines_of(ends_linear), lines_srgb = lines_of(ends_srgb);
    // The ends a grey may lie between: white and a colour ink.
    std::vector<Lanes> white_and_colour(lines_linear.size());
    for (std::size_t p = 0; p < ends_code.size(); ++p) {
        const auto [a, b] = ends_code[p];
        white_and_colour[p / kLanes][p % kLanes] =
            (a == White || b == White) && (a == Yellow || b == Yellow || a == Red || b == Red);
    }
    const Vec3& black = colours[Black];
    const Vec3& white = colours[White];
    const float y_black = luminance(black);
    const float y_span = std::max(1e-6f, luminance(white) - y_black);
    const ToneFit fit(black, white);
    const GamutMap gamut(colours, closeness);
    Roles roles(n);
    // Then each pixel through to its colour and role, alone: what it may be drawn with, its
    // tone fitted, gamut mapped and drawn towards grey as near grey as it is.
    in_parts(n, [&](std::size_t begin, std::size_t end, int) {
        // A block of pixels at a time, so that the roots of the ones not solid (their OkLab,
        // and CIELAB for the fit) are taken together.
        constexpr std::size_t kBlock = 64;
        std::size_t at[kBlock];
        bool settled_at[kBlock];
        Vec3 held_at[kBlock], lab_at[kBlock], fitted_at[kBlock];
        for (std::size_t from = begin; from < end; from += kBlock) {
            std::size_t m = 0;
            for (std::size_t i = from; i < std::min(end, from + kBlock); ++i) {
                if ((solid[i] & kSolid) != 0) {
                    roles[i] = solid[i] | kSettled;
                    image.px[i] = colours[static_cast<std::size_t>(first_ink(solid[i]))];
                    continue;
                }
                const int x = static_cast<int>(i % static_cast<std::size_t>(width));
                const int y = static_cast<int>(i / static_cast<std::size_t>(width));
                // Next to a solid pixel.
                bool settled = false;
                for (int v = std::max(0, y - 1); any_solid && v <= std::min(height - 1, y + 1);
                     ++v) {
                    for (int u = std::max(0, x - 1); u <= std::min(width - 1, x + 1); ++u) {
                        settled = settled ||
                                  (solid[static_cast<std::size_t>(v) * width + u] & kSolid) != 0;
                    }
                }
                at[m] = i;
                settled_at[m] = settled;
                held_at[m] = fitted_at[m] = held(image.px[i]);
                ++m;
            }
            linear_to_oklab(held_at, lab_at, m);
            if (tone == Tone::Fit) {
                fit(fitted_at, m);
            }
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t i = at[j];
                const bool settled = settled_at[j];
                std::uint8_t role = kAnyInk;
                Vec3 c = held_at[j];
                // Its sRGB, worked out when first needed.
                Vec3 s{};
                bool have_srgb = false;
                const auto srgb = [&]() -> const Vec3& {
                    if (!have_srgb) {
                        s = to_srgb(c);
                        have_srgb = true;
                    }
                    return s;
                };
                const Vec3& lab = lab_at[j];
                const float chroma = std::hypot(lab[1], lab[2]);
                const bool grey = chroma <= kGreyChroma;
                // Under fit a grey just short of white is drawn with a few black dots, which at the
                // rim of a colour ink (the faintest step of a red disc's anti-aliasing, 255, 240,
                // 240) would be black specks on its edge. A colour that close to grey, but not a
                // grey (R = G = B), lying on the line from white to a colour ink in sRGB and in
                // linear light alike (so not the noise of a photo's highlights), is taken for that
                // edge. (Equal light gives equal sRGB; unequal light may round to it too.)
                const bool near_grey = grey && tone == Tone::Fit &&
                                       !(c[0] == c[1] && c[1] == c[2]) &&
                                       !(srgb()[0] == srgb()[1] && srgb()[1] == srgb()[2]);
                bool between_two = false;
                if (grey) {
                    role = ink_bit(White) | ink_bit(Black);
                }
                if (!grey || near_grey) {
                    // The first pair of ends it lies between: on the line in linear light or in
                    // sRGB, or for a grey on both.
                    for (std::size_t g = 0; g < lines_linear.size() && !between_two; ++g) {
                        const LaneMask in_linear = on_lines(c, lines_linear[g], kOnLineLinear);
                        const LaneMask in_srgb = on_lines(srgb(), lines_srgb[g], kOnLineSrgb);
                        const LaneMask on = grey ? in_linear & in_srgb & (white_and_colour[g] != 0)
                                                 : in_linear | in_srgb;
                        for (std::size_t lane = 0; lane < kLanes; ++lane) {
                            if (on[lane] != 0) {
                                const auto [a, b] = ends_code[g * kLanes + lane];
                                role = ink_bit(a) | ink_bit(b);
                                between_two = true;
                                break;
                            }
                        }
                    }
                }
                c = fitted_at[j];
                // What the colour becomes once gamut mapped: `base` plus `own` times its distance
                // from base. Base is the mix of black and white of the colour's luminance for a
                // colour near grey, and own is 0 for a grey and rises to 1 as the colour moves off
                // grey.
                Vec3 base{};
                float own = 1;
                if (!between_two && (role != kAnyInk || chroma < kFullChroma)) {
                    const float t = std::clamp((luminance(c) - y_black) / y_span, 0.0f, 1.0f);
                    for (std::size_t k = 0; k < 3; ++k) {
                        base[k] = black[k] + t * (white[k] - black[k]);
                    }
                    if (role == kAnyInk) {
                        // Smoothstep: its slope is nought at both ends, so neither end shows as an
                        // edge.
                        const float u = (chroma - kGreyChroma) / (kFullChroma - kGreyChroma);
                        own = u * u * (3 - 2 * u);
                    } else {
                        own = 0;
                    }
                }
                // Unchanged light keeps its sRGB.
                Vec3 px = tone == Tone::Fit || !have_srgb ? gamut(c) : gamut(c, s);
                if (own < 1) {
                    // Between two points of the inks' tetrahedron, so still within it.
                    for (std::size_t k = 0; k < 3; ++k) {
                        px[k] = base[k] + own * (px[k] - base[k]);
                    }
                }
                if (tone == Tone::Fit) {
                    const float share = (luminance(px) - y_black) / y_span;
                    if (share < kSparseShare || share > 1 - kSparseShare) {
                        role |= kSparse;
                    }
                }
                roles[i] = role | (settled ? kSettled : 0);
                image.px[i] = px;
            }
        }
    });
    return roles;
}

}  // namespace epdconv
