// Colour spaces, the four colours, gamut mapping and error diffusion.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "epd_colors.h"
#include "panel_inks.h"
#include "pipeline.h"

namespace epdconv {

// The built-in palettes' tables under CIEDE2000 (the search's), made by tools/gamut-tables and
// embedded from gamut-tables.bin when the build is configured: each point's three floats as
// little-endian IEEE singles, the panel's inks' table first and pure RGB's second.
extern const std::uint8_t kGamutTables[2 * 17 * 17 * 17 * 3 * 4];

namespace {

float dot(const float (&row)[3], const Vec3& v) {
    return row[0] * v[0] + row[1] * v[1] + row[2] * v[2];
}

// OKLab's matrices (Ottosson 2020): linear sRGB to cone response, and cube-rooted cone
// response to Lab; then their inverses.
constexpr float kToLms[3][3] = {{0.4122214708f, 0.5363325363f, 0.0514459929f},
                                {0.2119034982f, 0.6806995451f, 0.1073969566f},
                                {0.0883024619f, 0.2817188376f, 0.6299787005f}};
constexpr float kToLab[3][3] = {{0.2104542553f, 0.7936177850f, -0.0040720468f},
                                {1.9779984951f, -2.4285922050f, 0.4505937099f},
                                {0.0259040371f, 0.7827717662f, -0.8086757660f}};
constexpr float kFromLab[3][3] = {{1.0f, 0.3963377774f, 0.2158037573f},
                                  {1.0f, -0.1055613458f, -0.0638541728f},
                                  {1.0f, -0.0894841775f, -1.2914855480f}};
constexpr float kFromLms[3][3] = {{4.0767416621f, -3.3077115913f, 0.2309699292f},
                                  {-1.2684380046f, 2.6097574011f, -0.3413193965f},
                                  {-0.0041960863f, -0.7034186147f, 1.7076147010f}};

// The panel colour code for each picture colour code.
constexpr std::uint8_t kPanelCode[4] = {EPD_WHITE, EPD_YELLOW, EPD_RED, EPD_BLACK};

// The edges from colour 0 to colours 1-3, as the columns of `m`, and their determinant: six
// times the signed volume of the four colours' tetrahedron.
double edges(const std::array<Vec3, 4>& c, double (&m)[3][3]) {
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            m[r][k] = c[static_cast<std::size_t>(k) + 1][r] - c[0][r];
        }
    }
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Where a colour sits in the tetrahedron of the four colours: weights of colours 1-3 over
// colour 0 (colour 0's own is one less their sum). Inside when no weight is negative.
class Tetrahedron {
   public:
    explicit Tetrahedron(const std::array<Vec3, 4>& c) : origin_(c[0]) {
        double m[3][3];
        const double det = edges(c, m);
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                // Cofactor of (k, r): the inverse is the transposed cofactors over det.
                const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                inv_[r][k] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
            }
        }
    }

    // Weights of all four colours, summing to one.
    std::array<double, 4> weights(const Vec3& v) const {
        std::array<double, 4> w{};
        double sum = 0;
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                w[static_cast<std::size_t>(r) + 1] +=
                    inv_[r][k] * (v[static_cast<std::size_t>(k)] - origin_[k]);
            }
            sum += w[static_cast<std::size_t>(r) + 1];
        }
        w[0] = 1 - sum;
        return w;
    }

    bool contains(const Vec3& v) const {
        // Slack for the rounding of points found on the surface itself.
        constexpr double kSlack = 1e-5;
        for (double w : weights(v)) {
            if (w < -kSlack) {
                return false;
            }
        }
        return true;
    }

   private:
    Vec3 origin_;
    double inv_[3][3];
};

// The point of the tetrahedron's surface nearest in OKLab to a colour outside it: the
// smallest visible change that brings the colour within reach of the four colours. Found by a
// coarse search over points spread on the four faces, then a local search on the best face.
class SurfaceSearch {
   public:
    SurfaceSearch(const std::array<Vec3, 4>& c, Closeness closeness)
        : c_(c), closeness_(closeness) {
        for (int f = 0; f < 4; ++f) {
            for (int i = 0; i <= kCoarse; ++i) {
                for (int j = 0; i + j <= kCoarse; ++j) {
                    const Sample s{f, static_cast<float>(i) / kCoarse,
                                   static_cast<float>(j) / kCoarse};
                    samples_.push_back(s);
                    labs_.push_back(seen(point(s)));
                }
            }
        }
    }

