// Brings the panel up and exits with its controller powered on: what the simulated board must
// report at exit.
#include "2in9_epd.h"

int main() {
    if (!EPD_GPIO_Init() || !EPD_HW_Init()) {
        return 1;
    }
    return 0;
}
