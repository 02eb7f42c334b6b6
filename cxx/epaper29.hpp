// A small C++ layer over the panel driver, the drawing library and the picture converter, for
// new programs. It adds no drawing or protocol of its own: every call goes to the C-style
// functions beside it, which stay as they are.
//
//   epaper29::Panel panel;                        // brings the board up, or throws
//   epaper29::Frame frame(epaper29::Rotation::Landscape);
//   frame.text(10, 10, "Hello", Font24, epaper29::Colour::Red);
//   panel.show(frame);
//   panel.sleep();                                // or leave it to the destructor
//
// The panel and the drawing library keep process-wide state, so one Panel exists at a time,
// and calls come from one thread.
#ifndef EPAPER29_HPP
#define EPAPER29_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "2in9_epd.h"
#include "epd_convert.h"
#include "epd_gui.h"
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

// The board or the panel failed. what() says what went wrong, cause() what is most likely
// behind it and how to put it right.
// Ctrl-C for programs that drive the panel: after catch_signals(), SIGINT, SIGTERM and SIGHUP
// only note the signal. The panel's operations stop at the next safe point (no frame is left
// half shown) and throw Error; stop_signal() then gives the signal, and destroying the Panel
// puts the panel to sleep. A second signal ends the program at once. Exit with 128 + the signal.
void catch_signals();
int stop_signal();

class Error : public std::runtime_error {
   public:
    Error(const std::string& what, std::string cause);
    const std::string& cause() const noexcept { return cause_; }

   private:
    std::string cause_;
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

// The panel. Creating it opens the GPIO chip, claims the lines and opens SPI; each show wakes
// the panel, sets it up and refreshes it (20-30 s on the real panel). Destroying it puts the
// panel into deep sleep (one that failed a wait is left held in reset) and releases the lines
// and SPI, however the program got there. Failures throw Error; a picture
// that cannot be read throws epdconv::BadInput before the panel is touched.
class Panel {
   public:
    Panel();
    ~Panel();
    Panel(Panel&& other) noexcept;
    Panel& operator=(Panel&& other) noexcept;
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    void show(const Frame& frame);
    void fill(Colour colour);
    // A PNG, JPEG or WebP, converted as epd-convert converts it, with the same options (a
    // palette file and the tone controls among them).
    void show_picture(const std::string& path, const epdconv::Options& options = {});
    // A picture already in the stored format: 16,128 bytes.
    void show_stored(std::span<const std::uint8_t> stored);
    // Deep sleep: the panel keeps its picture and draws no power. The next show wakes it.
    void sleep();
    bool asleep() const;

   private:
    void wake();
    void release() noexcept;

    bool open_ = false;
};

}  // namespace epaper29

#endif
