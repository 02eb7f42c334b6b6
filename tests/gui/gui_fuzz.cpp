// Fuzz target for the drawing library: arbitrary image set-ups, each on a buffer of exactly the
// size it needs (so AddressSanitizer catches any access outside it), then arbitrary calls of
// the whole drawing API with arbitrary arguments. A call that takes more processor time than
// kCallBound fails too: no call may cost more because its arguments reach far outside the
// image.
#include <fuzzer/FuzzedDataProvider.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "epd_gui.h"
#include "epd_text.h"

namespace {

// The largest buffer a set-up gets: the panel's frame is 16,128 bytes. Wider or taller images
// are reached too (up to 65,535 x 1, or 4 x 16,384) at the same byte count.
constexpr size_t kMaxBytes = 16384;

// What one call may take here, with the sanitizers and coverage counters in. The costliest
// calls cover an image of 65,536 pixels a few times over, a few milliseconds; a call that
// walks what lies outside the image takes seconds to hours. Counted in the thread's processor
// time, so that a busy machine, which stretches wall-clock time, cannot trip it.
constexpr auto kCallBound = std::chrono::milliseconds(250);

std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

uint16_t position(FuzzedDataProvider& in, uint16_t extent) {
    // Mostly near the image, where clipping decides, sometimes anywhere in the 16-bit range.
    if (in.ConsumeBool()) {
        return in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(extent + 2u));
    }
    return in.ConsumeIntegral<uint16_t>();
}

uint32_t size(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        return in.ConsumeIntegralInRange<uint32_t>(0, 12);
    }
    return in.ConsumeIntegral<uint32_t>();
}

// A style or fill: one of the named values mostly, any value now and then.
uint32_t style(FuzzedDataProvider& in) {
    const uint32_t pick = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    return pick < 3 ? pick : in.ConsumeIntegral<uint32_t>();
}

uint16_t rotation(FuzzedDataProvider& in) {
    static constexpr uint16_t kValid[] = {ROTATE_0, ROTATE_90, ROTATE_180, ROTATE_270};
    const unsigned pick = in.ConsumeIntegralInRange<unsigned>(0, 4);
    return pick < 4 ? kValid[pick] : in.ConsumeIntegral<uint16_t>();
}

const GuiFont* font(FuzzedDataProvider& in) {
    static const GuiFont* const kFonts[] = {&Font8, &Font12, &Font16, &Font20, &Font24};
    return kFonts[in.ConsumeIntegralInRange<unsigned>(0, 4)];
}

// Transparent often, since it takes a path of its own.
uint16_t background(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? BG_TRANSPARENT : in.ConsumeIntegral<uint16_t>();
}

// Outline fonts stay open across inputs, as a program keeps them, a few sizes at a time: opening
// one costs far more than drawing with it.
GuiOutlineFont* outline_font(FuzzedDataProvider& in) {
    static const char* const kNames[] = {"DejaVu Sans", "DejaVu Serif:bold", "monospace"};
    struct Open {
        unsigned name;
        uint16_t size;
        uint8_t render;
        std::unique_ptr<GuiOutlineFont, GuiFontCloser> font;
    };
    static std::vector<Open> open;
    const unsigned name = in.ConsumeIntegralInRange<unsigned>(0, 2);
    // Mostly panel sizes, sometimes up to the largest.
    const auto size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(1, 40)
                                       : in.ConsumeIntegralInRange<uint16_t>(1, TEXT_MAX_SIZE);
    const uint8_t render = in.ConsumeBool() ? TEXT_CRISP : TEXT_SMOOTH;
    for (const Open& o : open) {
        if (o.name == name && o.size == size && o.render == render) {
            return o.font.get();
        }
    }
    if (open.size() >= 8) {
        open.erase(open.begin());
    }
    GuiOutlineFont* f = Gui_Open_Font(kNames[name], size, render);
    if (f == nullptr) {
        std::fprintf(stderr, "%s at %u: %s\n", kNames[name], unsigned{size}, Gui_Font_Error());
        std::abort();
    }
    open.push_back({name, size, render, std::unique_ptr<GuiOutlineFont, GuiFontCloser>(f)});
    return f;
}