    Vec3 nearest(const Vec3& rgb) const {
        const Vec3 target = seen(rgb);
        // The few nearest by the coarse measure, then the nearest of them by the real one.
        constexpr std::size_t kShortList = 16;
        std::array<std::pair<float, std::size_t>, kShortList> near{};
        near.fill({INFINITY, 0});
        for (std::size_t i = 0; i < labs_.size(); ++i) {
            const float d = coarse_distance2(labs_[i], target);
            if (d < near.back().first) {
                near.back() = {d, i};
                std::sort(near.begin(), near.end());
            }
        }
        std::size_t best = near[0].second;
        float best_d = INFINITY;
        const std::size_t checked = closeness_ == Closeness::OkLab ? 1 : kShortList;
        for (std::size_t k = 0; k < checked && k < labs_.size(); ++k) {
            const float d = distance2(labs_[near[k].second], target);
            if (d < best_d) {
                best_d = d;
                best = near[k].second;
            }
        }
        // Walk downhill on that face in shrinking steps.
        Sample at = samples_[best];
        float step = 1.0f / kCoarse;
        for (int i = 0; i < kRefineSteps; ++i) {
            bool moved = false;
            const float du[6] = {step, -step, 0, 0, step, -step};
            const float dv[6] = {0, 0, step, -step, -step, step};
            for (int k = 0; k < 6; ++k) {
                Sample next{at.face, std::clamp(at.u + du[k], 0.0f, 1.0f),
                            std::clamp(at.v + dv[k], 0.0f, 1.0f)};
                if (next.u + next.v > 1) {
                    continue;
                }
                const float d = distance2(seen(point(next)), target);
                if (d < best_d) {
                    best_d = d;
                    at = next;
                    moved = true;
                }
            }
            if (!moved) {
                step /= 2;
            }
        }
        return point(at);
    }

   private:
    // Face f leaves out colour f; (u, v) weigh the first two of the other three.
    struct Sample {
        int face;
        float u, v;
    };
    static constexpr int kCoarse = 12;
    static constexpr int kRefineSteps = 12;

    Vec3 point(const Sample& s) const {
        const Vec3& a = c_[static_cast<std::size_t>((s.face + 1) % 4)];
        const Vec3& b = c_[static_cast<std::size_t>((s.face + 2) % 4)];
        const Vec3& c = c_[static_cast<std::size_t>((s.face + 3) % 4)];
        const float w = 1 - s.u - s.v;
        return {a[0] * s.u + b[0] * s.v + c[0] * w, a[1] * s.u + b[1] * s.v + c[1] * w,
                a[2] * s.u + b[2] * s.v + c[2] * w};
    }
    Vec3 seen(const Vec3& rgb) const {
        return closeness_ == Closeness::OkLab ? linear_to_oklab(rgb) : linear_to_cielab(rgb);
    }
    // For the coarse search CIEDE2000 is stood in for by its main terms, with the allowances
    // for chroma and hue taken from the target alone: a fraction of the cost, and the walk
    // that follows uses the real one.
    float coarse_distance2(const Vec3& p, const Vec3& target) const {
        if (closeness_ == Closeness::OkLab) {
            return distance2(p, target);
        }
        const float ct = std::sqrt(target[1] * target[1] + target[2] * target[2]);
        const float cp = std::sqrt(p[1] * p[1] + p[2] * p[2]);
        const float dl = p[0] - target[0], da = p[1] - target[1], db = p[2] - target[2];
        const float dc = cp - ct;
        const float dh2 = std::max(0.0f, da * da + db * db - dc * dc);
        const float sc = 1 + 0.045f * ct, sh = 1 + 0.015f * ct;
        return dl * dl + dc * dc / (sc * sc) + dh2 / (sh * sh);
    }
    float distance2(const Vec3& p, const Vec3& q) const {
        if (closeness_ == Closeness::Ciede2000) {
            const float d = ciede2000(p, q);
            return d * d;
        }
        return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
               (p[2] - q[2]) * (p[2] - q[2]);
    }

    std::array<Vec3, 4> c_;
    Closeness closeness_;
    std::vector<Sample> samples_;
    std::vector<Vec3> labs_;
};

// 17 points a side: a step of 16 in 8-bit sRGB.
constexpr int kGamutSide = 17;
constexpr std::size_t kGamutNodes = std::size_t{kGamutSide} * kGamutSide * kGamutSide;

}  // namespace

