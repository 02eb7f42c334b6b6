// A small C++ layer over the panel driver, the drawing library and the picture converter, for
// new programs. It adds no drawing or protocol of its own: every call goes to the C-style
// functions beside it, which stay as they are.
//
//   epaper29::Panel panel;                        // brings the board up, or throws
//   epaper29::Frame frame(epaper29::Rotation::Landscape);
//   frame.text(10, 10, "Hello", Font24, epaper29::Colour::Red);
//   frame.text(10, 40, "Grüße, 23 °C", epaper29::Font("DejaVu Sans", 28), epaper29::Colour::Black);
//   panel.show(frame);                            // shown, and the panel in deep sleep
//
// The panel and the drawing library keep process-wide state, so one Panel exists at a time,
// and calls come from one thread.
#ifndef EPAPER29_HPP
#define EPAPER29_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "2in9_epd.h"
#include "epd_convert.h"
#include "epd_gui.h"
#include "epd_text.h"
#include "fonts.h"

namespace epaper29 {

// The panel's four inks, as the panel codes them.
enum class Colour : std::uint8_t {
    Black = EPD_BLACK,
    White = EPD_WHITE,
    Yellow = EPD_YELLOW,
    Red = EPD_RED,
};

// How a frame is drawn on the panel, clockwise. Portrait is 168 wide and 384 high with the
// panel's connector at the bottom; Landscape is 384 x 168, upright with the panel's top edge to
// the left, as the demo's scene is drawn.
enum class Rotation : std::uint16_t {
    Portrait = ROTATE_0,
    LandscapeFlipped = ROTATE_90,
    PortraitFlipped = ROTATE_180,
    Landscape = ROTATE_270,
};

enum class Mirror : std::uint8_t {
    Off = MIRROR_OFF,
    LeftRight = MIRROR_X,
    TopBottom = MIRROR_Y,
    Both = MIRROR_XY,
};

// The board's and the driver's messages: bring-up lines ("open pi gpiochip"), warnings, and
// the line that says what failed ("GPIO 17 is in use by epd-serve"). This layer prints none of
// them: they go to the handler set here, on the thread that made them, and are dropped when none
// is set. A failure's line is part of the Error thrown for it all the same.
enum class MessageLevel : std::uint8_t { Info, Warning, Error };
using MessageHandler = std::function<void(MessageLevel level, const std::string& text)>;
void set_message_handler(MessageHandler handler);

// Ctrl-C for programs that drive the panel: after catch_signals(), SIGINT, SIGTERM and SIGHUP
// only note the signal (one the program was started with ignored, as under nohup, stays
// ignored). The panel's operations stop at the next safe point (no frame is left half shown)
// and throw Error; stop_signal() then gives the signal, and destroying the Panel puts the panel
// to sleep. The first signal also puts one line on standard error saying what the program waits
// for and for how long at most. A second signal ends the program at once. End with
// die_of_stop_signal(), so that the program's parent (a shell loop, say) sees it killed by the
// signal and stops too.
void catch_signals();
int stop_signal();
// Once the Panel is gone: ends the program killed by stop_signal(), as the commands end (with
// status 1 when no signal stopped it).
[[noreturn]] void die_of_stop_signal();

// The board or the panel failed. what() says what went wrong, cause() what is most likely
// behind it and how to put it right.
class Error : public std::runtime_error {
   public:
    Error(const std::string& what, std::string cause);
    const std::string& cause() const noexcept { return cause_; }

   private:
    std::string cause_;
};

// How an outline font's glyphs are rendered: crisp is one bit a pixel with the font's hinting
// for it, smooth is anti-aliased and thresholded to the ink, for large sizes.
enum class Render : std::uint8_t {
    Crisp = TEXT_CRISP,
    Smooth = TEXT_SMOOTH,
};

enum class Align : std::uint8_t {
    Left = TEXT_ALIGN_LEFT,
    Center = TEXT_ALIGN_CENTER,
    Right = TEXT_ALIGN_RIGHT,
};

// What a text takes, laid out as Frame::text lays it out.
struct TextSize {
    std::uint16_t width;   // of the widest line
    std::uint16_t height;  // from the first line's top to the last one's bottom
    std::size_t lines;
};

// An installed font or a font file at one size, for Frame::text. Text is shaped (Arabic joins,
// Devanagari and Thai compose, the font kerns) and put in reading order; characters the font
// lacks come from other installed fonts. It keeps what it has rendered, so make one and reuse
// it. It moves but does not copy.
class Font {
   public:
    // `name` is a fontconfig name ("DejaVu Sans", "DejaVu Serif:bold", "monospace") or the path
    // of a font file (anything with a '/'); `pixel_size` is pixels to the em, 1 to 1024. A font
    // that cannot be had (no such font, a file that is not one, a colour-only emoji font, a
    // size out of range) throws Error, whose cause() says why.
    Font(const std::string& name, std::uint16_t pixel_size, Render render = Render::Crisp);

    std::uint16_t size() const { return size_; }
    // The file that was taken, and its family (for a generic name, what fontconfig chose).
    std::string file() const;
    std::string family() const;
    // Rows from one line's top to the next's.
    std::uint16_t line_spacing() const;
    // The lines of `utf8`: one at each newline and, with a wrap width, more where a line would
    // be wider, broken where Unicode allows a line break (a word wider than the width between
    // its characters). A width above `wrap_width` means a single character is wider.
    TextSize measure(const std::string& utf8, std::uint16_t wrap_width = 0) const;

