// epd-serve on the simulated board, its refresh shortened to 50 ms, with a 2-megapixel phone
// photo (bench/common.h, 1,600 x 1,200) posted to it:
//
//   BM_PostToFrame      from sending `POST /api/picture` to the refresh's first 1,000 bytes of
//                       the frame, where the simulated board ends the service
//                       (EPD_SIM_SIGNAL=KILL@upload); a fresh service each run, left a second
//                       after it listens to fill its tables first, as one that runs for days has
//   BM_StatusUnderLoad  `GET /api/status`, one after another, while another connection posts
//                       the photo again and again (--min-interval 0): each answer's time, and
//                       beside it the same with nothing posted
//
// Counters give the fastest and the median of each (ms).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string& photo() {
    static const std::string jpeg = [] {
        const std::vector<std::uint8_t> bytes = epdbench::photo_jpeg(1600, 1200);
        return std::string(bytes.begin(), bytes.end());
    }();
    return jpeg;
}

// epd-serve on a port of its own, in a folder of its own, its messages in serve.err there.
class Service {
   public:
    explicit Service(bool kill_at_upload)
        : dir_(fs::temp_directory_path() / ("epd-post-bench-" + std::to_string(getpid()))) {
        fs::create_directories(dir_ / "run");
        const std::string err = (dir_ / "serve.err").string();
        fs::remove(err);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("EPD_SIM_DIR", "", 1);
            setenv("EPD_SIM_RUN_DIR", (dir_ / "run").c_str(), 1);
            setenv("EPD_SIM_REFRESH_MS", "50", 1);
            if (kill_at_upload) {
                setenv("EPD_SIM_SIGNAL", "KILL@upload", 1);
            }
            if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
                !freopen(err.c_str(), "w", stderr)) {
                _exit(127);
            }
            execl(EPD_SERVE, EPD_SERVE, "--listen", "127.0.0.1:0", "--min-interval", "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string mark = "listening on http://127.0.0.1:";
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::ifstream in(err);
            std::stringstream text;
            text << in.rdbuf();
            if (const std::size_t at = text.str().find(mark); at != std::string::npos) {
                port_ = std::atoi(text.str().c_str() + at + mark.size());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~Service() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    int port() const { return port_; }
    // Waits for the service to end (the simulated board's signal).
    void wait() {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

   private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
    if (!ms.empty()) {
        state.counters[name + "_ms"] = *std::min_element(ms.begin(), ms.end());
        state.counters[name + "_med_ms"] = epdbench::median(ms);
    }
}

void BM_PostToFrame(benchmark::State& state) {
    const std::string& jpeg = photo();
    std::vector<double> times;
    for (auto _ : state) {
        Service service(true);
        if (service.port() == 0) {
            state.SkipWithError("epd-serve did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        httplib::Client client("127.0.0.1", service.port());
        client.set_read_timeout(std::chrono::seconds(30));
        const auto start = Clock::now();
        // The answer may come after the service's end, or not at all: the end is what counts.
        client.Post("/api/picture", jpeg, "image/jpeg");
        service.wait();
        const double ms = ms_since(start);
        times.push_back(ms);
        state.SetIterationTime(ms / 1e3);
    }
    report(state, "frame", times);
}
BENCHMARK(BM_PostToFrame)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

// The status's answers for `seconds`, one after another.
std::vector<double> status_times(int port, double seconds) {
    httplib::Client client("127.0.0.1", port);
    std::vector<double> times;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        const auto start = Clock::now();
        const auto res = client.Get("/api/status");
        if (res && res->status == 200) {
            times.push_back(ms_since(start));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return times;
}

void BM_StatusUnderLoad(benchmark::State& state) {
    const std::string& jpeg = photo();
    for (auto _ : state) {
        Service service(false);
        if (service.port() == 0) {
            state.SkipWithError("epd-serve did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::vector<double> idle = status_times(service.port(), 1);
        std::atomic<bool> posting{true};
        std::atomic<int> posted{0};
        std::thread poster([&] {
            httplib::Client client("127.0.0.1", service.port());
            client.set_read_timeout(std::chrono::seconds(30));
            while (posting) {
                const auto res = client.Post("/api/picture", jpeg, "image/jpeg");
                posted += res && res->status == 202 ? 1 : 0;
            }
        });
        const std::vector<double> busy = status_times(service.port(), 4);
        posting = false;
        poster.join();
        report(state, "idle", idle);
        report(state, "busy", busy);
        if (!busy.empty()) {
            std::vector<double> sorted = busy;
            std::sort(sorted.begin(), sorted.end());
            state.counters["busy_p90_ms"] = sorted[sorted.size() * 9 / 10];
            state.counters["busy_max_ms"] = sorted.back();
        }
        state.counters["posted"] = posted.load();
        state.counters["asked"] = static_cast<double>(busy.size());
    }
}
BENCHMARK(BM_StatusUnderLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