// The surface search for a grid over the sRGB cube, interpolated between: a picture has far
// more pixels than the grid has points, and touches few of them, so each point is found when
// first needed, unless the whole grid was made beforehand (the built-in palettes'). Points
// inside the tetrahedron map to themselves. Any number of threads may map at once, filling in
// the points they need: each point is the same however and by whom it is found, so a point two
// threads look for at once is found twice and kept once.
class GamutMap::Table {
   public:
    // With `made`, every point as it was found beforehand; else none yet.
    Table(const std::array<Vec3, 4>& colours, Closeness closeness, std::vector<Vec3> made)
        : hull_(colours),
          search_(colours, closeness),
          table_(kGamutNodes),
          known_(new std::atomic<bool>[kGamutNodes]) {
        const bool all = made.size() == kGamutNodes;
        if (all) {
            table_ = std::move(made);
        }
        for (std::size_t i = 0; i < kGamutNodes; ++i) {
            known_[i].store(all, std::memory_order_relaxed);
        }
        complete_.store(all, std::memory_order_relaxed);
    }

    const Tetrahedron& hull() const { return hull_; }

    // Trilinear in sRGB coordinates, over colours in linear light: `srgb` is the colour's own.
    Vec3 map(const Vec3& srgb) const {
        int i[3];
        float f[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const float x = srgb[k] * (kSide - 1);
            i[k] = std::clamp(static_cast<int>(x), 0, kSide - 2);
            f[k] = std::clamp(x - static_cast<float>(i[k]), 0.0f, 1.0f);
        }
        const bool complete = complete_.load(std::memory_order_acquire);
        Vec3 out{0, 0, 0};
        for (int corner = 0; corner < 8; ++corner) {
            const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
            const float w =
                (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
            const std::size_t at = index(i[0] + dr, i[1] + dg, i[2] + db);
            const Vec3& p = complete ? table_[at] : node(at);
            for (std::size_t k = 0; k < 3; ++k) {
                out[k] += p[k] * w;
            }
        }
        return out;
    }

    // Every point, in the order the table keeps them: (r * side + g) * side + b.
    std::vector<Vec3> all() {
        std::vector<Vec3> out;
        out.reserve(kGamutNodes);
        for (std::size_t at = 0; at < kGamutNodes; ++at) {
            out.push_back(node(at));
        }
        complete_.store(true, std::memory_order_release);
        return out;
    }

   private:
    static constexpr int kSide = kGamutSide;

    static std::size_t index(int r, int g, int b) {
        return static_cast<std::size_t>((r * kSide + g) * kSide + b);
    }

    const Vec3& node(std::size_t at) const {
        if (!known_[at].load(std::memory_order_acquire)) {
            const auto coordinate = [](std::size_t step) {
                return srgb_to_linear(static_cast<float>(step) / (kSide - 1));
            };
            const std::size_t side = kSide;
            const Vec3 p{coordinate(at / (side * side)), coordinate(at / side % side),
                         coordinate(at % side)};
            const Vec3 found = hull_.contains(p) ? p : search_.nearest(p);
            const std::lock_guard hold(filling_);
            if (!known_[at].load(std::memory_order_relaxed)) {
                table_[at] = found;
                known_[at].store(true, std::memory_order_release);
            }
        }
        return table_[at];
    }

    Tetrahedron hull_;
    SurfaceSearch search_;
    // A point is written once, before it is marked known, and only read after.
    mutable std::vector<Vec3> table_;
    std::unique_ptr<std::atomic<bool>[]> known_;
    std::atomic<bool> complete_;
    mutable std::mutex filling_;
};

namespace {

bool same_bits(const std::array<Vec3, 4>& a, const std::array<Vec3, 4>& b) {
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            if (std::bit_cast<std::uint32_t>(a[i][k]) != std::bit_cast<std::uint32_t>(b[i][k])) {
                return false;
            }
        }
    }
    return true;
}

// The tables a process has used, kept while it runs: a service converts picture after picture
// with the same inks. Each is filled as conversions need its points.
struct SharedTable {
    std::array<Vec3, 4> colours;
    Closeness closeness;
    GamutMap::Table table;
};

// More palettes than a process uses; past it, a conversion makes a table of its own.
constexpr std::size_t kMaxSharedTables = 16;

struct SharedTables {
    std::mutex lock;
    std::vector<std::unique_ptr<SharedTable>> tables;
};

SharedTables& shared_tables() {
    // Never destroyed: a thread filling a table in the background may still be at it when the
    // program ends.
    static SharedTables& cache = *new SharedTables;
    return cache;
}

