// Rasterises the three larger fonts (11 x 16, 14 x 20, 17 x 24) from an outline font with
// FreeType and writes them as glyph pictures into font16.cpp, font20.cpp and font24.cpp.
// Glyphs drawn by hand in corrections/fontNN.txt replace the rasterised ones.
//
//   font-gen [--font FILE] [--corrections DIR] --out DIR     writes the three sources into DIR
//   font-gen [--font FILE] [--corrections DIR] --check DIR   exit status 1 if DIR's differ
//
// The build never runs this: the generated sources are committed, so building the fonts needs
// neither FreeType nor the outline font.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFirstChar = 32;
constexpr int kLastChar = 126;

// A slab-serif fixed-pitch face whose stems stay two to three pixels wide at these sizes,
// heavy enough for the panel.
constexpr const char* kDefaultFont =
    "/usr/share/fonts/opentype/courier-prime/Courier Prime Bold.otf";
constexpr const char* kSourceNote =
    "Rasterised with FreeType from Courier Prime Bold (Copyright 2015 Quote-Unquote Apps;\n"
    "// Debian package fonts-courier-prime), licensed under the SIL Open Font License 1.1,\n"
    "// which therefore covers this table too; see fonts/LICENSE-OFL.txt.";

// Where the glyphs sit in each cell, in rows from the top of the cell: capitals span cap_top to
// baseline, descenders end on descent, the underscore fills the last underscore_rows rows. The
// outline is scaled separately across and down: its cap height fills exactly those rows, and
// its widest letters the cell less one column, which keeps neighbouring letters apart.
//
// The hinter snaps the x-height to whole pixels and scales the rest to match, so some cap
// heights cannot be had: at 14 x 20 capitals come out 11 or 13 rows tall, never 12. There the
// glyphs are rendered 13 rows tall and `squeeze` rows above the x-height are taken out again.
struct Size {
    const char* name;
    int width;
    int height;
    int cap_top;
    int baseline;
    int descent;
    int underscore_rows;
    int squeeze;
};

constexpr Size kSizes[] = {
    {"font16", 11, 16, 2, 10, 13, 1, 0},
    {"font20", 14, 20, 2, 13, 17, 2, 1},
    {"font24", 17, 24, 3, 16, 21, 2, 0},
};

// Rows rendered above the cell, for what the squeeze then brings down into it.
constexpr int kOverTop = 2;

using Glyph = std::vector<std::string>;  // rows of '#' and '.', top to bottom

struct Options {
    std::string font = kDefaultFont;
    fs::path corrections = fs::path(EPD_FONT_GEN_DIR) / "corrections";
    fs::path out;
    fs::path check;
};

Glyph blank(const Size& size) {
    return Glyph(static_cast<std::size_t>(size.height),
                 std::string(static_cast<std::size_t>(size.width), '.'));
}

// Renders one character with the auto-hinter for one-bit output, which snaps stems and bars to
// whole pixels, and centres its ink across the cell's columns 1 to width - 1 (column 0 is the
// gap to the letter on the left). The result has kOverTop rows above the cell's top and the
// baseline on the cell's baseline row less the squeeze.
Glyph render(FT_Face face, const Size& size, char ch) {
    Glyph canvas(static_cast<std::size_t>(size.height + kOverTop),
                 std::string(static_cast<std::size_t>(size.width), '.'));
    if (FT_Load_Char(face, static_cast<FT_ULong>(ch),
                     FT_LOAD_TARGET_MONO | FT_LOAD_FORCE_AUTOHINT) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) != 0) {
        std::fprintf(stderr, "font-gen: no glyph for '%c'\n", ch);
        return canvas;
    }
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    auto ink = [&](unsigned r, unsigned c) {
        return (bm.buffer[r * static_cast<unsigned>(bm.pitch) + c / 8] & (0x80 >> (c % 8))) != 0;
    };
    int first = static_cast<int>(bm.width);
    int last = -1;
    for (unsigned r = 0; r < bm.rows; ++r) {
        for (unsigned c = 0; c < bm.width; ++c) {
            if (ink(r, c)) {
                first = std::min(first, static_cast<int>(c));
                last = std::max(last, static_cast<int>(c));
            }
        }
    }
    const int ink_width = last - first + 1;
    const int room = size.width - 1;
    const int left = ink_width >= size.width ? 0 : 1 + std::max(0, (room - ink_width) / 2);
    const int top = kOverTop + size.baseline + 1 - slot->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
        for (unsigned c = 0; c < bm.width; ++c) {
            const int x = left + static_cast<int>(c) - first;
            const int y = top + static_cast<int>(r);
            if (ink(r, c) && x < size.width && y >= 0 && y < size.height + kOverTop) {
                canvas[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
            } else if (ink(r, c)) {
                std::fprintf(stderr, "font-gen: %s '%c': pixel outside the cell\n", size.name, ch);
            }
        }
    }
    return canvas;
}

