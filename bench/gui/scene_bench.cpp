// The demo's whole scene (clear, points, lines, rectangles, circles and its four strings, from
// app/scene.h) drawn into the panel's frame, as compare_pillow.py times Pillow drawing it; and
// its text alone, byte-wise and one pixel at a time, to show what the text costs each way; and
// outline text, a line and a wrapped paragraph.
//
//   scene_bench                     Google Benchmark, as any other bench
//   scene_bench --bdf DIR           writes the five fonts as BDF files for Pillow
//   scene_bench --frame FILE        writes the scene's 16,128-byte frame, to compare with Pillow's
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "epd_gui.h"
#include "epd_gui_detail.h"
#include "epd_text.h"
#include "fonts.h"
#include "scene.h"

namespace {

uint8_t frame[168 / 4 * 384];

// The strings as Gui_Draw_Str places them (none of them wraps), a pixel at a time.
void text_per_pixel() {
    for (const SceneString& s : kSceneText) {
        uint16_t x = s.x;
        for (const char* p = s.text; *p != '\0';
             ++p, x = static_cast<uint16_t>(x + s.font->Width)) {
            gui_detail::draw_char_per_pixel(Image, x, s.y, static_cast<uint8_t>(*p), s.font,
                                            EPD_WHITE, s.foreground);
        }
    }
}

void scene() {
    draw_demo_scene(frame);
}

void BM_Scene(benchmark::State& state) {
    for (auto _ : state) {
        scene();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Scene)->Unit(benchmark::kMicrosecond);

void BM_SceneText(benchmark::State& state) {
    scene();
    for (auto _ : state) {
        draw_demo_text();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SceneText)->Unit(benchmark::kMicrosecond);

void BM_SceneTextPerPixel(benchmark::State& state) {
    scene();
    for (auto _ : state) {
        text_per_pixel();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SceneTextPerPixel)->Unit(benchmark::kMicrosecond);

// A line of outline text across the landscape image, its glyphs cached after the first call;
// and the same with the font opened afresh, so every glyph goes through FreeType.
constexpr const char* kOutlineLine = "Grüße, 23 °C · € 4,50";

void BM_OutlineLine(benchmark::State& state) {
    scene();
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> font(Gui_Open_Font("DejaVu Sans", 28));
    if (font == nullptr) {
        state.SkipWithError(Gui_Font_Error());
        return;
    }
    for (auto _ : state) {
        Gui_Draw_Text(10, 120, kOutlineLine, font.get(), EPD_WHITE, EPD_BLACK);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OutlineLine)->Unit(benchmark::kMicrosecond);

void BM_OutlineLineUncached(benchmark::State& state) {
    scene();
    // One font stays open, so that fontconfig's set-up is not part of the figure.
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> keep(Gui_Open_Font("DejaVu Sans", 12));
    for (auto _ : state) {
        std::unique_ptr<GuiOutlineFont, GuiFontCloser> font(Gui_Open_Font("DejaVu Sans", 28));
        Gui_Draw_Text(10, 120, kOutlineLine, font.get(), EPD_WHITE, EPD_BLACK);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OutlineLineUncached)->Unit(benchmark::kMicrosecond);

// A paragraph of 96 words laid out to the portrait width less margins and drawn: the wrapping
// measures each candidate line, and the lines are kept shaped after the first time.
void BM_OutlineWrapped(benchmark::State& state) {
    std::unique_ptr<GuiOutlineFont, GuiFontCloser> font(Gui_Open_Font("DejaVu Sans", 14));
    if (font == nullptr) {
        state.SkipWithError(Gui_Font_Error());
        return;
    }
    std::string paragraph;
    for (int i = 0; i < 12; ++i) {
        paragraph += "Grüße aus der Küche, heute um 23 Uhr: ";
    }
    for (auto _ : state) {
        const GuiTextBlock block = Gui_Lay_Out_Text(paragraph.c_str(), font.get(), 160);
        Gui_Draw_Text_Block(4, 4, block, font.get(), 160, TEXT_ALIGN_LEFT, EPD_WHITE, EPD_BLACK);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OutlineWrapped)->Unit(benchmark::kMicrosecond);

// One BDF file a font, every cell whole (the glyph box is the cell), so Pillow places glyphs
// as the library does.
bool write_bdf(const std::string& dir) {
    const struct {
        const char* name;
        const GuiFont* font;
    } fonts[] = {{"Font8", &Font8},
                 {"Font12", &Font12},
                 {"Font16", &Font16},
                 {"Font20", &Font20},
                 {"Font24", &Font24}};
    for (const auto& f : fonts) {
        const std::string path = dir + "/" + f.name + ".bdf";
        FILE* out = std::fopen(path.c_str(), "w");
        if (out == nullptr) {
            std::perror(path.c_str());
            return false;
        }
        const int w = f.font->Width, h = f.font->Height, row_bytes = (w + 7) / 8;
        std::fprintf(out,
                     "STARTFONT 2.1\nFONT %s\nSIZE %d 75 75\nFONTBOUNDINGBOX %d %d 0 0\n"
                     "STARTPROPERTIES 2\nFONT_ASCENT %d\nFONT_DESCENT 0\nENDPROPERTIES\n"
                     "CHARS 95\n",
                     f.name, h, w, h, h);
        for (int ch = 32; ch <= 126; ++ch) {
            std::fprintf(out, "STARTCHAR c%d\nENCODING %d\nDWIDTH %d 0\nBBX %d %d 0 0\nBITMAP\n",
                         ch, ch, w, w, h);
            const uint8_t* glyph = f.font->Table + (ch - 32) * h * row_bytes;
            for (int r = 0; r < h; ++r) {
                for (int b = 0; b < row_bytes; ++b) {
                    std::fprintf(out, "%02X", glyph[r * row_bytes + b]);
                }
                std::fputc('\n', out);
            }
            std::fputs("ENDCHAR\n", out);
        }
        std::fputs("ENDFONT\n", out);
        if (std::fclose(out) != 0) {
            std::perror(path.c_str());
            return false;
        }
    }
    return true;
}

bool write_frame(const char* path) {
    scene();
    FILE* out = std::fopen(path, "wb");
    const bool ok = out != nullptr && std::fwrite(frame, sizeof frame, 1, out) == 1;
    if (out == nullptr || std::fclose(out) != 0 || !ok) {
        std::perror(path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--bdf") == 0) {
        return write_bdf(argv[2]) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--frame") == 0) {
        return write_frame(argv[2]) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
