// One frame and its refresh on the simulated panel, in each of the driver's modes: the demo's
// (a tight busy loop, one transfer per byte) and the polite one every other program uses. Per
// refresh it gives the processor time the program took (CPU), the share of one core that is
// over the whole refresh, and the reads of the busy line in the refresh's wait; per frame (with
// its 0x10 and refresh commands) the SPI transfers and the line writes, each a system call on a
// Pi. The simulated panel stays busy for 500 ms per refresh; the real one takes 20-30 s.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>

#include "2in9_epd.h"
#include "epd_sim.h"

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(500);

epdsim::Config board(bool trace) {
    epdsim::Config c;
    c.picture_dir.clear();
    c.report = false;
    c.run_dir.clear();
    c.trace = trace;
    c.timings.refresh = kRefresh;
    return c;
}

// A fresh simulated board, brought up and set up for a frame.
bool bring_up(bool trace) {
    epdsim::reset(board(trace));
    std::FILE* saved = stdout;  // the bring-up's messages are not the benchmark's
    stdout = std::fopen("/dev/null", "w");
    const bool up = EPD_GPIO_Init() && EPD_HW_Init();
    std::fclose(stdout);
    stdout = saved;
    return up;
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_Refresh(benchmark::State& state, EpdIoMode mode) {
    EPD_SetIoMode(mode);
    // One frame on a traced board for the counts; tracing is left out of the timed runs.
    const bool up = bring_up(true);
    epdsim::clear_events();
    if (!up || !EPD_WhiteScreen_White()) {
        state.SkipWithError("the simulated panel did not come up");
        return;
    }
    double transfers = 0;
    double line_writes = 0;
    for (const epdsim::Event& e : epdsim::events()) {
        (e.kind == epdsim::Event::SpiWrite ? transfers : line_writes) += 1;
    }
    EPD_Shutdown();

    if (!bring_up(false)) {
        state.SkipWithError("the simulated panel did not come up");
        return;
    }
    const std::uint64_t reads_before = epdsim::busy_reads();
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!EPD_WhiteScreen_White()) {
            state.SkipWithError("a refresh failed");
            break;
        }
    }
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double refreshes = static_cast<double>(state.iterations());
    state.counters["core_share_pct"] = 100.0 * cpu / wall;
    state.counters["busy_reads_per_wait"] =
        static_cast<double>(epdsim::busy_reads() - reads_before) / refreshes;
    state.counters["spi_transfers_per_frame"] = transfers;
    state.counters["line_writes_per_frame"] = line_writes;
    EPD_Shutdown();
    EPD_SetIoMode(EpdIoMode::Demo);
}
BENCHMARK_CAPTURE(BM_Refresh, demo, EpdIoMode::Demo)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Refresh, polite, EpdIoMode::Polite)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
