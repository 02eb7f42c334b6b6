// Halftoning by search: starting from error diffusion, pixels change ink or swap with a
// neighbour whenever that lowers the error the eye sees, the difference between the picture
// and the result after both are blurred as the eye blurs a pattern at reading distance.
//
// The model: with e = result - picture (per pixel, per channel) and the blur g, the error is
// E = sum over the whole plane of |g * e|^2, outside the picture e being 0. A change d at one
// pixel m alters it by 2 d . c(m) + |d|^2 a(0), where a = g * g is the blur's
// autocorrelation and c = a * e; so c is all that is kept, and each accepted change updates
// it in the reach of a alone. Nothing is ever re-blurred.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline.h"

namespace epdconv {
namespace {

// The eye's blur at reading distance: a Gaussian of one pixel, cut at three.
constexpr double kSigma = 1.0;
constexpr int kBlurRadius = 3;
// The autocorrelation reaches twice as far.
constexpr int kReach = 2 * kBlurRadius;
constexpr int kSide = 2 * kReach + 1;

std::array<double, 2 * kBlurRadius + 1> blur_taps() {
    std::array<double, 2 * kBlurRadius + 1> g{};
    double total = 0;
    for (int i = -kBlurRadius; i <= kBlurRadius; ++i) {
        g[static_cast<std::size_t>(i + kBlurRadius)] = std::exp(-i * i / (2 * kSigma * kSigma));
        total += g[static_cast<std::size_t>(i + kBlurRadius)];
    }
    for (double& v : g) {
        v /= total;
    }
    return g;
}

// a(dx, dy) = a1(dx) a1(dy), the blur being separable; a1 = g * g in one dimension.
struct Autocorrelation {
    Autocorrelation() {
        const auto g = blur_taps();
        std::array<double, kSide> a1{};
        for (int d = -kReach; d <= kReach; ++d) {
            double sum = 0;
            for (int i = -kBlurRadius; i <= kBlurRadius; ++i) {
                const int j = i + d;
                if (j >= -kBlurRadius && j <= kBlurRadius) {
                    sum += g[static_cast<std::size_t>(i + kBlurRadius)] *
                           g[static_cast<std::size_t>(j + kBlurRadius)];
                }
            }
            a1[static_cast<std::size_t>(d + kReach)] = sum;
        }
        for (int dy = 0; dy < kSide; ++dy) {
            for (int dx = 0; dx < kSide; ++dx) {
                a[static_cast<std::size_t>(dy * kSide + dx)] =
                    a1[static_cast<std::size_t>(dx)] * a1[static_cast<std::size_t>(dy)];
            }
        }
        this->a1 = a1;
    }
    double at(int dx, int dy) const {
        return a[static_cast<std::size_t>((dy + kReach) * kSide + dx + kReach)];
    }
    std::array<double, kSide * kSide> a{};
    std::array<double, kSide> a1{};
};

const Autocorrelation& autocorrelation() {
    static const Autocorrelation a;
    return a;
}

using Vec3d = std::array<double, 3>;

double dot(const Vec3d& p, const Vec3d& q) {
    return p[0] * q[0] + p[1] * q[1] + p[2] * q[2];
}

// How a small change of linear light at a pixel of colour `rgb` is seen: the rows of CIELAB's
// derivative there, lightness and colour each divided by the allowance CIEDE2000 makes for
// them (differences in saturated colours and away from middle grey count less). Errors
// weighed by it before the blur approximate CIEDE2000 after it, where the picture changes
// slowly against the blur.
using Weight = std::array<float, 9>;

Weight weight(const Vec3& rgb) {
    // sRGB's primaries to XYZ over D65's white, row by row.
    static constexpr double kXyz[3][3] = {
        {0.4124564 / 0.95047, 0.3575761 / 0.95047, 0.1804375 / 0.95047},
        {0.2126729, 0.7151522, 0.0721750},
        {0.0193339 / 1.08883, 0.1191920 / 1.08883, 0.9503041 / 1.08883}};
    double xyz[3], f[3], slope[3];
    for (int r = 0; r < 3; ++r) {
        xyz[r] = 0;
        for (int k = 0; k < 3; ++k) {
            xyz[r] += kXyz[r][k] *
                      std::clamp(static_cast<double>(rgb[static_cast<std::size_t>(k)]), 0.0, 1.0);
        }
        // CIELAB's cube root, straight near black; and its slope.
        const bool root = xyz[r] > 216.0 / 24389;
        f[r] = root ? cube_root(xyz[r]) : (24389.0 / 27 * xyz[r] + 16) / 116;
        slope[r] = root ? f[r] / (3 * xyz[r]) : 24389.0 / 27 / 116;
    }
    const double l = 116 * f[1] - 16, a = 500 * (f[0] - f[1]), b = 200 * (f[1] - f[2]);
    const double dl = l - 50;
    const double sl = 1 + 0.015 * dl * dl / std::sqrt(20 + dl * dl);
    const double sc = 1 + 0.045 * std::sqrt(a * a + b * b);
    // d(L, a, b)/d(fx, fy, fz), each row over its allowance.
    const double lab[3][3] = {{0, 116 / sl, 0}, {500 / sc, -500 / sc, 0}, {0, 200 / sc, -200 / sc}};
    Weight w{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            double sum = 0;
            for (int j = 0; j < 3; ++j) {
                sum += lab[r][j] * slope[j] * kXyz[j][k];
            }
            w[static_cast<std::size_t>(r * 3 + k)] = static_cast<float>(sum);
        }
    }
    return w;
}

Vec3 apply(const Weight& w, const Vec3& v) {
    return {w[0] * v[0] + w[1] * v[1] + w[2] * v[2], w[3] * v[0] + w[4] * v[1] + w[5] * v[2],
            w[6] * v[0] + w[7] * v[1] + w[8] * v[2]};
}

// The error at each pixel, weighed: for each of the four colours, what it would leave there.
// Made in single precision and kept so, half the memory of doubles; widened (exactly) where
// it is read, and all that is summed from it is summed in double.
struct WeighedInks {
    // Made on up to parts() threads, in runs of pixels taken in turn; `meanwhile`, when given,
    // runs on this thread first.
    WeighedInks(const LinearImage& target, const std::array<Vec3, 4>& colours,
                const std::function<void()>& meanwhile = nullptr)
        // Not cleared first: each run's pages are first touched by the thread that fills them.
        : ink(std::make_unique_for_overwrite<std::array<Vec3, 4>[]>(target.px.size())) {
        constexpr std::size_t kRun = 1024;
        const std::size_t n = target.px.size();
        std::atomic<std::size_t> next{0};
        const auto fill = [&] {
            for (std::size_t begin;
                 (begin = next.fetch_add(kRun, std::memory_order_relaxed)) < n;) {
                for (std::size_t i = begin; i < std::min(n, begin + kRun); ++i) {
                    const Vec3& f = target.px[i];
                    const Weight w = weight(f);
                    for (std::size_t k = 0; k < 4; ++k) {
                        const Vec3 d{colours[k][0] - f[0], colours[k][1] - f[1],
                                     colours[k][2] - f[2]};
                        ink[i][k] = apply(w, d);
                    }
                }
            }
        };
        // Joined however this scope is left.
        std::vector<std::jthread> helpers;
        for (int t = 1; t < (n < 4 * kRun ? 1 : parts()); ++t) {
            try {
                helpers.emplace_back(fill);
            } catch (const std::system_error&) {
                break;  // fewer threads, the same values
            }
        }
        if (meanwhile) {
            meanwhile();
        }
        fill();
    }
    Vec3d at(std::size_t i, std::uint8_t k) const {
        const Vec3& e = ink[i][k];
        return {e[0], e[1], e[2]};
    }
    std::unique_ptr<std::array<Vec3, 4>[]> ink;
};

class Search {
   public:
    // `start`, when given, makes the codes while the picture is weighed.
    Search(const LinearImage& target, const std::array<Vec3, 4>& colours,
           const std::function<void()>& start, std::vector<std::uint8_t>& codes, const Roles* roles)
        : w_(target.width),
          h_(target.height),
          codes_(codes),
          roles_(roles),
          a_(autocorrelation()),
          inks_(target, colours, start) {
        stale_.assign(static_cast<std::size_t>(w_) * h_, 1);
        // Not cleared first: its rows are first touched as the blur makes them.
        c_ = std::make_unique_for_overwrite<Vec3d[]>(stale_.size());
    }

