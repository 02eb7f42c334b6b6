// The I2C buses: the board has /dev/i2c-1 alone.
#include <lgpio.h>

#include "board_state.h"

namespace {

constexpr int kI2cOpenFailed = LG_I2C_OPEN_FAILED;
constexpr int kI2cMaxAddress = 0x7F;
constexpr int kI2cBus = 1;

}  // namespace

using namespace epdsim::detail;

extern "C" {

int lgI2cOpen(int i2cDev, int i2cAddr, int i2cFlags) {
    BoardState& b = board();
    if (i2cDev < 0) {
        return LG_BAD_I2C_BUS;
    }
    if (i2cAddr < 0 || i2cAddr > kI2cMaxAddress) {
        return LG_BAD_I2C_ADDR;
    }
    // lgpio defines no I2C flags.
    if (i2cFlags != 0) {
        return LG_BAD_I2C_FLAGS;
    }
    // Of the buses, the board has /dev/i2c-1 alone.
    if (i2cDev != kI2cBus) {
        return kI2cOpenFailed;
    }
    const int handle = b.new_handle();
    b.i2c[handle] = i2cAddr;
    return handle;
}

}  // extern "C"