SharedTable* shared_table(const std::array<Vec3, 4>& colours, Closeness closeness) {
    SharedTables& shared = shared_tables();
    const std::lock_guard hold(shared.lock);
    for (const auto& t : shared.tables) {
        if (t->closeness == closeness && same_bits(t->colours, colours)) {
            return t.get();
        }
    }
    if (shared.tables.size() >= kMaxSharedTables) {
        return nullptr;
    }
    std::vector<Vec3> made;
    if (closeness == Closeness::Ciede2000) {
        for (const PaletteKind kind : {PaletteKind::Inks, PaletteKind::Pure}) {
            if (same_bits(colours, palette(kind))) {
                made = stored_gamut_table(kind);
            }
        }
    }
    shared.tables.push_back(std::unique_ptr<SharedTable>(
        new SharedTable{colours, closeness, GamutMap::Table(colours, closeness, std::move(made))}));
    return shared.tables.back().get();
}

}  // namespace

// The C libraries' cbrt and cbrtf differ in their last bits between releases (Debian 12's and
// 13's) and between machines (x86-64's and arm64's), and those bits move the halftone. So the
// converter takes its cube roots from its own arithmetic (cube_root, in pipeline.h): frexp and
// ldexp, or the same done on the number's bits, which are exact, and +, -, *, / alone, each
// rounded as IEEE 754 says on every machine (the build turns contraction into fused
// multiply-adds off), in a fixed number of steps. That gives the same bits everywhere.
double cube_root_by_frexp(double v) {
    if (v == 0 || !std::isfinite(v)) {
        return v + v;
    }
    int e;
    const double m = std::frexp(std::fabs(v), &e);
    int third = e / 3, remainder = e % 3;
    if (remainder < 0) {
        remainder += 3;
        --third;
    }
    const double r = std::ldexp(reduced_cube_root(std::ldexp(m, remainder)), third);
    return v > 0 ? r : -r;
}

int parts() {
    static const int n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    return n;
}

namespace {

using PartWork = std::function<void(std::size_t begin, std::size_t end, int part)>;

std::size_t part_bound(std::size_t count, int part, int n) {
    return count * static_cast<std::size_t>(part) / static_cast<std::size_t>(n);
}

}  // namespace

void in_parts(std::size_t count, const PartWork& work) {
    const int n = count < 4096 ? 1 : parts();
    std::vector<std::thread> threads;
    for (int part = 0; part + 1 < n; ++part) {
        try {
            threads.emplace_back(work, part_bound(count, part, n), part_bound(count, part + 1, n),
                                 part);
        } catch (const std::system_error&) {
            // no thread to be had: here, then
            work(part_bound(count, part, n), part_bound(count, part + 1, n), part);
        }
    }
    work(part_bound(count, n - 1, n), count, n - 1);
    for (std::thread& t : threads) {
        t.join();
    }
}

float srgb_to_linear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float v) {
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
}

float luminance(const Vec3& rgb) {
    return 0.2126729f * rgb[0] + 0.7151522f * rgb[1] + 0.0721750f * rgb[2];
}

Vec3 linear_to_oklab(const Vec3& rgb) {
    const Vec3 lms{cube_root(dot(kToLms[0], rgb)), cube_root(dot(kToLms[1], rgb)),
                   cube_root(dot(kToLms[2], rgb))};
    return {dot(kToLab[0], lms), dot(kToLab[1], lms), dot(kToLab[2], lms)};
}

namespace {

// Two doubles that the compiler works on together (one instruction of x86-64's SSE2 or arm64's
// NEON), each lane as the arithmetic on one double would give it, to the bit.
using Doubles = double __attribute__((vector_size(16)));
constexpr std::size_t kRootLanes = 2;

// How many colours the batched conversions take at a time: their values held on the stack.
constexpr std::size_t kBatch = 64;

}  // namespace

void cube_roots(double* v, std::size_t count) {
    for (std::size_t from = 0; from < count; from += kRootLanes) {
        const std::size_t lanes = std::min(kRootLanes, count - from);
        CubeRootSplit split[kRootLanes];
        Doubles reduced{1, 1};
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            split[lane] = split_for_cube_root(v[from + lane]);
            reduced[lane] = split[lane].reduced;
        }
        const Doubles root = reduced_cube_root(reduced);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            double& x = v[from + lane];
            x = split[lane].normal ? put_back(split[lane], root[lane]) : cube_root_by_frexp(x);
        }
    }
}

void cube_roots(float* v, std::size_t count) {
    // Those cube_root(float) takes as a double, gathered.
    for (std::size_t from = 0; from < count; from += kBatch) {
        const std::size_t to = std::min(count, from + kBatch);
        double wide[kBatch];
        std::size_t at[kBatch];
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (v[i] == 0 || !std::isfinite(v[i])) {
                v[i] = v[i] + v[i];
            } else {
                wide[n] = v[i];
                at[n++] = i;
            }
        }
        cube_roots(wide, n);
        for (std::size_t k = 0; k < n; ++k) {
            v[at[k]] = static_cast<float>(wide[k]);
        }
    }
}

