#include "panel_model.h"

#include <algorithm>
#include <cstdio>

namespace epdsim {
namespace {

std::string describe_byte(bool is_data, std::uint8_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%02X", is_data ? "data byte" : "command", value);
    return text;
}

// Command 0x61 takes the active area as two big-endian 16-bit values, width then height.
constexpr std::array<std::uint8_t, 4> kPanelResolution{0, kPanelWidth & 0xFF, kPanelHeight >> 8,
                                                       kPanelHeight & 0xFF};

}  // namespace

PanelModel::PanelModel(PanelTimings timings, bool busy_stuck)
    : timings_(timings), busy_stuck_(busy_stuck) {}

std::string format_micros(Clock::duration d) {
    const double us = std::chrono::duration<double, std::micro>(d).count();
    char text[32];
    std::snprintf(text, sizeof text, us < 10 ? "%.1f µs" : "%.0f µs", us);
    return text;
}

void PanelModel::reset_line(int level, Clock::time_point now) {
    if (level == 0) {
        if (!in_reset_) {
            in_reset_ = true;
            reset_fell_ = now;
        }
        end_refusal_run();
        return;
    }
    if (!in_reset_) {
        return;
    }
    // The pulse is measured, not assumed: the program times it with a counted loop whose length
    // depends on the processor.
    const Clock::duration width = now - reset_fell_;
    if (!shortest_pulse_ || width < *shortest_pulse_) {
        shortest_pulse_ = width;
    }
    if (width < timings_.reset_min) {
        in_reset_ = false;
        report("reset pulse of " + format_micros(width) +
               " is shorter than the controller's minimum of " + format_micros(timings_.reset_min) +
               ": it was not reset");
        return;
    }
    // The rising edge restarts the controller: registers, power and sleep are gone, and it
    // holds busy low while it comes up. The frame memory is not cleared, as on the panel.
    in_reset_ = false;
    ++resets_;
    asleep_ = false;
    powered_ = false;
    have_command_ = false;
    registers_.clear();
    frame_bytes_ = 0;
    busy_until_ = now + timings_.reset;
}

int PanelModel::busy_line(Clock::time_point now) const {
    if (busy_stuck_ || in_reset_ || now < busy_until_) {
        return 0;
    }
    return 1;
}

void PanelModel::byte(bool is_data, std::uint8_t value, Clock::time_point now) {
    if (in_reset_) {
        refuse(Breach::InReset, is_data, value);
    } else if (asleep_) {
        refuse(Breach::Asleep, is_data, value);
    } else if (busy_line(now) == 0) {
        refuse(Breach::Busy, is_data, value);
    } else if (is_data && !have_command_) {
        refuse(Breach::NoCommand, is_data, value);
    } else {
        end_refusal_run();
        if (is_data) {
            data(value, now);
        } else {
            command(value, now);
        }
    }
}

void PanelModel::command(std::uint8_t value, Clock::time_point now) {
    have_command_ = true;
    command_ = value;
    data_index_ = 0;
    switch (value) {
        case cmd::kPowerOn:
            powered_ = true;
            busy_until_ = now + timings_.power;
            break;
        case cmd::kPowerOff:
            powered_ = false;
            busy_until_ = now + timings_.power;
            break;
        case cmd::kStartFrame:
            frame_bytes_ = 0;
            break;
        case cmd::kRefresh:
        case cmd::kDeepSleep:
            break;  // they act on their data byte
        default:
            registers_[value].clear();
            break;
    }
}

void PanelModel::data(std::uint8_t value, Clock::time_point now) {
    switch (command_) {
        case cmd::kStartFrame:
            if (frame_bytes_ < kFrameBytes) {
                memory_[frame_bytes_] = value;
            }
            ++frame_bytes_;
            break;
        case cmd::kRefresh:
            if (data_index_ == 0) {
                refresh(now);
            }
            break;
        case cmd::kDeepSleep:
            if (value == kDeepSleepCheck) {
                asleep_ = true;
            }
            break;
        case cmd::kPowerOn:
        case cmd::kPowerOff:
            break;
        default:
            registers_[command_].push_back(value);
            break;
    }
    ++data_index_;
}

void PanelModel::refresh(Clock::time_point now) {
    if (frame_bytes_ != kFrameBytes) {
        report("refresh after " + std::to_string(frame_bytes_) + " frame bytes; a full frame is " +
               std::to_string(kFrameBytes) + " (command 0x10, then one data byte per 4 pixels)");
    }
    if (!configured_for_panel()) {
        report(
            "refresh before the controller was set up for 168 x 384 (command 0x61 with "
            "00 A8 01 80)");
    }
    if (!powered_) {
        report("refresh before power-on (command 0x04)");
    }
    shown_ = memory_;
    ++refreshes_;
    busy_until_ = now + timings_.refresh;
    if (frame_sink_) {
        frame_sink_(shown_, refreshes_);
    }
}

std::vector<std::uint8_t> PanelModel::reg(std::uint8_t command) const {
    auto found = registers_.find(command);
    return found == registers_.end() ? std::vector<std::uint8_t>{} : found->second;
}

bool PanelModel::configured_for_panel() const {
    auto found = registers_.find(cmd::kResolution);
    return found != registers_.end() &&
           std::equal(found->second.begin(), found->second.end(), kPanelResolution.begin(),
                      kPanelResolution.end());
}

void PanelModel::report(const std::string& line) {
    ++breaches_;
    if (breach_sink_) {
        breach_sink_("epd-sim: protocol breach: " + line);
    }
}

void PanelModel::refuse(Breach why, bool is_data, std::uint8_t value) {
    ++refused_;
    if (why == run_) {
        return;
    }
    run_ = why;
    const std::string what = describe_byte(is_data, value);
    switch (why) {
        case Breach::InReset:
            report(what + " sent while reset is held low");
            break;
        case Breach::Busy:
            report(what + " sent while the panel is busy (busy line low)");
            break;
        case Breach::NoCommand:
            report(what + " with no command before it");
            break;
        case Breach::Asleep:
            report(what + " sent while the controller is in deep sleep; only a reset wakes it");
            break;
        case Breach::None:
            break;
    }
}

void PanelModel::end_refusal_run() {
    run_ = Breach::None;
}

}  // namespace epdsim
