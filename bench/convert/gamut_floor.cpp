// The least perceived error any halftone with four inks can leave on a picture.
//
// The eye (and compare.py) sees a result blurred by a Gaussian of sigma 1 pixel in linear
// light. Every blurred result pixel is a weighted mean of ink colours with weights summing to
// one, so it lies in the inks' convex hull in linear RGB, whatever the halftone. The error at a
// pixel can therefore be no less than the CIEDE2000 distance from the blurred reference pixel
// to the nearest point of that hull, and the mean of those distances is a floor under every
// halftone's mean error.
//
// The colour formulas (sRGB decoding, the blur with clamped edges, CIELAB, CIEDE2000) are
// compare.py's, in double precision, so that the floor is on the same scale as the errors it
// prints; --against and --de2000 let compare.py check that they agree. CIELAB and CIEDE2000
// are the converter's own.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline.h"

namespace {

using Vec = std::array<double, 3>;
using Weights = std::array<double, 4>;

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void usage(std::FILE* to) {
    std::fputs(
        "usage: gamut_floor REFERENCE.png INK INK INK INK [--threads N] [--audit N]\n"
        "       gamut_floor REFERENCE.png --against RESULT.png\n"
        "       gamut_floor --de2000 L1 a1 b1 L2 a2 b2\n"
        "Prints the least mean CIEDE2000 error, after a blur of sigma 1 pixel in linear light,\n"
        "that any halftone of REFERENCE with the four inks (sRGB, as RRGGBB) can leave.\n"
        "  --threads N   rows are shared among N threads (default: up to 8)\n"
        "  --audit N     also search every Nth pixel by a fine grid, and print on stderr how\n"
        "                far the search was above it at worst (0: it never was)\n"
        "  --against R   print instead the mean error of the result R, as compare.py does\n"
        "  --de2000 ...  print one CIEDE2000 difference\n"
        "  --version     the version\n",
        to);
}

// --- compare.py's formulas ---------------------------------------------------------------------

double srgb_to_linear(int v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::vector<double> blur(const std::vector<double>& channel, int w, int h) {
    constexpr double kSigma = 1.0;
    const int radius = static_cast<int>(std::ceil(3 * kSigma));
    std::vector<double> k;
    double total = 0;
    for (int i = -radius; i <= radius; ++i) {
        k.push_back(std::exp(-(i * i) / (2 * kSigma * kSigma)));
        total += k.back();
    }
    for (double& v : k) {
        v /= total;
    }
    auto at = [w](int x, int y) { return static_cast<std::size_t>(y) * w + x; };
    std::vector<double> tmp(channel.size()), out(channel.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = 0; i < static_cast<int>(k.size()); ++i) {
                s += channel[at(std::clamp(x + i - radius, 0, w - 1), y)] * k[i];
            }
            tmp[at(x, y)] = s;
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = 0; i < static_cast<int>(k.size()); ++i) {
                s += tmp[at(x, std::clamp(y + i - radius, 0, h - 1))] * k[i];
            }
            out[at(x, y)] = s;
        }
    }
    return out;
}

// CIELAB and CIEDE2000 are the converter's, in double precision: the search's own measure.
Vec lab(const Vec& rgb) {
    return epdconv::cielab(rgb);
}

using epdconv::Primed;

Primed primed(const Vec& p, const Vec& q) {
    return epdconv::ciede2000_primed(p, q);
}

double de2000(const Vec& p, const Vec& q, const Primed& primed) {
    return epdconv::ciede2000(p, q, primed);
}

double de2000(const Vec& p, const Vec& q) {
    return epdconv::ciede2000(p, q);
}

// --- pictures ----------------------------------------------------------------------------------

struct Image {
    int w = 0, h = 0;
    std::array<std::vector<double>, 3> linear;  // per channel, row by row
};

// An 8-bit PNG of any colour type, its samples taken as sRGB as compare.py takes them: no
// gamma chunk is applied, alpha is dropped.
Image read_png(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw BadInput(path + ": cannot be opened");
    }
    // libpng's own messages are not printed: the one line below says what went wrong.
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> rows;
    std::vector<png_bytep> pointers;
    Image image;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw BadInput(path + ": not a readable PNG");
    }
    png_init_io(png, file);
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw BadInput(path + ": only 8-bit PNGs");
    }
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    png_read_update_info(png, info);
    image.w = static_cast<int>(png_get_image_width(png, info));
    image.h = static_cast<int>(png_get_image_height(png, info));
    const std::size_t stride = png_get_rowbytes(png, info);
    rows.resize(stride * image.h);
    for (int y = 0; y < image.h; ++y) {
        pointers.push_back(rows.data() + stride * y);
    }
    png_read_image(png, pointers.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    std::array<double, 256> table{};
    for (int v = 0; v < 256; ++v) {
        table[v] = srgb_to_linear(v);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        image.linear[i % 3].push_back(table[rows[i]]);
    }
    return image;
}

// The picture blurred as the eye sees it, in CIELAB and in linear RGB.
struct Blurred {
    std::vector<Vec> rgb, lab;
};

