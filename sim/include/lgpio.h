/* The simulated board's stand-in for the lgpio header.
 *
 * It declares exactly the lgpio calls this project makes, with the library's own prototypes
 * and C linkage, so the project's sources compile unchanged against either this header or the
 * real one. Only a build with EPD_BACKEND=sim puts this folder on the include path. */
#ifndef EPD_SIM_LGPIO_H
#define EPD_SIM_LGPIO_H

#ifdef __cplusplus
extern "C" {
#endif

int lgGpiochipOpen(int gpioDev);
int lgGpiochipClose(int handle);
int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level);
int lgGpioClaimInput(int handle, int lFlags, int gpio);
int lgGpioRead(int handle, int gpio);
int lgGpioWrite(int handle, int gpio, int level);
int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags);
int lgSpiClose(int handle);
int lgSpiRead(int handle, char* rxBuf, int count);
int lgSpiWrite(int handle, const char* txBuf, int count);
int lgSerialOpen(const char* serDev, int serBaud, int serFlags);
int lgSerialWriteByte(int handle, int byteVal);
int lgSerialReadByte(int handle);
int lgSerialWrite(int handle, const char* txBuf, int count);
int lgSerialRead(int handle, char* rxBuf, int count);
int lgI2cOpen(int i2cDev, int i2cAddr, int i2cFlags);
int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset,
            int pwmCycles);
void lguSleep(double sleepSecs);

#ifdef __cplusplus
}
#endif

#endif
