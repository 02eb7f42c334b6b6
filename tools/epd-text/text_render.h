// Lines of outline text drawn into a stored picture, as epd-text puts them on the panel: each
// line from the top, at a given size or the largest at which all of them fit. Library
// epd_text_render, for epd-text and every other program that shows text the same way.
//
// Drawing goes through the drawing library's one image (Image, epd_gui.h), so one render runs
// at a time in a process.
#ifndef EPD_TEXT_RENDER_H
#define EPD_TEXT_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "epd_colors.h"
#include "epd_gui.h"
#include "epd_text.h"

namespace epdtext {

inline constexpr const char* kDefaultFont = "DejaVu Sans";

enum class Align { Left, Center, Right };

struct Text {
    std::string font = kDefaultFont;
    std::uint16_t size = 0;  // 0: the largest that fits
    std::uint16_t color = EPD_BLACK;
    std::uint16_t background = EPD_WHITE;  // or BG_TRANSPARENT: left white
    bool landscape = false;
    Align align = Align::Left;
    std::uint8_t render = TEXT_CRISP;
    std::vector<std::string> lines;
};

// Panel colour codes by name (black, white, yellow, red), or -1.
int ink(const std::string& name);
// The values of --size, --color, --background and --align. epdconv::BadInput naming `option`
// for one that makes no sense.
std::uint16_t parse_size(const std::string& option, const std::string& value);
std::uint16_t parse_color(const std::string& option, const std::string& value);
std::uint16_t parse_background(const std::string& option, const std::string& value);
Align parse_align(const std::string& option, const std::string& value);

struct Rendered {
    std::vector<std::uint8_t> stored;  // the stored picture, 16,128 bytes
    // For a generic font name (sans-serif and the like), the font fontconfig took for it, as
    // "sans-serif is DejaVu Sans (/usr/share/...)"; empty otherwise.
    std::string font_note;
};
// epdconv::BadInput for no lines or a font that does not open.
Rendered render(const Text& text);

}  // namespace epdtext

#endif