    // Sweeps in raster order, each pixel taking the best of its changes that lowers the
    // error, until a sweep changes nothing or `max_sweeps` have run. The number of changes.
    // A pixel is looked at again only when something changed within the reach of its
    // changes since it was last looked at: nothing else can have made one of them pay.
    //
    // The blur that makes c and the sweeps run on up to `threads` threads at once, each a
    // little behind the one before (see kBlurLead and kLag), and come out exactly as one
    // after another would.
    long run(int max_sweeps, int threads) {
        if (max_sweeps <= 0) {
            return 0;
        }
        // Stage 0 is the blur that makes c, stage 1 + s sweep s.
        stages_ = std::make_unique<Stage[]>(static_cast<std::size_t>(max_sweeps) + 1);
        const auto work = [this, max_sweeps] {
            // A stage once taken is always made to its end: the one after it waits on it.
            while (!settled_.load(std::memory_order_acquire)) {
                const int stage = next_.fetch_add(1, std::memory_order_relaxed);
                if (stage > max_sweeps) {
                    break;
                }
                if (stage == 0) {
                    blur();
                } else {
                    sweep(stage - 1);
                }
            }
        };
        std::vector<std::thread> helpers;
        for (int t = 1; t < std::min(threads, max_sweeps + 1); ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads, the same stages
            }
        }
        work();
        for (std::thread& t : helpers) {
            t.join();
        }
        long total = 0;
        for (int s = 1; s <= max_sweeps; ++s) {
            total += stages_[static_cast<std::size_t>(s)].changes;
        }
        return total;
    }

