// Test support for code that runs against the simulated board.
#ifndef EPD_TESTS_SIM_SESSION_H
#define EPD_TESTS_SIM_SESSION_H

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "epd_sim.h"

namespace epdtest {

// A fresh simulated board that traces every call, writes no pictures and keeps quiet; the
// panel's waits are a millisecond or two so tests run fast.
epdsim::Config quiet_board();

// Starts the board afresh from `config` and brings it up through the driver, as the demo does.
// Returns what EPD_GPIO_Init returned.
bool bring_up(const epdsim::Config& config = quiet_board());

// A command followed by its data bytes, as the panel received them.
struct Packet {
    std::uint8_t command;
    std::vector<std::uint8_t> data;
    bool operator==(const Packet&) const = default;
};
std::vector<Packet> packets(const std::vector<epdsim::PanelByte>& bytes);
std::string describe(const std::vector<Packet>& packets);

// The simulated board's run folder (EPD_SIM_RUN_DIR) of the programs this test process starts:
// they see each other's line claims, and no other test's.
std::string shared_run_dir();

// Starts `shell -c line` with SIGINT, SIGTERM, SIGHUP and SIGQUIT at their default actions and
// none blocked, whatever this test was started with; in a process group of its own, as a
// terminal's foreground job is, when `own_group`. `env` null: this process's environment.
// The child's pid, or -1.
pid_t start_shell(const std::string& shell, const std::string& line, bool own_group = false,
                  char* const* env = nullptr);

// Runs a shell command line with its standard output and error captured. EPD_SIM_RUN_DIR is
// shared_run_dir() unless `env` says otherwise. The shell execs the command, so that how the
// command itself ended is seen, and it starts with SIGINT, SIGTERM and SIGHUP at their default
// actions, whatever this test was started with.
struct Run {
    int status;      // the exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that killed it, or 0
    std::string out;
    std::string err;
};
Run run(const std::string& command_line, const std::map<std::string, std::string>& env = {});

// A fresh, empty folder under the test's temporary directory.
std::string temp_dir(const std::string& name);

// A file holding a CPU description with `model_line` in it, for playing a given board: name it in
// EPD_CPUINFO, which board detection then reads in place of /proc/cpuinfo.
std::string fake_cpuinfo(const std::string& model_line);

std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace epdtest

#endif
