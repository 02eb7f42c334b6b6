// Lines of outline text: broken at newlines, wrapped at the places Unicode allows a line break,
// aligned and drawn one under the other.
#include <linebreak.h>

#include <algorithm>
#include <mutex>

#include "epd_text.h"
#include "epd_text_detail.h"

namespace {

// A text as characters, with the byte offset each starts at (and one past the end).
struct Chars {
    const char* text;
    std::vector<uint32_t> chars;
    std::vector<size_t> offsets;

    explicit Chars(const char* t) : text(t) {
        const auto start = reinterpret_cast<const unsigned char*>(t);
        auto p = start;
        while (*p != 0) {
            offsets.push_back(static_cast<size_t>(p - start));
            chars.push_back(gui_text_detail::next_code_point(p));
        }
        offsets.push_back(static_cast<size_t>(p - start));
    }

    // The bytes of characters [from, to).
    std::string slice(size_t from, size_t to) const {
        return std::string(text + offsets[from], offsets[to] - offsets[from]);
    }
};

bool is_space(uint32_t ch) {
    return ch == ' ' || ch == '\t' || ch == 0x3000 || ch == 0x1680 ||
           (ch >= 0x2000 && ch <= 0x200A) || ch == 0x205F;
}

bool is_newline(uint32_t ch) {
    return ch == '\n' || ch == '\r' || ch == 0x0B || ch == 0x0C || ch == 0x85 || ch == 0x2028 ||
           ch == 0x2029;
}

// The break opportunities after each character, as libunibreak finds them. It stops at U+FFFF,
// its own end marker, so that character goes to it as U+FFFD.
std::vector<char> breaks(std::vector<uint32_t> chars) {
    static std::once_flag once;
    std::call_once(once, init_linebreak);
    std::replace(chars.begin(), chars.end(), uint32_t{0xFFFF}, uint32_t{0xFFFD});
    std::vector<char> out(chars.size(), LINEBREAK_NOBREAK);
    if (!chars.empty()) {
        static_assert(sizeof(utf32_t) == sizeof(uint32_t));
        set_linebreaks_utf32(reinterpret_cast<const utf32_t*>(chars.data()), chars.size(), nullptr,
                             out.data());
    }
    return out;
}

class Wrapper {
   public:
    Wrapper(const Chars& c, const std::vector<char>& brk, GuiOutlineFont* f, uint16_t w)
        : chars_(c), breaks_(brk), font_(f), wrap_(w), next_break_(brk.size() + 1, brk.size()) {
        // next_break_[i]: the first break opportunity after character i, so that a line's end
        // is found without walking a long word a character at a time for every line of it.
        for (size_t i = brk.size(); i-- > 1;) {
            next_break_[i - 1] = break_before(i) ? i : next_break_[i];
        }
    }

    // Lines from the characters [from, to), which hold no newline. Each line costs in
    // proportion to its own length, not to what follows it, so a long paragraph or a long
    // word is laid out in time that grows with its length and no faster.
    void paragraph(size_t from, size_t to, GuiTextBlock& out) const {
        while (true) {
            const size_t end = wrap_ == 0 ? to : wrap_point(from, to, out.BrokeWords);
            out.Lines.push_back(line(from, end));
            if (end >= to) {
                return;
            }
            from = end;
        }
    }

   private:
    // Without the spaces it ends with: they may hang past the edge.
    size_t trimmed(size_t from, size_t to) const {
        while (to > from && is_space(chars_.chars[to - 1])) {
            --to;
        }
        return to;
    }

    uint16_t width(size_t from, size_t to) const {
        return Gui_Measure_Text(chars_.slice(from, trimmed(from, to)).c_str(), font_).Width;
    }

    bool fits(size_t from, size_t to) const { return width(from, to) <= wrap_; }

    // The same for a stretch that may be long (the rest of a long word): prefixes of it twice
    // as long each time are measured first, and the first that does not fit settles it, so
    // that what is measured is in proportion to the line, not to the stretch.
    bool fits_far(size_t from, size_t to) const {
        for (size_t prefix = 32; from + prefix < to; prefix *= 2) {
            if (!fits(from, from + prefix)) {
                return false;
            }
        }
        return fits(from, to);
    }

    GuiTextLine line(size_t from, size_t to) const {
        return {chars_.slice(from, trimmed(from, to)), width(from, to)};
    }

    bool break_before(size_t i) const { return breaks_[i - 1] == LINEBREAK_ALLOWBREAK; }

