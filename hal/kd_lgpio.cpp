#include "kd_lgpio.h"

#include <lgpio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_messages.h"

int32_t Gpio_handle;
int32_t SPI_handle;
int32_t UART_handle;
int32_t I2C_handle;

namespace {

// Where board detection looks first: chip 4 on a Raspberry Pi 5, as kernels before 6.6.45 laid
// it out, chip 0 on earlier boards and on a Pi 5 with a later kernel.
constexpr int kPi5Chip = 4;
constexpr int kEarlierChip = 0;
// Chips a board may have: a Pi 5 with a later kernel numbers its others from 10 to 13.
constexpr int kChipsToTry = 16;
// The drivers of the chips that carry the header's lines: Pi 1 to 3 and Zero, Pi 4, Pi 5.
constexpr const char* kHeaderChipLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};
// A header chip names its lines after their GPIO numbers; line 17 carries no other function.
constexpr int kProbeLine = 17;
constexpr const char* kProbeLineName = "GPIO17";
// The library's code for a GPIO chip that cannot be opened, kept when no chip carries the lines.
constexpr int kNoGpiochip = -78;
constexpr int kI2cBus = 1;
// Bit 0 of a line's info flags: someone, the kernel or a program, holds the line; bit 1: it is
// an output.
constexpr uint32_t kLineInUse = 1;
constexpr uint32_t kLineOutput = 2;
// spidev's own default buffer, and where the module says when it was loaded with another.
constexpr unsigned kSpidevDefaultBufsiz = 4096;
constexpr const char* kSpidevBufsizPath = "/sys/module/spidev/parameters/bufsiz";

unsigned spi_buffer_size = 0;  // 0: not read yet

unsigned read_spidev_bufsiz() {
    FILE* file = std::fopen(kSpidevBufsizPath, "r");
    if (file == nullptr) {
        return kSpidevDefaultBufsiz;
    }
    unsigned bytes = 0;
    const bool read = std::fscanf(file, "%u", &bytes) == 1 && bytes > 0;
    std::fclose(file);
    return read ? bytes : kSpidevDefaultBufsiz;
}

std::vector<LgpioChipSeen> chips_seen;
int open_errno = 0;

std::string& user_name() {
    static std::string name = program_invocation_short_name;
    return name;
}

bool carries_header(int handle, std::string& label) {
    lgChipInfo_t info{};
    if (lgGpioGetChipInfo(handle, &info) == 0) {
        label.assign(info.label, strnlen(info.label, sizeof info.label));
        for (const char* known : kHeaderChipLabels) {
            if (label == known) {
                return true;
            }
        }
    }
    lgLineInfo_t line{};
    return lgGpioGetLineInfo(handle, kProbeLine, &line) == 0 &&
           std::strncmp(line.name, kProbeLineName, sizeof line.name) == 0;
}

// Opens chip `number` and keeps it when it carries the header's lines: its handle, or -1.
int try_chip(int number) {
    errno = 0;
    const int handle = lgGpiochipOpen(number);
    if (handle < 0) {
        if (open_errno == 0) {
            open_errno = errno;
        }
        return -1;
    }
    LgpioChipSeen seen{number, "", false};
    seen.header = carries_header(handle, seen.label);
    chips_seen.push_back(seen);
    if (seen.header) {
        // Before any claim: a label applies to the claims made after it.
        lgGpioSetUser(handle, user_name().c_str());
        return handle;
    }
    lgGpiochipClose(handle);
    return -1;
}

}  // namespace