   private:
    // How far ahead (in rows) the sweep before must be for a sweep to look at a row: then the
    // two touch no memory in common until the one before is done with it, so every value is
    // read and written in the same order as sweeping one after another, and every sum comes
    // out the same to the last bit. A look at row y reads c_ and codes_ in rows y-1..y+1 (its
    // own and a neighbour's) and its own stale_ byte in row y; a change there writes rows
    // y-8..y+8 at most: c_ within kReach of a neighbour (y+-7), codes_ in y-1..y+1, and
    // stale_ within kReach + 1 of a neighbour (y+-8). With the sweep before having finished
    // rows 0..y+16, what it has still to do is looks at rows y+17 on, which write rows y+9 on
    // and read rows y+16 on: none of rows y-8..y+8 that this look may use.
    static constexpr int kLag = 2 * (kReach + 2) + 1;

    // How far ahead the blur must be for the first sweep to look at a row y. The look reads c
    // in rows y-1..y+1 and adds to it in rows y-7..y+7 (kReach from a neighbour), so those
    // rows must be made; the blur, having made rows 0..y+7, has read codes_ up to row y+13,
    // past the rows y-1..y+1 that the look may change, and writes c only from row y+8 on.
    static constexpr int kBlurLead = kReach + 2;

    struct Stage {
        std::atomic<int> rows{0};  // how many of the rows this stage has finished
        long changes = 0;
    };

    // Waits until the stage has finished `need` rows; `ready` is how many it was known to have.
    static int wait_for(const std::atomic<int>& rows, int ready, int need) {
        while (ready < need) {
            rows.wait(ready, std::memory_order_acquire);
            ready = rows.load(std::memory_order_acquire);
        }
        return ready;
    }

    void finished_row(Stage& stage, int y) {
        stage.rows.store(y + 1, std::memory_order_release);
        stage.rows.notify_all();
    }

    // c = a * e, row by row. The autocorrelation is a1(dx) a1(dy), so a pass along the rows
    // and one down the columns, 2 x 13 taps a pixel where spreading each error took 169.
    void blur() {
        const std::size_t n = static_cast<std::size_t>(w_) * h_;
        const auto rows = std::make_unique_for_overwrite<Vec3d[]>(n);
        const auto& a1 = a_.a1;
        int passed = 0;  // rows summed along
        for (int v = 0; v < h_; ++v) {
            for (; passed <= std::min(h_ - 1, v + kReach); ++passed) {
                const int y = passed;
                for (int u = 0; u < w_; ++u) {
                    Vec3d& sum = rows[index(u, y)];
                    sum = {0, 0, 0};
                    for (int x = std::max(0, u - kReach); x <= std::min(w_ - 1, u + kReach); ++x) {
                        const double k = a1[static_cast<std::size_t>(u - x + kReach)];
                        const Vec3d e = inks_.at(index(x, y), codes_[index(x, y)]);
                        sum[0] += k * e[0];
                        sum[1] += k * e[1];
                        sum[2] += k * e[2];
                    }
                }
            }
            std::fill_n(&c_[index(0, v)], w_, Vec3d{0, 0, 0});
            for (int y = std::max(0, v - kReach); y <= std::min(h_ - 1, v + kReach); ++y) {
                const double k = a1[static_cast<std::size_t>(v - y + kReach)];
                for (int u = 0; u < w_; ++u) {
                    const Vec3d& r = rows[index(u, y)];
                    Vec3d& c = c_[index(u, v)];
                    c[0] += k * r[0];
                    c[1] += k * r[1];
                    c[2] += k * r[2];
                }
            }
            finished_row(stages_[0], v);
        }
    }