void linear_to_oklab(const Vec3* rgb, Vec3* lab, std::size_t count) {
    for (std::size_t from = 0; from < count; from += kBatch) {
        const std::size_t n = std::min(kBatch, count - from);
        Vec3 lms[kBatch];
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                lms[i][k] = dot(kToLms[k], rgb[from + i]);
            }
        }
        cube_roots(lms[0].data(), 3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                lab[from + i][k] = dot(kToLab[k], lms[i]);
            }
        }
    }
}

Vec3 oklab_to_linear(const Vec3& lab) {
    Vec3 lms{dot(kFromLab[0], lab), dot(kFromLab[1], lab), dot(kFromLab[2], lab)};
    for (float& c : lms) {
        c = c * c * c;
    }
    return {dot(kFromLms[0], lms), dot(kFromLms[1], lms), dot(kFromLms[2], lms)};
}

namespace {

// CIELAB's steps: sRGB's primaries to XYZ, over D65's white; then each of X, Y and Z to its f,
// the cube root above kLabEdge and a straight line below; then L*, a* and b* of the three fs.
std::array<double, 3> xyz_over_white(const std::array<double, 3>& rgb) {
    const auto [r, g, b] = rgb;
    return {(0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047,
            0.2126729 * r + 0.7151522 * g + 0.0721750 * b,
            (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883};
}
constexpr double kLabEdge = 216.0 / 24389;
double lab_line(double t) {
    return (24389.0 / 27 * t + 16) / 116;
}
Lab lab_of(const std::array<double, 3>& f) {
    return {116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])};
}

}  // namespace

Lab cielab(const std::array<double, 3>& rgb) {
    std::array<double, 3> f = xyz_over_white(rgb);
    for (double& t : f) {
        t = t > kLabEdge ? cube_root(t) : lab_line(t);
    }
    return lab_of(f);
}

Vec3 linear_to_cielab(const Vec3& rgb) {
    const Lab lab = cielab({rgb[0], rgb[1], rgb[2]});
    return {static_cast<float>(lab[0]), static_cast<float>(lab[1]), static_cast<float>(lab[2])};
}

void linear_to_cielab(const Vec3* rgb, Vec3* lab, std::size_t count) {
    for (std::size_t from = 0; from < count; from += kBatch) {
        const std::size_t n = std::min(kBatch, count - from);
        std::array<double, 3> f[kBatch];
        double roots[3 * kBatch];
        std::size_t at[3 * kBatch];
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3& c = rgb[from + i];
            f[i] = xyz_over_white({c[0], c[1], c[2]});
            for (std::size_t k = 0; k < 3; ++k) {
                if (f[i][k] > kLabEdge) {
                    roots[m] = f[i][k];
                    at[m++] = 3 * i + k;
                } else {
                    f[i][k] = lab_line(f[i][k]);
                }
            }
        }
        cube_roots(roots, m);
        for (std::size_t k = 0; k < m; ++k) {
            f[at[k] / 3][at[k] % 3] = roots[k];
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Lab l = lab_of(f[i]);
            lab[from + i] = {static_cast<float>(l[0]), static_cast<float>(l[1]),
                             static_cast<float>(l[2])};
        }
    }
}

Vec3 cielab_to_linear(const Vec3& lab) {
    const double fy = (lab[0] + 16.0) / 116, fx = fy + lab[1] / 500.0, fz = fy - lab[2] / 200.0;
    auto f_inv = [](double f) { return f > 6.0 / 29 ? f * f * f : (116 * f - 16) * 27 / 24389; };
    const double x = f_inv(fx) * 0.95047, y = f_inv(fy), z = f_inv(fz) * 1.08883;
    // XYZ to sRGB's primaries: the inverse of the matrix cielab() uses.
    return {static_cast<float>(3.2404542 * x - 1.5371385 * y - 0.4985314 * z),
            static_cast<float>(-0.9692660 * x + 1.8760108 * y + 0.0415560 * z),
            static_cast<float>(0.0556434 * x - 0.2040259 * y + 1.0572252 * z)};
}

namespace {

constexpr double kPi = 3.14159265358979323846;

double pow7(double v) {
    return v * v * v * v * v * v * v;
}

}  // namespace

