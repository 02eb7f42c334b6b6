/*
 * Draws frames in memory, converts pictures and shows either on the four-colour panel, as a C++
 * layer over a C driver, a drawing library and the picture converter. A Frame keeps its bytes in
 * the panel's codes with a rotation and a mirror, and its drawing calls wrap them in a short-lived
 * Canvas. A Stored keeps the converter's codes; a byte-by-byte recoding leads from one to the
 * other. Showing wakes the panel, sends the bytes, then puts it to sleep or leaves it awake. The
 * driver's state is global, so one Panel at a time can be open. Failures leave as Error or its
 * BadInput kind.
 */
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

namespace epaper29 {

// The header repeats a few of the C layer's numbers so as not to include it; they must agree.
static_assert(panel_width == EPD_WIDTH && panel_height == EPD_HEIGHT);
// 168 x 384 pixels at four to a byte make 16,128 bytes, in a frame and in a stored picture alike.
static_assert(frame_bytes == EPD_FRAME_BYTES && frame_bytes == epdconv::kStoredBytes);
// code() and Frame::at() cast between Colour and the driver's codes without a table, so a mismatch
// here would draw or read the wrong ink.
static_assert(static_cast<unsigned>(Colour::Black) == EPD_BLACK &&
              static_cast<unsigned>(Colour::White) == EPD_WHITE &&
              static_cast<unsigned>(Colour::Yellow) == EPD_YELLOW &&
              static_cast<unsigned>(Colour::Red) == EPD_RED);
// Canvas hands the rotation to Image_Init() as a bare number, so the values themselves have to
// match.
static_assert(static_cast<unsigned>(Rotation::LandscapeFlipped) == ROTATE_90 &&
              static_cast<unsigned>(Rotation::PortraitFlipped) == ROTATE_180 &&
              static_cast<unsigned>(Rotation::Landscape) == ROTATE_270);
// Likewise for the mirror, which Canvas casts for Gui_SetMirror().
static_assert(static_cast<unsigned>(Mirror::LeftRight) == MIRROR_X &&
              static_cast<unsigned>(Mirror::TopBottom) == MIRROR_Y &&
              static_cast<unsigned>(Mirror::Both) == MIRROR_XY);
// converter_options() casts these enums across and parse_option() casts them back. A few members
// stand for each list, so a change to the order on either side needs the whole list compared.
static_assert(static_cast<int>(Orientation::Landscape) ==
                  static_cast<int>(epdconv::Orientation::Landscape) &&
              static_cast<int>(Fit::Pad) == static_cast<int>(epdconv::Fit::Pad) &&
              static_cast<int>(Dither::None) == static_cast<int>(epdconv::Dither::None) &&
              static_cast<int>(Dither::Atkinson) == static_cast<int>(epdconv::Dither::Atkinson) &&
              static_cast<int>(Palette::Pure) == static_cast<int>(epdconv::PaletteKind::Pure));
// These are passed to the library's text calls as plain numbers.
static_assert(static_cast<unsigned>(Render::Smooth) == TEXT_SMOOTH &&
              static_cast<unsigned>(Align::Center) == TEXT_ALIGN_CENTER &&
              static_cast<unsigned>(Align::Right) == TEXT_ALIGN_RIGHT);

// A card left at its defaults must ask for the same minimum size and margin as the text fitter's
// own defaults, and Frame::fit_text() casts the alignment directly.
static_assert(TextCard{}.min_size == epdtext::kDefaultMinSize &&
              TextCard{}.margin == epdtext::kDefaultMargin &&
              static_cast<int>(Align::Right) == static_cast<int>(epdtext::Align::Right) &&
              static_cast<int>(Align::Center) == static_cast<int>(epdtext::Align::Center));

namespace {

// One handler serves the whole program. While it is empty, forward_message() drops what it is
// given.
MessageHandler message_handler;

// A plain function, installed as the driver's message sink, that passes each message on to
// whatever handler is set at that moment.
void forward_message(EpdLevel level, const char* text) {
    if (message_handler) {
        message_handler(static_cast<MessageLevel>(level), text);
    }
}
// The cast in forward_message() relies on both enums numbering their levels alike.
static_assert(static_cast<int>(MessageLevel::Error) == static_cast<int>(EpdLevel::Error));

// The failure's own line after what went wrong: "the panel did not answer: e-Paper busy wait
// timed out".
std::string with_last_error(std::string what) {
    std::string line = EPD_LastError();
    // Trailing carriage returns and spaces go, so the text can end a sentence. A line made of
    // nothing else becomes empty, and then `what` is returned alone, without a dangling colon.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line.empty() ? what : what + ": " + line;
}

// How to list the fonts on this machine: fc-list, which a minimal system may lack.
std::string font_listing_hint() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // Walks the colon-separated directories. For "/usr/bin:/bin" the first ends at 8, the second
    // runs from 9 to 13, and start becomes 14, past the size of 13, which ends the loop. A last
    // entry without a colon ends at the string's size.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        // Empty entries are skipped, since "/fc-list" alone would look in the root directory.
        if (!dir.empty() && access((dir + "/fc-list").c_str(), X_OK) == 0) {
            return "fc-list : family lists the fonts installed";
        }
        start = end + 1;
    }
    return "fc-list lists the fonts installed; it comes with Debian's fontconfig package "
           "(sudo apt install fontconfig)";
}

