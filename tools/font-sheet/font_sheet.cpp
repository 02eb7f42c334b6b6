// Draws all 95 glyphs of each of the five fonts, enlarged on a grid of cells with the font's
// name and size above them and a line of text in it below, into one PNG:
//
//   font-sheet OUT.png
//
// It reads the tables the way the text drawing does (rows of ceil(width / 8) bytes, leftmost
// pixel in bit 7) and writes its own pixels, so it needs nothing of the drawing library.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fonts.h"

namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kPaper = {255, 255, 255};
constexpr Rgb kCell = {226, 226, 226};  // the cell behind each glyph, to show its extent
constexpr Rgb kInk = {0, 0, 0};
constexpr Rgb kTitle = {180, 30, 30};

constexpr int kGlyphScale = 3;   // picture pixels per font pixel on the grid
constexpr int kSampleScale = 2;  // and in the line of text
constexpr int kColumns = 24;     // cells per grid row: 95 glyphs in four rows
constexpr int kGap = 6;          // between cells
constexpr int kMargin = 16;

struct Entry {
    const char* name;
    const GuiFont* font;
};

constexpr Entry kFonts[] = {
    {"Font8", &Font8},   {"Font12", &Font12}, {"Font16", &Font16},
    {"Font20", &Font20}, {"Font24", &Font24},
};

constexpr const char* kSample = "The quick brown fox jumps over the lazy dog.";

class Picture {
   public:
    Picture(int width, int height)
        : width_(width),
          height_(height),
          pixels_(static_cast<std::size_t>(width * height), kPaper) {}

    void fill(int x, int y, int w, int h, Rgb colour) {
        for (int v = y; v < y + h && v < height_; ++v) {
            for (int u = x; u < x + w && u < width_; ++u) {
                pixels_[static_cast<std::size_t>(v * width_ + u)] = colour;
            }
        }
    }

    // Draws glyph `ch` of `font` with its top left corner at (x, y), each pixel a square of
    // `scale`; background pixels are left alone.
    void glyph(const GuiFont& font, char ch, int x, int y, int scale, Rgb colour) {
        const int row_bytes = (font.Width + 7) / 8;
        const uint8_t* bytes = font.Table + (ch - ' ') * font.Height * row_bytes;
        for (int row = 0; row < font.Height; ++row) {
            for (int col = 0; col < font.Width; ++col) {
                if ((bytes[row * row_bytes + col / 8] & (0x80 >> (col % 8))) != 0) {
                    fill(x + col * scale, y + row * scale, scale, scale, colour);
                }
            }
        }
    }

    void text(const GuiFont& font, const std::string& s, int x, int y, int scale, Rgb colour) {
        for (char ch : s) {
            glyph(font, ch, x, y, scale, colour);
            x += font.Width * scale;
        }
    }

    bool write(const char* path) const {
        FILE* file = std::fopen(path, "wb");
        if (file == nullptr) {
            return false;
        }
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
        if (info == nullptr || setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            std::fclose(file);
            return false;
        }
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_),
                     8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int v = 0; v < height_; ++v) {
            png_write_row(png, reinterpret_cast<png_const_bytep>(
                                   &pixels_[static_cast<std::size_t>(v * width_)]));
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return std::fclose(file) == 0;
    }

   private:
    int width_;
    int height_;
    std::vector<Rgb> pixels_;
};

static_assert(sizeof(Rgb) == 3, "PNG rows are written straight from the pixel array");

const GuiFont& title_font() {
    return Font12;
}

constexpr int kTitleScale = 2;

int title_height() {
    return title_font().Height * kTitleScale + kGap;
}

int grid_rows() {
    return (95 + kColumns - 1) / kColumns;
}

int section_height(const GuiFont& font) {
    return title_height() + grid_rows() * (font.Height * kGlyphScale + kGap) + kGap +
           font.Height * kSampleScale + 2 * kGap;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: font-sheet OUT.png\n");
        return 2;
    }
    int width = 0;
    int height = 2 * kMargin;
    for (const Entry& e : kFonts) {
        const int grid = kColumns * (e.font->Width * kGlyphScale + kGap);
        const int sample =
            static_cast<int>(std::string(kSample).size()) * e.font->Width * kSampleScale;
        width = std::max({width, grid, sample});
        height += section_height(*e.font);
    }
    width += 2 * kMargin;

    Picture picture(width, height);
    int y = kMargin;
    for (const Entry& e : kFonts) {
        const GuiFont& font = *e.font;
        const std::string title = std::string(e.name) + "  " + std::to_string(font.Width) + " x " +
                                  std::to_string(font.Height);
        picture.text(title_font(), title, kMargin, y, kTitleScale, kTitle);
        y += title_height();
        const int cell_w = font.Width * kGlyphScale;
        const int cell_h = font.Height * kGlyphScale;
        for (int i = 0; i < 95; ++i) {
            const int x = kMargin + (i % kColumns) * (cell_w + kGap);
            const int top = y + (i / kColumns) * (cell_h + kGap);
            picture.fill(x, top, cell_w, cell_h, kCell);
            picture.glyph(font, static_cast<char>(' ' + i), x, top, kGlyphScale, kInk);
        }
        y += grid_rows() * (cell_h + kGap) + kGap;
        picture.text(font, kSample, kMargin, y, kSampleScale, kInk);
        y += font.Height * kSampleScale + 2 * kGap;
    }
    if (!picture.write(argv[1])) {
        std::fprintf(stderr, "font-sheet: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