Primed ciede2000_primed(const Lab& lab1, const Lab& lab2) {
    auto deg = [](double r) { return r * 180 / kPi; };
    // Hues in [0, 360), as a floored modulo gives them.
    auto mod360 = [](double v) { return v - 360 * std::floor(v / 360); };
    const auto [l1, a1, b1] = lab1;
    const auto [l2, a2, b2] = lab2;
    // sqrt of the sum rather than std::hypot, which guards against overflow no Lab value
    // comes near and takes several times as long.
    auto length = [](double a, double b) { return std::sqrt(a * a + b * b); };
    const double cm = (length(a1, b1) + length(a2, b2)) / 2;
    const double g = 0.5 * (1 - std::sqrt(pow7(cm) / (pow7(cm) + pow7(25))));
    const double a1p = a1 * (1 + g), a2p = a2 * (1 + g);
    return {length(a1p, b1), length(a2p, b2), mod360(deg(std::atan2(b1, a1p))),
            mod360(deg(std::atan2(b2, a2p)))};
}

// Sharma, Wu and Dalal's statement of CIEDE2000 (2005), with kL = kC = kH = 1.
double ciede2000(const Lab& lab1, const Lab& lab2, const Primed& primed) {
    auto rad = [](double deg) { return deg * kPi / 180; };
    const double l1 = lab1[0], l2 = lab2[0];
    const auto [c1p, c2p, h1p, h2p] = primed;
    const double dl = l2 - l1, dc = c2p - c1p;
    const bool grey = c1p * c2p == 0;
    double dh = h2p - h1p;
    dh = grey ? 0 : dh > 180 ? dh - 360 : dh < -180 ? dh + 360 : dh;
    const double dhh = 2 * std::sqrt(c1p * c2p) * std::sin(rad(dh / 2));
    const double lm = (l1 + l2) / 2, cmp = (c1p + c2p) / 2;
    double hm = h1p + h2p;
    if (!grey) {
        hm = std::fabs(h1p - h2p) <= 180 ? hm / 2 : hm < 360 ? (hm + 360) / 2 : (hm - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos(rad(hm - 30)) + 0.24 * std::cos(rad(2 * hm)) +
                     0.32 * std::cos(rad(3 * hm + 6)) - 0.20 * std::cos(rad(4 * hm - 63));
    const double sl = 1 + 0.015 * (lm - 50) * (lm - 50) / std::sqrt(20 + (lm - 50) * (lm - 50));
    const double sc = 1 + 0.045 * cmp, sh = 1 + 0.015 * cmp * t;
    const double rt = -2 * std::sqrt(pow7(cmp) / (pow7(cmp) + pow7(25))) *
                      std::sin(rad(60 * std::exp(-((hm - 275) / 25) * ((hm - 275) / 25))));
    const double ql = dl / sl, qc = dc / sc, qh = dhh / sh;
    return std::sqrt(std::max(0.0, ql * ql + qc * qc + qh * qh + rt * qc * qh));
}

double ciede2000(const Lab& lab1, const Lab& lab2) {
    return ciede2000(lab1, lab2, ciede2000_primed(lab1, lab2));
}

float ciede2000(const Vec3& lab1, const Vec3& lab2) {
    const Lab p{lab1[0], lab1[1], lab1[2]}, q{lab2[0], lab2[1], lab2[2]};
    return static_cast<float>(ciede2000(p, q));
}

Inks ink_rgb() {
    Inks out{};
    for (std::size_t code = 0; code < 4; ++code) {
        const epd::Rgb& ink = epd::kPanelInks[kPanelCode[code]];
        out[code] = {ink.r, ink.g, ink.b};
    }
    return out;
}

std::array<Vec3, 4> palette(const Inks& inks) {
    std::array<Vec3, 4> out{};
    for (std::size_t code = 0; code < 4; ++code) {
        for (std::size_t c = 0; c < 3; ++c) {
            out[code][c] = srgb_to_linear(inks[code][c] / 255.0f);
        }
    }
    return out;
}

std::array<Vec3, 4> palette(PaletteKind kind) {
    if (kind == PaletteKind::Pure) {
        return {{{1, 1, 1}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}}};
    }
    return palette(ink_rgb());
}

double mix_volume(const std::array<Vec3, 4>& colours) {
    double m[3][3];
    return std::fabs(edges(colours, m)) / 6;
}

std::array<Vec3, 4> palette(const Options& options) {
    if (!options.palette_file.empty()) {
        return palette(load_inks(options.palette_file));
    }
    return palette(options.palette);
}

void to_linear_row(const std::uint8_t* rgba, int count, Vec3* out) {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[static_cast<std::size_t>(i)] = srgb_to_linear(static_cast<float>(i) / 255.0f);
        }
        return t;
    }();
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* p = rgba + static_cast<std::size_t>(i) * 4;
        // Over white, in linear light as light would mix.
        const float alpha = static_cast<float>(p[3]) / 255.0f;
        for (std::size_t c = 0; c < 3; ++c) {
            out[i][c] = table[p[c]] * alpha + (1 - alpha);
        }
    }
}