// The driver and the board layer hold their handles in globals: a second Panel would share
// them and close them under the first.
bool panel_exists = false;

// Positions and sizes the layer takes: far past the frame either way, and small enough that
// no walk along a shape's edge takes long.
constexpr int kLimit = 32767;

std::uint16_t code(Colour colour) {
    return static_cast<std::uint16_t>(colour);
}

// No paper becomes the library's transparent background, which is a separate value and not one of
// the ink codes.
std::uint16_t background(std::optional<Colour> paper) {
    return paper ? code(*paper) : BG_TRANSPARENT;
}

// Both ends of the range are accepted. Positions use the default low end of -32,767, while sizes,
// margins and widths pass 0 or 1. Callers check before casting to 16 bits, so that a value too
// large is refused and not wrapped into a small one.
void check_range(const char* what, int value, int low = -kLimit) {
    if (value < low || value > kLimit) {
        throw BadInput(std::string(what) + " " + std::to_string(value) + " is out of range: " +
                       std::to_string(low) + " to " + std::to_string(kLimit));
    }
}

// The C layer's positions are unsigned 16-bit, wrapping: one left of the edge is 65,535, which
// its bound checks reject as they do any position past the right edge.
std::uint16_t wrapped(int value) {
    // Within check_range()'s limits a negative cannot come back onto the frame: -32,767 becomes
    // 32,769, still far beyond the longest side of 384.
    return static_cast<std::uint16_t>(value);
}

// Runs a converter call, its refusals in this layer's family, named after the file read, if any
// (a file that cannot be read is named already).
template <typename Call>
auto converting(Call call, const std::filesystem::path* file = nullptr) {
    // Only the converter's two exception types are translated. Others, such as std::bad_alloc,
    // pass through as they are.
    try {
        return call();
    } catch (const epdconv::FileError& e) {
        // The errno is kept as a generic error_code, so a caller can compare it with std::errc
        // values instead of reading the message.
        throw BadInput(e.what(), std::error_code(e.error_number(), std::generic_category()));
    } catch (const epdconv::BadInput& e) {
        throw BadInput(file != nullptr ? file->string() + ": " + e.what() : e.what());
    }
}

// Copies field by field, so an option added to ConvertOptions has to be added here, and also in
// parse_option(), which copies the values back.
epdconv::Options converter_options(const ConvertOptions& o) {
    epdconv::Options c;
    c.orientation = static_cast<epdconv::Orientation>(o.orientation);
    c.fit = static_cast<epdconv::Fit>(o.fit);
    c.dither = static_cast<epdconv::Dither>(o.dither);
    c.palette = static_cast<epdconv::PaletteKind>(o.palette);
    // An empty path stays an empty string, which the converter reads as no palette file.
    c.palette_file = o.palette_file.string();
    c.exposure = o.exposure;
    c.contrast = o.contrast;
    c.saturation = o.saturation;
    c.tone = static_cast<epdconv::Tone>(o.tone);
    c.auto_tone = o.auto_tone;
    return c;
}

// Stored's constructor checks the length, so bytes of another size are refused, not cut or padded.
Stored stored_from(const std::vector<std::uint8_t>& bytes) {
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
        // The size given is the panel's own whatever the rotation. Width and Height are read back
        // from the descriptor after it is set up, and they bound the coordinates that fill() and
        // point() take.
        Image_Init(im_, const_cast<std::uint8_t*>(data), EPD_WIDTH, EPD_HEIGHT,
                   static_cast<std::uint16_t>(rotation), EPD_WHITE);
        Gui_SetMirror(im_, static_cast<std::uint8_t>(mirror));
        width_ = im_.Width;
        height_ = im_.Height;
    }

    const GuiImage& image() const { return im_; }

    // The pixels x0..x1 by y0..y1, both ends included, clipped to the frame.
    void fill(int x0, int y0, int x1, int y1, Colour colour) const {
        // Clipping happens while the numbers are still signed. Wrapped first, an x0 of -5 would
        // become 65,531 and the visible part of the shape would be lost.
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, width_ - 1);
        y1 = std::min(y1, height_ - 1);
        // A shape wholly off the frame has its ends crossed after clipping, and nothing is drawn.
        if (x0 <= x1 && y0 <= y1) {
            // The library's window excludes its far ends, hence the + 1: a single column at x 10
            // goes over as 10 to 11.
            Gui_ClearWindows(im_, wrapped(x0), wrapped(y0), wrapped(x1 + 1), wrapped(y1 + 1),
                             code(colour));
        }
    }

    void point(int x, int y, Colour colour) const {
        // Tested before wrapping, so shapes may hand over pixels that lie off the frame and have
        // them skipped.
        if (x >= 0 && y >= 0 && x < width_ && y < height_) {
            Gui_SetPixel(im_, wrapped(x), wrapped(y), code(colour));
        }
    }

   private:
    GuiImage im_{};
    int width_;
    int height_;
};

// The first quadrant of a circle of `radius` about the origin, walked from (0, radius) to
// (radius, 0): at each step the neighbour (right, right and down, or down) nearest the true
// circle, by |x² + y² - r²|, ties to the first. These are the pixels Pillow's ellipse() covers.
// reach[y] is the largest x of the walk on row y, so the filled circle's row y spans -reach[y]
// to reach[y].
struct Quadrant {
    std::vector<std::pair<int, int>> walk;
    std::vector<int> reach;
};

