// The commands as a shell and a terminal see them: Ctrl-C signals the whole foreground process
// group, and a shell loop stops only when the command it ran was killed by the signal; nohup
// starts a command with SIGHUP ignored, and it must stay so; and a hint follows the message it
// explains in a log of both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

const std::string kDemo = EPD_DEMO_PATH;
const std::string kShow = EPD_SHOW_PATH;
const std::string kText = EPD_TEXT_PATH;
const std::string kDoctor = EPD_DOCTOR_PATH;

// A stored picture to show, in `dir`.
std::string stored_picture(const std::string& dir) {
    const std::string path = dir + "/in.bin";
    std::ofstream(path, std::ios::binary) << std::string(16128, '\0');
    return path;
}

std::string slurp(const std::string& path) {
    const std::vector<std::uint8_t> bytes = epdtest::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// The processes of process group `group` whose name is `name`.
std::vector<pid_t> in_group(pid_t group, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so read from its last ')'.
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && line.substr(open + 1, close - open - 1) == name) {
            found.push_back(std::stoi(line.substr(0, open)));
        }
    }
    return found;
}

// Whether `pid` has a handler for `sig` (its SigCgt mask in /proc).
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (sig - 1)) & 1;
        }
    }
    return false;
}

struct LoopCase {
    const char* name;
    const char* program;  // as /proc names it
    std::string command;  // run twice by the loop
};

void PrintTo(const LoopCase& c, std::ostream* os) {
    *os << c.name;
}

class ShellLoop : public testing::TestWithParam<LoopCase> {};

