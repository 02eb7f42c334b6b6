// The programs under test run as a user runs them, from a shell, with what they print kept.
#ifndef EPD_TESTS_RUN_H
#define EPD_TESTS_RUN_H

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace epdtest {

// How a command ended and what it printed.
struct Run {
    int status = -1;  // the exit status, or -1 when it did not exit normally
    int signal = 0;   // the signal that killed it, or 0
    std::string out;
    std::string err;
};

// Both runs below give the command no standard input and start it by start_shell(), with the
// stop signals at their default actions however this test was started.

// Runs one program, `command_line` (the program and its arguments), with `env` set for it: the
// shell execs it, so that how the program itself ended is seen. It runs in this process's
// folder, and EPD_SIM_RUN_DIR is shared_run_dir() unless `env` says otherwise.
Run run(const std::string& command_line, const std::map<std::string, std::string>& env = {});

// Runs `command_line`, a shell command line (settings in front and `&&` allowed; `exec` in
// front shows how the program itself ended), in `dir`; the programs it starts share a simulated
// board of their own there (EPD_SIM_RUN_DIR is dir/.sim-run).
Run run(const std::filesystem::path& dir, const std::string& command_line);

// The simulated board's run folder (EPD_SIM_RUN_DIR) of the programs this test process starts
// with run(command_line, env): they see each other's line claims, and no other test's.
std::string shared_run_dir();

// Starts `shell -c line` with SIGINT, SIGTERM, SIGHUP and SIGQUIT at their default actions and
// none blocked, whatever this test was started with; in a process group of its own, as a
// terminal's foreground job is, when `own_group`. `env` null: this process's environment.
// The child's pid, or -1.
pid_t start_shell(const std::string& shell, const std::string& line, bool own_group = false,
                  char* const* env = nullptr);

}  // namespace epdtest

#endif
