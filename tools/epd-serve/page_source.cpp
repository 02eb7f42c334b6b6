// A web page drawn at the panel's size by a headless Chromium, then converted. The browser
// runs as a program of its own with a profile folder of its own, is given a budget of virtual
// time for the page's scripts, and is killed when it takes longer than the entry's timeout.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "epd_convert.h"
#include "requests.h"
#include "sources.h"

namespace epdserve {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a dashboard's scripts get to fetch and draw before the picture is taken, in seconds,
// and how long the browser may take in all.
constexpr int kDefaultBudget = 5;
constexpr int kDefaultTimeout = 30;
constexpr int kLongest = kLongestSourceTimeout;
// How often the browser is looked at while it works.
constexpr auto kPoll = std::chrono::milliseconds(20);

class PageSource : public Source {
   public:
    PageSource(std::string url, epdconv::Options options, int budget, int timeout,
               SourceSettings settings)
        : url_(std::move(url)),
          options_(std::move(options)),
          budget_(budget),
          timeout_(timeout),
          settings_(std::move(settings)) {}

    std::optional<Picture> next(Clock::time_point) override {
        const std::string where = "page " + shown_address(url_) + ": ";
        if (settings_.browser.empty()) {
            throw SourceError(where + "no headless browser (chromium-headless-shell) found");
        }
        const fs::path dir = settings_.work_dir;
        const fs::path shot = dir / "page.png";
        std::error_code ec;
        fs::remove(shot, ec);
        const bool landscape = options_.orientation == epdconv::Orientation::Landscape;
        const int w = landscape ? epdconv::kPanelHeight : epdconv::kPanelWidth;
        const int h = landscape ? epdconv::kPanelWidth : epdconv::kPanelHeight;
        run_browser({settings_.browser, "--headless", "--disable-gpu", "--hide-scrollbars",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--mute-audio",
                     "--user-data-dir=" + (dir / "browser-profile").string(),
                     "--window-size=" + std::to_string(w) + "," + std::to_string(h),
                     "--virtual-time-budget=" + std::to_string(budget_ * 1000),
                     "--screenshot=" + shot.string(), url_},
                    dir / "browser.log", where);
        if (!fs::exists(shot, ec)) {
            throw SourceError(where + "the browser made no picture (see " +
                              (dir / "browser.log").string() + ")");
        }
        Picture p;
        try {
            const std::vector<std::uint8_t> bytes = epdconv::read_file(shot.string());
            in_turn(settings_.with_converter, [&] { p = convert_picture(bytes, options_); });
        } catch (const epd::BadInput& e) {
            throw SourceError(where + e.what());
        }
        p.what = "page: " + shown_address(url_);
        return p;
    }

    json status() override { return {{"kind", "page"}, {"page", shown_address(url_)}}; }

   private:
    void run_browser(std::vector<std::string> args, const fs::path& log,
                     const std::string& where) const {
        if (geteuid() == 0) {
            // Chromium's sandbox will not start as root; the service's own unit runs it as a
            // user of its own, where the sandbox stays.
            args.insert(args.begin() + 1, "--no-sandbox");
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            throw SourceError(where + "cannot start the browser");
        }
        if (pid == 0) {
            setpgid(0, 0);  // its helpers with it, to be killed together
            const int null = open("/dev/null", O_RDONLY);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (null < 0 || out < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
                _exit(127);
            }
            // The service's stop signals are blocked in its threads; the browser wants its own.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid, pid);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                break;
            }
            if (std::chrono::steady_clock::now() >= until) {
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                throw SourceError(where + "not drawn within " + std::to_string(timeout_) + " s");
            }
            if (giving_way(settings_)) {
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                throw SourceError(where + kGivenUp);
            }
            std::this_thread::sleep_for(kPoll);
        }
        // Helpers it left behind go with it.
        kill(-pid, SIGKILL);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw SourceError(where + "the browser failed (see " + log.string() + ")");
        }
    }

    const std::string url_;
    const epdconv::Options options_;
    const int budget_;
    const int timeout_;
    const SourceSettings settings_;
};

int seconds(const json& options, const char* key, int fallback, const std::string& where) {
    if (!options.contains(key)) {
        return fallback;
    }
    const json& v = options[key];
    if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > kLongest) {
        throw epd::BadInput(where + "." + key + ": seconds, from 1 to " + std::to_string(kLongest));
    }
    return v.get<int>();
}

}  // namespace

std::unique_ptr<Source> make_page_source(const EntryConfig& entry, const SourceSettings& settings,
                                         const std::string& where) {
    const std::string url = entry_address(entry, where, true);
    const json& options = entry.options;
    const int budget = seconds(options, "budget", kDefaultBudget, where);
    const int timeout = seconds(options, "timeout", kDefaultTimeout, where);
    if (budget >= timeout) {
        throw epd::BadInput(where + ": budget must be shorter than timeout");
    }
    return std::make_unique<PageSource>(
        url, entry_picture_options(options, {"budget", "timeout"}, settings, where), budget,
        timeout, settings);
}

}  // namespace epdserve
