// A C++ interface to the panel, for new programs: a Panel that shows pictures, a Frame to draw
// one on, fonts to write with, and one family of errors.
//
//   epaper29::Panel panel;                        // brings the board up, or throws
//   epaper29::Frame frame(epaper29::Rotation::Landscape);
//   frame.text(10, 10, "Hello", epaper29::Font24, epaper29::Colour::Red);
//   frame.text(10, 40, "Grüße, 23 °C", epaper29::Font("DejaVu Sans", 28), epaper29::Colour::Black);
//   frame.rectangle(0, 0, 383, 167, epaper29::Colour::Black);  // the frame's border, both ends in
//   panel.show(frame);                            // shown, and the panel in deep sleep
//
// Everything here is in namespace epaper29; the C-style driver and drawing library beneath are
// not included. Positions are zero-based and a shape covers both of its end points, as in
// Pillow's ImageDraw. Every exception thrown is an epaper29::Error.
//
// The panel driver keeps process-wide state, so one Panel exists at a time. Frames and Fonts
// are independent objects: each thread may draw on its own Frame with its own Font.
#ifndef EPAPER29_HPP
#define EPAPER29_HPP

#include "epaper29_export.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace epaper29 {

// The panel as it stands, connector at the bottom: 168 pixels across, 384 down. A picture for
// it, in either byte layout below, is 16,128 bytes: 42 a row, four pixels a byte, the leftmost
// in bits 7-6.
inline constexpr int panel_width = 168;
inline constexpr int panel_height = 384;
inline constexpr std::size_t frame_bytes = 16128;

// The panel's four inks, as the panel codes them.
enum class Colour : std::uint8_t { Black = 0, White = 1, Yellow = 2, Red = 3 };

// How a frame is drawn on the panel, clockwise. Portrait is 168 wide and 384 high with the
// panel's connector at the bottom; Landscape is 384 x 168, upright with the panel's top edge to
// the left, as the demo's scene is drawn.
enum class Rotation : std::uint16_t {
    Portrait = 0,
    LandscapeFlipped = 90,
    PortraitFlipped = 180,
    Landscape = 270,
};

enum class Mirror : std::uint8_t { Off = 0, LeftRight = 1, TopBottom = 2, Both = 3 };

// The project's version, as the commands' --version gives it.
EPAPER29_API std::string_view version();

// ---- errors -------------------------------------------------------------------------------

// What went wrong, for a program that acts on it.
enum class ErrorKind {
    BadInput,    // what the program gave: a file that is no picture, a value out of range
    NoGpioChip,  // no GPIO chip could be opened, or none carries the header's lines
    NoAccess,    // the GPIO chip or SPI device is there but this user may not open it
    LinesInUse,  // another program holds the panel's lines (holder() says which)
    NoSpi,       // the SPI device is missing: SPI is not enabled
    NoAnswer,    // the panel never signalled ready
    Transfer,    // SPI did not take a frame
    Stopped,     // a stop signal (catch_signals) ended the operation
    PanelInUse,  // this program already has a Panel open
    Moved,       // the Panel was moved away
};
// "no-gpio-chip", "lines-in-use"...
EPAPER29_API std::string_view name(ErrorKind kind);

// Every exception of this layer. what() says what went wrong, cause() what is most likely
// behind it and how to put it right, os_error() the system's error where there is one.
class EPAPER29_API Error : public std::runtime_error {
   public:
    Error(ErrorKind kind, const std::string& what, std::string cause = {},
          std::error_code os_error = {}, std::string holder = {});
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& cause() const noexcept { return cause_; }
    std::error_code os_error() const noexcept { return os_error_; }
    // For LinesInUse: the program holding the lines, as the kernel names it ("python3").
    const std::string& holder() const noexcept { return holder_; }

   private:
    ErrorKind kind_;
    std::string cause_;
    std::error_code os_error_;
    std::string holder_;
};

