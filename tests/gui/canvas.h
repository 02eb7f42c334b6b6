// A frame buffer for tests: owns the bytes, sets Image up on them, and reads raw pixels back.
#ifndef TESTS_GUI_CANVAS_H
#define TESTS_GUI_CANVAS_H

#include <cstdint>
#include <string>
#include <vector>

#include "epd_gui.h"
#include "golden.h"

inline size_t buffer_bytes(uint16_t width, uint16_t height) {
    return size_t{(width + 3u) / 4u} * height;
}

struct Canvas {
    uint16_t width;
    uint16_t height;
    std::vector<uint8_t> bytes;

    // Sets up Image on a buffer of exactly the size it needs and fills it with `background`.
    Canvas(uint16_t width, uint16_t height, uint16_t rotate = ROTATE_0,
           uint16_t background = EPD_WHITE)
        : width(width), height(height), bytes(buffer_bytes(width, height)) {
        Image_Init(bytes.data(), width, height, rotate, background);
        Gui_Clear(background);
    }

    // Draws into this canvas again, keeping Image's set-up.
    void select() { Gui_SelectImage(bytes.data()); }

    // The colour of raw pixel (x, y), read straight from the packed bytes.
    int raw(unsigned x, unsigned y) const {
        const unsigned row_bytes = (width + 3u) / 4u;
        return (bytes[x / 4 + y * row_bytes] >> (6 - 2 * (x % 4))) & 3;
    }

    // The raw pixels as text, one line a row: '#' black, '.' white, 'y' yellow, 'r' red.
    std::string ascii() const {
        std::string out;
        for (unsigned y = 0; y < height; ++y) {
            for (unsigned x = 0; x < width; ++x) {
                out += epdtest::kInkChar[raw(x, y)];
            }
            out += '\n';
        }
        return out;
    }
};

#endif
