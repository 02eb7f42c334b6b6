// Board I/O layer: the board's GPIO chip, lines, SPI device, serial port, I2C device, PWM and
// sleep, as thin wrappers over lgpio. The handles are process-wide and held until the end.
#ifndef KD_LGPIO_H
#define KD_LGPIO_H

#include "epaper29_export.h"

#include <cstdint>
#include <string>
#include <vector>

// lgpio handles: 0 or more is a handle, a negative value the library's error code.
EPAPER29_API extern int32_t Gpio_handle;
EPAPER29_API extern int32_t SPI_handle;
EPAPER29_API extern int32_t UART_handle;
EPAPER29_API extern int32_t I2C_handle;

// Detects the board and opens the GPIO chip that carries the header's lines: 0 on success, -1
// on failure. The chip board detection names comes first; when it is missing or carries other
// lines (a Pi 5's numbering changed with kernel 6.6.45), chips 0 to 15 are tried in turn, and a
// line on standard error says which one was taken.
EPAPER29_API int Lgpio_export();

// The CPU description: the text of /proc/cpuinfo, or of the file EPD_CPUINFO names when it is set
// (to play another board), read in place with no process started. Empty when it cannot be read.
EPAPER29_API std::string Lgpio_cpu_description();
// 1 when the CPU description names a Raspberry Pi 5 ("Pi 5" anywhere in it), 0 when not or when
// it cannot be read.
EPAPER29_API int Lgpio_detect_pi5();
// A chip the search looked at: its number, its driver's label, whether it carries the header.
struct LgpioChipSeen {
    int number;
    std::string label;
    bool header;
};
// Opens the chip that carries the header's lines, trying `first` and then 0 to 15: its handle,
// or a negative code when none does. Lgpio_chips_seen() lists the chips that opened.
EPAPER29_API int Lgpio_find_header_chip(int first);
EPAPER29_API const std::vector<LgpioChipSeen>& Lgpio_chips_seen();
// errno after the first chip open of the last search that failed (the chip board detection
// names, as a rule: EACCES when the user may not open it), or 0 when every open succeeded.
EPAPER29_API int Lgpio_open_errno();
// "gpiochip0 (pinctrl-rp1)"
EPAPER29_API std::string Lgpio_describe_chip(const LgpioChipSeen& chip);
// Every chip the last search opened: "gpiochip0 (gpio-brcmstb@107d508500), gpiochip4 (...)".
EPAPER29_API std::string Lgpio_describe_chips_seen();

// The name this program's line claims carry, as other programs and `gpioinfo` see them (lgpio
// labels them "lg" otherwise): the program's own short name unless set here, up to 31
// characters. It applies to the chips opened after it is set.
EPAPER29_API void Lgpio_set_user(const std::string& name);

// Mode 1 claims `pin` as an output at level 0, mode 0 as an input with the pull-up; any other
// mode does nothing and gives 0. The library's answer: 0, or a negative code (LG_GPIO_BUSY when
// another program holds the line).
EPAPER29_API int Lgpio_set_pinmode(unsigned int pin, int mode);
// Who holds `pin` ("epd-demo", "spi0 CS0"), or "" when it is free.
EPAPER29_API std::string Lgpio_line_user(unsigned int pin);
// The line's level, or the low 8 bits of the library's (negative) error code.
EPAPER29_API uint8_t Lgpio_read_pin(unsigned int pin);
// The library's answer as it is: 0 or 1, or a negative error code.
EPAPER29_API int Lgpio_read_pin_raw(unsigned int pin);
EPAPER29_API void Lgpio_write_pin(unsigned int pin, unsigned int value);

EPAPER29_API void LG_SPI_Init(unsigned int device, unsigned int channel, unsigned int speed);
EPAPER29_API void LG_SPI_writebyte(uint8_t value);
EPAPER29_API uint8_t LG_SPI_readbyte();
// Sends `count` bytes in as few transfers as the kernel's spidev buffer allows (a longer
// transfer fails whole): the count sent, or the negative code of the first transfer that
// failed, the transfers before it having gone out. 0 bytes sends nothing.
EPAPER29_API int LG_SPI_write_bytes(const uint8_t* buffer, unsigned int count);
// The longest transfer spidev takes: /sys/module/spidev/parameters/bufsiz, read once, or 4,096
// bytes, its default, when that cannot be read; or what was set.
EPAPER29_API unsigned int LG_SPI_buffer_size();
EPAPER29_API void LG_SPI_set_buffer_size(unsigned int bytes);

// Sleeps `ms` milliseconds.
EPAPER29_API void delay(uint32_t ms);
// Closes the SPI device and the GPIO chip.
EPAPER29_API void Gpio_unexport();

EPAPER29_API void LG_UART_Init(const char* device, unsigned int baud);
EPAPER29_API void LG_UART_writebyte(uint8_t value);
// The byte read, or the library's negative error code.
EPAPER29_API int LG_UART_readbyte();
EPAPER29_API void LG_UART_writebytes(uint8_t* buffer, unsigned int count);
EPAPER29_API void LG_UART_readbytes(uint8_t* buffer, unsigned int count);

// Opens `address` on I2C bus 1, the header's bus on every board.
EPAPER29_API void LG_I2C_Init(uint8_t address);

// Software PWM on a line of the GPIO chip, claimed as a push-pull output first unless this
// program already holds it as an output.
EPAPER29_API void LG_PWM(unsigned int pin, float frequency, float duty);

#endif
