// Fitting a picture to the panel: separable resampling in linear light.
#include <algorithm>
#include <cmath>

#include "epd_convert.h"

namespace epdconv {
namespace {

// Mitchell-Netravali with B = C = 1/3: their recommended balance of blur, ringing and
// anisotropy. Nonzero on (-2, 2).
constexpr double kRadius = 2.0;

double mitchell(double x) {
    constexpr double b = 1.0 / 3, c = 1.0 / 3;
    x = std::fabs(x);
    if (x < 1) {
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) /
               6;
    }
    if (x < 2) {
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
                (8 * b + 24 * c)) /
               6;
    }
    return 0;
}

// The source pixels and weights that make up each output pixel along one axis.
struct Contributions {
    std::vector<int> first;  // a run of `count` source pixels per output pixel
    std::vector<int> count;
    std::vector<float> weights;  // `span` weights per output pixel
    int span = 0;
};

// Output pixels 0..out_len-1 cover the source from `start` for `length` pixels (fractional:
// a crop need not fall on pixel edges) in a source `src_len` pixels long.
Contributions contributions(int src_len, double start, double length, int out_len) {
    const double scale = out_len / length;  // output pixels per source pixel
    // Widened when shrinking, so that every source pixel is weighed in.
    const double width = std::max(1.0, 1.0 / scale);
    const double support = kRadius * width;
    Contributions c;
    c.span = static_cast<int>(std::ceil(support * 2)) + 2;
    c.first.resize(static_cast<std::size_t>(out_len));
    c.count.resize(static_cast<std::size_t>(out_len));
    c.weights.assign(static_cast<std::size_t>(out_len) * c.span, 0.0f);
    for (int i = 0; i < out_len; ++i) {
        const double centre = start + (i + 0.5) / scale;
        int lo = static_cast<int>(std::floor(centre - support));
        int hi = static_cast<int>(std::ceil(centre + support));
        lo = std::max(lo, 0);
        hi = std::min(hi, src_len - 1);
        hi = std::min(hi, lo + c.span - 1);
        double total = 0;
        float* w = &c.weights[static_cast<std::size_t>(i) * c.span];
        for (int j = lo; j <= hi; ++j) {
            const double v = mitchell((j + 0.5 - centre) / width);
            w[j - lo] = static_cast<float>(v);
            total += v;
        }
        // Near the edges part of the filter falls outside; what is inside is weighed up to one.
        if (total == 0) {
            const int j = std::clamp(static_cast<int>(centre), 0, src_len - 1);
            c.first[static_cast<std::size_t>(i)] = j;
            c.count[static_cast<std::size_t>(i)] = 1;
            w[0] = 1;
            continue;
        }
        for (int j = lo; j <= hi; ++j) {
            w[j - lo] = static_cast<float>(w[j - lo] / total);
        }
        c.first[static_cast<std::size_t>(i)] = lo;
        c.count[static_cast<std::size_t>(i)] = hi - lo + 1;
    }
    return c;
}

}  // namespace

LinearImage fit(const LinearImage& src, int width, int height, Fit how) {
    // The part of the source shown, and where in the target it goes.
    const double sx = static_cast<double>(width) / src.width;
    const double sy = static_cast<double>(height) / src.height;
    double src_x = 0, src_y = 0, src_w = src.width, src_h = src.height;
    int dst_x = 0, dst_y = 0, dst_w = width, dst_h = height;
    if (how == Fit::Crop) {
        const double scale = std::max(sx, sy);
        src_w = width / scale;
        src_h = height / scale;
        src_x = (src.width - src_w) / 2;
        src_y = (src.height - src_h) / 2;
    } else {
        const double scale = std::min(sx, sy);
        dst_w = std::clamp(static_cast<int>(std::lround(src.width * scale)), 1, width);
        dst_h = std::clamp(static_cast<int>(std::lround(src.height * scale)), 1, height);
        dst_x = (width - dst_w) / 2;
        dst_y = (height - dst_h) / 2;
    }

    // Across first, into an intermediate of the source's height, then down.
    const Contributions across = contributions(src.width, src_x, src_w, dst_w);
    const Contributions down = contributions(src.height, src_y, src_h, dst_h);
    // Only the source rows the vertical pass reads.
    const int row_lo = down.first.front();
    const int row_hi = down.first.back() + down.count.back() - 1;
    LinearImage mid{dst_w, row_hi - row_lo + 1, {}};
    mid.px.resize(static_cast<std::size_t>(mid.width) * mid.height);
    for (int y = row_lo; y <= row_hi; ++y) {
        for (int i = 0; i < dst_w; ++i) {
            const float* w = &across.weights[static_cast<std::size_t>(i) * across.span];
            const int first = across.first[static_cast<std::size_t>(i)];
            Vec3 sum{0, 0, 0};
            for (int k = 0; k < across.count[static_cast<std::size_t>(i)]; ++k) {
                const Vec3& p = src.at(first + k, y);
                sum[0] += p[0] * w[k];
                sum[1] += p[1] * w[k];
                sum[2] += p[2] * w[k];
            }
            mid.at(i, y - row_lo) = sum;
        }
    }

    LinearImage out{width, height, {}};
    out.px.assign(static_cast<std::size_t>(width) * height, Vec3{1, 1, 1});  // pad in white
    for (int j = 0; j < dst_h; ++j) {
        const float* w = &down.weights[static_cast<std::size_t>(j) * down.span];
        const int first = down.first[static_cast<std::size_t>(j)] - row_lo;
        for (int i = 0; i < dst_w; ++i) {
            Vec3 sum{0, 0, 0};
            for (int k = 0; k < down.count[static_cast<std::size_t>(j)]; ++k) {
                const Vec3& p = mid.at(i, first + k);
                sum[0] += p[0] * w[k];
                sum[1] += p[1] * w[k];
                sum[2] += p[2] * w[k];
            }
            out.at(dst_x + i, dst_y + j) = sum;
        }
    }
    return out;
}

}  // namespace epdconv
