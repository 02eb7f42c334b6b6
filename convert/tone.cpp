// The tone controls: exposure, contrast and saturation, on linear light.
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

}  // namespace epdconv
