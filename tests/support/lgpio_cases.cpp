/*
 * Holds a table of lgpio call sequences with the answer due at each step, and plays one case at a
 * time. `play` forks a process in which `answers` makes the calls in order and sends the results
 * back through a pipe; the parent then judges them with `matches` and words each difference with
 * `describe` and `expected`. A step may take its handle from an earlier step's answer, so steps
 * refer to each other by position, and inserting one shifts the numbers after it. Lines held by
 * another program come from helper processes that live until the case has played.
 */
#include "lgpio_cases.h"

#include <lgpio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace lgcases {
namespace {

// The library's codes, from its documentation. Only some have names that every lgpio.h is
// known to share, so the table spells the others here.
constexpr int kBadHandle = LG_BAD_HANDLE;
constexpr int kGpioBusy = LG_GPIO_BUSY;
constexpr int kNotAllocated = LG_GPIO_NOT_ALLOCATED;
constexpr int kBadSpiCount = LG_BAD_SPI_COUNT;
constexpr int kSpiXferFailed = LG_SPI_XFER_FAILED;
constexpr int kSerialOpenFailed = -27;
constexpr int kBadI2cBus = -29;
constexpr int kBadI2cAddress = -30;
constexpr int kBadI2cFlags = -32;
constexpr int kSerialNoData = -46;
constexpr int kBadPwmFrequency = -102;
constexpr int kBadPwmDuty = -103;
// lgpio's queue of pulse trains per line holds ten; a call answers with the entries still free.
constexpr int kPwmQueueFreeAfterOne = 9;
// lgLineInfo_t's flags of a line this program holds: in use, and output.
constexpr int kInput = 1, kOutput = 3;
// The most bytes lgpio passes in one SPI transfer.
constexpr int kSpiMaxCount = 65536;

// The device node of what a SpiOpen step opens, device 0 and channel 1; the two have to change
// together.
constexpr const char* kSpi01 = "/dev/spidev0.1";

// This and the builders below fill Step by position: call, handle, line, value, plus_buffer,
// frequency, duty, address, flags, path, expect. A field added in the middle of Step has to be
// added in each of them. An empty handle means step -1 and number 0, for calls that take none.
Step chip_open(Expect e) {
    return {Call::ChipOpen, {}, 0, 0, false, 0, 0, 0, 0, "", e};
}
Step chip_close(Handle h, Expect e = is(0)) {
    return {Call::ChipClose, h, 0, 0, false, 0, 0, 0, 0, "", e};
}
Step claim_input(Handle h, int line, Expect e) {
    return {Call::ClaimInput, h, line, 0, false, 0, 0, 0, 0, "", e};
}
// The level travels in Step's `value`, the field that holds the byte count for transfers.
Step claim_output(Handle h, int line, int level, Expect e) {
    return {Call::ClaimOutput, h, line, level, false, 0, 0, 0, 0, "", e};
}
Step read(Handle h, int line, Expect e) {
    return {Call::Read, h, line, 0, false, 0, 0, 0, 0, "", e};
}
Step write(Handle h, int line, int level, Expect e) {
    return {Call::Write, h, line, level, false, 0, 0, 0, 0, "", e};
}
Step line_flags(Handle h, int line, Expect e) {
    return {Call::LineFlags, h, line, 0, false, 0, 0, 0, 0, "", e};
}
Step in_use(Handle h, int line, Expect e) {
    return {Call::InUse, h, line, 0, false, 0, 0, 0, 0, "", e};
}
Step spi_open(Expect e) {
    return {Call::SpiOpen, {}, 0, 0, false, 0, 0, 0, 0, "", e};
}
Step spi_close(Handle h, Expect e = is(0)) {
    return {Call::SpiClose, h, 0, 0, false, 0, 0, 0, 0, "", e};
}
// A transfer of `count` bytes, or of the buffer's size and `count` more when `plus_buffer`.
Step spi_write(Handle h, int count, Expect e, bool plus_buffer = false) {
    return {Call::SpiWrite, h, 0, count, plus_buffer, 0, 0, 0, 0, "", e};
}
Step spi_read(Handle h, int count, Expect e, bool plus_buffer = false) {
    return {Call::SpiRead, h, 0, count, plus_buffer, 0, 0, 0, 0, "", e};
}
Step serial_open(const char* path, Expect e) {
    return {Call::SerialOpen, {}, 0, 0, false, 0, 0, 0, 0, path, e};
}
Step serial_read_byte(Handle h, Expect e) {
    return {Call::SerialReadByte, h, 0, 0, false, 0, 0, 0, 0, "", e};
}
Step serial_read(Handle h, int count, Expect e) {
    return {Call::SerialRead, h, 0, count, false, 0, 0, 0, 0, "", e};
}
// The bus also travels in `value`, ahead of the address and flags in the arguments but not in
// Step.
Step i2c_open(int bus, int address, int flags, Expect e) {
    return {Call::I2cOpen, {}, 0, bus, false, 0, 0, address, flags, "", e};
}
Step tx_pwm(Handle h, int line, float frequency, float duty, Expect e) {
    return {Call::TxPwm, h, line, 0, false, frequency, duty, 0, 0, "", e};
}
// Expects 0, that the helper got the line. If it did not, this step is reported as differing too,
// not just the refusals that depend on it.
Step other_claims(int line) {
    return {Call::OtherClaims, {}, line, 0, false, 0, 0, 0, 0, "", is(0)};
}

// The chip whose line 17 is named GPIO17; each chip looked at is closed again, so that the
// case's own handles start from an empty table.
int header_chip() {
    // A number that does not open is passed over rather than ending the search, so gaps in the
    // chips' numbering do no harm.
    for (int n = 0; n < 16; ++n) {
        const int h = lgGpiochipOpen(n);
        if (h < 0) {
            continue;
        }
        lgLineInfo_t info{};
        const bool header =
            lgGpioGetLineInfo(h, 17, &info) == 0 && std::strcmp(info.name, "GPIO17") == 0;
        lgGpiochipClose(h);
        if (header) {
            return n;
        }
    }
    // With no GPIO17 found the case still runs, on chip 0, and any trouble shows in its steps'
    // answers.
    return 0;
}

// Another process holding a line: it claims it, says how that went, and waits to be killed.
class OtherProgram {
   public:
    // Returns only when the child has answered, so the line is already held, or refused, when the
    // next step runs. The answer is the claim's own code, or the open's if the chip could not be
    // opened. Call it once per object: a second call would overwrite `pid_`, and the first child
    // would never be killed.
    int start(int chip, int line) {
        int answer[2];
        if (pipe(answer) != 0) {
            // -1000 marks a failure of the helper itself, as opposed to an answer from lgpio.
            return -1000;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(answer[0]);
            const int h = lgGpiochipOpen(chip);
            const int rc = h < 0 ? h : lgGpioClaimOutput(h, 0, line, 0);
            (void)!::write(answer[1], &rc, sizeof rc);
            // The claim lasts as long as this process does. The child must not return from here,
            // or it would go on as a second copy of the case's runner.
            for (;;) {
                pause();
            }
        }
        // Without closing this end the parent would itself keep the pipe open, and the read below
        // would wait for ever if the child died before answering.
        close(answer[1]);
        int rc = -1000;
        // A failed fork also ends here: nobody is left to write, the read meets the end of the
        // pipe, and the answer stays -1000.
        if (::read(answer[0], &rc, sizeof rc) != sizeof rc) {
            rc = -1000;
        }
        close(answer[0]);
        return rc;
    }
    ~OtherProgram() {
        // `pid_` is still -1 in the entries whose step started no helper, and after a failed fork.
        // kill with -1 would signal every process this one may signal, so the test is essential.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Waiting reaps the child, and makes sure that it has ended before the case's process
            // goes on.
            waitpid(pid_, nullptr, 0);
        }
    }