// What the program gave cannot be used; nothing was drawn or sent. For a file that was read
// (a picture, a stored picture, a palette), file() is that file and what() begins with it:
// "/nope.jpg: cannot read: No such file or directory", with os_error() set where the file
// could not be read.
class EPAPER29_API BadInput : public Error {
   public:
    explicit BadInput(const std::string& what, std::error_code os_error = {},
                      std::string cause = {}, std::filesystem::path file = {});
    const std::filesystem::path& file() const noexcept { return file_; }

   private:
    std::filesystem::path file_;
};

// ---- messages -----------------------------------------------------------------------------

// The board's and the driver's messages: bring-up lines ("open pi gpiochip"), warnings, and
// the line that says what failed ("GPIO 17 is in use by epd-serve"). This layer prints none of
// them: they go to the handler set here, on the thread that made them, and are dropped when none
// is set. A failure's line is part of the Error thrown for it all the same.
enum class MessageLevel : std::uint8_t { Info, Warning, Error };
using MessageHandler = std::function<void(MessageLevel level, const std::string& text)>;
EPAPER29_API void set_message_handler(MessageHandler handler);

// ---- pictures -----------------------------------------------------------------------------

// How a picture is turned into the panel's inks: epd-convert's options (its --help says more).
// A program that offers them in a way of its own (keyword arguments, form fields) names them
// after convert_option_list() and reads each with parse_option, so that every value is checked
// as epd-convert checks it.
enum class Orientation : std::uint8_t {
    Auto,  // turned to landscape when wider than high, as it is seen
    Portrait,
    Landscape,
};
enum class Fit : std::uint8_t { Crop, Pad };
enum class Dither : std::uint8_t { Search, FloydSteinberg, Atkinson, None };
// What the picture is matched against: the panel's inks as they look, or pure RGB.
enum class Palette : std::uint8_t { Inks, Pure };
// How the picture's tones meet the inks': its black and white become the inks' (Fit), or each
// colour is taken as it is and tones past the inks' are lost (Absolute).
enum class Tone : std::uint8_t { Fit, Absolute };
struct ConvertOptions {
    Orientation orientation = Orientation::Auto;
    Fit fit = Fit::Pad;
    Dither dither = Dither::Search;
    Palette palette = Palette::Inks;
    // The measured inks of one's own panel (epd-convert --palette): a JSON file of four colours.
    std::filesystem::path palette_file;
    // Tone controls, in linear light: exposure 0.01-100, contrast 0.1-10, saturation 0-4.
    float exposure = 1;
    float contrast = 1;
    float saturation = 1;
    Tone tone = Tone::Fit;
    // First stretch the picture's own range: its darkest and lightest few per mille to black
    // and white.
    bool auto_tone = false;
};
// Reads the command-line option argv[i] into `options`, as epd-convert reads it, taking its
// value from argv[i + 1] when it has one (i then moves on). False when argv[i] is not one of
// them; BadInput for a bad value.
EPAPER29_API bool parse_option(int argc, char** argv, int& i, ConvertOptions& options);
// The options, a line each, for a program's usage text.
EPAPER29_API std::string_view convert_options_help();
// Every conversion option as epd-convert spells it ("--fit"), with the kind of value it takes:
// none (a flag), one of its names, a number, or a palette's name or file. --landscape and
// --portrait are ConvertOptions::orientation.
enum class OptionKind : std::uint8_t { Flag, Choice, Number, Palette };
struct OptionName {
    std::string_view option;
    OptionKind kind;
};
EPAPER29_API std::span<const OptionName> convert_option_list();

// The largest side a picture may have, in pixels: the converter refuses any larger.
inline constexpr int max_picture_side = 65535;

// The colour each ink shows in daylight, as 8-bit sRGB: estimates, which pictures of what the
// panel shows are drawn in and the converter matches against by default.
struct Rgb {
    std::uint8_t r, g, b;
};
EPAPER29_API Rgb ink_colour(Colour colour);

