// Lines of outline text drawn into a stored picture, as epd-text puts them on the panel: lines
// wrapped within the margins where a line may break, at a given size or the largest at which
// the wrapped text fits. Text that does not fit is refused, never cut. Library
// epaper29-text-card, for epd-text and every other program that shows text the same way.
//
// Drawing goes through the drawing library's one image (Image, epd_gui.h), so one render runs
// at a time in a process.
#ifndef EPD_TEXT_CARD_H
#define EPD_TEXT_CARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "epd_colors.h"
#include "epd_gui.h"
#include "epd_text.h"

namespace epdtext {

inline constexpr const char* kDefaultFont = "DejaVu Sans";
// Below 10 pixels to the em DejaVu's lower case is 5 or 6 pixels high, where the panel's
// pixels (about 0.17 mm) make it hard to read at arm's length: an estimate from the panel's
// size, not a measurement.
inline constexpr std::uint16_t kDefaultMinSize = 10;
// Clear of the panel's edges, where the frame around the glass hides the outermost pixels.
inline constexpr std::uint16_t kDefaultMargin = 4;
// The panel is 168 pixels across at its narrowest: a margin leaves at least one of them.
inline constexpr std::uint16_t kMaxMargin = 168 / 2 - 1;

enum class Align { Left, Center, Right };

struct Text {
    std::string font = kDefaultFont;
    std::uint16_t size = 0;  // 0: the largest that fits, and not under min_size
    std::uint16_t min_size = kDefaultMinSize;
    std::uint16_t margin = kDefaultMargin;
    std::uint16_t color = EPD_BLACK;
    std::uint16_t background = EPD_WHITE;  // or BG_TRANSPARENT: left white
    bool landscape = false;
    Align align = Align::Left;
    std::uint8_t render = TEXT_CRISP;
    std::vector<std::string> lines;  // each one, and each newline in one, starts a line
};

// Panel colour codes by name (black, white, yellow, red), or -1.
int ink(const std::string& name);
// The values of --size, --min-size, --margin, --color, --background and --align.
// epdconv::BadInput naming `option` for one that makes no sense.
std::uint16_t parse_size(const std::string& option, const std::string& value);
std::uint16_t parse_margin(const std::string& option, const std::string& value);
std::uint16_t parse_color(const std::string& option, const std::string& value);
std::uint16_t parse_background(const std::string& option, const std::string& value);
Align parse_align(const std::string& option, const std::string& value);

struct Rendered {
    std::vector<std::uint8_t> stored;  // the stored picture, 16,128 bytes
    // For a generic font name (sans-serif and the like), the font fontconfig took for it, as
    // "sans-serif is DejaVu Sans (/usr/share/...)"; empty otherwise.
    std::string font_note;
    // One line for each script whose characters no installed font has, naming the first of
    // them (U+XXXX) and the Debian package with fonts for it where one is known. They are drawn
    // as the font's missing-glyph box.
    std::vector<std::string> missing;
};
// epdconv::BadInput for empty text, a font that does not open, or text that does not fit at
// the size asked for (or at min_size and above), saying the largest size at which it does.
Rendered render(const Text& text);

}  // namespace epdtext

#endif