    // Sweep `s`, row by row, each row once the stage before is far enough on.
    void sweep(int s) {
        const Stage& before = stages_[static_cast<std::size_t>(s)];
        Stage& mine = stages_[static_cast<std::size_t>(s) + 1];
        const int lead = s == 0 ? kBlurLead : kLag;
        int ready = 0;  // rows of the stage before known finished
        long changes = 0;
        for (int y = 0; y < h_; ++y) {
            ready = wait_for(before.rows, ready, std::min(h_, y + lead));
            // Along the row, skipping the runs of pixels not to be looked at.
            std::uint8_t* const first = &stale_[index(0, y)];
            std::uint8_t* const end = first + w_;
            for (std::uint8_t* p = first;
                 (p = static_cast<std::uint8_t*>(std::memchr(p, 1, end - p))) != nullptr; ++p) {
                *p = 0;
                changes += improve(static_cast<int>(p - first), y) ? 1 : 0;
            }
            finished_row(mine, y);
        }
        mine.changes = changes;
        if (changes == 0) {
            // Nothing is left stale: every sweep after this would find nothing to look at.
            settled_.store(true, std::memory_order_release);
        }
    }

    // A change must win by more than rounding could, or two changes could undo each other for
    // ever.
    static constexpr double kGain = 1e-9;
    static constexpr std::pair<int, int> kNeighbours[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                                          {1, 0},   {-1, 1}, {0, 1},  {1, 1}};

    std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * w_ + x; }

    // Whether the pixel at `at` may take colour `k`.
    bool may_take(std::size_t at, std::uint8_t k) const {
        return roles_ == nullptr ||
               (((*roles_)[at] & ink_bit(k)) != 0 && ((*roles_)[at] & kSettled) == 0);
    }

    // A change at (x, y) alters c within kReach of it, and so what each pixel within one more
    // (a swap reaches a neighbour's c) could gain.
    void touch(int x, int y) {
        constexpr int r = kReach + 1;
        const int u0 = std::max(0, x - r), u1 = std::min(w_ - 1, x + r);
        for (int v = std::max(0, y - r); v <= std::min(h_ - 1, y + r); ++v) {
            std::memset(&stale_[index(u0, v)], 1, static_cast<std::size_t>(u1 - u0 + 1));
        }
    }

    void spread(int x, int y, const Vec3d& d) {
        const int y0 = std::max(0, y - kReach), y1 = std::min(h_ - 1, y + kReach);
        const int x0 = std::max(0, x - kReach), x1 = std::min(w_ - 1, x + kReach);
        for (int v = y0; v <= y1; ++v) {
            for (int u = x0; u <= x1; ++u) {
                const double k = a_.at(u - x, v - y);
                Vec3d& c = c_[index(u, v)];
                c[0] += k * d[0];
                c[1] += k * d[1];
                c[2] += k * d[2];
            }
        }
    }

    // What taking colour `to` for `from` at pixel `at` changes of the weighed error.
    Vec3d step(std::size_t at, std::uint8_t from, std::uint8_t to) const {
        const Vec3d t = inks_.at(at, to), f = inks_.at(at, from);
        return {t[0] - f[0], t[1] - f[1], t[2] - f[2]};
    }

    bool improve(int x, int y) {
        const std::size_t at = index(x, y);
        const std::uint8_t mine = codes_[at];
        const double a0 = a_.at(0, 0);
        double best = -kGain;
        int best_ink = -1, best_dx = 0, best_dy = 0;
        // What taking each other colour here changes, and its products with c and itself: a
        // swap with a neighbour of that colour makes the same change here.
        std::array<Vec3d, 4> d;
        std::array<double, 4> dc, dd;
        for (std::uint8_t k = 0; k < 4; ++k) {
            if (k != mine) {
                d[k] = step(at, mine, k);
                dc[k] = dot(d[k], c_[at]);
                dd[k] = dot(d[k], d[k]);
            }
        }
        // Another colour here.
        const bool sparse = roles_ != nullptr && ((*roles_)[at] & kSparse) != 0;
        for (std::uint8_t k = 0; k < 4 && !sparse; ++k) {
            if (k == mine || !may_take(at, k)) {
                continue;
            }
            const double delta = 2 * dc[k] + a0 * dd[k];
            if (delta < best) {
                best = delta;
                best_ink = k;
            }
        }
        // Or this pixel's colour and a neighbour's, swapped: the light of the area stays. The
        // neighbours row by row, left to right (the first of equal gains wins); only a pixel
        // on the picture's edge has some outside.
        const bool inside = x > 0 && x < w_ - 1 && y > 0 && y < h_ - 1;
        for (const auto& [dx, dy] : kNeighbours) {
            if (!inside && (x + dx < 0 || x + dx >= w_ || y + dy < 0 || y + dy >= h_)) {
                continue;
            }
            const std::size_t there = index(x + dx, y + dy);
            const std::uint8_t theirs = codes_[there];
            if (theirs == mine || !may_take(at, theirs) || !may_take(there, mine)) {
                continue;
            }
            const Vec3d dn = step(there, theirs, mine);
            const double delta = 2 * dc[theirs] + 2 * dot(dn, c_[there]) +
                                 a0 * (dd[theirs] + dot(dn, dn)) +
                                 2 * a_.at(dx, dy) * dot(d[theirs], dn);
            if (delta < best) {
                best = delta;
                best_ink = -1;
                best_dx = dx;
                best_dy = dy;
            }
        }
        if (best_ink >= 0) {
            spread(x, y, d[static_cast<std::size_t>(best_ink)]);
            codes_[at] = static_cast<std::uint8_t>(best_ink);
            touch(x, y);
            return true;
        }
        if (best_dx != 0 || best_dy != 0) {
            const std::size_t there = index(x + best_dx, y + best_dy);
            const std::uint8_t theirs = codes_[there];
            spread(x, y, d[theirs]);
            spread(x + best_dx, y + best_dy, step(there, theirs, mine));
            std::swap(codes_[at], codes_[there]);
            touch(x, y);
            touch(x + best_dx, y + best_dy);
            return true;
        }
        return false;
    }

    int w_, h_;
    std::vector<std::uint8_t>& codes_;
    const Roles* roles_;
    const Autocorrelation& a_;
    WeighedInks inks_;
    std::unique_ptr<Vec3d[]> c_;
    std::vector<std::uint8_t> stale_;  // 1: to be looked at in the sweep
    std::unique_ptr<Stage[]> stages_;
    std::atomic<int> next_{0};  // the next stage to be taken
    std::atomic<bool> settled_{false};
};

}  // namespace

