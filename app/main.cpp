// The demo: brings up the board and the panel, then shows a stored picture, all red, all
// yellow, a scene drawn at run time and all white, each as one full panel cycle ending in deep
// sleep.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "2in9_epd.h"
#include "epaper29_version.h"
#include "epd_gui.h"
#include "panel_hints.h"
#include "scene.h"
#include "stop_signals.h"

extern const uint8_t gImage_1[16128];

// The frame the scene is drawn into: the panel's 168 x 384 packed layout.
uint8_t image[EPD_FRAME_BYTES];

namespace {

// Pauses after each stage: long enough to look at the picture before the next one starts.
constexpr uint32_t kAfterPictureMs = 3000;
constexpr uint32_t kAfterFillMs = 1000;
constexpr uint32_t kAfterSceneMs = 2000;  // twice over
constexpr uint32_t kAfterWhiteMs = 3000;

// Cut short by a stop signal, so that Ctrl-C answers at once.
void delay_ms(uint32_t count) {
    for (; count != 0 && EPD_StopSignal() == 0; --count) {
        usleep(1000);
    }
}

constexpr int kStages = 5;

// One panel cycle: wake and set up, show, sleep, pause (`pauses` times over). False when a wait on
// the panel failed or a signal asked the program to stop.
template <typename Show>
bool stage(int number, const char* what, Show show, uint32_t pause_ms, int pauses = 1) {
    if (EPD_StopSignal() != 0) {
        return false;
    }
    progress_line((std::to_string(number) + "/" + std::to_string(kStages) + " " + what).c_str());
    if (!EPD_HW_Init() || !show() || !EPD_DeepSleep()) {
        return false;
    }
    for (int i = 0; i < pauses; ++i) {
        delay_ms(pause_ms);
    }
    return EPD_StopSignal() == 0;
}

// The drawn scene (scene.h), in landscape.
bool draw_scene() {
    draw_demo_scene(image);
    return GUI_display(image);
}

}  // namespace

int main(int argc, char** argv) {
    // The demo takes no arguments; these two answer a user who asks what it is.
    if (argc > 1) {
        if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
            puts(
                "usage: epd-demo\n"
                "Shows the demo on the panel: a stored picture, red, yellow, a drawn scene and\n"
                "white, each followed by deep sleep. On the simulated board the pictures are\n"
                "left in epd-sim/ (EPD_SIM_DIR).\n"
                "  -h, --help   this text\n"
                "  --version    the version");
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            printf("epd-demo %s\n", EPAPER29_VERSION);
            return 0;
        }
        fprintf(stderr, "epd-demo: unknown argument %s (see epd-demo --help)\n", argv[1]);
        return 2;
    }
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
    // The demo drives the panel as it always has: a tight busy loop and one transfer a byte.
    EPD_SetIoMode(EpdIoMode::Demo);
    puts("2.9inch epaper demo\r");
    if (!EPD_GPIO_Init()) {
        bring_up_hint();
        return 1;
    }
    const bool shown =
        stage(
            1, "stored picture", [] { return PIC_display(gImage_1); }, kAfterPictureMs) &&
        stage(2, "all red", EPD_WhiteScreen_Red, kAfterFillMs) &&
        stage(3, "all yellow", EPD_WhiteScreen_Yellow, kAfterFillMs) &&
        stage(4, "drawn scene", draw_scene, kAfterSceneMs, 2) &&
        stage(5, "all white", EPD_WhiteScreen_White, kAfterWhiteMs);
    return finish_panel_run("epd-demo", shown);
}
