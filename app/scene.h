// The demo's drawn scene: points, lines, rectangles, circles and four strings in landscape
// (rotation 270 makes the panel a 384 x 168 image, upright when the panel lies with its top edge
// to the left). The demo shows it; the scene benchmark times it.
#ifndef EPD_DEMO_SCENE_H
#define EPD_DEMO_SCENE_H

#include <cstdint>

#include "fonts.h"

struct SceneString {
    uint16_t x, y;
    const char* text;
    const GuiFont* font;
    uint16_t foreground;  // on a white background
};

inline constexpr int kSceneStrings = 4;
extern const SceneString kSceneText[kSceneStrings];

// Sets Image up on `frame` (168 x 384, rotation 270), clears it white and draws the scene.
void draw_demo_scene(uint8_t* frame);
// The scene's parts, into Image as it is.
void draw_demo_shapes();
void draw_demo_text();

#endif
