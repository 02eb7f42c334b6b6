#include "run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "files.h"

namespace epdtest {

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

// Runs `line`, which sends its standard output and error to the files out and err in `capture`.
Run run_captured(const std::string& line, const TempDir& capture) {
    const pid_t pid = start_shell("/bin/sh", line);
    int raw = -1;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) {
        raw = -1;
    }
    Run r;
    r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    r.signal = (raw != -1 && WIFSIGNALED(raw)) ? WTERMSIG(raw) : 0;
    r.out = slurp(capture / "out");
    r.err = slurp(capture / "err");
    return r;
}

std::string redirections(const TempDir& capture) {
    return " >" + shell_quote(capture / "out") + " 2>" + shell_quote(capture / "err") +
           " </dev/null";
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

std::string shared_run_dir() {
    static const TempDir dir("sim-run");
    return dir.path().string();
}

Run run(const std::string& command_line, const std::map<std::string, std::string>& env) {
    const TempDir capture("run");
    std::string line = "exec env";
    // Programs of one test share a board of their own, apart from the tests running beside it.
    if (env.count("EPD_SIM_RUN_DIR") == 0) {
        line += " EPD_SIM_RUN_DIR=" + shell_quote(shared_run_dir());
    }
    for (const auto& [name, value] : env) {
        line += " " + name + "=" + shell_quote(value);
    }
    return run_captured(line + " " + command_line + redirections(capture), capture);
}

Run run(const fs::path& dir, const std::string& command_line) {
    const TempDir capture("run");
    // Programs in one test's folder share a simulated board of their own, so that tests
    // running side by side never see each other's line claims.
    const std::string line = "cd " + shell_quote(dir.string()) + " && export EPD_SIM_RUN_DIR=" +
                             shell_quote((dir / ".sim-run").string()) + " && " + command_line +
                             redirections(capture);
    return run_captured(line, capture);
}

}  // namespace epdtest
