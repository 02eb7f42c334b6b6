#include "panel_hints.h"

#include <cstdio>

#include "kd_lgpio.h"

void bring_up_hint() {
    if (Gpio_handle < 0) {
        fputs(
            "hint: the GPIO chip could not be opened. On a Raspberry Pi, check that your user "
            "is in the gpio group (sudo adduser $USER gpio, then log in again).\n",
            stderr);
    } else if (SPI_handle < 0) {
        fputs(
            "hint: /dev/spidev0.0 could not be opened. Enable SPI (sudo raspi-config, "
            "Interface Options, SPI; or dtparam=spi=on in config.txt, then reboot) and check "
            "that your user is in the spi group.\n",
            stderr);
    } else {
        fputs(
            "hint: the board could not be identified: the shell pipeline over /proc/cpuinfo "
            "could not be started.\n",
            stderr);
    }
}

void busy_hint() {
    fputs(
        "hint: the panel never signalled ready. Check its power and wiring: BUSY to GPIO 24, "
        "RST to GPIO 17, DC to GPIO 25.\n",
        stderr);
}
