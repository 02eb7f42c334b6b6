// Test support for code that runs against the simulated board.
#ifndef EPD_TESTS_SIM_SESSION_H
#define EPD_TESTS_SIM_SESSION_H

#include <cstdint>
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

// A file holding a CPU description with `model_line` in it, for playing a given board: name it in
// EPD_CPUINFO, which board detection then reads in place of /proc/cpuinfo.
std::string fake_cpuinfo(const std::string& model_line);

}  // namespace epdtest

#endif
