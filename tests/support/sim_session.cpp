#include "sim_session.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "2in9_epd.h"
#include "files.h"

namespace epdtest {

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

std::string fake_cpuinfo(const std::string& model_line) {
    static const TempDir dir("fake-cpuinfo");
    const std::string file = dir / "cpuinfo";
    std::ofstream(file) << "processor\t: 0\n" << model_line << "\n";
    return file;
}

}  // namespace epdtest