Blurred blurred(const Image& image) {
    std::array<std::vector<double>, 3> channels;
    for (int c = 0; c < 3; ++c) {
        channels[c] = blur(image.linear[c], image.w, image.h);
    }
    Blurred out;
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        out.rgb.push_back({channels[0][i], channels[1][i], channels[2][i]});
        out.lab.push_back(lab(out.rgb.back()));
    }
    return out;
}

// --- the nearest point of the inks' hull -------------------------------------------------------

class Hull {
   public:
    explicit Hull(const std::array<Vec, 4>& inks) : inks_(inks) {
        // Columns: the edges from ink 0, for barycentric weights by Cramer's rule.
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                edge_[r][c] = inks[c + 1][r] - inks[0][r];
            }
        }
        det_ = determinant(edge_);
        // A coarse grid of the weights, shared by every pixel: 455 points, fine enough that a
        // local search from its best few lands in the basin of the true nearest point.
        for (int i = 0; i <= kGrid; ++i) {
            for (int j = 0; i + j <= kGrid; ++j) {
                for (int k = 0; i + j + k <= kGrid; ++k) {
                    const Weights w{double(i) / kGrid, double(j) / kGrid, double(k) / kGrid,
                                    double(kGrid - i - j - k) / kGrid};
                    grid_.push_back(w);
                    grid_lab_.push_back(lab(mix(w)));
                }
            }
        }
    }

    Vec mix(const Weights& w) const {
        Vec out{0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            for (int c = 0; c < 3; ++c) {
                out[c] += w[i] * inks_[i][c];
            }
        }
        return out;
    }

    bool contains(const Vec& rgb) const {
        if (det_ == 0) {
            return false;  // flat hull: the search alone decides
        }
        double rest = 1;
        for (int c = 0; c < 3; ++c) {
            auto m = edge_;
            for (int r = 0; r < 3; ++r) {
                m[r][c] = rgb[r] - inks_[0][r];
            }
            const double w = determinant(m) / det_;
            if (w < 0) {
                return false;
            }
            rest -= w;
        }
        return rest >= 0;
    }

    // The least CIEDE2000 distance from `target` to a mix of the inks.
    double distance(const Vec& rgb, const Vec& target) const {
        if (contains(rgb)) {
            return 0;
        }
        // CIEDE2000 jumps where the two hues are half a turn apart (its mean hue and hue
        // difference switch branch there), so a local search cannot cross from one side to
        // the other. Starts: the best grid point on each side, in each quarter turn of hue
        // from the target, and the best two overall.
        constexpr int kSectors = 8;
        std::array<std::pair<double, std::size_t>, kSectors + 2> best;
        best.fill({INFINITY, 0});
        for (std::size_t i = 0; i < grid_.size(); ++i) {
            const Primed h = primed(grid_lab_[i], target);
            const double d = de2000(grid_lab_[i], target, h);
            const double turn = h.h1p - h.h2p + (h.h1p < h.h2p ? 360 : 0);
            auto& sector =
                best[std::min(kSectors - 1, static_cast<int>(turn / (360.0 / kSectors)))];
            sector = std::min(sector, {d, i});
            if (d < best[kSectors + 1].first) {
                best[kSectors + 1] = {d, i};
                std::sort(best.begin() + kSectors, best.end());
            }
        }
        std::sort(best.begin(), best.end());
        double least = INFINITY;
        for (std::size_t k = 0; k < best.size(); ++k) {
            const auto [d, i] = best[k];
            if (d < INFINITY && (k == 0 || i != best[k - 1].second)) {
                least = std::min(least, refine(grid_[i], d, target));
            }
        }
        return least;
    }

    // A fine grid of the weights, every point tried: slow, for checking the search.
    double brute_distance(const Vec& target) const {
        constexpr int kFine = 96;
        double least = INFINITY;
        for (int i = 0; i <= kFine; ++i) {
            for (int j = 0; i + j <= kFine; ++j) {
                for (int k = 0; i + j + k <= kFine; ++k) {
                    const Weights w{double(i) / kFine, double(j) / kFine, double(k) / kFine,
                                    double(kFine - i - j - k) / kFine};
                    least = std::min(least, de2000(lab(mix(w)), target));
                }
            }
        }
        return least;
    }

   private:
    static constexpr int kGrid = 24;
    using Matrix = std::array<std::array<double, 3>, 3>;

    static double determinant(const Matrix& m) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    }

    // Pattern search over the weights: move weight along one of the moves while that helps,
    // halving the step when no move does. A move is cut short at zero weight, so the search
    // reaches the hull's faces and edges exactly, where the nearest point of an outside colour
    // lies.
    double refine(Weights w, double d, const Vec& target) const {
        for (double step = 1.0 / kGrid; step > 1e-7; step /= 2) {
            for (bool moved = true; moved;) {
                moved = false;
                for (const Weights& m : moves_) {
                    double s = step;
                    for (int i = 0; i < 4; ++i) {
                        s = m[i] < 0 ? std::min(s, w[i] / -m[i]) : s;
                    }
                    if (s <= 0) {
                        continue;
                    }
                    Weights t = w;
                    for (int i = 0; i < 4; ++i) {
                        t[i] = std::max(0.0, t[i] + s * m[i]);
                    }
                    const double e = de2000(lab(mix(t)), target);
                    if (e < d) {
                        w = t;
                        d = e;
                        moved = true;
                    }
                }
            }
        }
        return d;
    }

    // Weight from one ink to another, and from one ink to two others or back: the first alone
    // cannot follow the thin slivers of the hull that lie just across CIEDE2000's jump.
    static std::vector<Weights> moves() {
        std::vector<Weights> out;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                for (int k = j; k < 4; ++k) {
                    if (i == j || i == k) {
                        continue;
                    }
                    Weights m{};
                    m[i] = -1;
                    m[j] += j == k ? 1 : 0.5;
                    m[k] += j == k ? 0 : 0.5;
                    out.push_back(m);
                    if (j != k) {
                        out.push_back({-m[0], -m[1], -m[2], -m[3]});
                    }
                }
            }
        }
        return out;
    }

    std::array<Vec, 4> inks_;
    Matrix edge_{};
    double det_ = 0;
    std::vector<Weights> grid_;
    std::vector<Vec> grid_lab_;
    std::vector<Weights> moves_ = moves();
};

