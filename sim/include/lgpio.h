/* The simulated board's stand-in for the lgpio header.
 *
 * It declares exactly the lgpio calls this project makes, with the library's own prototypes,
 * structures and C linkage, and the constant names the project uses with the library's values,
 * so the project's sources compile unchanged against either this header or the real one. Only a
 * build with EPD_BACKEND=sim puts this folder on the include path. */
#ifndef EPD_SIM_LGPIO_H
#define EPD_SIM_LGPIO_H

/* Its calls are what a shared build of the simulated board gives, as the real library gives
 * them; defined here too, so that the header stands alone as the real one does. */
#ifndef EPAPER29_API
#define EPAPER29_API __attribute__((visibility("default")))
#endif

#include <stdint.h>

/* Line flags of the claim calls. */
#define LG_SET_ACTIVE_LOW 4
#define LG_SET_OPEN_DRAIN 8
#define LG_SET_PULL_UP 32
#define LG_SET_PULL_DOWN 64
#define LG_SET_PULL_NONE 128

/* Error codes, each under the real header's name and with its value, so that code written
 * against this header builds against the real one; a name the real header lacks has no place
 * here. */
#define LG_BAD_HANDLE -5
#define LG_NOT_PERMITTED -7
#define LG_I2C_OPEN_FAILED -26
#define LG_SERIAL_OPEN_FAILED -27
#define LG_SPI_OPEN_FAILED -28
#define LG_BAD_I2C_BUS -29
#define LG_BAD_I2C_ADDR -30
#define LG_BAD_I2C_FLAGS -32
#define LG_BAD_SPI_COUNT -43
#define LG_SERIAL_WRITE_FAILED -44
#define LG_SERIAL_READ_FAILED -45
#define LG_SERIAL_READ_NO_DATA -46
#define LG_SPI_XFER_FAILED -48
#define LG_BAD_GPIO_NUMBER -73
#define LG_CANNOT_OPEN_CHIP -78
#define LG_GPIO_BUSY -79
#define LG_GPIO_NOT_ALLOCATED -80
#define LG_NOT_A_GPIOCHIP -81
#define LG_BAD_PWM_FREQ -102
#define LG_BAD_PWM_DUTY -103

#define LG_GPIO_LABEL_LEN 32
#define LG_GPIO_NAME_LEN 32
#define LG_GPIO_USER_LEN 32

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lgChipInfo_s {
    uint32_t lines;
    char name[LG_GPIO_NAME_LEN];
    char label[LG_GPIO_LABEL_LEN];
} lgChipInfo_t, *lgChipInfo_p;

typedef struct lgLineInfo_s {
    uint32_t offset;
    uint32_t lFlags; /* bit 0: in use (by the kernel or any program); bit 1: output */
    char name[LG_GPIO_NAME_LEN];
    char user[LG_GPIO_USER_LEN];
} lgLineInfo_t, *lgLineInfo_p;

EPAPER29_API int lgGpiochipOpen(int gpioDev);
EPAPER29_API int lgGpiochipClose(int handle);
EPAPER29_API int lgGpioGetChipInfo(int handle, lgChipInfo_p chipInfo);
EPAPER29_API int lgGpioGetLineInfo(int handle, int gpio, lgLineInfo_p lineInfo);
EPAPER29_API int lgGpioSetUser(int handle, const char* gpiouser);
EPAPER29_API int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level);
EPAPER29_API int lgGpioClaimInput(int handle, int lFlags, int gpio);
EPAPER29_API int lgGpioRead(int handle, int gpio);
EPAPER29_API int lgGpioWrite(int handle, int gpio, int level);
EPAPER29_API int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags);
EPAPER29_API int lgSpiClose(int handle);
EPAPER29_API int lgSpiRead(int handle, char* rxBuf, int count);
EPAPER29_API int lgSpiWrite(int handle, const char* txBuf, int count);
EPAPER29_API int lgSerialOpen(const char* serDev, int serBaud, int serFlags);
EPAPER29_API int lgSerialWriteByte(int handle, int byteVal);
EPAPER29_API int lgSerialReadByte(int handle);
EPAPER29_API int lgSerialWrite(int handle, const char* txBuf, int count);
EPAPER29_API int lgSerialRead(int handle, char* rxBuf, int count);
EPAPER29_API int lgI2cOpen(int i2cDev, int i2cAddr, int i2cFlags);
EPAPER29_API int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle,
                         int pwmOffset, int pwmCycles);
EPAPER29_API void lguSleep(double sleepSecs);

#ifdef __cplusplus
}
#endif

#endif