// `for ...; do COMMAND; echo after; done` in a process group of its own, as a terminal's
// foreground job is. Once the command catches SIGINT, the whole group gets one, as Ctrl-C gives
// it. The command stops safely and dies of the signal, and so the shell stops the loop.
TEST_P(ShellLoop, CtrlCStopsTheLoop) {
    const LoopCase& c = GetParam();
    const epdtest::TempDir temp(std::string("loop-") + c.name);
    const std::string dir = temp.path();
    stored_picture(dir);
    const std::string script = "cd " + dir + " && for i in 1 2; do " + c.command +
                               "; echo \"after $i\"; done >out 2>err </dev/null";
    const std::string run_dir = dir + "/sim-run";
    const std::vector<std::string> env_text = {"EPD_SIM_DIR=" + dir + "/sim",
                                               "EPD_SIM_RUN_DIR=" + run_dir,
                                               "EPD_SIM_REFRESH_MS=300", "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (const std::string& e : env_text) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);

    const pid_t shell = epdtest::start_shell("/bin/bash", script, true, env.data());
    ASSERT_GT(shell, 0);

    // The first run of the command, once it is ready for the signal.
    bool ready = false;
    for (int i = 0; i < 2000 && !ready; ++i) {
        for (pid_t pid : in_group(shell, c.program)) {
            ready = ready || catches(pid, SIGINT);
        }
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(ready) << c.program << " never caught SIGINT";
    kill(-shell, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(shell, &status, 0), shell);

    EXPECT_EQ(slurp(dir + "/out").find("after"), std::string::npos) << slurp(dir + "/out");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const std::string err = slurp(dir + "/err");
    EXPECT_NE(err.find(std::string(c.program) + ": stopped by SIGINT; "), std::string::npos) << err;
    EXPECT_NE(err.find("epd-sim: "), std::string::npos) << "the board's report: " << err;
    EXPECT_EQ(err.find("protocol breach:"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Commands, ShellLoop,
                         testing::Values(LoopCase{"Demo", "epd-demo", kDemo},
                                         LoopCase{"Show", "epd-show", kShow + " in.bin"},
                                         LoopCase{"Text", "epd-text", kText + " hello"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NohupCase {
    const char* name;
    std::string command;
    const char* phase;  // where the board sends SIGHUP
};

void PrintTo(const NohupCase& c, std::ostream* os) {
    *os << c.name;
}

class Nohup : public testing::TestWithParam<NohupCase> {};

// Started by nohup, a command that gets SIGHUP runs on to the end.
TEST_P(Nohup, KeepsSighupIgnored) {
    const NohupCase& c = GetParam();
    const epdtest::TempDir temp(std::string("nohup-") + c.name);
    const std::string dir = temp.path();
    stored_picture(dir);
    const auto r = epdtest::run(
        "nohup sh -c 'cd " + dir + " && exec " + c.command + "'",
        {{"EPD_SIM_DIR", dir + "/sim"}, {"EPD_SIM_SIGNAL", std::string("HUP@") + c.phase}});
    EXPECT_EQ(r.status, 0) << r.signal << " " << r.err;
    EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("protocol breach:"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, Nohup,
                         testing::Values(NohupCase{"Show", kShow + " in.bin", "upload"},
                                         NohupCase{"Text", kText + " hello", "refresh"},
                                         NohupCase{"Doctor", kDoctor, "bring-up"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first stop signal is answered at once, while the refresh it interrupted still runs: the
// line on standard error says what the program waits for, for how long at most, and that a
// second signal quits at once. The simulated refresh lasts 3 s, so a line that came only at
// its end would find the program gone.
TEST(StopLine, ComesBeforeTheRefreshUnderWayEnds) {
    const epdtest::TempDir temp("stop-line");
    const std::string dir = temp.path();
    const std::string picture = stored_picture(dir);
    for (const std::string& command : {kShow + " " + picture, kText + " hello", kDemo}) {
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            close(err[1]);
            setenv("EPD_SIM_DIR", "", 1);
            setenv("EPD_SIM_RUN_DIR", epdtest::shared_run_dir().c_str(), 1);
            setenv("EPD_SIM_SIGNAL", "INT@refresh", 1);
            setenv("EPD_SIM_REFRESH_MS", "3000", 1);
            setenv("EPD_BUSY_TIMEOUT_MS", "10000", 1);
            execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null").c_str(), nullptr);
            _exit(127);
        }
        close(err[1]);
        FILE* from = fdopen(err[0], "r");
        char line[512] = {};
        const bool got = fgets(line, sizeof line, from) != nullptr;
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        std::string rest;
        for (char more[512]; fgets(more, sizeof more, from) != nullptr;) {
            rest += more;
        }
        fclose(from);
        waitpid(child, &status, 0);
        ASSERT_TRUE(got) << command;
        EXPECT_EQ(std::string(line).substr(std::string(line).find(':')),
                  ": SIGINT: waiting for the panel to finish and go to sleep (at most 20 s); a "
                  "second signal quits at once and may leave the panel powered\n")
            << command;
        EXPECT_EQ(ended, 0) << command << ": the line came only once the program had ended";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << command << rest;
        EXPECT_NE(rest.find("stopped by SIGINT; the panel is in deep sleep"), std::string::npos)
            << command << ": " << rest;
    }
}

// A board or panel failure in a command: its line and the hint after it on standard error, so
// that a log that keeps standard error (cron, the journal) records what failed; nothing on
// standard output; the bring-up lines only with --verbose.
TEST(Hints, FollowTheMessageTheyExplainOnStandardError) {
    const epdtest::TempDir temp("hints");
    const std::string dir = temp.path();
    const std::string picture = stored_picture(dir);
    const struct {
        const char* fault;
        const char* message;
    } faults[] = {{"no-spi", "lgpio lib init failed!\n"},
                  {"lines-busy", "GPIO 17 is in use by python3\n"},
                  {"busy-stuck", "e-Paper busy wait timed out\n"}};
    for (const std::string& command : {kShow + " " + picture, kText + " hello"}) {
        for (const auto& c : faults) {
            for (const bool verbose : {false, true}) {
                const std::string what = command + " " + c.fault + (verbose ? " verbose" : "");
                const auto r = epdtest::run(command + (verbose ? " --verbose" : ""),
                                            {{"EPD_SIM_DIR", ""},
                                             {"EPD_SIM_FAULT", c.fault},
                                             {"EPD_BUSY_TIMEOUT_MS", "200"}});
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.out, "") << what;
                const std::size_t message = r.err.find(c.message), hint = r.err.find("hint: ");
                ASSERT_NE(message, std::string::npos) << what << ": " << r.err;
                EXPECT_LT(message, hint) << what << ": " << r.err;
                EXPECT_EQ(r.err.find("Init gpio for lgpio\n") != std::string::npos, verbose)
                    << what << ": " << r.err;
            }
        }
    }
}

}  // namespace
