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
#include "fonts.h"
#include "panel_hints.h"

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

// Points, lines, rectangles, circles and text in landscape: rotation 270 makes the panel a
// 384 x 168 image, upright when the panel lies with its top edge to the left.
bool draw_scene() {
    Image_Init(image, EPD_WIDTH, EPD_HEIGHT, ROTATE_270, EPD_WHITE);
    Gui_Clear(EPD_WHITE);

    Gui_Draw_Point(3, 1, EPD_BLACK, 1, DOT_CENTERED);
    Gui_Draw_Point(3, 15, EPD_YELLOW, 2, DOT_CENTERED);
    Gui_Draw_Point(5, 40, EPD_RED, 3, DOT_CENTERED);
    Gui_Draw_Point(5, 55, EPD_BLACK, 4, DOT_CENTERED);

    Gui_Draw_Line(15, 5, 55, 110, EPD_BLACK, 1, LINE_SOLID);
    Gui_Draw_Line(15, 50, 55, 10, EPD_BLACK, 1, LINE_SOLID);
    Gui_Draw_Rectangle(15, 5, 55, 45, EPD_BLACK, DRAW_EMPTY, 1);
    Gui_Draw_Rectangle(90, 5, 130, 45, EPD_BLACK, DRAW_FULL, 1);
    Gui_Draw_Circle(170, 25, 18, EPD_YELLOW, DRAW_EMPTY, 1);
    Gui_Draw_Circle(226, 25, 18, EPD_RED, DRAW_FULL, 1);

    Gui_Draw_Str(60, 50, "384x168", &Font16, EPD_WHITE, EPD_YELLOW);
    Gui_Draw_Str(145, 50, "SPI interface", &Font16, EPD_WHITE, EPD_RED);
    Gui_Draw_Str(80, 75, "2.9\" E-Paper", &Font20, EPD_WHITE, EPD_YELLOW);
    Gui_Draw_Str(80, 100, "KELDORAIN", &Font24, EPD_WHITE, EPD_RED);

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
    EPD_CatchSignals();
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
