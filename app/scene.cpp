#include "scene.h"

#include "epd_gui.h"

const SceneString kSceneText[kSceneStrings] = {
    {60, 50, "384x168", &Font16, EPD_YELLOW},
    {145, 50, "SPI interface", &Font16, EPD_RED},
    {80, 75, "2.9\" E-Paper", &Font20, EPD_YELLOW},
    {80, 100, "KELDORAIN", &Font24, EPD_RED},
};

void draw_demo_shapes() {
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
}

void draw_demo_text() {
    for (const SceneString& s : kSceneText) {
        Gui_Draw_Str(s.x, s.y, s.text, s.font, EPD_WHITE, s.foreground);
    }
}

void draw_demo_scene(uint8_t* frame) {
    Image_Init(frame, 168, 384, ROTATE_270, EPD_WHITE);
    Gui_Clear(EPD_WHITE);
    draw_demo_shapes();
    draw_demo_text();
}
