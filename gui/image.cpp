// The one image the drawing library draws on: its set-up, single pixels and whole fills.
#include <algorithm>
#include <cstring>

#include "epd_gui.h"
#include "pixel_map.h"
#include "spans.h"

GuiImage Image;

using gui_detail::pixel_map;
using gui_detail::PixelMap;

void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate, uint16_t color) {
    Image.Data = buffer;
    Image.BufWidth = width;
    Image.BufHeight = height;
    Image.Color = color;
    Image.RowBytes = static_cast<uint16_t>(width / 4 + (width % 4 != 0 ? 1 : 0));
    Image.Rows = height;
    Image.Rotate = rotate;
    Image.Mirror = MIRROR_OFF;
    const bool upright = rotate == ROTATE_0 || rotate == ROTATE_180;
    Image.Width = upright ? width : height;
    Image.Height = upright ? height : width;
}

void Gui_SelectImage(uint8_t* buffer) {
    Image.Data = buffer;
}

void Gui_SetRotate(uint16_t rotate) {
    if (rotate == ROTATE_0 || rotate == ROTATE_90 || rotate == ROTATE_180 || rotate == ROTATE_270) {
        Image.Rotate = rotate;
    }
}

void Gui_SetMirror(uint8_t mode) {
    if (mode <= MIRROR_XY) {
        Image.Mirror = mode;
    }
}

void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color) {
    gui_detail::set_pixel(pixel_map(), x, y, color);
}

void Gui_Clear(uint16_t color) {
    const auto fill = static_cast<uint8_t>((color << 6) | (color << 4) | (color << 2) | color);
    const size_t bytes = size_t{Image.RowBytes} * Image.Rows;
    if (bytes != 0) {
        std::memset(Image.Data, fill, bytes);
    }
}

void Gui_ClearWindows(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                      uint16_t color) {
    const PixelMap m = pixel_map();
    gui_detail::Spans across;
    gui_detail::Spans down;
    across.add(x_start, std::min<uint32_t>(x_end, m.x_end));
    down.add(y_start, std::min<uint32_t>(y_end, m.y_end));
    gui_detail::paint(m, across, down, color);
}

void Gui_DrawBitMap(const uint8_t* source) {
    const size_t bytes = size_t{Image.RowBytes} * Image.Rows;
    if (bytes != 0) {
        std::memcpy(Image.Data, source, bytes);
    }
}
