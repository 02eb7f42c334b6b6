// The demo: brings up the board and the panel, then shows a stored picture, all red, all
// yellow, a scene drawn at run time and all white, each as one full panel cycle ending in deep
// sleep.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "2in9_epd.h"
#include "epd_gui.h"
#include "panel_hints.h"
#include "scene.h"

extern const uint8_t gImage_1[16128];

// The frame the scene is drawn into: the panel's 168 x 384 packed layout.
uint8_t image[EPD_FRAME_BYTES];

namespace {

// Pauses after each stage: long enough to look at the picture before the next one starts.
constexpr uint32_t kAfterPictureMs = 3000;
constexpr uint32_t kAfterFillMs = 1000;
constexpr uint32_t kAfterSceneMs = 2000;  // twice over
constexpr uint32_t kAfterWhiteMs = 3000;

void delay_ms(uint32_t count) {
    for (; count != 0; --count) {
        usleep(1000);
    }
}

// One panel cycle: wake and set up, show, sleep, pause (`pauses` times over). False when a wait on
// the panel failed.
template <typename Show>
bool stage(Show show, uint32_t pause_ms, int pauses = 1) {
    if (!EPD_HW_Init() || !show() || !EPD_DeepSleep()) {
        return false;
    }
    for (int i = 0; i < pauses; ++i) {
        delay_ms(pause_ms);
    }
    return true;
}

// The drawn scene (scene.h), in landscape.
bool draw_scene() {
    draw_demo_scene(image);
    return GUI_display(image);
}

}  // namespace

int main() {
    puts("2.9inch epaper demo\r");
    if (!EPD_GPIO_Init()) {
        bring_up_hint();
        return 1;
    }
    const bool shown =
        stage([] { return PIC_display(gImage_1); }, kAfterPictureMs) &&
        stage(EPD_WhiteScreen_Red, kAfterFillMs) && stage(EPD_WhiteScreen_Yellow, kAfterFillMs) &&
        stage(draw_scene, kAfterSceneMs, 2) && stage(EPD_WhiteScreen_White, kAfterWhiteMs);
    if (!shown) {
        busy_hint();
        return 1;
    }
    return 0;
}