// Pixels a program holds: `width` x `height`, 8-bit sRGB, `channels` 3 (RGB) or 4 (RGBA, the
// alpha over white paper), each row `stride` bytes after the one before (0: packed).
struct ImageView {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int channels = 3;
    std::size_t stride = 0;
};

// A picture in the stored format (epd-convert's .bin, the simulated panel's frames): the panel's
// layout with its own colour codes (0 white, 1 yellow, 2 red, 3 black), unlike a Frame's bytes.
// Made only on purpose, so that the two cannot be mixed up.
class EPAPER29_API Stored {
   public:
    // All white.
    Stored();
    // Exactly 16,128 bytes, else BadInput.
    explicit Stored(std::span<const std::uint8_t> bytes);
    // A .bin file; BadInput when it cannot be read or is not 16,128 bytes.
    static Stored load(const std::filesystem::path& file);
    // A PNG, JPEG or WebP, converted as epd-convert converts it. BadInput when it cannot be.
    static Stored convert(const std::filesystem::path& picture, const ConvertOptions& options = {});
    // The same from the bytes of such a file held in memory.
    static Stored convert(std::span<const std::uint8_t> picture_file,
                          const ConvertOptions& options = {});
    // Pixels a program holds, converted likewise.
    static Stored convert(const ImageView& image, const ConvertOptions& options = {});

    std::span<const std::uint8_t, frame_bytes> bytes() const { return bytes_; }
    friend bool operator==(const Stored&, const Stored&) = default;

   private:
    std::array<std::uint8_t, frame_bytes> bytes_;
};

// ---- fonts --------------------------------------------------------------------------------

// The largest size an outline Font takes, in pixels to the em.
inline constexpr int max_font_size = 1024;

// One of the five fixed-cell bitmap fonts (printable ASCII), Font8 to Font24 below.
class EPAPER29_API BitmapFont {
   public:
    enum class Size : std::uint8_t { Px8 = 8, Px12 = 12, Px16 = 16, Px20 = 20, Px24 = 24 };
    constexpr explicit BitmapFont(Size size) : size_(size) {}
    // The cell: width 5, 7, 11, 14, 17 by height 8, 12, 16, 20, 24.
    int width() const;
    constexpr int height() const { return static_cast<int>(size_); }
    constexpr Size size() const { return size_; }

   private:
    Size size_;
};
inline constexpr BitmapFont Font8{BitmapFont::Size::Px8};
inline constexpr BitmapFont Font12{BitmapFont::Size::Px12};
inline constexpr BitmapFont Font16{BitmapFont::Size::Px16};
inline constexpr BitmapFont Font20{BitmapFont::Size::Px20};
inline constexpr BitmapFont Font24{BitmapFont::Size::Px24};

// How an outline font's glyphs are rendered: crisp is one bit a pixel with the font's hinting
// for it, smooth is anti-aliased and thresholded to the ink, for large sizes.
enum class Render : std::uint8_t { Crisp = 0, Smooth = 1 };

enum class Align : std::uint8_t { Left = 0, Center = 1, Right = 2 };

// What a text takes, laid out as Frame::text lays it out.
struct TextSize {
    int width;   // of the widest line
    int height;  // from the first line's top to the last one's bottom
    std::size_t lines;
};

// An installed font or a font file at one size, for Frame::text. Text is shaped (Arabic joins,
// Devanagari and Thai compose, the font kerns) and put in reading order; characters the font
// lacks come from other installed fonts. It keeps what it has rendered, so make one and reuse
// it; a Font is for one thread at a time (give each thread its own). It moves but does not copy.
class EPAPER29_API Font {
   public:
    // `name` is a fontconfig name ("DejaVu Sans", "DejaVu Serif:bold", "monospace") or the path
    // of a font file (anything with a '/'); `pixel_size` is pixels to the em, 1 to
    // max_font_size. A font that cannot be had (no such font, a file that is not one, a
    // colour-only emoji font, a size out of range) throws BadInput, whose cause() says why.
    Font(std::string_view name, int pixel_size, Render render = Render::Crisp);
    static Font from_file(const std::filesystem::path& file, int pixel_size,
                          Render render = Render::Crisp);
    ~Font();
    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;

