// The GPIO chips and their lines: opening chips, line info, claims, reads and writes, and what
// the panel sees of the header lines the program drives.
#include <lgpio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "board_state.h"

namespace epdsim::detail {
namespace {

constexpr int kNoSuchLine = LG_BAD_GPIO_NUMBER;
constexpr int kGpiochipOpenFailed = LG_CANNOT_OPEN_CHIP;
// Line info flags.
constexpr std::uint32_t kLineInUse = 1;
constexpr std::uint32_t kLineOutput = 2;

// The line `gpio` of the chip behind `handle`, or an error code in `rc`.
HeldLine* find_line(BoardState& b, int handle, int gpio, int& rc, Chip** chip_out = nullptr) {
    Chip* chip = chip_of(b, handle);
    if (chip == nullptr) {
        rc = kBadHandle;
        return nullptr;
    }
    if (gpio < 0 || gpio >= static_cast<int>(chip->lines.size())) {
        rc = kNoSuchLine;
        return nullptr;
    }
    if (chip_out != nullptr) {
        *chip_out = chip;
    }
    rc = 0;
    return &chip->lines[gpio];
}

void release(HeldLine& held) {
    LineLocks::give_back(held.lock_fd);
    held = HeldLine{};
}

// What the panel sees of a header line the program drives: the reset line restarts the
// controller, and the busy line is the controller's own output, which nothing else may drive.
void drive_header_line(BoardState& b, int gpio, int level, bool newly_output) {
    if (gpio == kResetLine) {
        b.panel.reset_line(level, Clock::now());
    } else if (gpio == kBusyLine && newly_output) {
        b.panel.report_breach("GPIO 24 driven as an output: it fights the panel's busy output");
    }
}

int claim(int handle, int flags, int gpio, bool output, int level) {
    BoardState& b = board();
    int rc = 0;
    Chip* chip = nullptr;
    HeldLine* held = find_line(b, handle, gpio, rc, &chip);
    if (held == nullptr) {
        return rc;
    }
    if (held->line.claimed && held->owner != handle) {
        return kGpioBusy;
    }
    if (!held->line.claimed) {
        if (on_header(b, *chip) && !held_outside(b.config, gpio).empty()) {
            return kGpioBusy;
        }
        std::string holder;
        const int fd = b.locks.take(chip->def.number, gpio, holder);
        if (fd == -1) {
            return kGpioBusy;
        }
        held->lock_fd = fd;
    }
    Line& l = held->line;
    const bool was_output = l.claimed && l.output;
    l.claimed = true;
    l.output = output;
    l.flags = flags;
    held->owner = handle;
    // Each request carries the handle's label as it is now, a claim made again included.
    held->user = b.chip_user.at(handle);
    LineLocks::label(held->lock_fd, held->user);
    if (on_header(b, *chip) && gpio == kResetLine) {
        b.drove_panel = true;
        prepare_pictures(b);
        signal_at(b, Config::Phase::BringUp);
    }
    if (output) {
        l.level = level != 0 ? 1 : 0;
        if (on_header(b, *chip)) {
            drive_header_line(b, gpio, l.level, !was_output);
        }
    }
    return 0;
}

void copy_text(char* to, std::size_t size, const std::string& text) {
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// The chip behind a chip handle, or nullptr.
Chip* chip_of(BoardState& b, int handle) {
    auto found = b.chip_of.find(handle);
    return found == b.chip_of.end() ? nullptr : &b.chips.at(found->second);
}

bool on_header(const BoardState& b, const Chip& chip) {
    return chip.def.number == header_chip(b.config.board);
}

int claim_for_pwm(BoardState& b, int handle, int gpio) {
    int rc = 0;
    const HeldLine* held = find_line(b, handle, gpio, rc);
    if (held == nullptr) {
        return rc;
    }
    if (held->line.claimed && held->owner == handle && held->line.output) {
        return 0;
    }
    return claim(handle, LG_SET_OPEN_DRAIN, gpio, true, 0);
}

int claim_for_use(BoardState& b, int handle, int gpio, bool output, int level) {
    int rc = 0;
    const HeldLine* held = find_line(b, handle, gpio, rc);
    if (held == nullptr) {
        return rc;
    }
    const bool mine = held->line.claimed && held->owner == handle;
    if (mine && (!output || held->line.output)) {
        return 0;
    }
    return claim(handle, mine ? held->line.flags : 0, gpio, output, level);
}

}  // namespace epdsim::detail

using namespace epdsim;
using namespace epdsim::detail;

extern "C" {

int lgGpiochipOpen(int gpioDev) {
    BoardState& b = board();
    // The library's code, with errno as its failed open() of /dev/gpiochipN leaves it.
    if (b.config.fault == Fault::NoGpiochip || b.config.fault == Fault::NoAccess) {
        errno = b.config.fault == Fault::NoAccess ? EACCES : ENOENT;
        return kGpiochipOpenFailed;
    }
    for (const ChipDef& def : layout(b.config.board)) {
        if (def.number == gpioDev) {
            const int handle = b.new_handle();
            b.chip_of[handle] = def.link_to >= 0 ? def.link_to : def.number;
            b.chip_user[handle] = kUnnamedUser;
            return handle;
        }
    }
    errno = ENOENT;
    return kGpiochipOpenFailed;
}

int lgGpiochipClose(int handle) {
    BoardState& b = board();
    Chip* chip = chip_of(b, handle);
    if (chip == nullptr) {
        return kBadHandle;
    }
    for (HeldLine& held : chip->lines) {
        if (held.line.claimed && held.owner == handle) {
            release(held);
        }
    }
    b.chip_of.erase(handle);
    b.chip_user.erase(handle);
    return 0;
}

int lgGpioGetChipInfo(int handle, lgChipInfo_p chipInfo) {
    BoardState& b = board();
    const Chip* chip = chip_of(b, handle);
    if (chip == nullptr) {
        return kBadHandle;
    }
    // Through a link the kernel names the chip the link points at.
    chipInfo->lines = static_cast<std::uint32_t>(chip->def.lines);
    copy_text(chipInfo->name, sizeof chipInfo->name, "gpiochip" + std::to_string(chip->def.number));
    copy_text(chipInfo->label, sizeof chipInfo->label, chip->def.label);
    return 0;
}

int lgGpioGetLineInfo(int handle, int gpio, lgLineInfo_p lineInfo) {
    BoardState& b = board();
    int rc = 0;
    Chip* chip = nullptr;
    const HeldLine* held = find_line(b, handle, gpio, rc, &chip);
    if (held == nullptr) {
        return rc;
    }
    std::string user;
    std::uint32_t flags = 0;
    if (held->line.claimed) {
        user = held->user;
        flags = kLineInUse | (held->line.output ? kLineOutput : 0);
    } else if (const std::string kernel = on_header(b, *chip) ? held_outside(b.config, gpio) : "";
               !kernel.empty()) {
        user = kernel;
        flags = kLineInUse | (kernel.find("CS") != std::string::npos ? kLineOutput : 0);
    } else if (const std::string other = b.locks.holder(chip->def.number, gpio); !other.empty()) {
        user = other;
        flags = kLineInUse;
    }
    lineInfo->offset = static_cast<std::uint32_t>(gpio);
    lineInfo->lFlags = flags;
    copy_text(lineInfo->name, sizeof lineInfo->name,
              line_name(b.config.board, chip->def.number, gpio));
    copy_text(lineInfo->user, sizeof lineInfo->user, user);
    return 0;
}

int lgGpioSetUser(int handle, const char* gpiouser) {
    BoardState& b = board();
    auto found = b.chip_user.find(handle);
    if (found == b.chip_user.end()) {
        return kBadHandle;
    }
    // The kernel keeps a consumer's label in LG_GPIO_USER_LEN bytes, its NUL included.
    if (gpiouser != nullptr) {
        found->second.assign(gpiouser, strnlen(gpiouser, LG_GPIO_USER_LEN - 1));
    }
    return 0;
}

int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level) {
    return claim(handle, lFlags, gpio, true, level);
}

int lgGpioClaimInput(int handle, int lFlags, int gpio) {
    return claim(handle, lFlags, gpio, false, 0);
}

int lgGpioRead(int handle, int gpio) {
    BoardState& b = board();
    if (int rc = claim_for_use(b, handle, gpio, false, 0); rc < 0) {
        // The kernel refused the claim: the line is still not this handle's.
        return rc == kGpioBusy ? kGpioNotAllocated : rc;
    }
    const Chip& chip = *chip_of(b, handle);
    const Line& l = chip.lines[gpio].line;
    if (on_header(b, chip) && gpio == kBusyLine) {
        ++b.busy_reads;
        b.longest_wait = std::max(b.longest_wait, ++b.wait_reads);
        return b.panel.busy_line(Clock::now());
    }
    if (l.output) {
        return l.level;
    }
    // Nothing else is wired: an input floats to its pull.
    return (l.flags & LG_SET_PULL_UP) != 0 ? 1 : 0;
}

int lgGpioWrite(int handle, int gpio, int level) {
    BoardState& b = board();
    if (int rc = claim_for_use(b, handle, gpio, true, level); rc < 0) {
        return rc;
    }
    Chip& chip = *chip_of(b, handle);
    Line& l = chip.lines[gpio].line;
    l.level = level != 0 ? 1 : 0;
    if (!on_header(b, chip)) {
        return 0;
    }
    b.end_wait();
    if (b.config.trace) {
        b.events.push_back({Event::LineWrite, gpio, l.level, {}});
    }
    drive_header_line(b, gpio, l.level, false);
    return 0;
}

}  // extern "C"
