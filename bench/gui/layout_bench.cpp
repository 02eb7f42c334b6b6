// The outline text's layout as a text grows: a word with no place to break it (each line cut
// inside it), and words with spaces between them, wrapped to the panel's landscape width. The
// time a character should stay the same whatever the length (Complexity: oN).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "epd_text.h"

namespace {

using Font = std::unique_ptr<GuiOutlineFont, GuiFontCloser>;

void lay_out(benchmark::State& state, const std::string& unit) {
    const Font font(Gui_Open_Font("DejaVu Sans", 24, TEXT_CRISP));
    if (font == nullptr) {
        state.SkipWithError(Gui_Font_Error());
        return;
    }
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) {
        text += unit;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Gui_Lay_Out_Text(text.c_str(), font.get(), 376));
    }
    state.SetComplexityN(state.range(0));
}

void BM_LayOutLongWord(benchmark::State& state) {
    lay_out(state, "W");
}
BENCHMARK(BM_LayOutLongWord)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_LayOutWords(benchmark::State& state) {
    lay_out(state, "Wo ");
}
BENCHMARK(BM_LayOutWords)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
