// A playlist's folder of pictures that cannot be read (empty .png files): the round a fresh
// folder source makes through all of them, from listing the folder to its one summary line.
// The time should grow with the folder's size, not with its square.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sources.h"

namespace {

namespace fs = std::filesystem;

void BM_UnreadableFolderRound(benchmark::State& state) {
    const fs::path dir =
        fs::temp_directory_path() / ("epd-folder-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (int i = 0; i < state.range(0); ++i) {
        std::ofstream(dir / ("p" + std::to_string(i) + ".png"));
    }
    const epdserve::EntryConfig entry{"folder", dir.string(), nlohmann::json::object()};
    // The summary lines are the benchmark's noise, not its output.
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (auto _ : state) {
        auto source = epdserve::make_source(entry, {}, "bench");
        try {
            source->next(epdserve::Clock::now());
        } catch (const epdserve::SourceError&) {
            // none of them can be read: the round's end
        }
    }
    dup2(saved, 2);
    close(saved);
    close(null);
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UnreadableFolderRound)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(16000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