    int size() const { return size_; }
    // The file that was taken, and its family (for a generic name, what fontconfig chose).
    std::filesystem::path file() const;
    std::string family() const;
    // Rows from one line's top to the next's.
    int line_spacing() const;
    // The lines of `utf8`: one at each newline and, with a wrap width, more where a line would
    // be wider, broken where Unicode allows a line break (a word wider than the width between
    // its characters). A width above `wrap_width` means a single character is wider.
    TextSize measure(std::string_view utf8, int wrap_width = 0) const;

   private:
    friend class Frame;
    struct Impl;
    // The font, or Error (Moved) for a Font moved from.
    const Impl& opened() const;
    std::unique_ptr<Impl> impl_;
    int size_;
};

// A text card: lines of text fitted within the frame's margins, as epd-text lays them out.
struct TextCard {
    std::string font = "DejaVu Sans";  // a fontconfig name, or a font file (anything with a '/')
    int size = 0;                      // pixels to the em; 0: the largest that fits
    int min_size = 10;                 // the smallest size that may be taken for a 0 size
    int margin = 4;                    // kept clear at each edge, 0 to 83
    Colour ink = Colour::Black;
    std::optional<Colour> paper = Colour::White;  // the whole frame first; none leaves it
    Align align = Align::Left;
    Render render = Render::Crisp;
};
// What fitting a card chose and found.
struct FittedText {
    int size;  // the size taken
    // For a generic font name (sans-serif), the font taken for it: "sans-serif is DejaVu Sans
    // (/usr/share/...)"; empty otherwise.
    std::string font_note;
    // A line for each script no installed font has, naming its first character and a Debian
    // package with fonts for it where one is known; such characters are drawn as boxes.
    std::vector<std::string> missing;
};

// ---- frames -------------------------------------------------------------------------------

// One picture for the panel: it owns its 16,128 bytes (panel colour codes) and draws on them.
//
// Positions are in the frame's rotated (logical) coordinates: zero-based, x to the right, y
// down. Shapes cover both end points, as Pillow's ImageDraw draws them: rectangle(10, 10, 20, 20)
// covers x and y 10 to 20 whether outlined or filled, line(10, 10, 20, 10) covers 10 to 20,
// point(0, 0) is the corner pixel, circle(50, 50, 10) spans 40 to 60. What runs off the frame is
// clipped at its edges. Positions, radii and widths are within -32767 to 32767 (widths 1 and
// more), else BadInput.
class EPAPER29_API Frame {
   public:
    explicit Frame(Rotation rotation = Rotation::Portrait, Colour paper = Colour::White);
    // A stored picture, to draw on further in `rotation`'s coordinates.
    static Frame from_stored(const Stored& stored, Rotation rotation = Rotation::Portrait);
    // Pixels converted as epd-convert converts a picture; the frame is Landscape when the
    // conversion turned the picture (ConvertOptions::orientation), else Portrait.
    static Frame from_image(const ImageView& image, const ConvertOptions& options = {});
    // A PNG, JPEG or WebP file, likewise.
    static Frame from_file(const std::filesystem::path& picture,
                           const ConvertOptions& options = {});

    // Logical size: 168 x 384 in portrait, 384 x 168 in landscape.
    int width() const;
    int height() const;
    Rotation rotation() const { return rotation_; }
    Mirror mirror() const { return mirror_; }
    void set_mirror(Mirror mirror) { mirror_ = mirror; }