std::string Lgpio_cpu_description() {
    const char* named = std::getenv("EPD_CPUINFO");
    const char* path = named != nullptr && *named != '\0' ? named : "/proc/cpuinfo";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    // The kernel gives the file's size as 0 and its text as it is read: read to the end. A
    // board of many cores has a few hundred bytes a core; far more is not a CPU description.
    constexpr std::size_t kMaxBytes = 1u << 20;
    std::string text;
    char block[4096];
    while (text.size() < kMaxBytes) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

int Lgpio_detect_pi5() {
    // Read in place, not through a shell and grep: starting those took most of the board's
    // bring-up.
    return Lgpio_cpu_description().find("Pi 5") != std::string::npos ? 1 : 0;
}

void Lgpio_set_user(const std::string& name) {
    user_name() = name;
}

int Lgpio_find_header_chip(int first) {
    chips_seen.clear();
    open_errno = 0;
    if (int handle = try_chip(first); handle >= 0) {
        return handle;
    }
    for (int number = 0; number < kChipsToTry; ++number) {
        if (number == first) {
            continue;
        }
        if (int handle = try_chip(number); handle >= 0) {
            return handle;
        }
    }
    return kNoGpiochip;
}

int Lgpio_open_errno() {
    return open_errno;
}

const std::vector<LgpioChipSeen>& Lgpio_chips_seen() {
    return chips_seen;
}

std::string Lgpio_describe_chip(const LgpioChipSeen& chip) {
    return "gpiochip" + std::to_string(chip.number) + " (" +
           (chip.label.empty() ? "no label" : chip.label) + ")";
}

std::string Lgpio_describe_chips_seen() {
    std::string all;
    for (const LgpioChipSeen& chip : chips_seen) {
        all += (all.empty() ? "" : ", ") + Lgpio_describe_chip(chip);
    }
    return all;
}

int Lgpio_export() {
    const int pi5 = Lgpio_detect_pi5();
    if (pi5 < 0) {
        EPD_Message(EpdLevel::Error, "The Raspberry PI model is not determine!");
        return -1;
    }
    const int named = pi5 ? kPi5Chip : kEarlierChip;
    Gpio_handle = Lgpio_find_header_chip(named);
    if (Gpio_handle < 0) {
        EPD_Message(EpdLevel::Error, pi5 ? "gpiochip4 open failed" : "gpiochip0 open failed");
        return -1;
    }
    EPD_Message(EpdLevel::Info, pi5 ? "open pi 5 gpiochip" : "open pi gpiochip");
    if (const LgpioChipSeen& taken = chips_seen.back(); taken.number != named) {
        EPD_Message(EpdLevel::Warning, "header lines on " + Lgpio_describe_chip(taken));
    }
    return 0;
}

int Lgpio_set_pinmode(unsigned int pin, int mode) {
    if (mode == 1) {
        return lgGpioClaimOutput(Gpio_handle, 0, static_cast<int>(pin), 0);
    }
    if (mode == 0) {
        return lgGpioClaimInput(Gpio_handle, LG_SET_PULL_UP, static_cast<int>(pin));
    }
    return 0;
}

std::string Lgpio_line_user(unsigned int pin) {
    lgLineInfo_t info{};
    if (lgGpioGetLineInfo(Gpio_handle, static_cast<int>(pin), &info) != 0 ||
        (info.lFlags & kLineInUse) == 0) {
        return "";
    }
    const std::string user(info.user, strnlen(info.user, sizeof info.user));
    return user.empty() ? "another program" : user;
}

uint8_t Lgpio_read_pin(unsigned int pin) {
    return static_cast<uint8_t>(Lgpio_read_pin_raw(pin));
}

int Lgpio_read_pin_raw(unsigned int pin) {
    return lgGpioRead(Gpio_handle, static_cast<int>(pin));
}

void Lgpio_write_pin(unsigned int pin, unsigned int value) {
    lgGpioWrite(Gpio_handle, static_cast<int>(pin), static_cast<int>(value));
}

void LG_SPI_Init(unsigned int device, unsigned int channel, unsigned int speed) {
    // Flags 0: SPI mode 0.
    SPI_handle =
        lgSpiOpen(static_cast<int>(device), static_cast<int>(channel), static_cast<int>(speed), 0);
}

void LG_SPI_writebyte(uint8_t value) {
    char buffer[1] = {static_cast<char>(value)};
    lgSpiWrite(SPI_handle, buffer, 1);
}

uint8_t LG_SPI_readbyte() {
    // A failed read leaves the buffer as it was: 0.
    char buffer[1] = {0};
    lgSpiRead(SPI_handle, buffer, 1);
    return static_cast<uint8_t>(buffer[0]);
}

int LG_SPI_write_bytes(const uint8_t* buffer, unsigned int count) {
    const unsigned chunk = LG_SPI_buffer_size();
    unsigned sent = 0;
    while (sent < count) {
        const unsigned n = std::min(chunk, count - sent);
        const int rc = lgSpiWrite(SPI_handle, reinterpret_cast<const char*>(buffer + sent),
                                  static_cast<int>(n));
        if (rc < 0) {
            return rc;
        }
        sent += n;
    }
    return static_cast<int>(sent);
}

unsigned int LG_SPI_buffer_size() {
    if (spi_buffer_size == 0) {
        spi_buffer_size = read_spidev_bufsiz();
    }
    return spi_buffer_size;
}

void LG_SPI_set_buffer_size(unsigned int bytes) {
    spi_buffer_size = bytes;
}

void delay(uint32_t ms) {
    lguSleep(static_cast<double>(ms) / 1000.0);
}

void Gpio_unexport() {
    lgSpiClose(SPI_handle);
    lgGpiochipClose(Gpio_handle);
}

void LG_UART_Init(const char* device, unsigned int baud) {
    UART_handle = lgSerialOpen(device, static_cast<int>(baud), 0);
}

void LG_UART_writebyte(uint8_t value) {
    lgSerialWriteByte(UART_handle, value);
}

int LG_UART_readbyte() {
    return lgSerialReadByte(UART_handle);
}

void LG_UART_writebytes(uint8_t* buffer, unsigned int count) {
    lgSerialWrite(UART_handle, reinterpret_cast<const char*>(buffer), static_cast<int>(count));
}

void LG_UART_readbytes(uint8_t* buffer, unsigned int count) {
    lgSerialRead(UART_handle, reinterpret_cast<char*>(buffer), static_cast<int>(count));
}

void LG_I2C_Init(uint8_t address) {
    I2C_handle = lgI2cOpen(kI2cBus, address, 0);
}

void LG_PWM(unsigned int pin, float frequency, float duty) {
    // lgTxPwm claims a line that is not an output yet by itself, but hands the kernel's output
    // flag to lgpio's own claim, where that value means open-drain: such a line cannot drive the
    // high phase. A push-pull claim first avoids that; a line already ours as an output is left
    // as it is, so that a running PWM is not claimed again under it.
    lgLineInfo_t info{};
    const bool ours = lgGpioGetLineInfo(Gpio_handle, static_cast<int>(pin), &info) == 0 &&
                      (info.lFlags & (kLineInUse | kLineOutput)) == (kLineInUse | kLineOutput) &&
                      user_name().compare(0, sizeof info.user - 1, info.user) == 0;
    if (!ours) {
        lgGpioClaimOutput(Gpio_handle, 0, static_cast<int>(pin), 0);
    }
    lgTxPwm(Gpio_handle, static_cast<int>(pin), frequency, duty, 0, 0);
}
