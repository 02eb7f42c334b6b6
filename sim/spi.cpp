// The SPI devices: SPI 0.0 carries the panel, 0.1 reaches nothing.
#include <lgpio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "board_state.h"

namespace epdsim::detail {
namespace {

constexpr int kSpiOpenFailed = LG_SPI_OPEN_FAILED;
// The most bytes lgpio passes in one transfer.
constexpr int kSpiMaxCount = 65536;
constexpr std::size_t kSignalAfterFrameBytes = 1000;

// What lgpio and the kernel's spidev driver check before a transfer of `count` bytes: 0, or the
// code. Nothing is sent when it fails.
int check_spi_transfer(BoardState& b, int handle, int count) {
    if (count < 1 || count > kSpiMaxCount) {
        return LG_BAD_SPI_COUNT;
    }
    if (b.spi.count(handle) == 0) {
        return kBadHandle;
    }
    // spidev refuses a message longer than its buffer.
    if (static_cast<std::size_t>(count) > b.config.spi_bufsiz) {
        return LG_SPI_XFER_FAILED;
    }
    return 0;
}

}  // namespace
}  // namespace epdsim::detail

using namespace epdsim;
using namespace epdsim::detail;

extern "C" {

int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags) {
    BoardState& b = board();
    // SPI 0 with its two chip selects, as the board's configuration enables it.
    if (b.config.fault == Fault::NoSpi || spiDev != 0 || (spiChan != 0 && spiChan != 1) ||
        spiBaud <= 0) {
        // No such /dev/spidevD.C, as its failed open() says.
        errno = ENOENT;
        return kSpiOpenFailed;
    }
    const int handle = b.new_handle();
    b.spi[handle] = {spiDev, spiChan, spiBaud, spiFlags & 3};
    return handle;
}

int lgSpiClose(int handle) {
    return board().spi.erase(handle) == 0 ? kBadHandle : 0;
}

int lgSpiRead(int handle, char* rxBuf, int count) {
    BoardState& b = board();
    if (int rc = check_spi_transfer(b, handle, count); rc < 0) {
        return rc;
    }
    // The panel has no data-out line: nothing drives MISO.
    std::memset(rxBuf, 0, static_cast<std::size_t>(count));
    return count;
}

int lgSpiWrite(int handle, const char* txBuf, int count) {
    BoardState& b = board();
    if (int rc = check_spi_transfer(b, handle, count); rc < 0) {
        return rc;
    }
    b.end_wait();
    if (!b.spi.at(handle).panel()) {
        return count;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(txBuf);
    if (b.config.trace) {
        b.events.push_back({Event::SpiWrite, -1, 0, {bytes, bytes + count}});
    }
    const HeldLine* dc = b.header_line(kDcLine);
    if (dc == nullptr || !dc->line.claimed) {
        // The kernel does not keep a second program off the SPI device: with another program
        // holding the panel's lines, these bytes land in the middle of its frames.
        const std::string other = b.locks.holder(header_chip(b.config.board), kDcLine);
        if (!other.empty()) {
            b.panel.report_breach("SPI bytes sent while GPIO 25 is held by " + other +
                                  ": they reach the panel that program is driving");
            return count;
        }
    }
    b.drove_panel = true;
    const bool is_data = dc != nullptr && dc->line.claimed && dc->line.level != 0;
    const auto now = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int refreshes = b.panel.refreshes();
        const bool asleep = b.panel.asleep();
        b.panel.byte(is_data, bytes[i], now);
        if (b.panel.frame_bytes_received() == kSignalAfterFrameBytes) {
            signal_at(b, Config::Phase::Upload);
        } else if (b.panel.refreshes() != refreshes) {
            signal_at(b, Config::Phase::Refresh);
        } else if (b.panel.asleep() && !asleep) {
            signal_at(b, Config::Phase::Pause);
        }
    }
    return count;
}

}  // extern "C"
