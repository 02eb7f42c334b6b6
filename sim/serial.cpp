// The serial ports: each one's TX looped back to its RX.
#include <lgpio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "board_state.h"

namespace {

constexpr int kSerialOpenFailed = LG_SERIAL_OPEN_FAILED;
constexpr int kSerialNoData = LG_SERIAL_READ_NO_DATA;

}  // namespace

using namespace epdsim::detail;

extern "C" {

int lgSerialOpen(const char* serDev, int serBaud, int /*serFlags*/) {
    BoardState& b = board();
    static constexpr std::string_view kPorts[] = {"/dev/serial0", "/dev/ttyAMA0", "/dev/ttyS0"};
    const std::string_view path = serDev != nullptr ? serDev : "";
    bool known = false;
    for (std::string_view port : kPorts) {
        known = known || path == port;
    }
    if (!known || serBaud <= 0) {
        return kSerialOpenFailed;
    }
    const int handle = b.new_handle();
    b.serial[handle] = {std::string(path), {}};
    return handle;
}

int lgSerialWriteByte(int handle, int byteVal) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    found->second.echo.push_back(static_cast<std::uint8_t>(byteVal));
    return 0;
}

int lgSerialReadByte(int handle) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    auto& echo = found->second.echo;
    if (echo.empty()) {
        return kSerialNoData;
    }
    const int value = echo.front();
    echo.pop_front();
    return value;
}

int lgSerialWrite(int handle, const char* txBuf, int count) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    for (int i = 0; i < count; ++i) {
        found->second.echo.push_back(static_cast<std::uint8_t>(txBuf[i]));
    }
    return 0;
}

int lgSerialRead(int handle, char* rxBuf, int count) {
    auto found = board().serial.find(handle);
    if (found == board().serial.end()) {
        return kBadHandle;
    }
    // lgpio opens the tty with VMIN 0 and VTIME 0, so read() with nothing waiting gives 0 bytes
    // rather than failing: only lgSerialReadByte says "no data".
    auto& echo = found->second.echo;
    int n = 0;
    for (; n < count && !echo.empty(); ++n) {
        rxBuf[n] = static_cast<char>(echo.front());
        echo.pop_front();
    }
    return n;
}

}  // extern "C"
