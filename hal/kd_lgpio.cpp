#include "kd_lgpio.h"

#include <lgpio.h>

#include <cstdio>

int32_t Gpio_handle;
int32_t SPI_handle;
int32_t UART_handle;
int32_t I2C_handle;

namespace {

// lgpio's pull-up line flag.
constexpr int kPullUp = 32;
// The header's GPIO lines: chip 4 on a Raspberry Pi 5, chip 0 on earlier boards.
constexpr int kPi5Chip = 4;
constexpr int kEarlierChip = 0;
constexpr int kI2cBus = 1;

}  // namespace

int Lgpio_export() {
    FILE* pipe = popen("cat /proc/cpuinfo | grep 'Pi 5'", "r");
    if (pipe == nullptr) {
        puts("The Raspberry PI model is not determine!");
        return -1;
    }
    // Only whether grep printed anything counts, not what.
    char text[4];
    const bool pi5 = fgets(text, sizeof text, pipe) != nullptr;
    pclose(pipe);

    Gpio_handle = lgGpiochipOpen(pi5 ? kPi5Chip : kEarlierChip);
    if (Gpio_handle < 0) {
        puts(pi5 ? "gpiochip4 open failed" : "gpiochip0 open failed");
        return -1;
    }
    puts(pi5 ? "open pi 5 gpiochip" : "open pi gpiochip");
    return 0;
}

int Lgpio_set_pinmode(unsigned int pin, int mode) {
    if (mode == 1) {
        lgGpioClaimOutput(Gpio_handle, 0, static_cast<int>(pin), 0);
    } else if (mode == 0) {
        lgGpioClaimInput(Gpio_handle, kPullUp, static_cast<int>(pin));
    }
    return 0;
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

void LG_SPI_write_bytes(uint8_t* buffer, unsigned int count) {
    lgSpiWrite(SPI_handle, reinterpret_cast<const char*>(buffer), static_cast<int>(count));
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
    lgTxPwm(Gpio_handle, static_cast<int>(pin), frequency, duty, 0, 0);
}
