// An image's set-up, single pixels and whole fills; and the global image the calls without one
// draw on.
#include <algorithm>
#include <cstring>

#include "epd_gui.h"
#include "pixel_map.h"
#include "spans.h"

GuiImage Image;

using gui_detail::pixel_map;
using gui_detail::PixelMap;

void Image_Init(GuiImage& image, uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate,
                uint16_t color) {
    image.Data = buffer;
    image.BufWidth = width;
    image.BufHeight = height;
    image.Color = color;
    image.RowBytes = static_cast<uint16_t>(width / 4 + (width % 4 != 0 ? 1 : 0));
    image.Rows = height;
    image.Rotate = rotate;
    image.Mirror = MIRROR_OFF;
    const bool upright = rotate == ROTATE_0 || rotate == ROTATE_180;
    image.Width = upright ? width : height;
    image.Height = upright ? height : width;
}

void Gui_SelectImage(GuiImage& image, uint8_t* buffer) {
    image.Data = buffer;
}

void Gui_SetRotate(GuiImage& image, uint16_t rotate) {
    if (rotate == ROTATE_0 || rotate == ROTATE_90 || rotate == ROTATE_180 || rotate == ROTATE_270) {
        image.Rotate = rotate;
    }
}

void Gui_SetMirror(GuiImage& image, uint8_t mode) {
    if (mode <= MIRROR_XY) {
        image.Mirror = mode;
    }
}

void Gui_SetPixel(const GuiImage& image, uint16_t x, uint16_t y, uint16_t color) {
    gui_detail::set_pixel(pixel_map(image), x, y, color);
}

void Gui_Clear(const GuiImage& image, uint16_t color) {
    const auto fill = static_cast<uint8_t>((color << 6) | (color << 4) | (color << 2) | color);
    const size_t bytes = size_t{image.RowBytes} * image.Rows;
    if (bytes != 0) {
        std::memset(image.Data, fill, bytes);
    }
}

void Gui_ClearWindows(const GuiImage& image, uint16_t x_start, uint16_t y_start, uint16_t x_end,
                      uint16_t y_end, uint16_t color) {
    const PixelMap m = pixel_map(image);
    gui_detail::Spans across;
    gui_detail::Spans down;
    across.add(x_start, std::min<uint32_t>(x_end, m.x_end));
    down.add(y_start, std::min<uint32_t>(y_end, m.y_end));
    gui_detail::paint(m, across, down, color);
}

void Gui_DrawBitMap(const GuiImage& image, const uint8_t* source) {
    const size_t bytes = size_t{image.RowBytes} * image.Rows;
    if (bytes != 0) {
        std::memcpy(image.Data, source, bytes);
    }
}

// ---- On the global image ----

void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate, uint16_t color) {
    Image_Init(Image, buffer, width, height, rotate, color);
}

void Gui_SelectImage(uint8_t* buffer) {
    Gui_SelectImage(Image, buffer);
}

void Gui_SetRotate(uint16_t rotate) {
    Gui_SetRotate(Image, rotate);
}

void Gui_SetMirror(uint8_t mode) {
    Gui_SetMirror(Image, mode);
}

void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color) {
    Gui_SetPixel(Image, x, y, color);
}

void Gui_Clear(uint16_t color) {
    Gui_Clear(Image, color);
}

void Gui_ClearWindows(uint16_t x_start, uint16_t y_start, uint16_t x_end, uint16_t y_end,
                      uint16_t color) {
    Gui_ClearWindows(Image, x_start, y_start, x_end, y_end, color);
}

void Gui_DrawBitMap(const uint8_t* source) {
    Gui_DrawBitMap(Image, source);
}
