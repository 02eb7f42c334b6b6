// Draws the pictures this project converts: the demo's picture and the test pictures of the
// converter's bench, as PNG or JPEG, at any size.
//
//   sample-picture SCENE OUT.png|OUT.jpg [WIDTH HEIGHT [SAMPLES]]
//
// Scenes (all portrait, drawn in a 168 x 384 frame and scaled to WIDTH x HEIGHT):
//   sunset     the demo's picture: a lighthouse on a rock against a sunset over the sea, with
//              its beam, the sun's reflection on the waves and three birds
//   gradients  a hue sweep from white through full colour to black, a grey ramp, ramps between
//              the inks and a ramp into a blue that no ink mix can show
//   meadow     a photo-like scene: clouds, hills, a house, a tree and a meadow of flowers, with
//              fine texture and a little sensor noise
//
// Each picture is computed, not stored: every pixel is the average of SAMPLES x SAMPLES points
// (default 4) in linear light, so the same scene at any size is the same picture, which is
// what lets the bench compare a converter's output with the scene drawn at the panel's size.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "pipeline.h"

namespace {

using epdconv::Vec3;

constexpr double kFrameW = 168;
constexpr double kFrameH = 384;
constexpr double kPi = 3.14159265358979323846;

// A colour given as 8-bit sRGB, in linear light.
Vec3 rgb(int r, int g, int b) {
    return {epdconv::srgb_to_linear(r / 255.0f), epdconv::srgb_to_linear(g / 255.0f),
            epdconv::srgb_to_linear(b / 255.0f)};
}

Vec3 mix(const Vec3& a, const Vec3& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    const auto f = static_cast<float>(t);
    return {a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f};
}

// Mixed as a designer's gradient is, in sRGB values.
Vec3 mix_srgb(const Vec3& a, const Vec3& b, double t) {
    Vec3 out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const double x = epdconv::linear_to_srgb(a[c]);
        const double y = epdconv::linear_to_srgb(b[c]);
        out[c] = epdconv::srgb_to_linear(static_cast<float>(x + (y - x) * std::clamp(t, 0.0, 1.0)));
    }
    return out;
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// A repeatable hash of integer coordinates to [0, 1).
double hash(int x, int y, int seed) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8da6b343u ^
                      static_cast<std::uint32_t>(y) * 0xd8163841u ^
                      static_cast<std::uint32_t>(seed) * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xFFFFFF) / 16777216.0;
}

// Smooth value noise, and a sum of octaves of it, both about [0, 1].
double noise(double x, double y, int seed) {
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    const double fx = smoothstep(0, 1, x - ix);
    const double fy = smoothstep(0, 1, y - iy);
    const double a = hash(ix, iy, seed), b = hash(ix + 1, iy, seed);
    const double c = hash(ix, iy + 1, seed), d = hash(ix + 1, iy + 1, seed);
    return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy;
}

double fbm(double x, double y, int octaves, int seed) {
    double sum = 0, amp = 0.5, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * noise(x, y, seed + i);
        norm += amp;
        x *= 2.03;
        y *= 2.03;
        amp *= 0.5;
    }
    return sum / norm;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