// Text: bytes as they come (so mostly malformed UTF-8), or well-formed characters from all over
// the code space, private use and unassigned ones included.
std::string utf8_text(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        return in.ConsumeRandomLengthString(64);
    }
    std::string s;
    const int n = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < n; ++i) {
        uint32_t c = in.ConsumeIntegralInRange<uint32_t>(1, 0x10FFFF);
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

template <typename Call>
void timed(const char* name, Call call) {
    const auto start = thread_cpu_time();
    call();
    const auto took = thread_cpu_time() - start;
    if (took > kCallBound) {
        std::fprintf(stderr, "%s took %lld ms on a %u x %u image (rotate %u, mirror %u)\n", name,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                     unsigned{Image.BufWidth}, unsigned{Image.BufHeight}, unsigned{Image.Rotate},
                     unsigned{Image.Mirror});
        std::abort();
    }
}

}  // namespace

// Fontconfig keeps some of what a lookup builds reachable only through offsets it stores in
// place of pointers, which the leak checker cannot follow: it would report a leak at the first
// font opened. What the library itself allocates is still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The circle's message for a centre outside the image would flood the output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t bytes) {
    FuzzedDataProvider in(data, bytes);

    // The set-up: one side anything, the other as large as the byte bound allows.
    uint16_t width = 0;
    uint16_t height = 0;
    const bool wide = in.ConsumeBool();
    const uint16_t first = in.ConsumeIntegral<uint16_t>();
    if (wide) {
        width = first;
        const size_t row_bytes = (width + 3u) / 4u;
        const size_t rows = row_bytes == 0 ? 65535 : std::min<size_t>(65535, kMaxBytes / row_bytes);
        height = in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(rows));
    } else {
        height = std::min<uint16_t>(first, kMaxBytes);
        const size_t across = height == 0 ? 65535 : std::min<size_t>(65535, kMaxBytes / height * 4);
        width = in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(across));
    }
    const size_t buffer_bytes = size_t{(width + 3u) / 4u} * height;
    std::unique_ptr<uint8_t[]> buffers[2] = {std::make_unique<uint8_t[]>(buffer_bytes),
                                             std::make_unique<uint8_t[]>(buffer_bytes)};
    std::unique_ptr<uint8_t[]> picture = std::make_unique<uint8_t[]>(buffer_bytes);
    for (size_t i = 0; i < buffer_bytes; ++i) {
        picture[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    Image_Init(buffers[0].get(), width, height, rotation(in), in.ConsumeIntegral<uint16_t>());

    while (in.remaining_bytes() > 0) {
        const uint16_t w = Image.Width;
        const uint16_t h = Image.Height;
        switch (in.ConsumeIntegralInRange<int>(0, 17)) {
            case 0: {
                const uint16_t r = rotation(in);
                timed("Gui_SetRotate", [&] { Gui_SetRotate(r); });
                break;
            }
            case 1: {
                const auto m = in.ConsumeIntegralInRange<uint8_t>(0, 5);
                timed("Gui_SetMirror", [&] { Gui_SetMirror(m); });
                break;
            }
            case 2: {
                const uint16_t x = position(in, w), y = position(in, h);
                const auto c = in.ConsumeIntegral<uint16_t>();
                timed("Gui_SetPixel", [&] { Gui_SetPixel(x, y, c); });
                break;
            }
            case 3: {
                const auto c = in.ConsumeIntegralInRange<uint16_t>(0, 3);
                timed("Gui_Clear", [&] { Gui_Clear(c); });
                break;
            }
            case 4: {
                const uint16_t x0 = position(in, w), y0 = position(in, h);
                const uint16_t x1 = position(in, w), y1 = position(in, h);
                const auto c = in.ConsumeIntegral<uint16_t>();
                timed("Gui_ClearWindows", [&] { Gui_ClearWindows(x0, y0, x1, y1, c); });
                break;
            }
            case 5:
                timed("Gui_DrawBitMap", [&] { Gui_DrawBitMap(picture.get()); });
                break;
            case 6: {
                uint8_t* next = buffers[in.ConsumeBool() ? 1 : 0].get();
                timed("Gui_SelectImage", [&] { Gui_SelectImage(next); });
                break;
            }
            case 7: {
                const uint16_t x = position(in, w), y = position(in, h);
                const auto c = in.ConsumeIntegral<uint16_t>();
                const uint32_t s = size(in), st = style(in);
                timed("Gui_Draw_Point", [&] { Gui_Draw_Point(x, y, c, s, st); });
                break;
            }
            case 8: {
                const uint16_t x0 = position(in, w), y0 = position(in, h);
                const uint16_t x1 = position(in, w), y1 = position(in, h);
                const auto c = in.ConsumeIntegral<uint16_t>();
                const uint32_t s = size(in), st = style(in);
                timed("Gui_Draw_Line", [&] { Gui_Draw_Line(x0, y0, x1, y1, c, s, st); });
                break;
            }
            case 9: {
                const uint16_t x0 = position(in, w), y0 = position(in, h);
                const uint16_t x1 = position(in, w), y1 = position(in, h);
                const auto c = in.ConsumeIntegral<uint16_t>();
                const uint32_t f = style(in), s = size(in);
                timed("Gui_Draw_Rectangle", [&] { Gui_Draw_Rectangle(x0, y0, x1, y1, c, f, s); });
                break;
            }
            case 10: {
                const uint16_t x = position(in, w), y = position(in, h);
                const uint16_t r = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 64)
                                                    : in.ConsumeIntegral<uint16_t>();
                const auto c = in.ConsumeIntegral<uint16_t>();
                const uint32_t f = style(in), s = size(in);
                timed("Gui_Draw_Circle", [&] { Gui_Draw_Circle(x, y, r, c, f, s); });
                break;
            }
            case 11: {
                const uint16_t x = position(in, w), y = position(in, h);
                const auto ch = in.ConsumeIntegral<uint8_t>();
                const GuiFont* f = font(in);
                const uint16_t bg = background(in), fg = in.ConsumeIntegral<uint16_t>();
                timed("Gui_Draw_Char", [&] { Gui_Draw_Char(x, y, ch, f, bg, fg); });
                break;
            }
            case 12: {
                const uint16_t x = position(in, w), y = position(in, h);
                const GuiFont* f = font(in);
                const uint16_t bg = background(in), fg = in.ConsumeIntegral<uint16_t>();
                const std::string text = in.ConsumeRandomLengthString(64);
                timed("Gui_Draw_Str", [&] { Gui_Draw_Str(x, y, text.c_str(), f, bg, fg); });
                break;
            }
            case 13: {
                const uint16_t x = position(in, w), y = position(in, h);
                const auto n = in.ConsumeIntegral<int32_t>();
                const GuiFont* f = font(in);
                const uint16_t bg = background(in), fg = in.ConsumeIntegral<uint16_t>();
                timed("Gui_Draw_Num", [&] { Gui_Draw_Num(x, y, n, f, bg, fg); });
                break;
            }
            case 14: {
                const uint16_t x = position(in, w), y = position(in, h);
                GuiTime t{};
                t.Hour = in.ConsumeIntegral<uint8_t>();
                t.Min = in.ConsumeIntegral<uint8_t>();
                t.Sec = in.ConsumeIntegral<uint8_t>();
                const GuiFont* f = font(in);
                const uint16_t bg = background(in), fg = in.ConsumeIntegral<uint16_t>();
                timed("Gui_draw_time", [&] { Gui_draw_time(x, y, &t, f, bg, fg); });
                break;
            }
            case 15: {
                const uint16_t x = position(in, w), y = position(in, h);
                GuiOutlineFont* f = outline_font(in);
                const uint16_t bg = background(in), fg = in.ConsumeIntegral<uint16_t>();
                const std::string text = utf8_text(in);
                uint16_t advance = 0;
                timed("Gui_Draw_Text",
                      [&] { advance = Gui_Draw_Text(x, y, text.c_str(), f, bg, fg); });
                if (advance != Gui_Measure_Text(text.c_str(), f).Width) {
                    std::fprintf(stderr,
                                 "Gui_Draw_Text's advance is not what Gui_Measure_Text says\n");
                    std::abort();
                }
                break;
            }
            case 16: {
                GuiOutlineFont* f = outline_font(in);
                const std::string text = utf8_text(in);
                timed("Gui_Measure_Text", [&] { Gui_Measure_Text(text.c_str(), f); });
                break;
            }
            case 17: {
                const uint16_t x = position(in, w), y = position(in, h);
                GuiOutlineFont* f = outline_font(in);
                const uint16_t wrap = in.ConsumeIntegralInRange<uint16_t>(0, 400);
                const uint8_t align = in.ConsumeIntegralInRange<uint8_t>(0, 2);
                const uint16_t bg = background(in), fg = in.ConsumeIntegral<uint16_t>();
                const std::string text = utf8_text(in);
                GuiTextBlock block;
                timed("Gui_Lay_Out_Text", [&] { block = Gui_Lay_Out_Text(text.c_str(), f, wrap); });
                uint16_t widest = 0;
                for (const GuiTextLine& line : block.Lines) {
                    widest = std::max(widest, line.Width);
                }
                if (widest != block.Width) {
                    std::fprintf(stderr, "Gui_Lay_Out_Text's width is not its widest line's\n");
                    std::abort();
                }
                timed("Gui_Draw_Text_Block",
                      [&] { Gui_Draw_Text_Block(x, y, block, f, wrap, align, bg, fg); });
                break;
            }
        }
    }
    return 0;
}