// Runs body(i) for i in [0, n), the range shared among `threads` threads.
template <typename Body>
void parallel(std::size_t n, int threads, Body body) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([=, &body] {
            for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
                body(i);
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
}

// --- the command -------------------------------------------------------------------------------

double number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !std::isfinite(v)) {
        throw BadInput(std::string("not a number: ") + text);
    }
    return v;
}

int count(const char* text) {
    const double v = number(text);
    if (v < 1 || v > 1024 || v != std::floor(v)) {
        throw BadInput(std::string("not a count from 1 to 1024: ") + text);
    }
    return static_cast<int>(v);
}

Vec ink(std::string_view hex) {
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != hex.npos) {
        throw BadInput("an ink is six hex digits, RRGGBB, not " + std::string(hex));
    }
    Vec out{};
    for (int c = 0; c < 3; ++c) {
        out[c] = srgb_to_linear(std::stoi(std::string(hex.substr(2 * c, 2)), nullptr, 16));
    }
    return out;
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) {
        s += x;
    }
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

int run(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    int audit = 0;
    std::string against;
    std::vector<std::string_view> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&] {
            if (i + 1 >= args.size()) {
                throw BadInput(std::string(arg) + " needs a value");
            }
            return args[++i].data();
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("gamut_floor %s\n", GAMUT_FLOOR_VERSION);
            return 0;
        } else if (arg == "--de2000") {
            if (args.size() != 7 || i != 0) {
                throw BadInput("--de2000 takes six numbers and nothing else");
            }
            const Vec p{number(argv[2]), number(argv[3]), number(argv[4])};
            const Vec q{number(argv[5]), number(argv[6]), number(argv[7])};
            std::printf("%.12f\n", de2000(p, q));
            return 0;
        } else if (arg == "--threads") {
            threads = count(value());
        } else if (arg == "--audit") {
            audit = count(value());
        } else if (arg == "--against") {
            against = value();
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw BadInput("unknown option " + std::string(arg));
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty() || files.size() != (against.empty() ? 5u : 1u)) {
        throw BadInput(against.empty() ? "a reference picture and four inks"
                                       : "a reference picture, and --against a result");
    }
    const Image reference = read_png(std::string(files[0]));
    const Blurred ref = blurred(reference);
    std::vector<double> errors(ref.lab.size());
    if (!against.empty()) {
        const Image result = read_png(against);
        if (result.w != reference.w || result.h != reference.h) {
            throw BadInput(against + " is not the reference's size");
        }
        const Blurred res = blurred(result);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            errors[i] = de2000(res.lab[i], ref.lab[i]);
        }
        std::printf("%.9f\n", mean(errors));
        return 0;
    }
    const Hull hull({ink(files[1]), ink(files[2]), ink(files[3]), ink(files[4])});
    parallel(errors.size(), threads,
             [&](std::size_t i) { errors[i] = hull.distance(ref.rgb[i], ref.lab[i]); });
    if (audit > 0) {
        std::vector<std::size_t> picked;
        for (std::size_t i = 0; i < errors.size(); i += audit) {
            picked.push_back(i);
        }
        std::vector<double> above(picked.size());
        parallel(picked.size(), threads, [&](std::size_t k) {
            above[k] = errors[picked[k]] - hull.brute_distance(ref.lab[picked[k]]);
        });
        std::fprintf(stderr, "gamut_floor: %zu pixels audited, the search at most %.6f above\n",
                     picked.size(), std::max(0.0, *std::max_element(above.begin(), above.end())));
    }
    std::printf("%.9f\n", mean(errors));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const BadInput& e) {
        std::fprintf(stderr, "gamut_floor: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gamut_floor: %s\n", e.what());
        return 1;
    }
}