    // The ink at a logical position; BadInput outside the frame.
    Colour at(int x, int y) const;

    void clear(Colour colour);
    void point(int x, int y, Colour colour);
    // A width-1 line is the pixels Pillow's line() draws; a wider one is that walk with a
    // square pen of `width` pixels a side, centred on each pixel (one more to the right and
    // down for an even width).
    void line(int x0, int y0, int x1, int y1, Colour colour, int width = 1);
    // The corners may come in either order. An outline of `width` lies inside the rectangle.
    void rectangle(int x0, int y0, int x1, int y1, Colour colour, bool filled = false,
                   int width = 1);
    // Centred on (x, y), from x - radius to x + radius; radius 0 is the one pixel. An outline
    // of `width` lies inside: the pixels of the filled circle that the filled circle of
    // radius - width does not cover.
    void circle(int x, int y, int radius, Colour colour, bool filled = false, int width = 1);

    // Text in a bitmap font, the top-left of its first cell at (x, y), wrapping at the right
    // edge as the drawing library does. The text is UTF-8: a character the fonts have no glyph
    // for (any but ASCII's printable ones) is one cell of '?'. No paper leaves the cells'
    // background as it was.
    void text(int x, int y, std::string_view text, const BitmapFont& font, Colour ink,
              std::optional<Colour> paper = Colour::White);
    void number(int x, int y, std::int32_t number, const BitmapFont& font, Colour ink,
                std::optional<Colour> paper = Colour::White);
    // HH:MM:SS; a field out of 0-99 shows as "--".
    void time(int x, int y, int hour, int minute, int second, const BitmapFont& font, Colour ink,
              std::optional<Colour> paper = Colour::White);
    // The time of day `since_midnight` (taken modulo a day) as HH:MM:SS.
    void time(int x, int y, std::chrono::seconds since_midnight, const BitmapFont& font, Colour ink,
              std::optional<Colour> paper = Colour::White);
    // UTF-8 in an outline font, its first line's top-left corner at (x, y): a line at each
    // newline and, with a wrap width, wrapped to it; each line aligned within the wrap width (or
    // the widest line). Paper fills the box of the wrap width (or the widest line) by the
    // lines' height; none leaves the frame as it was.
    void text(int x, int y, std::string_view utf8, const Font& font, Colour ink,
              std::optional<Colour> paper = Colour::White, int wrap_width = 0,
              Align align = Align::Left);

    // A card over the whole frame: `text` in lines (one at each newline, more where a line
    // would pass the margins), at card.size or the largest size that fits. Text that does not
    // fit is refused, never cut: BadInput for empty text, a margin that leaves no room, a font
    // that does not open, or text that does not fit, saying the largest size at which it does;
    // the frame is then as it was, or already in the card's paper.
    FittedText fit_text(std::string_view text, const TextCard& card = {});

    // The packed frame in panel colour codes, as the panel takes it.
    std::span<const std::uint8_t, frame_bytes> bytes() const { return data_; }
    // The same picture in the stored format.
    Stored stored() const;

    friend bool operator==(const Frame& a, const Frame& b) { return a.data_ == b.data_; }

   private:
    std::array<std::uint8_t, frame_bytes> data_;
    Rotation rotation_;
    Mirror mirror_ = Mirror::Off;
};

// ---- the panel ----------------------------------------------------------------------------

// What a show leaves the panel in. Sleep, the default: deep sleep, which keeps the picture and
// draws no power; the next show wakes the panel through a reset and sets it up again.
// StayAwake: powered and ready, so that the next show starts with the frame at once. A
// controller left powered for long is harmed, so follow it with another show, sleep(), or the
// Panel's end.
enum class After { Sleep, StayAwake };