int difference(const std::string& a, const std::string& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        n += a[i] != b[i] ? 1 : 0;
    }
    return n;
}

// Takes the squeeze rows out of a rendered glyph, moving what lies above them down, and cuts
// the cell out of the result. Each row taken out lies between the capitals' top row and the
// x-height line `x_top`, so lower-case letters keep their shape; of those the one most like a
// neighbour goes, the lowest on a tie, as that is where stems run straight.
Glyph place(const Size& size, Glyph canvas, int x_top) {
    for (int n = 0; n < size.squeeze; ++n) {
        const int lo = kOverTop + size.cap_top - size.squeeze + n + 1;
        const int hi = kOverTop + x_top - 1;
        int best = hi;
        int best_cost = -1;
        for (int r = hi; r >= lo; --r) {
            const auto& row = canvas[static_cast<std::size_t>(r)];
            const int cost = std::min(difference(row, canvas[static_cast<std::size_t>(r - 1)]),
                                      difference(row, canvas[static_cast<std::size_t>(r + 1)]));
            if (best_cost < 0 || cost < best_cost) {
                best = r;
                best_cost = cost;
            }
        }
        canvas.erase(canvas.begin() + best);
        canvas.insert(canvas.begin(), std::string(static_cast<std::size_t>(size.width), '.'));
    }
    for (int r = 0; r < kOverTop; ++r) {
        if (canvas[static_cast<std::size_t>(r)].find('#') != std::string::npos) {
            std::fprintf(stderr, "font-gen: %s: a glyph is cut at the top\n", size.name);
        }
    }
    return Glyph(canvas.begin() + kOverTop, canvas.end());
}

// The rows that a rendered glyph inks, first and last; -1 and -1 if none.
std::pair<int, int> ink_rows(const Glyph& glyph) {
    int top = -1;
    int bottom = -1;
    for (int r = 0; r < static_cast<int>(glyph.size()); ++r) {
        if (glyph[static_cast<std::size_t>(r)].find('#') != std::string::npos) {
            bottom = r;
            top = top < 0 ? r : top;
        }
    }
    return {top, bottom};
}

void set_size(FT_Face face, double ppem_x, double ppem_y) {
    FT_Set_Char_Size(face, static_cast<FT_F26Dot6>(std::lround(ppem_x * 64)),
                     static_cast<FT_F26Dot6>(std::lround(ppem_y * 64)), 72, 72);
}

// The scale that the outline's measures give can come out a row too tall or short once the
// hinter has rounded it. Tries scales near it, nearest first, for one at which H starts on the
// capital row (less the squeeze) and p ends on the descender row; failing that, one that gets
// H right. Returns the x-height line of that scale, the top row of x.
int fit_height(FT_Face face, const Size& size, double ppem_x, double ppem_y) {
    const int cap_row = kOverTop + size.cap_top - size.squeeze;
    double chosen = ppem_y;
    bool have_cap = false;
    for (int step = 0; step <= 120; ++step) {
        const double candidate = ppem_y + (step % 2 == 0 ? 1 : -1) * ((step + 1) / 2) * 0.05;
        set_size(face, ppem_x, candidate);
        const bool cap = ink_rows(render(face, size, 'H')).first == cap_row;
        if (cap && ink_rows(render(face, size, 'p')).second == kOverTop + size.descent) {
            chosen = candidate;
            break;
        }
        if (cap && !have_cap) {
            chosen = candidate;
            have_cap = true;
        }
    }
    set_size(face, ppem_x, chosen);
    return ink_rows(render(face, size, 'x')).first - kOverTop;
}

