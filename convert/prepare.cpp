// What each pixel of a picture may be drawn with, and the colour it is drawn as: exact inks
// kept as they are, greys kept to black and white, edges between two inks kept to those two.
#include <algorithm>
#include <bit>
#include <cmath>

#include "pipeline.h"

namespace epdconv {
namespace {

// How far a colour may be from the line between two inks and still count as a mix of them:
// about the rounding of 8-bit sRGB, in sRGB and in linear light.
constexpr float kOnLineSrgb = 1.5f / 255;
constexpr float kOnLineLinear = 0.004f;

// Where `c` lies along the line from `a` to `b` (0 at a, 1 at b), and whether it lies on it,
// between the two.
bool on_line(const Vec3& c, const Vec3& a, const Vec3& b, float tolerance, float& t) {
    float along = 0, length = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        along += (c[k] - a[k]) * (b[k] - a[k]);
        length += (b[k] - a[k]) * (b[k] - a[k]);
    }
    if (length < 1e-6f) {
        return false;
    }
    t = along / length;
    if (t <= 0 || t >= 1) {
        return false;
    }
    float off = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const float d = c[k] - a[k] - t * (b[k] - a[k]);
        off += d * d;
    }
    return off <= tolerance * tolerance;
}

Vec3 srgb_of(const Inks& inks, std::size_t code) {
    return {inks[code][0] / 255.0f, inks[code][1] / 255.0f, inks[code][2] / 255.0f};
}

}  // namespace

