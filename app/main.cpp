// The demo: brings up the board and the panel, then shows a stored picture, all red, all
// yellow and all white, each as one full panel cycle ending in deep sleep.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "2in9_epd.h"
#include "panel_hints.h"

extern const uint8_t gImage_1[16128];

namespace {

// Pauses after each stage: long enough to look at the picture before the next one starts.
constexpr uint32_t kAfterPictureMs = 3000;
constexpr uint32_t kAfterFillMs = 1000;
constexpr uint32_t kAfterWhiteMs = 3000;

void delay_ms(uint32_t count) {
    for (; count != 0; --count) {
        usleep(1000);
    }
}

// One panel cycle: wake and set up, show, sleep, pause. False when a wait on the panel failed.
template <typename Show>
bool stage(Show show, uint32_t pause_ms) {
    if (!EPD_HW_Init() || !show() || !EPD_DeepSleep()) {
        return false;
    }
    delay_ms(pause_ms);
    return true;
}

}  // namespace

int main() {
    puts("2.9inch epaper demo\r");
    if (!EPD_GPIO_Init()) {
        bring_up_hint();
        return 1;
    }
    const bool shown = stage([] { return PIC_display(gImage_1); }, kAfterPictureMs) &&
                       stage(EPD_WhiteScreen_Red, kAfterFillMs) &&
                       stage(EPD_WhiteScreen_Yellow, kAfterFillMs) &&
                       stage(EPD_WhiteScreen_White, kAfterWhiteMs);
    if (!shown) {
        busy_hint();
        return 1;
    }
    return 0;
}
