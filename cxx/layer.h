// What the C++ layer's own files share: the libraries beneath it, and the small pieces that
// turn the layer's types into theirs. Not installed; its names are none of the layer's
// interface (namespace epdlayer, not epaper29), so that neither the shared library nor the
// layer's single object gives them.
#ifndef EPAPER29_LAYER_H
#define EPAPER29_LAYER_H

#include "epaper29.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "2in9_epd.h"
#include "epd_convert.h"
#include "board_messages.h"
#include "epd_gui.h"
#include "epd_text.h"
#include "fonts.h"
#include "panel_hints.h"
#include "line_walk.h"
#include "pixel_map.h"
#include "stop_signals.h"
#include "text_card.h"

namespace epdlayer {

using namespace epaper29;

// Positions and sizes the layer takes: far past the frame either way, and small enough that
// no walk along a shape's edge takes long.
constexpr int kLimit = 32767;

inline std::uint16_t code(Colour colour) {
    return static_cast<std::uint16_t>(colour);
}

inline std::uint16_t background(std::optional<Colour> paper) {
    return paper ? code(*paper) : BG_TRANSPARENT;
}

inline void check_range(const char* what, int value, int low = -kLimit) {
    if (value < low || value > kLimit) {
        throw BadInput(std::string(what) + " " + std::to_string(value) + " is out of range: " +
                       std::to_string(low) + " to " + std::to_string(kLimit));
    }
}

// The C layer's positions are unsigned 16-bit, wrapping: one left of the edge is 65,535, which
// its bound checks reject as they do any position past the right edge.
inline std::uint16_t wrapped(int value) {
    return static_cast<std::uint16_t>(value);
}

// Runs a converter call, its refusals in this layer's family, named after the file read, if any
// (a file that cannot be read is named already).
template <typename Call>
auto converting(Call call, const std::filesystem::path* file = nullptr) {
    try {
        return call();
    } catch (const epdconv::FileError& e) {
        throw BadInput(e.what(), std::error_code(e.error_number(), std::generic_category()), {},
                       e.path());
    } catch (const epdconv::BadInput& e) {
        if (file != nullptr) {
            throw BadInput(file->string() + ": " + e.what(), {}, {}, *file);
        }
        throw BadInput(e.what());
    }
}

inline epdconv::Options converter_options(const ConvertOptions& o) {
    epdconv::Options c;
    c.orientation = static_cast<epdconv::Orientation>(o.orientation);
    c.fit = static_cast<epdconv::Fit>(o.fit);
    c.dither = static_cast<epdconv::Dither>(o.dither);
    c.palette = static_cast<epdconv::PaletteKind>(o.palette);
    c.palette_file = o.palette_file.string();
    c.exposure = o.exposure;
    c.contrast = o.contrast;
    c.saturation = o.saturation;
    c.tone = static_cast<epdconv::Tone>(o.tone);
    c.auto_tone = o.auto_tone;
    return c;
}

inline Stored stored_from(const std::vector<std::uint8_t>& bytes) {
    return Stored(std::span<const std::uint8_t>(bytes));
}

// One frame's bytes as an image of the drawing library's, for the length of one call: the
// frame's own descriptor, never the library's global one, so frames drawn from different threads
// never meet. Everything the layer draws goes through fill(), point() or the library's text calls
// on image().
class Canvas {
   public:
    // The library only reads through the pointer when asked to draw.
    Canvas(const std::uint8_t* data, Rotation rotation, Mirror mirror) {
        Image_Init(im_, const_cast<std::uint8_t*>(data), EPD_WIDTH, EPD_HEIGHT,
                   static_cast<std::uint16_t>(rotation), EPD_WHITE);
        Gui_SetMirror(im_, static_cast<std::uint8_t>(mirror));
        width_ = im_.Width;
        height_ = im_.Height;
    }

    const GuiImage& image() const { return im_; }