// The underscore is a bar across the whole cell on the bottom rows, so that a run of them joins
// up into one line.
Glyph underscore(const Size& size) {
    Glyph glyph = blank(size);
    for (int r = size.height - size.underscore_rows; r < size.height; ++r) {
        glyph[static_cast<std::size_t>(r)].assign(static_cast<std::size_t>(size.width), '#');
    }
    return glyph;
}

// Reads hand-drawn glyphs: a line 'c' (the character between single quotes) followed by one
// line of '#' and '.' per row. Lines starting with // are comments. Returns false, saying why,
// on a malformed file.
bool read_corrections(const fs::path& path, const Size& size, std::map<char, Glyph>& out) {
    std::ifstream in(path);
    if (!in) {
        return true;  // no corrections for this size
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line.rfind("//", 0) == 0) {
            continue;
        }
        if (line.size() != 3 || line[0] != '\'' || line[2] != '\'') {
            std::fprintf(stderr, "%s:%d: expected a character in single quotes\n", path.c_str(),
                         number);
            return false;
        }
        const char ch = line[1];
        Glyph glyph;
        for (int r = 0; r < size.height; ++r) {
            ++number;
            if (!std::getline(in, line) || line.size() != static_cast<std::size_t>(size.width) ||
                line.find_first_not_of("#.") != std::string::npos) {
                std::fprintf(stderr, "%s:%d: expected a row of %d '#' or '.'\n", path.c_str(),
                             number, size.width);
                return false;
            }
            glyph.push_back(line);
        }
        out[ch] = glyph;
    }
    return true;
}

std::string char_literal(char ch) {
    if (ch == '\'' || ch == '\\') {
        return std::string("'\\") + ch + "'";
    }
    return std::string("'") + ch + "'";
}

std::string render_source(const Size& size, const std::vector<Glyph>& glyphs,
                          const std::map<char, Glyph>& corrected) {
    const std::string px = std::to_string(size.width) + " x " + std::to_string(size.height);
    const std::string digits = std::string(size.name).substr(4);
    const std::string table = "Font" + digits + "_Table";
    std::ostringstream s;
    s << "// The " << px << " font. Generated by tools/font-gen: edit the hand-drawn glyphs in\n"
      << "// tools/font-gen/corrections/" << size.name << ".txt and run the generator rather"
      << " than editing here.\n"
      << "// " << kSourceNote << "\n"
      << "// Capitals span rows " << size.cap_top << " to " << size.baseline
      << ", descenders end on row " << size.descent << ".\n"
      << "#include \"fonts.h\"\n"
      << "#include \"glyph_art.h\"\n\n"
      << "namespace {\n\n"
      << "// clang-format off\n"
      << "constexpr epd_fonts::GlyphArt<" << size.height << "> kGlyphs[] = {\n";
    for (int ch = kFirstChar; ch <= kLastChar; ++ch) {
        const Glyph& glyph = glyphs[static_cast<std::size_t>(ch - kFirstChar)];
        s << "    {" << char_literal(static_cast<char>(ch)) << ", {"
          << (corrected.count(static_cast<char>(ch)) != 0 ? "  // drawn by hand" : "") << "\n";
        for (const std::string& row : glyph) {
            s << "        \"" << row << "\",\n";
        }
        s << "    }},\n";
    }
    s << "};\n"
      << "// clang-format on\n\n"
      << "}  // namespace\n\n"
      << "constexpr std::array<uint8_t, gui_font_table_size(" << size.width << ", " << size.height
      << ")> " << table << " =\n"
      << "    epd_fonts::pack<" << size.width << ", " << size.height << ">(kGlyphs);\n"
      << "const GuiFont Font" << digits << " = {" << table << ".data(), " << size.width << ", "
      << size.height << "};\n";
    return s.str();
}