   private:
    pid_t pid_ = -1;
};

// With a 4096-byte buffer, a value of 1 and `plus_buffer` give 4097, one byte too many for the
// device, while a value of 0 gives 4096, which just fits. The failed transfers in the table need a
// buffer smaller than `kSpiMaxCount`; otherwise the count itself would be refused first, with
// another code.
int count_of(const Step& s, const Board& board) {
    return s.value + (s.plus_buffer ? board.spi_bufsiz : 0);
}

// Plays the steps and gives each one's answer.
std::vector<int> answers(const Case& c, const Board& board) {
    const int chip = header_chip();
    std::vector<int> got;
    // One slot per step, made at full size and never grown. Growing would copy the entries and
    // destroy the old ones, and that destructor kills the helper while its line should still be
    // held.
    std::vector<OtherProgram> others(c.steps.size());
    std::vector<char> buffer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        // A step can use only the answers before it; `at` throws for a later one or its own. The
        // answer is passed on as it is, so after a failed open the negative code becomes the
        // handle of the steps that name it.
        const int h = s.handle.step >= 0 ? got.at(s.handle.step) : s.handle.number;
        // Worked out for every step, though only transfers use it. For others `value` may be a
        // level or a bus, even -1, hence the test for a positive count below.
        const int count = count_of(s, board);
        if (count > 0 && buffer.size() < static_cast<std::size_t>(count)) {
            // The buffer keeps the largest size asked for so far. It is made big enough even for
            // counts that the call is expected to refuse, so the pointer and count handed to lgpio
            // agree.
            buffer.resize(count);
        }
        lgLineInfo_t info{};
        int rc = 0;
        switch (s.call) {
            case Call::ChipOpen:
                rc = lgGpiochipOpen(chip);
                break;
            case Call::ChipClose:
                rc = lgGpiochipClose(h);
                break;
            case Call::ClaimInput:
                rc = lgGpioClaimInput(h, 0, s.line);
                break;
            case Call::ClaimOutput:
                rc = lgGpioClaimOutput(h, 0, s.line, s.value);
                break;
            case Call::Read:
                rc = lgGpioRead(h, s.line);
                break;
            case Call::Write:
                rc = lgGpioWrite(h, s.line, s.value);
                break;
            case Call::LineFlags:
                rc = lgGpioGetLineInfo(h, s.line, &info);
                // An error is negative and passes through unmasked. Otherwise just the two low
                // bits stay: flags of 7 become 3, which is `kOutput`, whatever else the kernel
                // reports about the line.
                rc = rc < 0 ? rc : static_cast<int>(info.lFlags & 3);
                break;
            case Call::InUse:
                rc = lgGpioGetLineInfo(h, s.line, &info);
                rc = rc < 0 ? rc : static_cast<int>(info.lFlags & 1);
                break;
            case Call::SpiOpen:
                rc = lgSpiOpen(0, 1, 1000000, 0);
                break;
            case Call::SpiClose:
                rc = lgSpiClose(h);
                break;
            case Call::SpiWrite:
                // Reads share this buffer, so what an earlier one left has to be cleared for the
                // write to send zeros.
                std::fill(buffer.begin(), buffer.end(), 0);
                rc = lgSpiWrite(h, buffer.data(), count);
                break;
            case Call::SpiRead:
                rc = lgSpiRead(h, buffer.data(), count);
                break;
            case Call::SerialOpen:
                rc = lgSerialOpen(s.path, 9600, 0);
                break;
            case Call::SerialReadByte:
                rc = lgSerialReadByte(h);
                break;
            case Call::SerialRead:
                rc = lgSerialRead(h, buffer.data(), count);
                break;
            case Call::I2cOpen:
                rc = lgI2cOpen(s.value, s.address, s.flags);
                break;
            case Call::TxPwm:
                rc = lgTxPwm(h, s.line, s.frequency, s.duty, 0, 0);
                break;
            case Call::OtherClaims:
                // The helper sits in this step's own slot and holds its line until `others` is
                // destroyed, when this function returns.
                rc = others[i].start(chip, s.line);
                break;
        }
        got.push_back(rc);
    }
    return got;
}

