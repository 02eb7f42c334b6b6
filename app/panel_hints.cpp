#include "panel_hints.h"

#include <cstdio>

#include "kd_lgpio.h"

const char* bring_up_cause() {
    if (Gpio_handle < 0) {
        return "the GPIO chip could not be opened. On a Raspberry Pi, check that your user is in "
               "the gpio group (sudo adduser $USER gpio, then log in again).";
    }
    if (SPI_handle < 0) {
        return "/dev/spidev0.0 could not be opened. Enable SPI (sudo raspi-config, Interface "
               "Options, SPI; or dtparam=spi=on in config.txt, then reboot) and check that your "
               "user is in the spi group.";
    }
    return "the board could not be identified: the shell pipeline over /proc/cpuinfo could not "
           "be started.";
}

const char* busy_cause() {
    return "the panel never signalled ready. Check its power and wiring: BUSY to GPIO 24, RST to "
           "GPIO 17, DC to GPIO 25.";
}

void bring_up_hint() {
    std::fprintf(stderr, "hint: %s\n", bring_up_cause());
}

void busy_hint() {
    std::fprintf(stderr, "hint: %s\n", busy_cause());
}