Vec3 sunset(double x, double y) {
    constexpr double horizon = 250;
    constexpr double sun_x = 108, sun_y = 206, sun_r = 30;
    const double sun_d = std::hypot(x - sun_x, y - sun_y);
    Vec3 c;
    if (y < horizon) {
        // Sky: deep red overhead to pale yellow at the horizon.
        if (y < 120) {
            c = mix(rgb(120, 10, 25), rgb(225, 70, 30), y / 120);
        } else if (y < 215) {
            c = mix(rgb(225, 70, 30), rgb(250, 165, 40), (y - 120) / 95);
        } else {
            c = mix(rgb(250, 165, 40), rgb(255, 232, 130), (y - 215) / 35);
        }
        c = mix(c, rgb(255, 215, 80), 0.8 * std::exp(-std::max(0.0, sun_d - sun_r) / 22));
        c = mix(c, rgb(255, 244, 170), 1 - smoothstep(sun_r - 1, sun_r + 1, sun_d));
        // Far hills, with the haze of distance.
        const double ridge = 228 + 9 * std::sin(x / 15) + 6 * std::sin(x / 6.5 + 1);
        if (y > ridge) {
            c = mix(rgb(95, 28, 32), c, 0.25 * (horizon - y) / (horizon - ridge));
        }
    } else {
        // Sea: dark to the foot of the picture, lit by the sun in a column of waves.
        const double depth = (y - horizon) / (kFrameH - horizon);
        c = mix(rgb(130, 45, 40), rgb(25, 18, 30), std::pow(depth, 0.7));
        const double half = 34 * (1 - 0.5 * depth);
        const double wave = std::sin(std::pow(y - horizon, 1.25) * 0.9 + std::sin(x / 5) * 1.5);
        if (std::fabs(x - sun_x) < half && wave > 0.2) {
            const double edge = 1 - smoothstep(half * 0.6, half, std::fabs(x - sun_x));
            c = mix(c, rgb(255, 210, 70), edge * (1 - 0.8 * depth));
        }
    }
    // The beam, from the lantern out over the sea to the right.
    constexpr double lamp_x = 32, lamp_y = 153;
    const double angle = std::atan2(y - lamp_y, x - lamp_x);
    const double spread = std::fabs(angle - 0.18);
    if (x > lamp_x && spread < 0.16) {
        const double strength = (1 - spread / 0.16) * std::exp(-(x - lamp_x) / 130);
        c = mix(c, rgb(255, 240, 150), 0.85 * strength);
    }
    // Rock.
    const double rock = 322 - 46 * std::exp(-std::pow((x - 30) / 34, 2));
    if (y > rock) {
        c = mix(rgb(28, 22, 26), rgb(60, 40, 40), fbm(x / 9, y / 9, 3, 7) * 0.6);
    }
    // Tower: red and white bands, tapering; gallery, lantern and roof.
    const double tower_top = 170, tower_foot = 300;
    if (y >= tower_top && y < tower_foot) {
        const double half = 9 + 4 * (y - tower_top) / (tower_foot - tower_top);
        if (std::fabs(x - 32) < half) {
            const bool red = static_cast<int>((y - tower_top) / 22) % 2 == 0;
            c = red ? rgb(200, 28, 30) : rgb(242, 236, 226);
            c = mix(c, rgb(30, 20, 25), 0.45 * smoothstep(0, half, x - 32));  // shade
        }
    }
    if (y >= 162 && y < 170 && std::fabs(x - 32) < 15) {
        c = rgb(20, 20, 22);
    }
    if (y >= 145 && y < 162 && std::fabs(x - 32) < 7) {
        c = rgb(255, 238, 120);
    }
    if (y >= 130 && y < 145 && std::fabs(x - 32) < (y - 130) * 0.75) {
        c = rgb(20, 20, 22);
    }
    // Birds.
    const double birds[3][3] = {{118, 84, 7}, {136, 104, 5}, {98, 118, 4}};
    for (const auto& b : birds) {
        const double d =
            std::min(segment_distance(x, y, b[0] - b[2], b[1] - b[2] * 0.5, b[0], b[1]),
                     segment_distance(x, y, b[0], b[1], b[0] + b[2], b[1] - b[2] * 0.5));
        c = mix(c, rgb(20, 15, 20), 1 - smoothstep(0.6, 1.3, d));
    }
    return c;
}

// Full-saturation colour at `hue` in turns, as 8-bit-style sRGB in [0, 1].
Vec3 hue_colour(double hue) {
    Vec3 out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const double k = std::fmod(5.0 - 2.0 * c + hue * 6, 6);  // r: 5, g: 3, b: 1
        const double v = 1 - std::clamp(std::min(k, 4 - k), 0.0, 1.0);
        out[c] = epdconv::srgb_to_linear(static_cast<float>(v));
    }
    return out;
}

Vec3 gradients(double x, double y) {
    const double u = x / kFrameW;
    if (y < 150) {
        const Vec3 hue = hue_colour(u);
        return y < 75 ? mix_srgb(rgb(255, 255, 255), hue, y / 75)
                      : mix_srgb(hue, rgb(0, 0, 0), (y - 75) / 75);
    }
    if (y < 200) {
        return mix_srgb(rgb(0, 0, 0), rgb(255, 255, 255), u);
    }
    const Vec3 ends[4][2] = {{rgb(255, 255, 255), rgb(255, 230, 0)},
                             {rgb(255, 230, 0), rgb(220, 20, 20)},
                             {rgb(220, 20, 20), rgb(0, 0, 0)},
                             {rgb(255, 255, 255), rgb(40, 90, 220)}};
    const int band = std::min(3, static_cast<int>((y - 200) / 46));
    return mix_srgb(ends[band][0], ends[band][1], u);
}

