// The converter's stages on a picture four times the panel's size each way, as a photo shrunk
// to the panel would be: where the time of a conversion goes.
#include <benchmark/benchmark.h>

#include <cmath>

#include "epd_convert.h"

namespace {

using namespace epdconv;

// Smooth colour everywhere, with some of it out of the inks' reach.
Picture photo_like(int w, int h) {
    Picture p{w, h, {}};
    p.rgba.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            p.rgba.push_back(static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(9 * u + 2 * v)));
            p.rgba.push_back(static_cast<std::uint8_t>(255 * v));
            p.rgba.push_back(static_cast<std::uint8_t>(127.5 + 127.5 * std::cos(7 * v * u)));
            p.rgba.push_back(255);
        }
    }
    return p;
}

const Picture& picture() {
    static const Picture p = photo_like(kPanelWidth * 4, kPanelHeight * 4);
    return p;
}

void BM_ToLinear(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(to_linear(picture()));
    }
}
BENCHMARK(BM_ToLinear)->Unit(benchmark::kMillisecond);

void BM_Fit(benchmark::State& state) {
    const LinearImage lin = to_linear(picture());
    for (auto _ : state) {
        benchmark::DoNotOptimize(fit(lin, kPanelWidth, kPanelHeight, Fit::Pad));
    }
}
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

void BM_MapToGamut(benchmark::State& state) {
    const LinearImage fitted = fit(to_linear(picture()), kPanelWidth, kPanelHeight, Fit::Pad);
    const auto inks = palette(PaletteKind::Inks);
    for (auto _ : state) {
        LinearImage image = fitted;
        map_to_gamut(image, inks);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_MapToGamut)->Unit(benchmark::kMillisecond);

void BM_Diffuse(benchmark::State& state) {
    LinearImage image = fit(to_linear(picture()), kPanelWidth, kPanelHeight, Fit::Pad);
    const auto inks = palette(PaletteKind::Inks);
    map_to_gamut(image, inks);
    for (auto _ : state) {
        benchmark::DoNotOptimize(diffuse(image, inks, Dither::FloydSteinberg));
    }
}
BENCHMARK(BM_Diffuse)->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(picture(), {}));
    }
}
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond);

}  // namespace