long refine(const LinearImage& target, const std::array<Vec3, 4>& colours,
            std::vector<std::uint8_t>& codes, int max_sweeps, const Roles* roles, int threads) {
    Search search(target, colours, nullptr, codes, roles);
    return search.run(max_sweeps, threads > 0 ? threads : parts());
}

long refine(const LinearImage& target, const std::array<Vec3, 4>& colours,
            const std::function<void()>& start, std::vector<std::uint8_t>& codes, int max_sweeps,
            const Roles* roles) {
    Search search(target, colours, start, codes, roles);
    return search.run(max_sweeps, parts());
}

double perceived_error(const LinearImage& target, const std::array<Vec3, 4>& colours,
                       const std::vector<std::uint8_t>& codes) {
    // Blurred straight from the definition, over the picture and the margin its blur reaches.
    const auto g = blur_taps();
    const WeighedInks inks(target, colours);
    const int w = target.width + 2 * kBlurRadius, h = target.height + 2 * kBlurRadius;
    std::vector<Vec3d> e(static_cast<std::size_t>(w) * h, Vec3d{0, 0, 0});
    for (int y = 0; y < target.height; ++y) {
        for (int x = 0; x < target.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * target.width + x;
            e[static_cast<std::size_t>(y + kBlurRadius) * w + x + kBlurRadius] =
                inks.at(at, codes[at]);
        }
    }
    double total = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Vec3d sum{0, 0, 0};
            for (int v = -kBlurRadius; v <= kBlurRadius; ++v) {
                for (int u = -kBlurRadius; u <= kBlurRadius; ++u) {
                    const int sx = x + u, sy = y + v;
                    if (sx < 0 || sx >= w || sy < 0 || sy >= h) {
                        continue;
                    }
                    const double k = g[static_cast<std::size_t>(u + kBlurRadius)] *
                                     g[static_cast<std::size_t>(v + kBlurRadius)];
                    const Vec3d& p = e[static_cast<std::size_t>(sy) * w + sx];
                    sum[0] += k * p[0];
                    sum[1] += k * p[1];
                    sum[2] += k * p[2];
                }
            }
            total += dot(sum, sum);
        }
    }
    return total;
}

}  // namespace epdconv