// Says where a generated glyph breaks the placement rules, so that it gets a hand correction.
void report_placement(const Size& size, char ch, const Glyph& glyph) {
    const auto [top, bottom] = ink_rows(glyph);
    const bool capital = ch >= 'A' && ch <= 'Z';
    const bool descender = std::string("gjpqy").find(ch) != std::string::npos;
    if (capital && top != size.cap_top) {
        std::fprintf(stderr, "font-gen: %s '%c' starts on row %d, not %d\n", size.name, ch, top,
                     size.cap_top);
    }
    if (descender && bottom != size.descent) {
        std::fprintf(stderr, "font-gen: %s '%c' ends on row %d, not %d\n", size.name, ch, bottom,
                     size.descent);
    }
    if (ch != '_' && bottom > size.descent) {
        std::fprintf(stderr, "font-gen: %s '%c' reaches row %d, below the descenders\n", size.name,
                     ch, bottom);
    }
    if (ch != ' ' && top < 0) {
        std::fprintf(stderr, "font-gen: %s '%c' is blank\n", size.name, ch);
    }
}

bool same_file(const fs::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream have;
    have << in.rdbuf();
    return in.good() && have.str() == text;
}

int usage() {
    std::fprintf(stderr,
                 "usage: font-gen [--font FILE] [--corrections DIR] (--out DIR | --check DIR)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        if (arg == "--font") {
            opt.font = argv[i + 1];
        } else if (arg == "--corrections") {
            opt.corrections = argv[i + 1];
        } else if (arg == "--out") {
            opt.out = argv[i + 1];
        } else if (arg == "--check") {
            opt.check = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (opt.out.empty() == opt.check.empty()) {
        return usage();
    }

    FT_Library library;
    FT_Face face;
    if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, opt.font.c_str(), 0, &face) != 0) {
        std::fprintf(stderr, "font-gen: cannot open %s\n", opt.font.c_str());
        return 1;
    }
    // Outline measures in font units: the cap height of H and the ink width of A, one of the
    // widest letters.
    FT_Load_Char(face, 'H', FT_LOAD_NO_SCALE);
    const double cap_height = static_cast<double>(face->glyph->metrics.height);
    FT_Load_Char(face, 'A', FT_LOAD_NO_SCALE);
    const double wide = static_cast<double>(face->glyph->metrics.width);

    bool differs = false;
    for (const Size& size : kSizes) {
        const double ppem_x = face->units_per_EM * (size.width - 1) / wide;
        const double ppem_y =
            face->units_per_EM * (size.baseline - size.cap_top + 1 + size.squeeze) / cap_height;
        const int x_top = fit_height(face, size, ppem_x, ppem_y);

        std::map<char, Glyph> corrected;
        if (!read_corrections(opt.corrections / (std::string(size.name) + ".txt"), size,
                              corrected)) {
            return 1;
        }
        std::vector<Glyph> glyphs;
        for (int code = kFirstChar; code <= kLastChar; ++code) {
            const char ch = static_cast<char>(code);
            const auto hand = corrected.find(ch);
            if (hand != corrected.end()) {
                glyphs.push_back(hand->second);
            } else if (ch == '_') {
                glyphs.push_back(underscore(size));
            } else if (ch == ' ') {
                glyphs.push_back(blank(size));
            } else {
                glyphs.push_back(place(size, render(face, size, ch), x_top));
            }
            report_placement(size, ch, glyphs.back());
        }

        const std::string text = render_source(size, glyphs, corrected);
        const std::string file = std::string(size.name) + ".cpp";
        if (!opt.out.empty()) {
            std::ofstream out(opt.out / file, std::ios::binary);
            out << text;
            if (!out.flush()) {
                std::fprintf(stderr, "font-gen: cannot write %s\n", (opt.out / file).c_str());
                return 1;
            }
        } else if (!same_file(opt.check / file, text)) {
            std::fprintf(stderr, "font-gen: %s is not what the generator makes\n",
                         (opt.check / file).c_str());
            differs = true;
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return differs ? 1 : 0;
}