// The panel. Creating it opens the GPIO chip, claims the lines (labelled with the program's
// name) and opens SPI; each show wakes the panel, sets it up, refreshes it (20-30 s on the real
// panel, an estimate) and puts it into deep sleep. Waits sleep between reads of the busy line
// and frames go out in bulk, so a refresh costs next to no processor time. Destroying it puts
// the panel into deep sleep (one that failed a wait is left held in reset) and releases the
// lines and SPI, however the program got there. A picture that cannot be read throws BadInput
// before the panel is touched.
class EPAPER29_API Panel {
   public:
    // Where the panel is wired, and how long a wait on it may last. The defaults are the
    // panel's usual wiring: reset on GPIO 17, data/command on 25, busy on 24, SPI 0.0 at 8 MHz.
    struct Options {
        unsigned reset_line = 17;
        unsigned dc_line = 25;
        unsigned busy_line = 24;
        unsigned spi_device = 0;
        unsigned spi_channel = 0;
        std::uint32_t spi_speed_hz = 8'000'000;
        // How long the panel may stay busy (a refresh takes 20-30 s, longer in the cold). None:
        // 60 s, or EPD_BUSY_TIMEOUT_MS from the environment.
        std::optional<std::chrono::milliseconds> busy_timeout;
    };

    Panel();
    explicit Panel(const Options& options);
    ~Panel();
    Panel(Panel&& other) noexcept;
    Panel& operator=(Panel&& other) noexcept;
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    void show(const Frame& frame, After after = After::Sleep);
    void show_stored(const Stored& stored, After after = After::Sleep);
    void fill(Colour colour, After after = After::Sleep);
    // A PNG, JPEG or WebP, converted as epd-convert converts it, with the same options (a
    // palette file and the tone controls among them).
    void show_picture(const std::filesystem::path& picture, const ConvertOptions& options = {},
                      After after = After::Sleep);
    // Deep sleep: the panel keeps its picture and draws no power. The next show wakes it. Only
    // needed after a show with After::StayAwake.
    void sleep();
    bool asleep() const;
    // How long the panel may stay busy in one wait: Options::busy_timeout, or the default.
    std::chrono::milliseconds busy_timeout() const;
    // Wakes the panel and sets it up now, as a show would first, so that the next show starts
    // with the frame: a program brings it up while it makes the picture. Follow it with a show
    // or sleep(), as after After::StayAwake.
    void wake();

   private:
    void finish(bool shown, After after);
    void release() noexcept;

    bool open_ = false;
};

// ---- stopping -----------------------------------------------------------------------------

// Ctrl-C for programs that drive the panel: after catch_signals(), SIGINT, SIGTERM and SIGHUP
// only note the signal (one the program was started with ignored, as under nohup, stays
// ignored). The panel's operations stop at the next safe point (no frame is left half shown)
// and throw Error (ErrorKind::Stopped); stop_signal() then gives the signal, and destroying the
// Panel puts the panel to sleep. The first signal also puts one line on standard error saying
// what the program waits for and for how long at most. A second signal ends the program at
// once. End with die_of_stop_signal(), so that the program's parent (a shell loop, say) sees it
// killed by the signal and stops too.
EPAPER29_API void catch_signals();
EPAPER29_API int stop_signal();
// For a program that notes stop signals its own way (an interpreter's handlers, an event loop)
// instead of catch_signals(): asks the panel operation under way, on whichever thread it runs,
// to stop at its next safe point, as a caught signal does. `signal` (nonzero) is what
// stop_signal() then gives. Safe to call from a signal handler. Every operation is refused
// with Error (Stopped) until clear_stop().
EPAPER29_API void request_stop(int signal);
// Withdraws the stop asked for, for a program that goes on once the panel is safe (asleep, or
// the Panel gone): an interactive session that caught Ctrl-C.
EPAPER29_API void clear_stop();
// Once the Panel is gone: ends the program killed by stop_signal(), as the commands end. With
// no stop asked for it returns, and the program ends as it chooses.
EPAPER29_API void die_of_stop_signal();

}  // namespace epaper29

#endif