// For radius 2 the walk is (0, 2), (1, 2), (2, 1), (2, 0) and reach is {2, 2, 1}. Radius 0 gives
// the single point (0, 0). The radius must not be negative, which circle() checks.
Quadrant quadrant(int radius) {
    Quadrant q;
    q.reach.assign(static_cast<std::size_t>(radius) + 1, 0);
    const long long r2 = static_cast<long long>(radius) * radius;
    const auto off = [r2](int x, int y) {
        const long long d = static_cast<long long>(x) * x + static_cast<long long>(y) * y - r2;
        return d < 0 ? -d : d;
    };
    int x = 0;
    int y = radius;
    for (;;) {
        q.walk.emplace_back(x, y);
        // Several points can share a row, as when the walk runs flat near the top, so the largest
        // x is kept.
        q.reach[static_cast<std::size_t>(y)] = std::max(q.reach[static_cast<std::size_t>(y)], x);
        if (x == radius && y == 0) {
            break;
        }
        // Each step goes right, down or both, and never back, so the walk ends after at most twice
        // the radius in steps.
        const std::pair<int, int> steps[] = {{x + 1, y}, {x + 1, y - 1}, {x, y - 1}};
        std::pair<int, int> best{-1, -1};
        long long best_off = 0;
        for (const auto& [nx, ny] : steps) {
            // Steps past either end of the quadrant are left out. At x equal to the radius only
            // the step down remains, and at y 0 only the step right, so there is always one to
            // take until the end.
            if (nx > radius || ny < 0) {
                continue;
            }
            // The strict comparison keeps the earlier step on a tie; changing it or the order of
            // the steps would move pixels.
            if (best.first < 0 || off(nx, ny) < best_off) {
                best = {nx, ny};
                best_off = off(nx, ny);
            }
        }
        std::tie(x, y) = best;
    }
    return q;
}

const GuiFont& gui_font(const BitmapFont& font) {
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
    // Px24 arrives here, as would a value outside the enum, so each path returns a font.
    return ::Font24;
}

std::string text_of(std::string_view text) {
    // The text goes on to the C layer as a C string, where a NUL would silently end it early.
    if (text.find('\0') != std::string_view::npos) {
        throw BadInput("a text cannot hold a NUL character");
    }
    return std::string(text);
}

// UTF-8 text as the bitmap fonts' cells: ASCII as it is, and each other character (or a byte
// that begins none) one '?', as the drawing library draws every byte it has no glyph for.
std::string cells_of(std::string_view utf8) {
    std::string cells;
    cells.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        // The byte is made unsigned first because plain char may be signed, and then a byte of
        // 0x80 or more would compare as below 0x80 and pass for ASCII.
        const auto lead = static_cast<unsigned char>(utf8[i++]);
        if (lead < 0x80) {
            cells.push_back(static_cast<char>(lead));
            continue;
        }
        const std::size_t length = lead >= 0xF0 && lead < 0xF8 ? 4
                                   : lead >= 0xE0              ? 3
                                   : lead >= 0xC0              ? 2
                                                               : 1;
        // Stops at the first byte that is not a continuation, so a character cut short does not
        // swallow the next one: the bytes E2 82 41 give "?A", and a whole E2 82 AC gives one "?".
        for (std::size_t k = 1;
             k < length && i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80;
             ++k) {
            ++i;
        }
        cells.push_back('?');
    }
    return cells;
}

[[noreturn]] void throw_no_answer() {
    // The stop signal is tested first, so that a call that failed after a signal is reported as
    // stopped and not as a fault of the panel.
    if (const int sig = EPD_StopSignal(); sig != 0) {
        throw Error(ErrorKind::Stopped, std::string("stopped by ") + epdcli::signal_name(sig),
                    "a signal asked the program to stop; the panel goes to sleep as the Panel "
                    "is destroyed");
    }
    // A transfer fault is told apart next; what remains is reported as a panel that did not
    // answer.
    if (EPD_LastFault() == EpdFault::Transfer) {
        throw Error(ErrorKind::Transfer, with_last_error("a frame could not be sent to the panel"),
                    busy_cause());
    }
    throw Error(ErrorKind::NoAnswer, with_last_error("the panel did not answer"), busy_cause());
}

