// Draws a frame with the drawing library, shows it with the panel driver, and checks that the
// simulated panel received it: the picture folder (EPD_SIM_DIR) then holds frame-01.bin with
// exactly these pixels, as a stored picture. Exit 0 when it does.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <epaper29/2in9_epd.h>
#include <epaper29/epd_gui.h>
#include <epaper29/fonts.h>

static uint8_t image[EPD_FRAME_BYTES];

int main() {
    if (!EPD_GPIO_Init()) {
        return 1;
    }
    Image_Init(image, EPD_WIDTH, EPD_HEIGHT, ROTATE_90, EPD_WHITE);
    Gui_Clear(EPD_WHITE);
    Gui_Draw_Rectangle(10, 10, 120, 80, EPD_RED, DRAW_FULL, 1);
    Gui_Draw_Circle(200, 60, 40, EPD_YELLOW, DRAW_FULL, 1);
    Gui_Draw_Str(10, 100, "outside", &Font20, EPD_WHITE, EPD_BLACK);
    if (!EPD_HW_Init() || !GUI_display(image) || !EPD_DeepSleep()) {
        return 1;
    }

    const char* dir = std::getenv("EPD_SIM_DIR");
    std::ifstream in(std::string(dir != nullptr ? dir : "epd-sim") + "/frame-01.bin",
                     std::ios::binary);
    const std::vector<uint8_t> shown{std::istreambuf_iterator<char>(in), {}};
    // The picture folder keeps frames in the stored picture format.
    std::vector<uint8_t> stored(EPD_FRAME_BYTES);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i] = Epd_Recode_Byte(image[i], EPD_STORED_OF_PANEL);
    }
    if (shown != stored) {
        std::fputs("outside: the panel did not receive the frame drawn\n", stderr);
        return 1;
    }
    return 0;
}
