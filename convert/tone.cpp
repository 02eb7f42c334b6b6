// The tone controls: exposure, contrast and saturation, on linear light; the stretch of a
// picture's own range; and the fit of its tones to the inks'.
#include <algorithm>
#include <cmath>

#include "pipeline.h"

namespace epdconv {

void apply_tone(LinearImage& image, const Options& options) {
    if (options.exposure == 1 && options.contrast == 1 && options.saturation == 1) {
        return;
    }
    // Contrast turns about the photographer's middle grey, 18% of white's light, so that a
    // picture's middle tones stay where they were and its ends move apart or together.
    constexpr float kMiddleGrey = 0.18f;
    for (Vec3& px : image.px) {
        Vec3 v{px[0] * options.exposure, px[1] * options.exposure, px[2] * options.exposure};
        float y = luminance(v);
        if (options.contrast != 1 && y > 1e-6f) {
            const float f = std::pow(y / kMiddleGrey, options.contrast - 1);
            for (float& c : v) {
                c *= f;
            }
            y *= f;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            px[k] = y + options.saturation * (v[k] - y);
        }
    }
}

void stretch_tones(LinearImage& image, const Area& area) {
    std::vector<float> light;
    light.reserve(static_cast<std::size_t>(area.width) * area.height);
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            light.push_back(luminance(image.at(x, y)));
        }
    }
    if (light.empty()) {
        return;
    }
    const auto clip = static_cast<std::size_t>(kAutoToneClip * static_cast<double>(light.size()));
    const auto low = light.begin() + static_cast<std::ptrdiff_t>(clip);
    const auto high = light.end() - 1 - static_cast<std::ptrdiff_t>(clip);
    std::nth_element(light.begin(), low, light.end());
    const float black = *low;
    std::nth_element(light.begin(), high, light.end());
    // Luminance's weights sum to a little over 1 in float, so white's light is 1.0000002: a
    // picture that reaches white stretches to white and no further, and one that already runs
    // from black to white stays as it was.
    const float white = std::min(*high, 1.0f);
    // A step of light finer than 8-bit sRGB holds near black: nothing there to stretch.
    if (!(white - black > 1e-4f)) {
        return;
    }
    const float gain = 1 / (white - black);
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            for (float& c : image.at(x, y)) {
                c = (c - black) * gain;
            }
        }
    }
}

ToneFit::ToneFit(const Vec3& black, const Vec3& white)
    : low_(linear_to_cielab(black)[0]), scale_((linear_to_cielab(white)[0] - low_) / 100) {}

Vec3 ToneFit::operator()(const Vec3& rgb) const {
    Vec3 lab = linear_to_cielab(rgb);
    lab[0] = low_ + scale_ * lab[0];
    return cielab_to_linear(lab);
}

void ToneFit::operator()(Vec3* rgb, std::size_t count) const {
    constexpr std::size_t kBatch = 64;
    for (std::size_t from = 0; from < count; from += kBatch) {
        const std::size_t n = std::min(kBatch, count - from);
        Vec3 lab[kBatch];
        linear_to_cielab(rgb + from, lab, n);
        for (std::size_t i = 0; i < n; ++i) {
            lab[i][0] = low_ + scale_ * lab[i][0];
            rgb[from + i] = cielab_to_linear(lab[i]);
        }
    }
}

}  // namespace epdconv
