// Fitting a picture to the panel: separable resampling in linear light.
#include <algorithm>
#include <cmath>

#include "pipeline.h"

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

}  // namespace

// Output pixels 0..out_len-1 cover the source from `start` for `length` pixels (fractional:
// a crop need not fall on pixel edges) in a source `src_len` pixels long.
Resampler::Contributions Resampler::contributions(int src_len, double start, double length,
                                                  int out_len) {
    const double scale = out_len / length;  // output pixels per source pixel
    // Widened when shrinking, so that every source pixel is weighed in.
    const double width = std::max(1.0, 1.0 / scale);
    const double support = kRadius * width;
    Contributions c;
    c.span = static_cast<int>(std::ceil(support * 2)) + 2;
    c.first.resize(static_cast<std::size_t>(out_len));
    c.count.resize(static_cast<std::size_t>(out_len));
    // Pixel for pixel, each output pixel is its source pixel: the filter, which blurs a little
    // even at its own scale, would soften a picture made for the panel, and no edge or ink
    // of it would stay exact.
    if (out_len == src_len && length == src_len && start == 0) {
        c.span = 1;
        c.weights.assign(static_cast<std::size_t>(out_len), 1.0f);
        for (int i = 0; i < out_len; ++i) {
            c.first[static_cast<std::size_t>(i)] = i;
            c.count[static_cast<std::size_t>(i)] = 1;
        }
        return c;
    }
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

Resampler::Resampler(int src_width, int src_height, int width, int height, Fit how) {
    // The part of the source shown, and where in the target it goes.
    const double sx = static_cast<double>(width) / src_width;
    const double sy = static_cast<double>(height) / src_height;
    double src_x = 0, src_y = 0, src_w = src_width, src_h = src_height;
    dst_w_ = width;
    dst_h_ = height;
    if (how == Fit::Crop) {
        const double scale = std::max(sx, sy);
        src_w = width / scale;
        src_h = height / scale;
        src_x = (src_width - src_w) / 2;
        src_y = (src_height - src_h) / 2;
    } else {
        const double scale = std::min(sx, sy);
        dst_w_ = std::clamp(static_cast<int>(std::lround(src_width * scale)), 1, width);
        dst_h_ = std::clamp(static_cast<int>(std::lround(src_height * scale)), 1, height);
        dst_x_ = (width - dst_w_) / 2;
        dst_y_ = (height - dst_h_) / 2;
    }
    across_ = contributions(src_width, src_x, src_w, dst_w_);
    down_ = contributions(src_height, src_y, src_h, dst_h_);
    row_lo_ = down_.first.front();
    row_hi_ = down_.first.back() + down_.count.back() - 1;
    ring_.resize(static_cast<std::size_t>(down_.span) * dst_w_);
    out_ = {width, height, {}};
    out_.px.assign(static_cast<std::size_t>(width) * height, Vec3{1, 1, 1});  // pad in white
}

std::uint64_t Resampler::working_memory() const {
    return (ring_.size() + out_.px.size()) * sizeof(Vec3) +
           (across_.weights.size() + down_.weights.size()) * sizeof(float) +
           (across_.first.size() + down_.first.size()) * 2 * sizeof(int);
}

void Resampler::push(const Vec3* row) {
    const int y = next_src_++;
    if (!wants(y)) {
        return;
    }
    // Across first, into the ring of rows the vertical pass reads.
    Vec3* mid = &ring_[static_cast<std::size_t>(y % down_.span) * dst_w_];
    for (int i = 0; i < dst_w_; ++i) {
        const float* w = &across_.weights[static_cast<std::size_t>(i) * across_.span];
        const Vec3* p = row + across_.first[static_cast<std::size_t>(i)];
        Vec3 sum{0, 0, 0};
        for (int k = 0; k < across_.count[static_cast<std::size_t>(i)]; ++k) {
            sum[0] += p[k][0] * w[k];
            sum[1] += p[k][1] * w[k];
            sum[2] += p[k][2] * w[k];
        }
        mid[i] = sum;
    }
    // Then down, for each output row whose last source row this is. Its rows are all still in
    // the ring, since no output row spans more than down_.span of them.
    while (next_out_ < dst_h_) {
        const auto j = static_cast<std::size_t>(next_out_);
        const int first = down_.first[j];
        if (first + down_.count[j] - 1 > y) {
            break;
        }
        const float* w = &down_.weights[j * down_.span];
        for (int i = 0; i < dst_w_; ++i) {
            Vec3 sum{0, 0, 0};
            for (int k = 0; k < down_.count[j]; ++k) {
                const Vec3& p =
                    ring_[static_cast<std::size_t>((first + k) % down_.span) * dst_w_ + i];
                sum[0] += p[0] * w[k];
                sum[1] += p[1] * w[k];
                sum[2] += p[2] * w[k];
            }
            out_.at(dst_x_ + i, dst_y_ + next_out_) = sum;
        }
        ++next_out_;
    }
}

LinearImage Resampler::take() {
    return std::move(out_);
}

LinearImage fit(const LinearImage& src, int width, int height, Fit how) {
    Resampler r(src.width, src.height, width, height, how);
    for (int y = 0; y < src.height; ++y) {
        r.push(&src.px[static_cast<std::size_t>(y) * src.width]);
    }
    return r.take();
}

}  // namespace epdconv