Roles prepare(LinearImage& image, const std::array<Vec3, 4>& colours,
              const std::vector<Inks>& exact, Closeness closeness, Tone tone) {
    const std::size_t n = image.px.size();
    Roles roles(n, kAnyInk);
    // What the colour becomes once gamut mapped: `base` plus `own` times its distance from
    // base. Base is the mix of black and white of the colour's luminance for a colour near
    // grey, and own is 0 for a grey and rises to 1 as the colour moves off grey. A mix of two
    // exact colours is set here, own 0.
    std::vector<float> own(n, 1);
    std::vector<Vec3> base(n);
    // Pixels exactly one of the colours, and which colours are found so.
    std::vector<Vec3> srgb(n);
    // Each part of the picture notes the colours it finds on its own.
    std::vector<std::vector<std::array<bool, 4>>> found_in(
        static_cast<std::size_t>(parts()), std::vector<std::array<bool, 4>>(exact.size()));
    in_parts(n, [&](std::size_t begin, std::size_t end, int part) {
        std::vector<std::array<bool, 4>>& found = found_in[static_cast<std::size_t>(part)];
        for (std::size_t i = begin; i < end; ++i) {
            Vec3& c = image.px[i];
            for (float& v : c) {
                v = std::clamp(v, 0.0f, 1.0f);
            }
            srgb[i] = {linear_to_srgb(c[0]), linear_to_srgb(c[1]), linear_to_srgb(c[2])};
            std::array<std::uint8_t, 3> bytes{};
            for (std::size_t k = 0; k < 3; ++k) {
                bytes[k] = static_cast<std::uint8_t>(std::lround(srgb[i][k] * 255));
            }
            for (std::size_t s = 0; s < exact.size(); ++s) {
                const auto hit = std::find(exact[s].begin(), exact[s].end(), bytes);
                if (hit != exact[s].end()) {
                    const auto code = static_cast<std::size_t>(hit - exact[s].begin());
                    roles[i] = kSolid | ink_bit(static_cast<int>(code));
                    found[s][code] = true;
                    break;
                }
            }
        }
    });
    std::vector<std::array<bool, 4>> found(exact.size());
    for (const auto& part : found_in) {
        for (std::size_t s = 0; s < exact.size(); ++s) {
            for (std::size_t k = 0; k < 4; ++k) {
                found[s][k] = found[s][k] || part[s][k];
            }
        }
    }
    // Two exact colours that stand for different inks, one of them found in the picture: the
    // ends of a line that an anti-aliased edge between them lies on. (A photo has few such
    // colours, if any, and no edges of them.)
    struct Ends {
        std::array<Vec3, 2> linear, srgb;
        std::array<int, 2> code;
    };
    std::vector<Ends> ends;
    for (std::size_t s1 = 0; s1 < exact.size(); ++s1) {
        for (std::size_t s2 = s1; s2 < exact.size(); ++s2) {
            for (std::size_t a = 0; a < 4; ++a) {
                for (std::size_t b = s1 == s2 ? a + 1 : 0; b < 4; ++b) {
                    if (a == b || (!found[s1][a] && !found[s2][b])) {
                        continue;
                    }
                    const Vec3 sa = srgb_of(exact[s1], a), sb = srgb_of(exact[s2], b);
                    ends.push_back({{palette(exact[s1])[a], palette(exact[s2])[b]},
                                    {sa, sb},
                                    {static_cast<int>(a), static_cast<int>(b)}});
                }
            }
        }
    }
    const Vec3& black = colours[Black];
    const Vec3& white = colours[White];
    const float y_black = luminance(black);
    const float y_span = std::max(1e-6f, luminance(white) - y_black);
    const ToneFit fit(black, white);
    in_parts(n, [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t i = begin; i < end; ++i) {
            if (roles[i] != kAnyInk) {
                continue;
            }
            Vec3& c = image.px[i];
            const Vec3 lab = linear_to_oklab(c);
            const float chroma = std::hypot(lab[1], lab[2]);
            const bool grey = chroma <= kGreyChroma;
            // Under fit a grey just short of white is drawn with a few black dots, which at the
            // rim of a colour ink (the faintest step of a red disc's anti-aliasing, 255, 240, 240)
            // would be black specks on its edge. A colour that close to grey, but not a grey
            // (R = G = B), lying on the line from white to a colour ink in sRGB and in linear light
            // alike (so not the noise of a photo's highlights), is taken for that edge.
            const bool near_grey = grey && tone == Tone::Fit &&
                                   !(srgb[i][0] == srgb[i][1] && srgb[i][1] == srgb[i][2]);
            bool between_two = false;
            if (grey) {
                roles[i] = ink_bit(White) | ink_bit(Black);
            }
            if (!grey || near_grey) {
                for (std::size_t p = 0; p < ends.size() && !between_two; ++p) {
                    const Ends& e = ends[p];
                    const bool white_and_colour = (e.code[0] == White || e.code[1] == White) &&
                                                  (e.code[0] == Yellow || e.code[1] == Yellow ||
                                                   e.code[0] == Red || e.code[1] == Red);
                    if (grey && !white_and_colour) {
                        continue;
                    }
                    float t = 0, t_srgb = 0;
                    const bool in_linear = on_line(c, e.linear[0], e.linear[1], kOnLineLinear, t);
                    const bool in_srgb =
                        on_line(srgb[i], e.srgb[0], e.srgb[1], kOnLineSrgb, t_srgb);
                    if (grey ? !(in_linear && in_srgb) : !(in_linear || in_srgb)) {
                        continue;
                    }
                    // The same share of light from the second colour, now of the inks.
                    on_line(c, e.linear[0], e.linear[1], 1, t);
                    t = std::clamp(t, 0.0f, 1.0f);
                    roles[i] = ink_bit(e.code[0]) | ink_bit(e.code[1]);
                    const Vec3& a = colours[static_cast<std::size_t>(e.code[0])];
                    const Vec3& b = colours[static_cast<std::size_t>(e.code[1])];
                    for (std::size_t k = 0; k < 3; ++k) {
                        base[i][k] = a[k] + t * (b[k] - a[k]);
                    }
                    between_two = true;
                }
            }
            if (tone == Tone::Fit) {
                c = fit(c);
            }
            if (between_two || (roles[i] == kAnyInk && chroma >= kFullChroma)) {
                continue;
            }
            const float t = std::clamp((luminance(c) - y_black) / y_span, 0.0f, 1.0f);
            for (std::size_t k = 0; k < 3; ++k) {
                base[i][k] = black[k] + t * (white[k] - black[k]);
            }
            if (roles[i] == kAnyInk) {
                // Smoothstep: its slope is nought at both ends, so neither end shows as an edge.
                const float x = (chroma - kGreyChroma) / (kFullChroma - kGreyChroma);
                own[i] = x * x * (3 - 2 * x);
            } else {
                own[i] = 0;
            }
        }
    });
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            std::uint8_t& role = roles[static_cast<std::size_t>(y) * image.width + x];
            for (int v = std::max(0, y - 1); v <= std::min(image.height - 1, y + 1); ++v) {
                for (int u = std::max(0, x - 1); u <= std::min(image.width - 1, x + 1); ++u) {
                    if ((roles[static_cast<std::size_t>(v) * image.width + u] & kSolid) != 0) {
                        role |= kSettled;
                    }
                }
            }
        }
    }
    map_to_gamut(image, colours, closeness);
    for (std::size_t i = 0; i < n; ++i) {
        Vec3& px = image.px[i];
        if ((roles[i] & kSolid) != 0) {
            px = colours[static_cast<std::size_t>(first_ink(roles[i]))];
            continue;
        }
        if (own[i] < 1) {
            // Between two points of the inks' tetrahedron, so still within it.
            for (std::size_t k = 0; k < 3; ++k) {
                px[k] = base[i][k] + own[i] * (px[k] - base[i][k]);
            }
        }
        if (tone == Tone::Fit) {
            const float share = (luminance(px) - y_black) / y_span;
            if (share < kSparseShare || share > 1 - kSparseShare) {
                roles[i] |= kSparse;
            }
        }
    }
    return roles;
}

}  // namespace epdconv