    // The pixels x0..x1 by y0..y1, both ends included, clipped to the frame.
    void fill(int x0, int y0, int x1, int y1, Colour colour) const {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, width_ - 1);
        y1 = std::min(y1, height_ - 1);
        if (x0 <= x1 && y0 <= y1) {
            Gui_ClearWindows(im_, wrapped(x0), wrapped(y0), wrapped(x1 + 1), wrapped(y1 + 1),
                             code(colour));
        }
    }

    void point(int x, int y, Colour colour) const {
        if (x >= 0 && y >= 0 && x < width_ && y < height_) {
            Gui_SetPixel(im_, wrapped(x), wrapped(y), code(colour));
        }
    }

   private:
    GuiImage im_{};
    int width_;
    int height_;
};

inline const GuiFont& gui_font(const BitmapFont& font) {
    switch (font.size()) {
        case BitmapFont::Size::Px8:
            return ::Font8;
        case BitmapFont::Size::Px12:
            return ::Font12;
        case BitmapFont::Size::Px16:
            return ::Font16;
        case BitmapFont::Size::Px20:
            return ::Font20;
        case BitmapFont::Size::Px24:
            break;
    }
    return ::Font24;
}

inline std::string text_of(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw BadInput("a text cannot hold a NUL character");
    }
    return std::string(text);
}

}  // namespace epdlayer

namespace epaper29 {

// An outline font as the frames draw with it.
struct Font::Impl {
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> font;
};

// The header repeats a few of the C layer's numbers so as not to include it; they must agree.
static_assert(max_picture_side == epdconv::kMaxSide && max_font_size == TEXT_MAX_SIZE);
static_assert(panel_width == EPD_WIDTH && panel_height == EPD_HEIGHT);
static_assert(frame_bytes == EPD_FRAME_BYTES && frame_bytes == epdconv::kStoredBytes);
static_assert(static_cast<unsigned>(Colour::Black) == EPD_BLACK &&
              static_cast<unsigned>(Colour::White) == EPD_WHITE &&
              static_cast<unsigned>(Colour::Yellow) == EPD_YELLOW &&
              static_cast<unsigned>(Colour::Red) == EPD_RED);
static_assert(static_cast<unsigned>(Rotation::LandscapeFlipped) == ROTATE_90 &&
              static_cast<unsigned>(Rotation::PortraitFlipped) == ROTATE_180 &&
              static_cast<unsigned>(Rotation::Landscape) == ROTATE_270);
static_assert(static_cast<unsigned>(Mirror::LeftRight) == MIRROR_X &&
              static_cast<unsigned>(Mirror::TopBottom) == MIRROR_Y &&
              static_cast<unsigned>(Mirror::Both) == MIRROR_XY);
static_assert(static_cast<int>(Orientation::Landscape) ==
                  static_cast<int>(epdconv::Orientation::Landscape) &&
              static_cast<int>(Fit::Pad) == static_cast<int>(epdconv::Fit::Pad) &&
              static_cast<int>(Dither::None) == static_cast<int>(epdconv::Dither::None) &&
              static_cast<int>(Dither::Atkinson) == static_cast<int>(epdconv::Dither::Atkinson) &&
              static_cast<int>(Palette::Pure) == static_cast<int>(epdconv::PaletteKind::Pure));
static_assert(static_cast<unsigned>(Render::Smooth) == TEXT_SMOOTH &&
              static_cast<unsigned>(Align::Center) == TEXT_ALIGN_CENTER &&
              static_cast<unsigned>(Align::Right) == TEXT_ALIGN_RIGHT);

static_assert(TextCard{}.min_size == epdtext::kDefaultMinSize &&
              TextCard{}.margin == epdtext::kDefaultMargin &&
              static_cast<int>(Align::Right) == static_cast<int>(epdtext::Align::Right) &&
              static_cast<int>(Align::Center) == static_cast<int>(epdtext::Align::Center));

}  // namespace epaper29

#endif