// A level read from an unconnected line may be either, so Level takes both 0 and 1 but no error
// code. Count compares with the number of bytes asked for, after the board's buffer size has been
// added.
bool matches(const Step& s, int got, const Board& board) {
    switch (s.expect.kind) {
        case Expect::Level:
            return got == 0 || got == 1;
        case Expect::Count:
            return got == count_of(s, board);
        case Expect::Exactly:
            break;
    }
    return got == s.expect.value;
}

// Has to follow the same kinds as `matches`, or a report would name an answer other than the one
// tested for.
std::string expected(const Step& s, const Board& board) {
    switch (s.expect.kind) {
        case Expect::Level:
            return "0 or 1";
        case Expect::Count:
            return std::to_string(count_of(s, board));
        case Expect::Exactly:
            break;
    }
    return std::to_string(s.expect.value);
}

}  // namespace

const std::vector<Case>& cases() {
    // These name steps, not handle numbers. Where another program claims a line in step 0, the
    // chip is opened in step 1, so there `h1` is the chip, although its number is 0.
    const Handle h0 = at(0), h1 = at(1);
    // Built at the first call and kept, so references to the cases stay valid. The expected handle
    // numbers count on an empty table at the start of each case. In the first case the opens give
    // 0, 1 and 2; closing 0 lets the SPI open take 0; closing 1 makes that number unknown until a
    // chip open takes it, after which closing it as SPI is still refused but reading a line
    // through it works.
    static const std::vector<Case> kCases = {
        {"HandlesComeFromOneTableLowestFirst",
         kSpi01,
         {chip_open(is(0)), spi_open(is(1)), chip_open(is(2)), chip_close(h0),
          // The lowest free slot, whatever kind held it before.
          spi_open(is(0)), spi_close(h1),
          // A closed handle is unknown, until its number is given out again, to any kind.
          spi_close(h1, is(kBadHandle)), chip_open(is(1)), spi_close(h1, is(kBadHandle)),
          read(h1, kLineA, kLevel)}},
        {"AHandleOfTheWrongKindIsRefused",
         kSpi01,
         {chip_open(is(0)), spi_open(is(1)), read(h1, kLineA, is(kBadHandle)),
          write(h1, kLineA, 1, is(kBadHandle)), claim_output(h1, kLineA, 0, is(kBadHandle)),
          spi_write(h0, 1, is(kBadHandle)), spi_close(h0, is(kBadHandle)),
          chip_close(h1, is(kBadHandle)), in_use(h0, kLineA, is(0)), spi_close(h1),
          chip_close(h0)}},
        {"HandlesNeverOpenedAreRefused",
         "",
         {read(raw(9), kLineA, is(kBadHandle)), write(raw(0), kLineA, 1, is(kBadHandle)),
          spi_write(raw(0), 1, is(kBadHandle)), spi_read(raw(3), 1, is(kBadHandle)),
          // What a failed open leaves in the handle.
          read(raw(-78), kLineA, is(kBadHandle)), serial_read_byte(raw(0), is(kBadHandle)),
          chip_close(raw(9), is(kBadHandle))}},
        {"AReadClaimsAnUnclaimedLineAsAnInput",
         "",
         {chip_open(is(0)), in_use(h0, kLineA, is(0)), read(h0, kLineA, kLevel),
          line_flags(h0, kLineA, is(kInput)), chip_close(h0)}},
        {"AWriteClaimsAnUnclaimedLineAsAnOutputAtThatLevel",
         "",
         {chip_open(is(0)), write(h0, kLineA, 1, is(0)), line_flags(h0, kLineA, is(kOutput)),
          read(h0, kLineA, is(1)), write(h0, kLineB, 0, is(0)), read(h0, kLineB, is(0)),
          chip_close(h0), chip_open(is(0)),
          // Closing the chip released them.
          in_use(at(7), kLineA, is(0))}},
        {"AWriteTurnsAnInputIntoAnOutput",
         "",
         {chip_open(is(0)), claim_input(h0, kLineA, is(0)), line_flags(h0, kLineA, is(kInput)),
          write(h0, kLineA, 1, is(0)), line_flags(h0, kLineA, is(kOutput)), read(h0, kLineA, is(1)),
          write(h0, kLineA, 0, is(0)), read(h0, kLineA, is(0)), chip_close(h0)}},
        {"ALineAnotherProgramHoldsIsRefused",
         "",
         {other_claims(kLineA), chip_open(is(0)), claim_output(h1, kLineA, 0, is(kGpioBusy)),
          claim_input(h1, kLineA, is(kGpioBusy)),
          // The claim a read or write makes first is refused too, and so is the call.
          read(h1, kLineA, is(kNotAllocated)), write(h1, kLineA, 1, is(kGpioBusy)),
          read(h1, kLineA, is(kNotAllocated)),
          // Only the line it holds.
          write(h1, kLineC, 1, is(0)), chip_close(h1)}},
        {"SpiCountsAndTheDevicesBuffer",
         kSpi01,
         {spi_open(is(0)), spi_write(h0, 0, is(kBadSpiCount)),
          spi_write(h0, kSpiMaxCount + 1, is(kBadSpiCount)), spi_read(h0, 0, is(kBadSpiCount)),
          spi_write(h0, 1, is(kSpiXferFailed), true), spi_read(h0, 1, is(kSpiXferFailed), true),
          spi_write(h0, 0, kTheCount, true), spi_write(h0, 3, is(3)), spi_read(h0, 2, is(2)),
          spi_close(h0)}},
        {"PwmTakesLgpiosRangesAndAnswersWithItsQueue",
         "",
         {chip_open(is(0)), tx_pwm(h0, kLineA, 0.05f, 50, is(kBadPwmFrequency)),
          tx_pwm(h0, kLineA, 10001, 50, is(kBadPwmFrequency)),
          tx_pwm(h0, kLineA, 1000, 100.5f, is(kBadPwmDuty)),
          tx_pwm(h0, kLineA, 1000, -1, is(kBadPwmDuty)),
          // The ranges come before the handle.
          tx_pwm(raw(9), kLineA, 20000, 50, is(kBadPwmFrequency)), in_use(h0, kLineA, is(0)),
          tx_pwm(h0, kLineA, 1000, 50, is(kPwmQueueFreeAfterOne)),
          line_flags(h0, kLineA, is(kOutput)), tx_pwm(raw(9), kLineA, 1000, 50, is(kBadHandle)),
          chip_close(h0)}},
        {"SerialAndI2cRefuseWithTheirCodes",
         "",
         {serial_open("/dev/epd-no-such-port", is(kSerialOpenFailed)),
          i2c_open(-1, 0x3C, 0, is(kBadI2cBus)), i2c_open(1, 0x80, 0, is(kBadI2cAddress)),
          i2c_open(1, -1, 0, is(kBadI2cAddress)), i2c_open(1, 0x3C, 1, is(kBadI2cFlags))}},
        {"AnEmptySerialPortHasNoData",
         "/dev/serial0",
         {serial_open("/dev/serial0", is(0)), serial_read_byte(h0, is(kSerialNoData)),
          // lgpio's tty gives 0 bytes when nothing waits; only the byte read says "no data".
          serial_read(h0, 4, is(0))}},
    };
    return kCases;
}