[[noreturn]] void throw_bring_up_failure(const EpdWiring& wiring) {
    // An errno of 0 means that no system error was recorded, and the Error then carries an empty
    // error_code.
    const int os = EPD_BringUpErrno();
    const std::error_code os_error =
        os != 0 ? std::error_code(os, std::generic_category()) : std::error_code();
    // A refusal of permission turns the missing-device kinds below into NoAccess, so that a caller
    // can tell a device it may not open from one that is not there.
    const bool denied = os == EACCES || os == EPERM;
    switch (EPD_BringUpFault()) {
        case EpdBringUpFault::LineInUse: {
            // With no holder known, the message says "another program" while the Error's holder
            // field stays empty, so a program can tell the two cases apart.
            const std::string& holder = EPD_LineHolder();
            throw Error(ErrorKind::LinesInUse,
                        "the panel's lines are in use by " +
                            (holder.empty() ? std::string("another program") : holder),
                        bring_up_cause(), {}, holder);
        }
        case EpdBringUpFault::NoSpi:
            throw Error(
                denied ? ErrorKind::NoAccess : ErrorKind::NoSpi,
                with_last_error("SPI device " + std::to_string(wiring.spi_device) + "." +
                                std::to_string(wiring.spi_channel) + " could not be opened"),
                bring_up_cause(), os_error);
        case EpdBringUpFault::NoGpioChip:
        // None shares the GPIO chip's report, so that this function throws on each path, as
        // [[noreturn]] requires.
        case EpdBringUpFault::None:
            break;
    }
    throw Error(denied ? ErrorKind::NoAccess : ErrorKind::NoGpioChip,
                with_last_error(denied ? "the GPIO chip may not be opened"
                                       : "no GPIO chip with the panel's lines"),
                bring_up_cause(), os_error);
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------

std::string_view name(ErrorKind kind) {
    // There is no default case, so a compiler that warns of unhandled enumerators can point at a
    // kind added without a name. Moved takes the return after the switch.
    switch (kind) {
        case ErrorKind::BadInput:
            return "bad-input";
        case ErrorKind::NoGpioChip:
            return "no-gpio-chip";
        case ErrorKind::NoAccess:
            return "no-access";
        case ErrorKind::LinesInUse:
            return "lines-in-use";
        case ErrorKind::NoSpi:
            return "no-spi";
        case ErrorKind::NoAnswer:
            return "no-answer";
        case ErrorKind::Transfer:
            return "transfer";
        case ErrorKind::Stopped:
            return "stopped";
        case ErrorKind::PanelInUse:
            return "panel-in-use";
        case ErrorKind::Moved:
            break;
    }
    return "moved";
}

Error::Error(ErrorKind kind, const std::string& what, std::string cause, std::error_code os_error,
             std::string holder)
    : std::runtime_error(what),
      kind_(kind),
      cause_(std::move(cause)),
      os_error_(os_error),
      holder_(std::move(holder)) {}

// Takes the system error before the cause, the reverse of Error's own order; the initialiser swaps
// them back.
BadInput::BadInput(const std::string& what, std::error_code os_error, std::string cause)
    : Error(ErrorKind::BadInput, what, std::move(cause), os_error) {}

// ---- messages and stopping ----------------------------------------------------------------

void set_message_handler(MessageHandler handler) {
    // The handler is stored before the sink is installed, so the first message already finds it.
    // An empty handler still installs the sink, which silences the driver's messages.
    message_handler = std::move(handler);
    EPD_SetMessageSink(forward_message);
}

void catch_signals() {
    // The clean-up is registered before the signals are caught, so that a caught signal cannot
    // find it missing.
    epdcli::on_stop(epdconv::remove_temporaries);
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
}

int stop_signal() {
    return EPD_StopSignal();
}

void die_of_stop_signal() {
    // Returns normally when no signal has come, so a program may call it at its end without
    // testing first.
    if (const int sig = EPD_StopSignal(); sig != 0) {
        epdcli::die_of_signal(sig);
    }
}

// ---- stored pictures ----------------------------------------------------------------------

Stored::Stored() {
    bytes_.fill(0);  // picture code 0 is white
}

Stored::Stored(std::span<const std::uint8_t> bytes) {
    // The length must be checked before the copy, which writes into an array of fixed size.
    if (bytes.size() != frame_bytes) {
        throw BadInput("a stored picture is 16,128 bytes, not " + std::to_string(bytes.size()));
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Stored Stored::load(const std::filesystem::path& file) {
    return stored_from(converting([&] { return epdconv::load_stored(file.string()); }, &file));
}

Stored Stored::convert(const std::filesystem::path& picture, const ConvertOptions& options) {
    return stored_from(converting(
        [&] { return epdconv::convert_file(picture.string(), converter_options(options)); },
        &picture));
}

bool parse_option(int argc, char** argv, int& i, ConvertOptions& options) {
    // The converter parses into a copy, so options stay untouched when the argument is not one of
    // its own or when its value is refused with an exception.
    epdconv::Options parsed = converter_options(options);
    if (!converting([&] { return epdconv::parse_option(argc, argv, i, parsed); })) {
        return false;
    }
    options.orientation = static_cast<Orientation>(parsed.orientation);
    options.fit = static_cast<Fit>(parsed.fit);
    options.dither = static_cast<Dither>(parsed.dither);
    options.palette = static_cast<Palette>(parsed.palette);
    options.palette_file = parsed.palette_file;
    options.exposure = parsed.exposure;
    options.contrast = parsed.contrast;
    options.saturation = parsed.saturation;
    options.tone = static_cast<Tone>(parsed.tone);
    options.auto_tone = parsed.auto_tone;
    return true;
}

std::string_view convert_options_help() {
    return epdconv::kOptionsHelp;
}

// ---- fonts --------------------------------------------------------------------------------

int BitmapFont::width() const {
    return gui_font(*this).Width;
}

// Keeps the library's font type out of the class's own declaration; the unique_ptr's deleter
// closes the font when the Font goes.
struct Font::Impl {
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> font;
};

Font::Font(std::string_view name, int pixel_size, Render render)
    : impl_(std::make_unique<Impl>()), size_(pixel_size) {
    const std::string text = text_of(name);
    // The size is checked before it is cast to 16 bits, where 65,537 would turn into 1.
    if (pixel_size < 1 || pixel_size > TEXT_MAX_SIZE) {
        throw BadInput("the font \"" + text + "\" at " + std::to_string(pixel_size) +
                       " px could not be opened: a size is 1 to " + std::to_string(TEXT_MAX_SIZE) +
                       " pixels");
    }
    impl_->font.reset(Gui_Open_Font(text.c_str(), static_cast<std::uint16_t>(pixel_size),
                                    static_cast<std::uint8_t>(render)));
    // A font that cannot be opened is an input error, with the hint on how to list the installed
    // fonts as its cause.
    if (impl_->font == nullptr) {
        const std::string why = Gui_Font_Error();
        throw BadInput("the font \"" + text + "\" at " + std::to_string(pixel_size) +
                           " px could not be opened: " + why,
                       {}, font_listing_hint());
    }
}

// A bare "mono.ttf" becomes "./mono.ttf", so that it is opened as a file and not looked up as a
// font's name.
Font Font::from_file(const std::filesystem::path& file, int pixel_size, Render render) {
    // A name with a '/' is taken as a file.
    const std::string path = file.has_parent_path() ? file.string() : "./" + file.string();
    return Font(path, pixel_size, render);
}

// Defaulted here, not in the class, because destroying or replacing the unique_ptr needs Impl to
// be a complete type. The same goes for the two moves below.
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;

const Font::Impl& Font::opened() const {
    // A Font moved from has no font left; drawing or measuring with it is refused, as a moved
    // Panel is.
    if (!impl_) {
        throw Error(ErrorKind::Moved, "the font has been moved away",
                    "use the Font it was moved to, or open the font again");
    }
    return *impl_;
}

std::filesystem::path Font::file() const {
    return Gui_Font_File(opened().font.get());
}

std::string Font::family() const {
    return Gui_Font_Family(opened().font.get());
}

int Font::line_spacing() const {
    return Gui_Font_Line_Spacing(opened().font.get());
}

TextSize Font::measure(std::string_view utf8, int wrap_width) const {
    // Checked first, so that the cast to 16 bits keeps the value. Frame::text() lays text out with
    // the same call, so for the same text, font and wrap width these are the measures of the block
    // it draws.
    check_range("wrap width", wrap_width, 0);
    const GuiTextBlock block = Gui_Lay_Out_Text(text_of(utf8).c_str(), opened().font.get(),
                                                static_cast<std::uint16_t>(wrap_width));
    return {block.Width, block.Height, block.Lines.size()};
}

// ---- frames -------------------------------------------------------------------------------

Frame::Frame(Rotation rotation, Colour paper) : rotation_(rotation) {
    // clear() builds a Canvas from rotation_, which the initialiser has set by now, and writes the
    // whole frame in the paper's colour.
    clear(paper);
}

Frame Frame::from_stored(const Stored& stored, Rotation rotation) {
    Frame frame(rotation);
    // Recodes four pixels at a time without moving them, since both formats place pixels alike.
    // The rotation changes how later drawing is mapped, not the bytes copied here; stored() makes
    // the opposite recoding.
    std::transform(stored.bytes().begin(), stored.bytes().end(), frame.data_.begin(),
                   [](std::uint8_t byte) { return Epd_Recode_Byte(byte, EPD_PANEL_OF_STORED); });
    return frame;
}

Frame Frame::from_image(const ImageView& image, const ConvertOptions& options) {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) {
        throw BadInput("the image has no pixels");
    }
    if (image.channels != 3 && image.channels != 4) {
        throw BadInput("an image has 3 channels (RGB) or 4 (RGBA), not " +
                       std::to_string(image.channels));
    }
    bool landscape = false;
    const std::vector<std::uint8_t> stored = converting([&] {
        // Three channels go straight to the converter, which deals with the stride itself. Four
        // are first copied into a Picture, whose rows have no gaps.
        if (image.channels == 3) {
            return epdconv::convert_rgb(image.pixels, image.width, image.height,
                                        converter_options(options), image.stride, &landscape);
        }
        const std::size_t row = static_cast<std::size_t>(image.width) * 4;
        const std::size_t stride = image.stride == 0 ? row : image.stride;
        if (stride < row) {
            // Thrown as the converter's own type because this runs inside converting(), which
            // turns it into this layer's BadInput.
            throw epdconv::BadInput("rows overlap: stride " + std::to_string(stride) +
                                    " is less than " + std::to_string(row) + " bytes");
        }
        epdconv::Picture picture{image.width, image.height, {}};
        picture.rgba.resize(row * static_cast<std::size_t>(image.height));
        for (int y = 0; y < image.height; ++y) {
            // Copies a row's own bytes and not the gap after it, so the caller's buffer may end
            // with the last row's pixels: (height - 1) * stride + row bytes are enough.
            std::copy_n(image.pixels + static_cast<std::size_t>(y) * stride, row,
                        picture.rgba.begin() + static_cast<std::ptrdiff_t>(row * y));
        }
        return epdconv::convert(picture, converter_options(options), &landscape);
    });
    // The rotation follows the orientation the converter chose, so that text and shapes drawn
    // afterwards stand upright on the picture.
    return from_stored(stored_from(stored), landscape ? Rotation::Landscape : Rotation::Portrait);
}

Frame Frame::from_file(const std::filesystem::path& picture, const ConvertOptions& options) {
    bool landscape = false;
    const std::vector<std::uint8_t> stored = converting(
        [&] {
            return epdconv::convert_file(picture.string(), converter_options(options), &landscape);
        },
        &picture);
    return from_stored(stored_from(stored), landscape ? Rotation::Landscape : Rotation::Portrait);
}

int Frame::width() const {
    // The logical size is 168 x 384 in the two portrait rotations and 384 x 168 in the two
    // landscape ones; a mirror does not change it.
    return rotation_ == Rotation::Portrait || rotation_ == Rotation::PortraitFlipped ? panel_width
                                                                                     : panel_height;
}

int Frame::height() const {
    return rotation_ == Rotation::Portrait || rotation_ == Rotation::PortraitFlipped ? panel_height
                                                                                     : panel_width;
}

Colour Frame::at(int x, int y) const {
    // The bounds are those of the rotated frame, so (300, 10) is valid in landscape and refused in
    // portrait. Unlike drawing, which skips such pixels, reading has no value to give and throws.
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        throw BadInput("(" + std::to_string(x) + ", " + std::to_string(y) +
                       ") is outside the frame");
    }
    // The library's own mapping, read instead of written.
    const Canvas canvas(data_.data(), rotation_, mirror_);
    const gui_detail::PixelMap m = gui_detail::pixel_map(canvas.image());
    // The map is linear: a starting point plus a step for each x and each y, which covers rotation
    // and mirror together.
    const auto raw_x = static_cast<std::uint16_t>(m.x0 + m.xx * x + m.xy * y);
    const auto raw_y = static_cast<std::uint16_t>(m.y0 + m.yx * x + m.yy * y);
    // At 42 bytes a row, raw pixel (5, 2) is in byte 1 + 84 = 85 with a shift of 4. The two bits
    // are already a panel code, and so a Colour.
    const std::uint8_t byte = data_[raw_x / 4u + std::size_t{raw_y} * EPD_ROW_BYTES];
    return static_cast<Colour>((byte >> (6 - 2 * (raw_x % 4))) & 3);
}

FittedText Frame::fit_text(std::string_view text, const TextCard& card) {
    // A size of 0 is let through, while the minimum size must be at least 1. All three are checked
    // before the casts to 16 bits below.
    check_range("size", card.size, 0);
    check_range("minimum size", card.min_size, 1);
    check_range("margin", card.margin, 0);
    epdtext::Text t;
    t.font = text_of(card.font);
    t.size = static_cast<std::uint16_t>(card.size);
    t.min_size = static_cast<std::uint16_t>(card.min_size);
    t.margin = static_cast<std::uint16_t>(card.margin);
    t.color = code(card.ink);
    t.background = background(card.paper);
    t.align = static_cast<epdtext::Align>(card.align);
    t.render = static_cast<std::uint8_t>(card.render);
    t.lines = {text_of(text)};
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // No file is named to converting(), so a refusal keeps its own message without a path in
    // front.
    epdtext::Fitted fitted = converting([&] { return epdtext::fit(canvas.image(), t); });
    return {fitted.size, std::move(fitted.font_note), std::move(fitted.missing)};
}

Stored Frame::stored() const {
    std::array<std::uint8_t, frame_bytes> bytes;
    // Writes all 16,128 bytes, so the array needs no initial value. It undoes the recoding in
    // from_stored().
    std::transform(data_.begin(), data_.end(), bytes.begin(),
                   [](std::uint8_t byte) { return Epd_Recode_Byte(byte, EPD_STORED_OF_PANEL); });
    return Stored(bytes);
}

void Frame::clear(Colour colour) {
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_Clear(canvas.image(), code(colour));
}

void Frame::point(int x, int y, Colour colour) {
    check_range("x", x);
    check_range("y", y);
    // Positions within check_range() but off the frame are accepted and draw nothing.
    Canvas(data_.data(), rotation_, mirror_).point(x, y, colour);
}

void Frame::line(int x0, int y0, int x1, int y1, Colour colour, int width) {
    // Ends may lie off the frame. The whole line is walked and clipped pixel by pixel, so the
    // visible part has the same pixels as it would on a larger frame.
    for (int v : {x0, y0, x1, y1}) {
        check_range("a line's end", v);
    }
    check_range("line width", width, 1);
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // The pen's square about each pixel of the walk.
    const int before = (width - 1) / 2;
    // An odd width is centred on the walk, and an even one puts its spare pixel right and below:
    // width 3 gives 1 before and 1 after, width 4 gives 1 and 2.
    const int after = width / 2;
    // The drawing library's walk, whose pixels are Pillow's.
    gui_detail::walk_line(x0, y0, x1, y1, [&](int x, int y) {
        if (width == 1) {
            canvas.point(x, y, colour);
        } else {
            canvas.fill(x - before, y - before, x + after, y + after, colour);
        }
    });
}

void Frame::rectangle(int x0, int y0, int x1, int y1, Colour colour, bool filled, int width) {
    for (int v : {x0, y0, x1, y1}) {
        check_range("a rectangle's corner", v);
    }
    check_range("outline width", width, 1);
    // Corners may come in either order; the tests and bars below rely on x0 <= x1 and y0 <= y1.
    if (x0 > x1) {
        std::swap(x0, x1);
    }
    if (y0 > y1) {
        std::swap(y0, y1);
    }
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // Fills the whole when the outline leaves no hole. At width 2, columns 0 to 3 differ by 3,
    // less than 4, so they are filled; columns 0 to 4 leave column 2 open.
    if (filled || x1 - x0 < 2 * width || y1 - y0 < 2 * width) {
        canvas.fill(x0, y0, x1, y1, colour);
        return;
    }
    canvas.fill(x0, y0, x1, y0 + width - 1, colour);                  // top
    canvas.fill(x0, y1 - width + 1, x1, y1, colour);                  // bottom
    // The sides run between the top and bottom bars, so the corners are not painted twice.
    canvas.fill(x0, y0 + width, x0 + width - 1, y1 - width, colour);  // left
    canvas.fill(x1 - width + 1, y0 + width, x1, y1 - width, colour);  // right
}

void Frame::circle(int x, int y, int radius, Colour colour, bool filled, int width) {
    check_range("x", x);
    check_range("y", y);
    check_range("radius", radius, 0);
    check_range("outline width", width, 1);
    const Canvas canvas(data_.data(), rotation_, mirror_);
    const Quadrant outer = quadrant(radius);
    if (!filled && width == 1) {
        // Mirrors the quadrant into the other three. Points on the axes are drawn twice, which
        // changes nothing, as the colour is the same.
        for (const auto& [qx, qy] : outer.walk) {
            canvas.point(x + qx, y + qy, colour);
            canvas.point(x - qx, y + qy, colour);
            canvas.point(x + qx, y - qy, colour);
            canvas.point(x - qx, y - qy, colour);
        }
        return;
    }
    // A filled circle gets -1, and an outline wider than the radius also ends up negative. Every
    // row from 0 up is then above it and is drawn solid, so the empty inner quadrant is never
    // indexed.
    const int inner_radius = filled ? -1 : radius - width;
    const Quadrant inner = inner_radius >= 0 ? quadrant(inner_radius) : Quadrant{};
    for (int row = 0; row <= radius; ++row) {
        const int reach = outer.reach[static_cast<std::size_t>(row)];
        for (int side : {-1, 1}) {
            // Row 0 is its own mirror image and was already drawn for side -1.
            if (side == 1 && row == 0) {
                break;
            }
            const int cy = y + side * row;
            // Rows beyond the hole's top and bottom are solid across.
            if (row > inner_radius) {
                canvas.fill(x - reach, cy, x + reach, cy, colour);
            } else {
                // The hole is the disc of the inner radius, and the ring is what lies outside it
                // on this row. For radius 2 and width 2 the inner radius is 0, so row 0 covers x -
                // 2 to x - 1 and x + 1 to x + 2, and just the centre stays open.
                const int hole = inner.reach[static_cast<std::size_t>(row)];
                canvas.fill(x - reach, cy, x - hole - 1, cy, colour);
                canvas.fill(x + hole + 1, cy, x + reach, cy, colour);
            }
        }
    }
}

void Frame::text(int x, int y, std::string_view text, const BitmapFont& font, Colour ink,
                 std::optional<Colour> paper) {
    check_range("x", x);
    check_range("y", y);
    const std::string s = cells_of(text_of(text));
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // The library takes the background before the ink, the reverse of this method's own order, so
    // the last two arguments must not be swapped. number() and time() pass them the same way.
    Gui_Draw_Str(canvas.image(), wrapped(x), wrapped(y), s.c_str(), &gui_font(font),
                 background(paper), code(ink));
}

void Frame::text(int x, int y, std::string_view utf8, const Font& font, Colour ink,
                 std::optional<Colour> paper, int wrap_width, Align align) {
    check_range("x", x);
    check_range("y", y);
    check_range("wrap width", wrap_width, 0);
    // Taken before any layout, so a font that was moved away is refused before the frame is
    // touched.
    GuiOutlineFont* const opened = font.opened().font.get();
    const GuiTextBlock block =
        Gui_Lay_Out_Text(text_of(utf8).c_str(), opened, static_cast<std::uint16_t>(wrap_width));
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // Gets the same wrap width as the layout, so that the block is placed within the width it was
    // broken for.
    Gui_Draw_Text_Block(canvas.image(), wrapped(x), wrapped(y), block, opened,
                        static_cast<std::uint16_t>(wrap_width), static_cast<std::uint8_t>(align),
                        background(paper), code(ink));
}

void Frame::number(int x, int y, std::int32_t number, const BitmapFont& font, Colour ink,
                   std::optional<Colour> paper) {
    check_range("x", x);
    check_range("y", y);
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_Draw_Num(canvas.image(), wrapped(x), wrapped(y), number, &gui_font(font), background(paper),
                 code(ink));
}

void Frame::time(int x, int y, int hour, int minute, int second, const BitmapFont& font, Colour ink,
                 std::optional<Colour> paper) {
    check_range("x", x);
    check_range("y", y);
    // Out-of-range fields become 100, which the library shows as "--".
    const auto field = [](int value) {
        // Tests for two digits, not for a real time of day, so a minute of 75 goes to the library
        // as 75. The test precedes the cast, where 256 would turn into 0.
        return static_cast<std::uint8_t>(value >= 0 && value < 100 ? value : 100);
    };
    const GuiTime reading{0, 0, 0, field(hour), field(minute), field(second)};
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_draw_time(canvas.image(), wrapped(x), wrapped(y), &reading, &gui_font(font),
                  background(paper), code(ink));
}

void Frame::time(int x, int y, std::chrono::seconds since_midnight, const BitmapFont& font,
                 Colour ink, std::optional<Colour> paper) {
    using namespace std::chrono;
    // The remainder keeps the sign of its dividend, hence the day added back: -30 seconds becomes
    // 86,370, or 23:59:30, and 90,000 seconds becomes 3,600, or 01:00:00.
    seconds of_day = since_midnight % days(1);
    if (of_day < seconds::zero()) {
        of_day += days(1);
    }
    const hh_mm_ss<seconds> hms(of_day);
    time(x, y, static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
         static_cast<int>(hms.seconds().count()), font, ink, paper);
}

// ---- the panel ----------------------------------------------------------------------------

Panel::Panel() : Panel(Options{}) {}

Panel::Panel(const Options& options) {
    // Refused before any of the driver's settings are touched, so the Panel already open keeps its
    // wiring.
    if (panel_exists) {
        throw Error(ErrorKind::PanelInUse, "the panel is already open",
                    "create one epaper29::Panel and keep it");
    }
    // Filled by position, so this order must follow the order of EpdWiring's fields.
    const EpdWiring wiring{options.reset_line, options.dc_line,     options.busy_line,
                           options.spi_device, options.spi_channel, options.spi_speed_hz};
    EPD_SetWiring(wiring);
    EPD_SetIoMode(EpdIoMode::Polite);
    // Nothing on standard output: unless the program chose where the messages go, they go to
    // the handler, or nowhere.
    if (!EPD_MessageSinkIsSet()) {
        EPD_SetMessageSink(forward_message);
    }
    // The wiring and the I/O mode are set before this call, which brings the lines up with them.
    if (!EPD_GPIO_Init()) {
        // What did open was closed again by the failed bring-up itself.
        throw_bring_up_failure(wiring);
    }
    if (options.busy_timeout) {
        const auto ms = options.busy_timeout->count();
        // The upper bound protects the cast to 32 bits: 4,294,967,296 ms would become 0.
        if (ms <= 0 || ms > UINT32_MAX) {
            // The destructor does not run for an object whose constructor throws, so what the
            // bring-up opened has to be closed here.
            EPD_Shutdown();
            throw BadInput("a busy timeout is 1 ms or more");
        }
        EPD_SetBusyTimeout(static_cast<std::uint32_t>(ms));
    }
    // Set last, so that a constructor that throws leaves the flag false and the program can try
    // again.
    panel_exists = true;
    open_ = true;
}

Panel::~Panel() {
    release();
}

// The open panel passes from one object to the other; panel_exists stays true, as there is still
// one.
Panel::Panel(Panel&& other) noexcept : open_(std::exchange(other.open_, false)) {}

Panel& Panel::operator=(Panel&& other) noexcept {
    if (this != &other) {
        // At most one Panel is open, so if this one is, `other` is not, and the shutdown cannot
        // take the hardware away from `other`.
        release();
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

void Panel::release() noexcept {
    // Does nothing for a Panel that was moved from, so the hardware is shut down once, by the
    // object that holds it.
    if (!open_) {
        return;
    }
    // An awake panel is waited for and put into deep sleep; after a failed wait the driver
    // already holds it in reset. Not reported: the failure that led here already was.
    EPD_Shutdown();
    // Cleared after the shutdown, so that a new Panel can be opened from here on.
    open_ = false;
    panel_exists = false;
}

bool Panel::asleep() const {
    // Held in reset (never woken, or after a wait that failed) counts too: it draws no power.
    return !open_ || EPD_PanelState() != EpdPanelState::Awake;
}

void Panel::wake() {
    // Forgets the last failure, so that an error thrown later by this call does not end with an
    // older message.
    EPD_ClearLastError();
    if (!open_) {
        throw Error(ErrorKind::Moved, "the panel has been moved away",
                    "use the Panel it was moved to");
    }
    // A panel kept awake is still set up and powered: the frame can go at once.
    if (EPD_PanelState() == EpdPanelState::Awake) {
        return;
    }
    if (!EPD_HW_Init()) {
        throw_no_answer();
    }
}

void Panel::finish(bool shown, After after) {
    // After a failed transfer no sleep is tried, since || stops at the first true side. If sleep
    // is not asked for, the panel stays awake and the next wake() returns without setting it up
    // again.
    if (!shown || (after == After::Sleep && !EPD_DeepSleep())) {
        throw_no_answer();
    }
}

void Panel::show(const Frame& frame, After after) {
    wake();
    // Takes bytes in the panel's codes, as a Frame holds them.
    finish(GUI_display(frame.bytes().data()), after);
}

void Panel::show_stored(const Stored& stored, After after) {
    wake();
    // Takes bytes in the stored format's codes, so this call and GUI_display() are not
    // interchangeable.
    finish(PIC_display(stored.bytes().data()), after);
}

void Panel::fill(Colour colour, After after) {
    wake();
    // Starts false, so a value outside the enum sends nothing and finish() reports a failure.
    bool shown = false;
    switch (colour) {
        case Colour::Black:
            shown = EPD_WhiteScreen_black();
            break;
        case Colour::White:
            shown = EPD_WhiteScreen_White();
            break;
        case Colour::Yellow:
            shown = EPD_WhiteScreen_Yellow();
            break;
        case Colour::Red:
            shown = EPD_WhiteScreen_Red();
            break;
    }
    finish(shown, after);
}

void Panel::show_picture(const std::filesystem::path& picture, const ConvertOptions& options,
                         After after) {
    // The conversion finishes before show_stored() wakes the panel, so a picture that cannot be
    // read throws with the panel as it was.
    show_stored(Stored::convert(picture, options), after);
}

void Panel::sleep() {
    // Also returns quietly for a Panel that was moved from, where wake() throws.
    if (asleep()) {
        return;
    }
    EPD_ClearLastError();
    if (!EPD_DeepSleep()) {
        throw_no_answer();
    }
}

}  // namespace epaper29
