// Board I/O layer: the board's GPIO chip, lines, SPI device, serial port, I2C device, PWM and
// sleep, as thin wrappers over lgpio. The handles are process-wide and held until the end.
#ifndef KD_LGPIO_H
#define KD_LGPIO_H

#include <cstdint>

// lgpio handles: 0 or more is a handle, a negative value the library's error code.
extern int32_t Gpio_handle;
extern int32_t SPI_handle;
extern int32_t UART_handle;
extern int32_t I2C_handle;

// Detects the board and opens its GPIO chip: 0 on success, -1 on failure.
int Lgpio_export();
// Mode 1 claims `pin` as an output at level 0, mode 0 as an input with the pull-up; any other
// mode does nothing. Always 0.
int Lgpio_set_pinmode(unsigned int pin, int mode);
// The line's level, or the low 8 bits of the library's (negative) error code.
uint8_t Lgpio_read_pin(unsigned int pin);
// The library's answer as it is: 0 or 1, or a negative error code.
int Lgpio_read_pin_raw(unsigned int pin);
void Lgpio_write_pin(unsigned int pin, unsigned int value);

void LG_SPI_Init(unsigned int device, unsigned int channel, unsigned int speed);
void LG_SPI_writebyte(uint8_t value);
uint8_t LG_SPI_readbyte();
void LG_SPI_write_bytes(uint8_t* buffer, unsigned int count);

// Sleeps `ms` milliseconds.
void delay(uint32_t ms);
// Closes the SPI device and the GPIO chip.
void Gpio_unexport();

void LG_UART_Init(const char* device, unsigned int baud);
void LG_UART_writebyte(uint8_t value);
// The byte read, or the library's negative error code.
int LG_UART_readbyte();
void LG_UART_writebytes(uint8_t* buffer, unsigned int count);
void LG_UART_readbytes(uint8_t* buffer, unsigned int count);

// Opens `address` on I2C bus 1, the header's bus on every board.
void LG_I2C_Init(uint8_t address);

// Software PWM on an output line of the GPIO chip.
void LG_PWM(unsigned int pin, float frequency, float duty);

#endif
