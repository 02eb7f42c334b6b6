// Lines of outline text drawn into a stored picture, as epd-text puts them on the panel: lines
// wrapped within the margins where a line may break, at a given size or the largest at which
// the wrapped text fits. Text that does not fit is refused, never cut. Library
// epaper29-text-card, for epd-text and every other program that shows text the same way.
//
// Each card is drawn on an image of its own (never on Image), so cards may be made from several
// threads at once.
#ifndef EPD_TEXT_CARD_H
#define EPD_TEXT_CARD_H

#include "epaper29_export.h"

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
EPAPER29_API int ink(const std::string& name);
// The values of --size, --min-size, --margin, --color, --background and --align.
// epd::BadInput naming `option` for one that makes no sense.
EPAPER29_API std::uint16_t parse_size(const std::string& option, const std::string& value);
EPAPER29_API std::uint16_t parse_margin(const std::string& option, const std::string& value);
EPAPER29_API std::uint16_t parse_color(const std::string& option, const std::string& value);
EPAPER29_API std::uint16_t parse_background(const std::string& option, const std::string& value);
EPAPER29_API Align parse_align(const std::string& option, const std::string& value);

// What fitting a card on an image chose and found.
struct Fitted {
    std::uint16_t size = 0;  // the font's size the text is drawn at
    // For a generic font name (sans-serif and the like), the font fontconfig took for it, as
    // "sans-serif is DejaVu Sans (/usr/share/...)"; empty otherwise.
    std::string font_note;
    // One line for each script whose characters no installed font has, naming the first of
    // them (U+XXXX) and the Debian package with fonts for it where one is known. They are drawn
    // as the font's missing-glyph box.
    std::vector<std::string> missing;
};
// Draws the card on `image`, which must be set up (Image_Init): the whole image in the
// background first (unless BG_TRANSPARENT, which leaves it as it is), then the lines within the
// margins of the image's logical size, at the size asked for or the largest that fits. The
// image's rotation decides its shape; `landscape` is not read. epd::BadInput for empty
// text, a margin that leaves no room, a font that does not open, or text that does not fit at
// the size asked for (or at min_size and above), saying the largest size at which it does; the
// image is then as it was, or cleared to the background.
EPAPER29_API Fitted fit(const GuiImage& image, const Text& text);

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
// The card on the panel, upright or in landscape as `landscape` says, on white where the
// background is BG_TRANSPARENT. epd::BadInput as fit.
EPAPER29_API Rendered render(const Text& text);

}  // namespace epdtext

#endif
