// epd-show of a 12-megapixel phone photo, stage by stage and as a whole, beside libjpeg's own
// decode of the same file at 1/8 scale (djpeg -scale 1/8, Debian's libjpeg-turbo-progs): the
// floor any conversion of it stands on.
//
// The photo is made when the benchmark starts (bench/common.h), 4,000 x 3,000: about as large as a
// phone's.
//
//   BM_Decode      the JPEG decoded at 1/8 scale and resampled to the panel (fit_file)
//   BM_Prepare     tones, roles and gamut mapping
//   BM_Halftone    error diffusion and the search, and packing
//   BM_BringUp     the board and the panel's initialisation on the simulated board
//   BM_Command     `epd-show FILE` from its start to the frame's first 1,000 bytes, where the
//                  simulated board ends it (EPD_SIM_SIGNAL=KILL@upload), taken in turn with
//                  `djpeg -scale 1/8 FILE`; counters give the fastest and the median of each,
//                  and the ratios of them
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "2in9_epd.h"
#include "epd_sim.h"
#include "common.h"
#include "pipeline.h"

extern char** environ;

namespace {

using namespace epdconv;

constexpr int kWidth = 4000, kHeight = 3000;

// The photo, written to a file of its own.
const std::string& photo() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() /
                               ("epd-bench-12mpx-" + std::to_string(getpid()) + ".jpg"))
                                  .string();
        const std::vector<std::uint8_t> jpeg = epdbench::photo_jpeg(kWidth, kHeight);
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
        return p;
    }();
    return path;
}

// What epd-show converts with: the default options.
const Options kOptions{};

std::array<Vec3, 4> colours() {
    return palette(kOptions.palette);
}

std::vector<Inks> exact() {
    const Inks pure{{{255, 255, 255}, {255, 255, 0}, {255, 0, 0}, {0, 0, 0}}};
    return {inks_of(kOptions), pure};
}

void BM_Decode(benchmark::State& state) {
    const std::string& path = photo();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fit_file(path, kOptions));
    }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Prepare(benchmark::State& state) {
    const Fitted fitted = fit_file(photo(), kOptions);
    for (auto _ : state) {
        LinearImage image = fitted.image;
        apply_tone(image, kOptions);
        benchmark::DoNotOptimize(
            prepare(image, colours(), exact(), Closeness::Ciede2000, kOptions.tone));
    }
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Halftone(benchmark::State& state) {
    LinearImage image = fit_file(photo(), kOptions).image;
    apply_tone(image, kOptions);
    const Roles roles = prepare(image, colours(), exact(), Closeness::Ciede2000, kOptions.tone);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pack(diffuse(image, colours(), kOptions.dither, &roles, true), false));
    }
}
BENCHMARK(BM_Halftone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_BringUp(benchmark::State& state) {
    epdsim::Config quiet;
    quiet.picture_dir.clear();
    quiet.report = false;
    std::FILE* saved = stdout;  // the bring-up's messages are not the benchmark's
    stdout = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        epdsim::reset(quiet);
        const bool up = EPD_GPIO_Init() && EPD_HW_Init();
        state.PauseTiming();
        EPD_DeepSleep();
        EPD_Shutdown();
        state.ResumeTiming();
        if (!up) {
            state.SkipWithError("the simulated panel did not come up");
            break;
        }
    }
    std::fclose(stdout);
    stdout = saved;
}
BENCHMARK(BM_BringUp)->Unit(benchmark::kMillisecond);

// Runs a command to its end, its output thrown away: the seconds it took, or -1 when it could
// not be started.
double run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> all(env);
    for (char** e = environ; *e != nullptr; ++e) {
        all.emplace_back(*e);
    }
    for (const std::string& e : all) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Command(benchmark::State& state) {
    const std::string& path = photo();
    const std::string run_dir =
        (std::filesystem::temp_directory_path() / ("epd-bench-run-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(run_dir);
    std::vector<double> show, djpeg;
    for (auto _ : state) {
        djpeg.push_back(run({"djpeg", "-scale", "1/8", "-outfile", "/dev/null", path}, {}));
        show.push_back(run({EPD_SHOW, path}, {"EPD_SIM_DIR=", "EPD_SIM_SIGNAL=KILL@upload",
                                              "EPD_SIM_RUN_DIR=" + run_dir}));
        if (djpeg.back() < 0 || show.back() < 0) {
            state.SkipWithError("djpeg (libjpeg-turbo-progs) or epd-show could not be started");
            break;
        }
    }
    std::filesystem::remove_all(run_dir);
    if (djpeg.empty() || djpeg.back() < 0 || show.back() < 0) {
        return;
    }
    const double show_min = *std::min_element(show.begin(), show.end());
    const double djpeg_min = *std::min_element(djpeg.begin(), djpeg.end());
    state.counters["show_ms"] = show_min * 1e3;
    state.counters["djpeg_ms"] = djpeg_min * 1e3;
    state.counters["ratio"] = show_min / djpeg_min;
    state.counters["show_med_ms"] = epdbench::median(show) * 1e3;
    state.counters["djpeg_med_ms"] = epdbench::median(djpeg) * 1e3;
    state.counters["ratio_med"] = epdbench::median(show) / epdbench::median(djpeg);
}
BENCHMARK(BM_Command)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(photo());
    return 0;
}
