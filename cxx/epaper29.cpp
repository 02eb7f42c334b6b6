#include "epaper29.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "board_messages.h"
#include "panel_hints.h"
#include "stop_signals.h"

namespace epaper29 {

namespace {

MessageHandler message_handler;

void forward_message(EpdLevel level, const char* text) {
    if (message_handler) {
        message_handler(static_cast<MessageLevel>(level), text);
    }
}
static_assert(static_cast<int>(MessageLevel::Error) == static_cast<int>(EpdLevel::Error));

// The failure's own line after what went wrong: "the board could not be brought up: GPIO 17 is
// in use by epd-serve".
std::string with_last_error(std::string what) {
    std::string line = EPD_LastError();
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line.empty() ? what : what + ": " + line;
}

// How to list the fonts on this machine: fc-list, which a minimal system may lack.
std::string font_listing_hint() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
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

std::uint16_t code(Colour colour) {
    return static_cast<std::uint16_t>(colour);
}

std::uint16_t background(std::optional<Colour> paper) {
    return paper ? code(*paper) : BG_TRANSPARENT;
}

[[noreturn]] void throw_no_answer() {
    if (const int sig = EPD_StopSignal(); sig != 0) {
        throw Error(std::string("stopped by ") + epdcli::signal_name(sig),
                    "a signal asked the program to stop; the panel goes to sleep as the Panel "
                    "is destroyed");
    }
    throw Error(with_last_error(EPD_LastFault() == EpdFault::Transfer
                                    ? "a frame could not be sent to the panel"
                                    : "the panel did not answer"),
                busy_cause());
}

}  // namespace

void set_message_handler(MessageHandler handler) {
    message_handler = std::move(handler);
    EPD_SetMessageSink(forward_message);
}

void catch_signals() {
    epdcli::on_stop(epdconv::remove_temporaries);
    epdcli::catch_stop_signals(epdcli::StopMode::AtSafePoint);
}

int stop_signal() {
    return EPD_StopSignal();
}

void die_of_stop_signal() {
    if (EPD_StopSignal() == 0) {
        // Called with no stop asked for: a fault of the caller's, which is not hidden as success.
        std::exit(1);
    }
    epdcli::die_of_signal(EPD_StopSignal());
}

Error::Error(const std::string& what, std::string cause)
    : std::runtime_error(what), cause_(std::move(cause)) {}

// ---- Font ---------------------------------------------------------------------------------

Font::Font(const std::string& name, std::uint16_t pixel_size, Render render)
    : font_(Gui_Open_Font(name.c_str(), pixel_size, static_cast<std::uint8_t>(render))),
      size_(pixel_size) {
    if (font_ == nullptr) {
        throw Error("the font \"" + name + "\" at " + std::to_string(pixel_size) +
                        " px could not be opened",
                    std::string(Gui_Font_Error()) + " (" + font_listing_hint() + ")");
    }
}

std::string Font::file() const {
    return Gui_Font_File(font_.get());
}

std::string Font::family() const {
    return Gui_Font_Family(font_.get());
}

std::uint16_t Font::line_spacing() const {
    return Gui_Font_Line_Spacing(font_.get());
}

TextSize Font::measure(const std::string& utf8, std::uint16_t wrap_width) const {
    const GuiTextBlock block = Gui_Lay_Out_Text(utf8.c_str(), font_.get(), wrap_width);
    return {block.Width, block.Height, block.Lines.size()};
}

// ---- Frame --------------------------------------------------------------------------------

Frame::Frame(Rotation rotation, Colour paper) : rotation_(rotation) {
    clear(paper);
}

void Frame::select() const {
    Image_Init(data_.data(), EPD_WIDTH, EPD_HEIGHT, static_cast<std::uint16_t>(rotation_),
               EPD_WHITE);
    Gui_SetMirror(static_cast<std::uint8_t>(mirror_));
}

std::uint16_t Frame::width() const {
    select();
    return Image.Width;
}

std::uint16_t Frame::height() const {
    select();
    return Image.Height;
}

void Frame::clear(Colour colour) {
    select();
    Gui_Clear(code(colour));
}

void Frame::pixel(std::uint16_t x, std::uint16_t y, Colour colour) {
    select();
    Gui_SetPixel(x, y, code(colour));
}

void Frame::fill(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1,
                 Colour colour) {
    select();
    Gui_ClearWindows(x0, y0, x1, y1, code(colour));
}

void Frame::point(std::uint16_t x, std::uint16_t y, Colour colour, std::uint32_t size) {
    select();
    Gui_Draw_Point(x, y, code(colour), size, DOT_CENTERED);
}

void Frame::line(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1,
                 Colour colour, std::uint32_t width, bool dotted) {
    select();
    Gui_Draw_Line(x0, y0, x1, y1, code(colour), width, dotted ? LINE_DOTTED : LINE_SOLID);
}

void Frame::rectangle(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1,
                      Colour colour, bool filled, std::uint32_t width) {
    select();
    Gui_Draw_Rectangle(x0, y0, x1, y1, code(colour), filled ? DRAW_FULL : DRAW_EMPTY, width);
}

void Frame::circle(std::uint16_t x, std::uint16_t y, std::uint16_t radius, Colour colour,
                   bool filled, std::uint32_t width) {
    select();
    Gui_Draw_Circle(x, y, radius, code(colour), filled ? DRAW_FULL : DRAW_EMPTY, width);
}

void Frame::text(std::uint16_t x, std::uint16_t y, const std::string& text, const GuiFont& font,
                 Colour ink, std::optional<Colour> paper) {
    select();
    Gui_Draw_Str(x, y, text.c_str(), &font, background(paper), code(ink));
}

void Frame::text(std::uint16_t x, std::uint16_t y, const std::string& utf8, const Font& font,
                 Colour ink, std::optional<Colour> paper, std::uint16_t wrap_width, Align align) {
    const GuiTextBlock block = Gui_Lay_Out_Text(utf8.c_str(), font.get(), wrap_width);
    select();
    Gui_Draw_Text_Block(x, y, block, font.get(), wrap_width, static_cast<std::uint8_t>(align),
                        background(paper), code(ink));
}

void Frame::number(std::uint16_t x, std::uint16_t y, std::int32_t number, const GuiFont& font,
                   Colour ink, std::optional<Colour> paper) {
    select();
    Gui_Draw_Num(x, y, number, &font, background(paper), code(ink));
}

void Frame::time(std::uint16_t x, std::uint16_t y, int hour, int minute, int second,
                 const GuiFont& font, Colour ink, std::optional<Colour> paper) {
    // Out-of-range fields become 100, which the library shows as "--".
    const auto field = [](int value) {
        return static_cast<std::uint8_t>(value >= 0 && value < 100 ? value : 100);
    };
    const GuiTime reading{0, 0, 0, field(hour), field(minute), field(second)};
    select();
    Gui_draw_time(x, y, &reading, &font, background(paper), code(ink));
}

// ---- Panel --------------------------------------------------------------------------------

Panel::Panel() {
    if (panel_exists) {
        throw Error("the panel is already open", "create one epaper29::Panel and keep it");
    }
    EPD_SetIoMode(EpdIoMode::Polite);
    // Nothing on standard output: unless the program chose where the messages go, they go to
    // the handler, or nowhere.
    if (!EPD_MessageSinkIsSet()) {
        EPD_SetMessageSink(forward_message);
    }
    if (!EPD_GPIO_Init()) {
        // What did open was closed again by the failed bring-up itself.
        throw Error(with_last_error("the board could not be brought up"), bring_up_cause());
    }
    panel_exists = true;
    open_ = true;
}

Panel::~Panel() {
    release();
}

Panel::Panel(Panel&& other) noexcept : open_(std::exchange(other.open_, false)) {}

Panel& Panel::operator=(Panel&& other) noexcept {
    if (this != &other) {
        release();
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

void Panel::release() noexcept {
    if (!open_) {
        return;
    }
    // An awake panel is waited for and put into deep sleep; after a failed wait the driver
    // already holds it in reset. Not reported: the failure that led here already was.
    EPD_Shutdown();
    open_ = false;
    panel_exists = false;
}

bool Panel::asleep() const {
    // Held in reset (never woken, or after a wait that failed) counts too: it draws no power.
    return !open_ || EPD_PanelState() != EpdPanelState::Awake;
}

void Panel::wake() {
    EPD_ClearLastError();
    if (!open_) {
        throw Error("the panel has been moved away", "use the Panel it was moved to");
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
    if (!shown || (after == After::Sleep && !EPD_DeepSleep())) {
        throw_no_answer();
    }
}

void Panel::show(const Frame& frame, After after) {
    wake();
    finish(GUI_display(frame.bytes().data()), after);
}

void Panel::fill(Colour colour, After after) {
    wake();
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

void Panel::show_picture(const std::string& path, const epdconv::Options& options, After after) {
    show_stored(epdconv::convert_file(path, options), after);
}

void Panel::show_stored(std::span<const std::uint8_t> stored, After after) {
    if (stored.size() != EPD_FRAME_BYTES) {
        throw epdconv::BadInput("a stored picture is 16,128 bytes, not " +
                                std::to_string(stored.size()));
    }
    wake();
    finish(PIC_display(stored.data()), after);
}

void Panel::sleep() {
    if (asleep()) {
        return;
    }
    EPD_ClearLastError();
    if (!EPD_DeepSleep()) {
        throw_no_answer();
    }
}

}  // namespace epaper29
