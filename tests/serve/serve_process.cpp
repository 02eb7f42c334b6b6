/*
 * Runs a program as a child process with its own folder, environment and output files, and drives
 * an epd-serve child over HTTP. The constructor sets up folders and options, starts the child
 * through spawn and polls its error log for the port; client() and status() then talk to that
 * port. Log, status and frames are read afresh at every call. pid_ is above 0 only while a child
 * is still to be reaped, which is what stop() and the destructor go by.
 */
#include "serve_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace servetest {

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

pid_t spawn(const fs::path& dir, const std::string& name, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // "TMPDIR=/tmp" is looked up as "TMPDIR". An inherited entry that env replaces is left
        // out, so the child sees the new value and not two of one name.
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            environment.push_back(entry);
        }
    }
    for (const auto& [key, value] : env) {
        environment.push_back(key + "=" + value);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The pointers lead into the strings of environment, which must not grow from here on.
    for (const std::string& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const std::string out = (dir / (name + ".out")).string();
    const std::string err = (dir / (name + ".err")).string();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "r", stdin) ||
            !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) {
            // _exit skips the parent's exit handlers and unflushed stdio buffers, which fork
            // copied.
            _exit(127);
        }
        // There is no PATH search, so argv[0] must be a path; execve returns only when it failed.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

ServeProcess::ServeProcess(const fs::path& dir, std::vector<std::string> args,
                           std::map<std::string, std::string> env)
    : dir_(dir) {
    fs::create_directories(dir / "run");
    // emplace keeps a value the caller gave: a test's EPD_SIM_REFRESH_MS of 200 stays, and 50 is
    // just the default.
    env.emplace("EPD_SIM_DIR", (dir / "sim").string());
    env.emplace("EPD_SIM_RUN_DIR", (dir / "run").string());
    env.emplace("EPD_SIM_REFRESH_MS", "50");
    // Port 0 has the kernel pick a free port, which the loop below learns from the log.
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    }
    args.insert(args.begin(), EPD_SERVE_BIN);
    // An earlier run's lines would name its port.
    fs::remove(dir / "serve.err");
    pid_ = spawn(dir, "serve", args, env);
    const std::string mark = "listening on http://127.0.0.1:";
    // 1000 turns of 10 ms bound the wait to about 10 s. If the child ends or the time runs out,
    // port_ stays 0 and listening() is false.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        const std::string text = err();
        if (const std::size_t at = text.find(mark); at != std::string::npos) {
            port_ = std::atoi(text.c_str() + at + mark.size());
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped: a later stop() must not signal a pid the system may have given to
            // another process.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServeProcess::~ServeProcess() {
    if (pid_ > 0) {
        stop(SIGKILL);
    }
}

httplib::Client ServeProcess::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
}

std::string ServeProcess::err() const {
    return slurp(dir_ / "serve.err");
}

// Returns -1 when there is no child left, so a second call does nothing.
int ServeProcess::stop(int sig) {
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, sig);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return status;
}

nlohmann::json ServeProcess::status() const {
    httplib::Client c = client();
    const auto res = c.Get("/api/status");
    if (!res || res->status != 200) {
        return nullptr;
    }
    // A body that is not JSON gives a discarded value instead of an exception; wait_for polls on,
    // as that is no object.
    return nlohmann::json::parse(res->body, nullptr, false);
}

bool ServeProcess::wait_for(const std::function<bool(const nlohmann::json&)>& done,
                            std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const nlohmann::json s = status();
        if (s.is_object() && done(s)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::vector<std::uint8_t>> ServeProcess::frames() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (int n = 1;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%02d.bin", n);
        const fs::path path = dir_ / "sim" / name;
        if (!fs::exists(path)) {
            return out;
        }
        const std::string bytes = slurp(path);
        out.emplace_back(bytes.begin(), bytes.end());
    }
}

std::uint64_t shown_id(const nlohmann::json& status) {
    return status.contains("shown") && status["shown"].is_object()
               ? status["shown"]["id"].get<std::uint64_t>()
               : 0;
}

namespace {

// "HH:MM-HH:MM" from `from` seconds after now to `to` seconds after, in UTC.
std::string quiet_hours_from_now(int from, int to) {
    // At 23:30 the window of an hour either way comes out as "22:30-00:30", across midnight.
    const auto hh_mm = [](std::time_t t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[8];
        std::strftime(text, sizeof text, "%H:%M", &tm);
        return std::string(text);
    };
    const std::time_t now = std::time(nullptr);
    return hh_mm(now + from) + "-" + hh_mm(now + to);
}

}  // namespace

std::string quiet_hours_around_now() {
    return quiet_hours_from_now(-3600, 3600);
}

std::string quiet_hours_away_from_now() {
    return quiet_hours_from_now(2 * 3600, 3 * 3600);
}

}  // namespace servetest