    // Where the line from `from` ends: at `to` when the rest fits, else after the last break
    // opportunity at which it fits, else inside its first word, after the last cluster at
    // which it fits (one cluster at least).
    size_t wrap_point(size_t from, size_t to, bool& broke_word) const {
        size_t best = from;
        size_t word_end = to;
        for (size_t i = std::min(next_break_[from], to);; i = std::min(next_break_[i], to)) {
            if (!fits_far(from, i)) {
                word_end = i;
                break;
            }
            if (i == to) {
                return to;
            }
            best = i;
        }
        if (best > from) {
            return best;
        }
        broke_word = true;
        // Clusters of the first word, as the shaper groups its characters; a cut between two
        // of them is shaped again, so the width checked is the one drawn. The word is shaped
        // as far as twice what no longer fits (a window doubled until then), not to its end:
        // a cluster is a few characters, so the cuts that can end this line are all inside.
        size_t window = std::min(word_end, from + 16);
        while (window < word_end && fits(from, window)) {
            window = std::min(word_end, from + 2 * (window - from));
        }
        const size_t shaped = std::min(word_end, from + 2 * (window - from));
        const std::string word = chars_.slice(from, shaped);
        std::vector<size_t> cuts;
        for (const size_t byte : gui_text_detail::cluster_starts(font_, word.c_str())) {
            const auto at = std::lower_bound(chars_.offsets.begin(), chars_.offsets.end(),
                                             chars_.offsets[from] + byte);
            const auto i = static_cast<size_t>(at - chars_.offsets.begin());
            if (i > from && i < shaped) {
                cuts.push_back(i);
            }
        }
        cuts.push_back(shaped);
        size_t fit = cuts.front();
        for (const size_t cut : cuts) {
            if (!fits(from, cut)) {
                break;
            }
            fit = cut;
        }
        return fit;
    }

    const Chars& chars_;
    const std::vector<char>& breaks_;
    GuiOutlineFont* font_;
    uint16_t wrap_;
    std::vector<size_t> next_break_;
};

}  // namespace

GuiTextBlock Gui_Lay_Out_Text(const char* text, GuiOutlineFont* font, uint16_t wrap_width) {
    GuiTextBlock block;
    if (gui_text_detail::refused_without_font(font)) {
        return block;
    }
    const Chars chars(text);
    const size_t n = chars.chars.size();
    const std::vector<char> brk = breaks(chars.chars);
    const Wrapper wrapper(chars, brk, font, wrap_width);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        // A mandatory break after the last character is the end of the text, newline or not.
        if (brk[i] != LINEBREAK_MUSTBREAK || (i + 1 == n && !is_newline(chars.chars[i]))) {
            continue;
        }
        size_t end = i + 1;
        while (end > start && is_newline(chars.chars[end - 1])) {
            --end;
        }
        wrapper.paragraph(start, end, block);
        start = i + 1;
    }
    if (start < n) {
        wrapper.paragraph(start, n, block);
    }
    uint32_t height = 0;
    for (const GuiTextLine& line : block.Lines) {
        block.Width = std::max(block.Width, line.Width);
    }
    if (!block.Lines.empty()) {
        const GuiTextSize box = Gui_Measure_Text("", font);
        height = Gui_Font_Line_Spacing(font) * uint32_t(block.Lines.size() - 1) + box.Height;
    }
    block.Height = static_cast<uint16_t>(std::min<uint32_t>(height, 65535));
    return block;
}

void Gui_Draw_Text_Block(const GuiImage& image, uint16_t x, uint16_t y, const GuiTextBlock& block,
                         GuiOutlineFont* font, uint16_t width, uint8_t align, uint16_t background,
                         uint16_t foreground) {
    if (gui_text_detail::refused_without_font(font)) {
        return;
    }
    const uint16_t room = width != 0 ? width : block.Width;
    if (background != BG_TRANSPARENT) {
        gui_text_detail::fill_box(image, x, y, room, block.Height, background);
    }
    uint32_t top = y;
    for (const GuiTextLine& line : block.Lines) {
        const int spare = room - line.Width;
        // A line wider than the room starts at its left, as it would unaligned.
        const int shift = spare <= 0                   ? 0
                          : align == TEXT_ALIGN_RIGHT  ? spare
                          : align == TEXT_ALIGN_CENTER ? spare / 2
                                                       : 0;
        Gui_Draw_Text(image, static_cast<uint16_t>(x + shift), static_cast<uint16_t>(top),
                      line.Text.c_str(), font, BG_TRANSPARENT, foreground);
        top += Gui_Font_Line_Spacing(font);
    }
}

void Gui_Draw_Text_Block(uint16_t x, uint16_t y, const GuiTextBlock& block, GuiOutlineFont* font,
                         uint16_t width, uint8_t align, uint16_t background, uint16_t foreground) {
    Gui_Draw_Text_Block(Image, x, y, block, font, width, align, background, foreground);
}
