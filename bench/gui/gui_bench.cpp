// The drawing library's costs on the panel's landscape image (384 x 168, rotation 270), in
// time per call; then the largest sizes, which clipping keeps to the cost of the image.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "epd_gui.h"

namespace {

uint8_t image[168 / 4 * 384];

void landscape() {
    Image_Init(image, 168, 384, ROTATE_270, EPD_WHITE);
    Gui_Clear(EPD_WHITE);
}

template <typename Draw>
void run(benchmark::State& state, Draw draw) {
    landscape();
    for (auto _ : state) {
        draw();
        benchmark::ClobberMemory();
    }
}

void BM_Clear(benchmark::State& state) {
    run(state, [] { Gui_Clear(EPD_WHITE); });
}
BENCHMARK(BM_Clear);

void BM_FilledCircleRadius18(benchmark::State& state) {
    run(state, [] { Gui_Draw_Circle(192, 84, 18, EPD_RED, DRAW_FULL, 1); });
}
BENCHMARK(BM_FilledCircleRadius18);

void BM_FilledRectangle40x40(benchmark::State& state) {
    run(state, [] { Gui_Draw_Rectangle(100, 60, 140, 100, EPD_BLACK, DRAW_FULL, 1); });
}
BENCHMARK(BM_FilledRectangle40x40);

void BM_DottedLineAcross(benchmark::State& state) {
    run(state, [] { Gui_Draw_Line(1, 1, 384, 168, EPD_BLACK, 1, LINE_DOTTED); });
}
BENCHMARK(BM_DottedLineAcross);

void BM_SolidLineAcross(benchmark::State& state) {
    run(state, [] { Gui_Draw_Line(1, 1, 384, 168, EPD_BLACK, 1, LINE_SOLID); });
}
BENCHMARK(BM_SolidLineAcross);

void BM_ClearWindowsWhole(benchmark::State& state) {
    run(state, [] { Gui_ClearWindows(0, 0, 384, 168, EPD_YELLOW); });
}
BENCHMARK(BM_ClearWindowsWhole);

// The largest arguments: each covers the whole image and no more.
void BM_PointOfSize65535(benchmark::State& state) {
    run(state, [] { Gui_Draw_Point(192, 84, EPD_RED, 65535, DOT_CENTERED); });
}
BENCHMARK(BM_PointOfSize65535)->Unit(benchmark::kMicrosecond);

void BM_FilledCircleRadius65535(benchmark::State& state) {
    run(state, [] { Gui_Draw_Circle(192, 84, 65535, EPD_RED, DRAW_FULL, 1); });
}
BENCHMARK(BM_FilledCircleRadius65535)->Unit(benchmark::kMicrosecond);

void BM_ClearWindows65535(benchmark::State& state) {
    run(state, [] { Gui_ClearWindows(0, 0, 65535, 65535, EPD_YELLOW); });
}
BENCHMARK(BM_ClearWindows65535)->Unit(benchmark::kMicrosecond);

void BM_LineOfWidth65535(benchmark::State& state) {
    run(state, [] { Gui_Draw_Line(0, 0, 65535, 65535, EPD_BLACK, 65535, LINE_SOLID); });
}
BENCHMARK(BM_LineOfWidth65535)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
