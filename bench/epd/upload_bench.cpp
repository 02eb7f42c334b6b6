// A full frame through the driver into the simulated panel: command 0x10 and 16,128 data
// bytes, each a DC line write and a one-byte SPI transfer.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "2in9_epd.h"
#include "epd_sim.h"

namespace {

void BM_FrameUpload(benchmark::State& state) {
    epdsim::Config quiet;
    quiet.picture_dir.clear();
    quiet.report = false;
    epdsim::reset(quiet);
    std::FILE* saved = stdout;  // the bring-up's messages are not the benchmark's
    stdout = std::fopen("/dev/null", "w");
    const bool up = EPD_GPIO_Init() && EPD_HW_Init();
    std::fclose(stdout);
    stdout = saved;
    if (!up) {
        state.SkipWithError("the simulated panel did not come up");
        return;
    }
    for (auto _ : state) {
        Epaper_Write_Command(0x10);
        for (unsigned i = 0; i < EPD_FRAME_BYTES; ++i) {
            Epaper_Write_Data(static_cast<uint8_t>(i));
        }
    }
    const double bytes = static_cast<double>(state.iterations()) * EPD_FRAME_BYTES;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // Shown as seconds per byte with an SI prefix: "37n" is 37 ns.
    state.counters["per_byte"] =
        benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameUpload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
