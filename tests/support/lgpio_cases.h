// lgpio's behaviour as a table of cases: each a sequence of calls and the answer expected of
// each. The table is data; the same runner plays it against the simulated board (everywhere)
// and against the real library on a Raspberry Pi, so that the two can be seen to agree.
//
// The cases use only lines and devices the panel does not: GPIO 5, 6 and 13 (header pins 29, 31
// and 33; leave them unconnected while the cases run) and SPI 0.1, the second chip select.
#ifndef EPD_TESTS_LGPIO_CASES_H
#define EPD_TESTS_LGPIO_CASES_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace lgcases {

inline constexpr int kLineA = 5;
inline constexpr int kLineB = 6;
inline constexpr int kLineC = 13;

enum class Call {
    ChipOpen,     // lgGpiochipOpen(the chip that carries the header)
    ChipClose,    // lgGpiochipClose(h)
    ClaimInput,   // lgGpioClaimInput(h, 0, line)
    ClaimOutput,  // lgGpioClaimOutput(h, 0, line, level)
    Read,         // lgGpioRead(h, line)
    Write,        // lgGpioWrite(h, line, level)
    LineFlags,    // lgGpioGetLineInfo(h, line): its flags' two low bits, 1 in use and 2 output
    // lgGpioGetLineInfo(h, line): its in-use bit alone. The kernel keeps a released line's
    // direction, and shows it, so a free line may still say output.
    InUse,
    SpiOpen,     // lgSpiOpen(0, 1, 1 MHz, 0)
    SpiClose,    // lgSpiClose(h)
    SpiWrite,    // lgSpiWrite(h, zeros, count)
    SpiRead,     // lgSpiRead(h, buffer, count)
    SerialOpen,  // lgSerialOpen(path, 9600, 0)
    SerialReadByte,
    SerialRead,  // lgSerialRead(h, buffer, count)
    I2cOpen,     // lgI2cOpen(bus, address, flags)
    TxPwm,       // lgTxPwm(h, line, frequency, duty, 0, 0)
    // Another program opens the header's chip and claims `line` as an output, holding it until
    // the case ends. Its answer is its claim's.
    OtherClaims,
};

// Which handle a call gets: an earlier step's answer, or a number of the case's own.
struct Handle {
    int step = -1;
    int number = 0;
};
inline Handle at(int step) {
    return {step, 0};
}
inline Handle raw(int number) {
    return {-1, number};
}

// What a step must answer.
struct Expect {
    enum Kind { Exactly, Level, Count } kind = Exactly;  // Level: 0 or 1; Count: the byte count
    int value = 0;
};
inline Expect is(int value) {
    return {Expect::Exactly, value};
}
inline constexpr Expect kLevel{Expect::Level, 0};
inline constexpr Expect kTheCount{Expect::Count, 0};

struct Step {
    Call call;
    Handle handle;
    int line = 0;
    int value = 0;  // the level; the byte count; the I2C bus
    // Added to the byte count: the SPI device's buffer size, as the board has it.
    bool plus_buffer = false;
    float frequency = 0, duty = 0;
    int address = 0, flags = 0;
    const char* path = "";
    Expect expect;
};

struct Case {
    const char* name;
    // A device the case needs; on a real board the case is skipped where it is missing.
    const char* needs;
    std::vector<Step> steps;
};

const std::vector<Case>& cases();

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// What differs from one board to the next.
struct Board {
    // The kernel's spidev buffer, in bytes.
    int spi_bufsiz = 4096;
    // Run in each case's own process before its first call (the simulated board starts afresh).
    std::function<void()> fresh;
};

// Plays `c` in a process of its own, so that the handles, claims and helper process of one case
// are gone before the next: "" when every answer is as expected, otherwise one line per step
// that differs.
std::string play(const Case& c, const Board& board);

// "lgGpioRead(h0, 5)"
std::string describe(const Step& step);

}  // namespace lgcases

#endif