LinearImage to_linear(const Picture& picture) {
    LinearImage out{picture.width, picture.height, {}};
    out.px.resize(static_cast<std::size_t>(picture.width) * picture.height);
    to_linear_row(picture.rgba.data(), static_cast<int>(out.px.size()), out.px.data());
    return out;
}

GamutMap::GamutMap(const std::array<Vec3, 4>& colours, Closeness closeness) {
    if (SharedTable* shared = shared_table(colours, closeness); shared != nullptr) {
        table_ = &shared->table;
    } else {
        own_ = std::make_unique<Table>(colours, closeness, std::vector<Vec3>{});
        table_ = own_.get();
    }
}

GamutMap::~GamutMap() = default;

Vec3 GamutMap::operator()(const Vec3& rgb) const {
    const Vec3 held{std::clamp(rgb[0], 0.0f, 1.0f), std::clamp(rgb[1], 0.0f, 1.0f),
                    std::clamp(rgb[2], 0.0f, 1.0f)};
    if (table_->hull().contains(held)) {
        return held;
    }
    return table_->map({linear_to_srgb(held[0]), linear_to_srgb(held[1]), linear_to_srgb(held[2])});
}

Vec3 GamutMap::operator()(const Vec3& rgb, const Vec3& srgb) const {
    return table_->hull().contains(rgb) ? rgb : table_->map(srgb);
}

void map_to_gamut(LinearImage& image, const std::array<Vec3, 4>& colours, Closeness closeness) {
    const GamutMap map(colours, closeness);
    in_parts(image.px.size(), [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t i = begin; i < end; ++i) {
            image.px[i] = map(image.px[i]);
        }
    });
}

std::vector<Vec3> gamut_table(const std::array<Vec3, 4>& colours, Closeness closeness) {
    return GamutMap::Table(colours, closeness, {}).all();
}

std::vector<Vec3> stored_gamut_table(PaletteKind kind) {
    std::vector<Vec3> out(kGamutNodes);
    const std::uint8_t* at =
        kGamutTables + (kind == PaletteKind::Inks ? 0 : kGamutNodes * sizeof(Vec3));
    for (Vec3& p : out) {
        for (float& v : p) {
            v = std::bit_cast<float>(static_cast<std::uint32_t>(
                at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24));
            at += 4;
        }
    }
    return out;
}

void fill_gamut_table(const std::array<Vec3, 4>& colours, Closeness closeness) {
    if (SharedTable* shared = shared_table(colours, closeness); shared != nullptr) {
        shared->table.all();
    }
}

