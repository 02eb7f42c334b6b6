#include "sim_session.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "2in9_epd.h"

namespace epdtest {

namespace fs = std::filesystem;

epdsim::Config quiet_board() {
    epdsim::Config c;
    c.picture_dir.clear();
    c.trace = true;
    c.report = false;
    c.timings.reset = std::chrono::microseconds(200);
    c.timings.power = std::chrono::microseconds(200);
    c.timings.refresh = std::chrono::milliseconds(1);
    // This test process's own claims only: tests run side by side.
    c.run_dir.clear();
    return c;
}

bool bring_up(const epdsim::Config& config) {
    epdsim::reset(config);
    EPD_SetBusyTimeout(2000);
    return EPD_GPIO_Init();
}

std::vector<Packet> packets(const std::vector<epdsim::PanelByte>& bytes) {
    std::vector<Packet> out;
    for (const epdsim::PanelByte& b : bytes) {
        if (!b.data) {
            out.push_back({b.value, {}});
        } else if (!out.empty()) {
            out.back().data.push_back(b.value);
        }
    }
    return out;
}

std::string describe(const std::vector<Packet>& packets) {
    std::ostringstream s;
    for (const Packet& p : packets) {
        char text[8];
        std::snprintf(text, sizeof text, "%02X:", p.command);
        s << text;
        for (std::size_t i = 0; i < p.data.size() && i < 8; ++i) {
            std::snprintf(text, sizeof text, " %02X", p.data[i]);
            s << text;
        }
        if (p.data.size() > 8) {
            s << " ... (" << p.data.size() << " bytes)";
        }
        s << "\n";
    }
    return s.str();
}

std::string temp_dir(const std::string& name) {
    const char* base = std::getenv("TEST_TMPDIR");
    fs::path dir = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
                   ("epd-test-" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string shared_run_dir() {
    static const std::string dir = temp_dir("sim-run");
    return dir;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

}  // namespace

pid_t start_shell(const std::string& shell, const std::string& line, bool own_group,
                  char* const* env) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&defaults, sig);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        (own_group ? POSIX_SPAWN_SETPGROUP : 0));
    const char* argv[] = {shell.c_str(), "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, shell.c_str(), nullptr, &attr, const_cast<char**>(argv),
                               env != nullptr ? env : environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

Run run(const std::string& command_line, const std::map<std::string, std::string>& env) {
    static int counter = 0;
    const fs::path dir = temp_dir("run-" + std::to_string(counter++));
    std::string line = "exec env";
    // Programs of one test share a board of their own, apart from the tests running beside it.
    if (env.count("EPD_SIM_RUN_DIR") == 0) {
        line += " EPD_SIM_RUN_DIR=" + shell_quote(shared_run_dir());
    }
    for (const auto& [name, value] : env) {
        line += " " + name + "=" + shell_quote(value);
    }
    line += " " + command_line + " >" + shell_quote((dir / "out").string()) + " 2>" +
            shell_quote((dir / "err").string()) + " </dev/null";
    const pid_t pid = start_shell("/bin/sh", line);
    int raw = -1;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) {
        raw = -1;
    }
    Run r;
    r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    r.signal = (raw != -1 && WIFSIGNALED(raw)) ? WTERMSIG(raw) : 0;
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    return r;
}

std::string fake_cpuinfo(const std::string& model_line) {
    const fs::path file = fs::path(temp_dir("fake-cpuinfo")) / "cpuinfo";
    std::ofstream(file) << "processor\t: 0\n" << model_line << "\n";
    return file.string();
}

}  // namespace epdtest