Vec3 meadow(double x, double y) {
    Vec3 c;
    const double hills = 150 + 14 * std::sin(x / 23 + 0.5) + 5 * std::sin(x / 9);
    if (y < hills) {
        c = mix(rgb(70, 125, 200), rgb(185, 212, 236), y / 150);
        const double cloud = smoothstep(0.5, 0.68, fbm(x / 38, y / 14, 5, 1));
        c = mix(c, rgb(245, 245, 240), cloud);
        c = mix(c, rgb(160, 165, 175), cloud * smoothstep(0.6, 0.8, fbm(x / 20, y / 8, 3, 2)));
    } else if (y < 188) {
        c = mix(rgb(80, 115, 110), rgb(70, 120, 60), (y - hills) / (188 - hills));
        c = mix(c, rgb(40, 70, 40), 0.5 * fbm(x / 6, y / 4, 4, 3));
    } else {
        // Grass: green with streaks of light and shade, flowers dotted in cells.
        const double shade = fbm(x / 3, y / 10, 4, 4);
        c = mix(rgb(55, 130, 35), rgb(150, 185, 60), shade * 0.9 + (y - 188) / 600);
        c = mix(c, rgb(25, 60, 20), 0.5 * smoothstep(0.55, 0.75, fbm(x / 1.5, y / 6, 3, 5)));
        const double cell = 7;
        const int cx = static_cast<int>(std::floor(x / cell));
        const int cy = static_cast<int>(std::floor(y / cell));
        if (hash(cx, cy, 6) < 0.22) {
            const double fx = (cx + 0.2 + 0.6 * hash(cx, cy, 8)) * cell;
            const double fy = (cy + 0.2 + 0.6 * hash(cx, cy, 9)) * cell;
            const double r = 1.0 + 1.2 * (y - 188) / 200;
            const Vec3 petal = hash(cx, cy, 10) < 0.5 ? rgb(225, 35, 40) : rgb(250, 215, 30);
            c = mix(c, petal, 1 - smoothstep(r * 0.8, r * 1.2, std::hypot(x - fx, y - fy)));
        }
        // The path, wider nearer.
        const double path_x = 84 + 26 * std::sin((y - 188) / 45);
        const double half = 3 + (y - 188) * 0.08;
        if (std::fabs(x - path_x) < half) {
            c = mix(rgb(190, 170, 130), rgb(140, 120, 95), fbm(x / 2, y / 2, 3, 11));
        }
    }
    // House: wall, window, door, roof.
    if (x >= 18 && x < 78 && y >= 196 && y < 246) {
        c = mix(rgb(225, 205, 165), rgb(190, 170, 135), fbm(x / 4, y / 4, 2, 12));
        if ((x >= 28 && x < 44 && y >= 206 && y < 222) || (x >= 56 && x < 68 && y >= 216)) {
            c = x < 44 ? rgb(40, 50, 70) : rgb(100, 55, 30);
        }
    }
    if (y >= 166 && y < 196 && std::fabs(x - 48) < 36 * (y - 166) / 30) {
        c = mix(rgb(175, 45, 30), rgb(120, 30, 25), fbm(x / 3, y / 1.5, 2, 13));
    }
    // Tree.
    if (x >= 121 && x < 129 && y >= 190 && y < 268) {
        c = mix(rgb(90, 60, 35), rgb(60, 40, 25), smoothstep(121, 129, x));
    }
    const double leaf = std::hypot(x - 125, (y - 172) * 1.15);
    if (leaf < 32 + 6 * (fbm(x / 7, y / 7, 3, 14) - 0.5)) {
        c = mix(rgb(25, 80, 30), rgb(90, 150, 50), fbm(x / 2.5, y / 2.5, 4, 15));
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: sample-picture sunset|gradients|meadow OUT.png|OUT.jpg "
                     "[WIDTH HEIGHT [SAMPLES]]\n");
        return 2;
    }
    const std::string scene_name = argv[1];
    std::function<Vec3(double, double)> scene;
    if (scene_name == "sunset") {
        scene = sunset;
    } else if (scene_name == "gradients") {
        scene = gradients;
    } else if (scene_name == "meadow") {
        scene = meadow;
    } else {
        std::fprintf(stderr, "sample-picture: unknown scene %s\n", argv[1]);
        return 2;
    }
    const std::string out_path = argv[2];
    const int width = argc >= 5 ? std::atoi(argv[3]) : 168;
    const int height = argc >= 5 ? std::atoi(argv[4]) : 384;
    const int samples = argc == 6 ? std::atoi(argv[5]) : 4;
    if (width < 1 || height < 1 || width > 8192 || height > 8192 || samples < 1 || samples > 16) {
        std::fprintf(stderr, "sample-picture: size 1-8192 a side, 1-16 samples\n");
        return 2;
    }

    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    const double sx = kFrameW / width, sy = kFrameH / height;
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            Vec3 sum{0, 0, 0};
            for (int b = 0; b < samples; ++b) {
                for (int a = 0; a < samples; ++a) {
                    const Vec3 c =
                        scene((i + (a + 0.5) / samples) * sx, (j + (b + 0.5) / samples) * sy);
                    for (std::size_t k = 0; k < 3; ++k) {
                        sum[k] += c[k];
                    }
                }
            }
            for (std::size_t k = 0; k < 3; ++k) {
                const float v = epdconv::linear_to_srgb(sum[k] / (samples * samples));
                pixels[(static_cast<std::size_t>(j) * width + i) * 3 + k] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
            }
        }
    }

    const bool jpeg =
        out_path.size() > 4 && (out_path.ends_with(".jpg") || out_path.ends_with(".jpeg"));
    const std::vector<std::uint8_t> bytes =
        jpeg ? epdconv::encode_jpeg_rgb(width, height, pixels, 92)
             : epdconv::encode_png_rgb(width, height, pixels);
    epdconv::OutputSet out;
    std::string error;
    if (!out.stage(out_path, bytes.data(), bytes.size(), error) || !out.commit(error)) {
        std::fprintf(stderr, "sample-picture: %s: %s\n", out_path.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