namespace {

// Where dots are sparse, error diffusion is slow to start: an area's error must build up to
// half a dot before the first one is set, and it spreads evenly as it builds, so a band a few
// dozen rows high of the darkest greys can end with no dot at all. A threshold that varies from
// pixel to pixel lets the first dots come early, where it is low; the light of the area stays,
// since every error is still passed on. (Not for Atkinson's, which drops a quarter of every
// error and so could not pay back a dot set early.)
constexpr float kSparseJitter = 0.4f;

// A fixed pseudo-random value in [-1, 1) for each pixel: an integer hash of its position.
float jitter(int x, int y) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<float>(h >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

}  // namespace

std::vector<std::uint8_t> diffuse(const LinearImage& image, const std::array<Vec3, 4>& colours,
                                  Dither how, const Roles* roles, bool keep_light) {
    struct Tap {
        int dx, dy;
        float weight;
    };
    // Floyd-Steinberg passes on all of the error; Atkinson three quarters of it, which keeps
    // flat areas clean at the cost of some detail in the extremes.
    static constexpr Tap kFloydSteinberg[] = {
        {1, 0, 7 / 16.0f}, {-1, 1, 3 / 16.0f}, {0, 1, 5 / 16.0f}, {1, 1, 1 / 16.0f}};
    static constexpr Tap kAtkinson[] = {{1, 0, 1 / 8.0f}, {2, 0, 1 / 8.0f}, {-1, 1, 1 / 8.0f},
                                        {0, 1, 1 / 8.0f}, {1, 1, 1 / 8.0f}, {0, 2, 1 / 8.0f}};
    std::span<const Tap> taps;
    if (how == Dither::FloydSteinberg || how == Dither::Search) {
        taps = kFloydSteinberg;
    } else if (how == Dither::Atkinson) {
        taps = kAtkinson;
    }

    // Each channel is held within the colours' range, so that an area no mix can reach (a
    // value pushed there by the error) does not pile up error without end.
    Vec3 low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    for (const Vec3& c : colours) {
        for (std::size_t k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], c[k]);
            high[k] = std::max(high[k], c[k]);
        }
    }
    const Tetrahedron mix(colours);

    const int w = image.width;
    const int h = image.height;
    std::vector<Vec3> value = image.px;
    std::vector<std::uint8_t> out(value.size());
    const auto diffusion = [&] {
        for (int y = 0; y < h; ++y) {
            const bool backwards = !taps.empty() && y % 2 == 1;
            const int dir = backwards ? -1 : 1;
            for (int i = 0; i < w; ++i) {
                const int x = backwards ? w - 1 - i : i;
                const std::size_t at = static_cast<std::size_t>(y) * w + x;
                const std::uint8_t role = roles != nullptr ? (*roles)[at] : kAnyInk;
                const std::uint8_t may = role & kAnyInk;
                if ((role & kSolid) != 0) {
                    out[at] = static_cast<std::uint8_t>(first_ink(role));
                    continue;
                }
                Vec3 v = value[at];
                for (std::size_t k = 0; k < 3; ++k) {
                    v[k] = std::clamp(v[k], low[k], high[k]);
                }
                Vec3 err;
                if (std::popcount(may) == 2) {
                    // Only the value's place between its two colours counts: any other colour
                    // carried here is dropped, not passed on.
                    const int a = first_ink(may), b = 7 - std::countl_zero(may);
                    const Vec3& ca = colours[static_cast<std::size_t>(a)];
                    const Vec3& cb = colours[static_cast<std::size_t>(b)];
                    // Keeping the light, a debt of up to a dot beyond either colour is carried on
                    // rather than dropped: it is what the dot just set beside this pixel owes.
                    const Vec3& p = keep_light ? value[at] : v;
                    const float reach = keep_light ? 1.0f : 0.0f;
                    float along = 0, length = 0;
                    for (std::size_t k = 0; k < 3; ++k) {
                        along += (p[k] - ca[k]) * (cb[k] - ca[k]);
                        length += (cb[k] - ca[k]) * (cb[k] - ca[k]);
                    }
                    const float t =
                        std::clamp(along / std::max(length, 1e-9f), -reach, 1.0f + reach);
                    const bool jittered = keep_light && how != Dither::Atkinson && !taps.empty() &&
                                          (role & kSparse) != 0;
                    const bool second =
                        t >= 0.5f + (jittered ? kSparseJitter * jitter(x, y) : 0.0f);
                    out[at] = static_cast<std::uint8_t>(second ? b : a);
                    const float left = t - (second ? 1.0f : 0.0f);
                    for (std::size_t k = 0; k < 3; ++k) {
                        err[k] = left * (cb[k] - ca[k]);
                    }
                } else {
                    // The colour the value holds the most of, as a mix of the four (or of those it
                    // may take).
                    std::array<double, 4> weights = mix.weights(v);
                    for (int k = 0; k < 4; ++k) {
                        if ((may & ink_bit(k)) == 0) {
                            weights[static_cast<std::size_t>(k)] = -INFINITY;
                        }
                    }
                    const auto best = static_cast<std::uint8_t>(
                        std::max_element(weights.begin(), weights.end()) - weights.begin());
                    out[at] = best;
                    const Vec3& chosen = colours[best];
                    err = {v[0] - chosen[0], v[1] - chosen[1], v[2] - chosen[2]};
                }
                auto takes = [&](const Tap& t) {
                    const int tx = x + t.dx * dir;
                    const int ty = y + t.dy;
                    return tx >= 0 && tx < w && ty < h &&
                           (roles == nullptr ||
                            ((*roles)[static_cast<std::size_t>(ty) * w + tx] & kSolid) == 0);
                };
                float scale = 1;
                if (keep_light) {
                    float all = 0, taken = 0;
                    for (const Tap& t : taps) {
                        all += t.weight;
                        taken += takes(t) ? t.weight : 0;
                    }
                    scale = taken > 0 ? all / taken : 0;
                }
                for (const Tap& t : taps) {
                    if (!takes(t)) {
                        continue;
                    }
                    Vec3& target = value[static_cast<std::size_t>(y + t.dy) * w + x + t.dx * dir];
                    for (std::size_t k = 0; k < 3; ++k) {
                        target[k] += err[k] * (t.weight * scale);
                    }
                }
            }
        }
    };
    if (how == Dither::Search) {
        // The search weighs the picture on other threads meanwhile.
        refine(image, colours, diffusion, out, kSearchSweeps, roles);
    } else {
        diffusion();
    }
    return out;
}

}  // namespace epdconv
