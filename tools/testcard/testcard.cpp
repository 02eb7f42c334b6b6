// Draws the demo's stored picture, a test card for the panel, and writes it as C++ source in
// the stored picture format (0 white, 1 yellow, 2 red, 3 black; 42 bytes a row, 384 rows).
//
//   testcard OUT.cpp [NAME]
//
// The card shows at a glance whether the panel is wired, oriented and refreshing right: a
// border that must be whole on all four sides, an arrow in the top-left corner pointing up,
// bars of the four inks, a centred circle that must look round, a grid, checkerboards at 1, 2
// and 4 pixels and the panel's size in figures.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 168;
constexpr int kHeight = 384;

// Stored picture colour codes.
enum Ink : uint8_t { White = 0, Yellow = 1, Red = 2, Black = 3 };

struct Card {
    std::vector<uint8_t> px = std::vector<uint8_t>(kWidth * kHeight, White);

    void set(int x, int y, Ink ink) {
        if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) {
            px[static_cast<std::size_t>(y * kWidth + x)] = ink;
        }
    }
    void rect(int x0, int y0, int x1, int y1, Ink ink) {  // inclusive corners
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                set(x, y, ink);
            }
        }
    }
    void frame(int x0, int y0, int x1, int y1, int t, Ink ink) {
        rect(x0, y0, x1, y0 + t - 1, ink);
        rect(x0, y1 - t + 1, x1, y1, ink);
        rect(x0, y0, x0 + t - 1, y1, ink);
        rect(x1 - t + 1, y0, x1, y1, ink);
    }
};

// 5 x 7 figures for the size legend, one string per row, '#' for ink.
struct Glyph {
    char ch;
    const char* rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#### ", "    #", "    #", " ### ", "    #", "    #", "#### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'6', {" ### ", "#    ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "    #", " ### "}},
    {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
    {'x', {"     ", "     ", "#   #", " # # ", "  #  ", " # # ", "#   #"}},
};

// Draws `text` centred on column `cx`, each glyph pixel a `scale` x `scale` square.
void text(Card& card, int cx, int y, const std::string& s, int scale, Ink ink) {
    const int advance = 6 * scale;
    int x = cx - (static_cast<int>(s.size()) * advance - scale) / 2;
    for (char ch : s) {
        for (const Glyph& g : kGlyphs) {
            if (g.ch != ch) {
                continue;
            }
            for (int r = 0; r < 7; ++r) {
                for (int c = 0; c < 5; ++c) {
                    if (g.rows[r][c] == '#') {
                        card.rect(x + c * scale, y + r * scale, x + c * scale + scale - 1,
                                  y + r * scale + scale - 1, ink);
                    }
                }
            }
        }
        x += advance;
    }
}

Card draw() {
    Card card;
    // A light grid every 24 pixels, drawn first so everything else sits on it.
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if ((x % 24 == 12 || y % 24 == 12) && (x + y) % 2 == 0) {
                card.set(x, y, Black);
            }
        }
    }
    card.frame(0, 0, kWidth - 1, kHeight - 1, 3, Black);
    card.frame(4, 4, kWidth - 5, kHeight - 5, 1, Red);

    // The four inks as bars, each with a black edge so the white one shows.
    const Ink bars[4] = {Black, White, Yellow, Red};
    for (int i = 0; i < 4; ++i) {
        const int x0 = 12 + i * 37;
        card.rect(x0, 14, x0 + 32, 58, bars[i]);
        card.frame(x0, 14, x0 + 32, 58, 1, Black);
    }

    // An arrow in the top-left corner, pointing at the top edge.
    for (int r = 0; r < 10; ++r) {
        card.rect(11 - r / 2 + 0, 66 + r, 11 + r / 2, 66 + r, Red);
    }
    card.rect(9, 76, 13, 88, Red);

    // A circle in yellow and red quarters with a black rim and cross hairs.
    const int cx = kWidth / 2;
    const int cy = kHeight / 2;
    const int radius = 66;
    for (int y = cy - radius - 3; y <= cy + radius + 3; ++y) {
        for (int x = cx - radius - 3; x <= cx + radius + 3; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d <= radius - 3) {
                card.set(x, y, ((x < cx) == (y < cy)) ? Yellow : Red);
            } else if (d <= radius + 1) {
                card.set(x, y, Black);
            }
        }
    }
    card.rect(cx - radius, cy - 1, cx + radius, cy, Black);
    card.rect(cx - 1, cy - radius, cx, cy + radius, Black);
    card.rect(cx - 30, cy - 16, cx + 29, cy + 15, White);
    card.frame(cx - 30, cy - 16, cx + 29, cy + 15, 2, Black);
    text(card, cx, cy - 10, "2.9", 3, Black);

    // The size in figures.
    text(card, cx, 276, "168x384", 3, Black);

    // Checkerboards at 1, 2 and 4 pixels: a blur or a shifted pixel shows at once.
    const int sizes[3] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        const int x0 = 14 + i * 48;
        const int y0 = 316;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) {
                if ((x / sizes[i] + y / sizes[i]) % 2 == 0) {
                    card.set(x0 + x, y0 + y, Black);
                } else {
                    card.set(x0 + x, y0 + y, White);
                }
            }
        }
        card.frame(x0 - 1, y0 - 1, x0 + 40, y0 + 40, 1, Red);
    }
    return card;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: testcard OUT.cpp [NAME]\n");
        return 2;
    }
    const std::string name = argc == 3 ? argv[2] : "gImage_1";
    const Card card = draw();
    const std::string temp = std::string(argv[1]) + ".tmp";
    FILE* out = std::fopen(temp.c_str(), "w");
    if (out == nullptr) {
        std::perror(temp.c_str());
        return 1;
    }
    std::fprintf(out,
                 "// Written by tools/testcard: the demo's test card, 168 x 384, in the stored\n"
                 "// picture format (0 white, 1 yellow, 2 red, 3 black; leftmost pixel in bits "
                 "7-6).\n#include <cstdint>\n\nextern const uint8_t %s[16128];\n"
                 "const uint8_t %s[16128] = {\n",
                 name.c_str(), name.c_str());
    for (int y = 0; y < kHeight; ++y) {
        std::fputs("   ", out);
        for (int b = 0; b < kWidth / 4; ++b) {
            int byte = 0;
            for (int k = 0; k < 4; ++k) {
                byte = (byte << 2) | card.px[static_cast<std::size_t>(y * kWidth + b * 4 + k)];
            }
            std::fprintf(out, " 0x%02X,", byte);
        }
        std::fputs("\n", out);
    }
    std::fputs("};\n", out);
    if (std::fclose(out) != 0 || std::rename(temp.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