std::string describe(const Step& s) {
    // Indexed by Call, so the names stand in the order of the enum. LineFlags and InUse share a
    // name because both make the same library call and differ in the bits kept.
    static const char* const kNames[] = {
        "lgGpiochipOpen",    "lgGpiochipClose",   "lgGpioClaimInput",
        "lgGpioClaimOutput", "lgGpioRead",        "lgGpioWrite",
        "lgGpioGetLineInfo", "lgGpioGetLineInfo", "lgSpiOpen",
        "lgSpiClose",        "lgSpiWrite",        "lgSpiRead",
        "lgSerialOpen",      "lgSerialReadByte",  "lgSerialRead",
        "lgI2cOpen",         "lgTxPwm",           "another program's lgGpioClaimOutput"};
    // This catches a missing or surplus name, but not two names in the wrong order.
    static_assert(std::size(kNames) == static_cast<std::size_t>(Call::OtherClaims) + 1,
                  "a name for every call");
    std::string text = kNames[static_cast<int>(s.call)];
    text += "(";
    // A handle is shown by the step it came from, or by its number when the case gives one. The
    // calls excluded below take no handle, so nothing is written for them.
    if (s.handle.step >= 0) {
        text += "step " + std::to_string(s.handle.step) + "'s handle";
    } else if (s.call != Call::ChipOpen && s.call != Call::SpiOpen && s.call != Call::SerialOpen &&
               s.call != Call::I2cOpen && s.call != Call::OtherClaims) {
        text += std::to_string(s.handle.number);
    }
    switch (s.call) {
        case Call::ClaimInput:
        case Call::Read:
        case Call::LineFlags:
        case Call::InUse:
        case Call::OtherClaims:
            text += ", GPIO " + std::to_string(s.line);
            break;
        case Call::ClaimOutput:
        case Call::Write:
            text += ", GPIO " + std::to_string(s.line) + ", level " + std::to_string(s.value);
            break;
        case Call::SpiWrite:
        case Call::SpiRead:
        case Call::SerialRead:
            // A write of one byte more than the buffer, on step 0's handle, reads "lgSpiWrite(step
            // 0's handle, the buffer + 1 bytes)".
            text += ", " + std::string(s.plus_buffer ? "the buffer + " : "") +
                    std::to_string(s.value) + " bytes";
            break;
        case Call::SerialOpen:
            text += s.path;
            break;
        case Call::I2cOpen:
            text += "bus " + std::to_string(s.value) + ", address " + std::to_string(s.address) +
                    ", flags " + std::to_string(s.flags);
            break;
        case Call::TxPwm:
            text += ", GPIO " + std::to_string(s.line) + ", " + std::to_string(s.frequency) +
                    " Hz, " + std::to_string(s.duty) + " %";
            break;
        // The remaining calls have no arguments worth showing beyond the handle, if they take one.
        default:
            break;
    }
    return text + ")";
}