    // For the drawing library's own calls (gui/epd_text.h).
    GuiOutlineFont* get() const { return font_.get(); }

   private:
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> font_;
    std::uint16_t size_;
};

// One picture for the panel: it owns the 16,128 bytes of a packed frame and draws on them with
// the drawing library, making itself the library's image for each call, so frames never mix.
// Positions are in the frame's rotated (logical) coordinates, clipped as the library clips.
class Frame {
   public:
    explicit Frame(Rotation rotation = Rotation::Portrait, Colour paper = Colour::White);

    // Logical size: 168 x 384 in portrait, 384 x 168 in landscape.
    std::uint16_t width() const;
    std::uint16_t height() const;
    Rotation rotation() const { return rotation_; }
    void set_mirror(Mirror mirror) { mirror_ = mirror; }

    void clear(Colour colour);
    void pixel(std::uint16_t x, std::uint16_t y, Colour colour);
    // The pixels x0 <= x < x1, y0 <= y < y1.
    void fill(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1,
              Colour colour);
    // A square dot of side 2 x size - 1 around (x - 1, y - 1), as Gui_Draw_Point draws it.
    void point(std::uint16_t x, std::uint16_t y, Colour colour, std::uint32_t size = 1);
    // Each point of the walk is a dot of side 2 x width - 1; dotted keeps every third, so only
    // at width 1 do gaps stay open between the dots.
    void line(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1, Colour colour,
              std::uint32_t width = 1, bool dotted = false);
    void rectangle(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1,
                   Colour colour, bool filled = false, std::uint32_t width = 1);
    void circle(std::uint16_t x, std::uint16_t y, std::uint16_t radius, Colour colour,
                bool filled = false, std::uint32_t width = 1);

    // Text with its top-left corner at (x, y), wrapping as Gui_Draw_Str does. No paper leaves
    // the cells' background as it was.
    void text(std::uint16_t x, std::uint16_t y, const std::string& text, const GuiFont& font,
              Colour ink, std::optional<Colour> paper = Colour::White);
    void number(std::uint16_t x, std::uint16_t y, std::int32_t number, const GuiFont& font,
                Colour ink, std::optional<Colour> paper = Colour::White);
    // UTF-8 in an outline font, its first line's top-left corner at (x, y), laid out as
    // epd-text lays it out: a line at each newline and, with a wrap width, wrapped to it; each
    // line aligned within the wrap width (or the widest line). Paper fills the box of the wrap
    // width (or the widest line) by the lines' height; none leaves the frame as it was.
    void text(std::uint16_t x, std::uint16_t y, const std::string& utf8, const Font& font,
              Colour ink, std::optional<Colour> paper = Colour::White, std::uint16_t wrap_width = 0,
              Align align = Align::Left);
    // HH:MM:SS.
    void time(std::uint16_t x, std::uint16_t y, int hour, int minute, int second,
              const GuiFont& font, Colour ink, std::optional<Colour> paper = Colour::White);

    // The packed frame in panel colour codes, as GUI_display sends it.
    std::span<const std::uint8_t, EPD_FRAME_BYTES> bytes() const { return data_; }

   private:
    // Points the drawing library's one image at this frame, with its rotation and mirroring.
    void select() const;

    // mutable: select() hands the library a writable pointer even for the size queries.
    mutable std::array<std::uint8_t, EPD_FRAME_BYTES> data_;
    Rotation rotation_;
    Mirror mirror_ = Mirror::Off;
};

// What a show leaves the panel in. Sleep, the default: deep sleep, which keeps the picture and
// draws no power; the next show wakes the panel through a reset and sets it up again.
// StayAwake: powered and ready, so that the next show starts with the frame at once. A
// controller left powered for long is harmed, so follow it with another show, sleep(), or the
// Panel's end.
enum class After { Sleep, StayAwake };

// The panel. Creating it opens the GPIO chip, claims the lines (labelled with the program's
// name) and opens SPI; each show wakes the panel, sets it up, refreshes it (20-30 s on the real
// panel) and puts it into deep sleep. Waits sleep between reads of the busy line and frames go
// out in bulk (EpdIoMode::Polite), so a refresh costs next to no processor time. Destroying it
// puts the panel into deep sleep (one that failed a wait is left held in reset) and releases
// the lines and SPI, however the program got there. Failures throw Error; a picture that cannot
// be read throws epdconv::BadInput before the panel is touched.
class Panel {
   public:
    Panel();
    ~Panel();
    Panel(Panel&& other) noexcept;
    Panel& operator=(Panel&& other) noexcept;
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    void show(const Frame& frame, After after = After::Sleep);
    void fill(Colour colour, After after = After::Sleep);
    // A PNG, JPEG or WebP, converted as epd-convert converts it, with the same options (a
    // palette file and the tone controls among them).
    void show_picture(const std::string& path, const epdconv::Options& options = {},
                      After after = After::Sleep);
    // A picture already in the stored format: 16,128 bytes.
    void show_stored(std::span<const std::uint8_t> stored, After after = After::Sleep);
    // Deep sleep: the panel keeps its picture and draws no power. The next show wakes it. Only
    // needed after a show with After::StayAwake.
    void sleep();
    bool asleep() const;

   private:
    void wake();
    void finish(bool shown, After after);
    void release() noexcept;

    bool open_ = false;
};

}  // namespace epaper29

#endif