std::string play(const Case& c, const Board& board) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "no pipe to the case's process";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        // May be empty, when a board needs no reset. It runs in the child alone, so the parent's
        // state is not touched.
        if (board.fresh) {
            board.fresh();
        }
        // The answers are sent together after the last step, so a process that dies on the way
        // sends none of them.
        const std::vector<int> got = answers(c, board);
        (void)!::write(pipe_fds[1], got.data(), got.size() * sizeof(int));
        // The helper processes are killed as `answers` returns; nothing else of the test runs.
        _exit(0);
    }
    // The loop below ends when no process holds the write end any more. The parent therefore
    // closes its copy here. Helper processes inherit one too, so they must be gone before the loop
    // can finish.
    close(pipe_fds[1]);
    std::vector<int> got;
    int value = 0;
    while (::read(pipe_fds[0], &value, sizeof value) == sizeof value) {
        got.push_back(value);
    }
    close(pipe_fds[0]);
    int status = 0;
    // Waits only after the pipe has been read to its end, so the child cannot be stuck on a full
    // pipe while the parent waits for it.
    waitpid(pid, &status, 0);
    // Checked first because the loop below uses one index for both answers and steps.
    if (got.size() != c.steps.size()) {
        return "the case's process ended after " + std::to_string(got.size()) + " of " +
               std::to_string(c.steps.size()) + " steps (status " + std::to_string(status) + ")";
    }
    std::string differences;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Step& s = c.steps[i];
        if (!matches(s, got[i], board)) {
            // Goes on after the first difference. Later steps may differ just because an earlier
            // one did, so read the report from the top.
            differences += "step " + std::to_string(i) + ", " + describe(s) + ": got " +
                           std::to_string(got[i]) + ", expected " + expected(s, board) + "\n";
        }
    }
    return differences;
}

}  // namespace lgcases
