#include "epd_text.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include <hb-ft.h>
#include <hb.h>
#include <sys/stat.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "epd_gui_detail.h"
#include "epd_text_detail.h"

namespace gui_text_detail {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

// ---- UTF-8 ----------------------------------------------------------------------------------

// The next character of `p`, moving `p` past it. A lead byte and the continuation bytes that
// follow it, up to the length it announces, are one sequence: if it is cut short, overlong, a
// surrogate or past U+10FFFF, it is one U+FFFD. A continuation byte with no lead, and the bytes
// that never occur (0xC0, 0xC1, 0xF5 and up, as leads), are one each. Never moves past a NUL.
uint32_t next_code_point(const unsigned char*& p) {
    const unsigned char lead = *p++;
    if (lead < 0x80) {
        return lead;
    }
    int length = 0;
    uint32_t value = 0;
    uint32_t least = 0;  // the smallest value a sequence of this length may carry
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else if (lead == 0xC0 || lead == 0xC1) {
        length = 2, value = 0, least = 0x80;  // always overlong: take its continuation with it
    } else {
        return kReplacement;  // a stray continuation byte, or 0xF5 to 0xFF
    }
    for (int i = 1; i < length; ++i) {
        if ((*p & 0xC0u) != 0x80u) {
            return kReplacement;  // cut short; the byte that ended it starts the next character
        }
        value = (value << 6) | (*p++ & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return kReplacement;
    }
    return value;
}

}  // namespace gui_text_detail

namespace {

using gui_text_detail::next_code_point;

// ---- FreeType -------------------------------------------------------------------------------

// A rendered glyph, one bit a pixel, rows from the top, most significant bit first.
struct Glyph {
    int left = 0;  // from the pen to the bitmap's left edge
    int top = 0;   // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int stride = 0;
    FT_Pos hinted_advance = 0;    // 26.6, whole pixels
    FT_Pos unhinted_advance = 0;  // 26.6
    std::vector<uint8_t> bits;
    gui_detail::TurnedMask turned;  // the bits turned the way the image lay when last drawn
};

// Glyphs kept rendered for each face, and characters kept resolved for each font: far more
// than any text on a panel uses, and a bound on what text in every script could fill.
constexpr size_t kMaxCachedGlyphs = 4096;
// Lines kept shaped for each font: a panel's text is a few lines drawn again and again, and
// wrapping measures a few dozen candidate lines for each.
constexpr size_t kMaxCachedLines = 256;

struct Face {
    std::string file;
    int index = 0;
    FT_Face face = nullptr;
    // HarfBuzz over `face`, taking advances from the glyphs as they are rendered, so that a
    // glyph is loaded once for both.
    hb_font_t* shaper = nullptr;
    GuiOutlineFont* owner = nullptr;
    std::unordered_map<FT_UInt, Glyph> glyphs;  // by glyph index: FreeType renders each once
};

// Where a character comes from: which face and which glyph.
struct Source {
    Face* face;
    FT_UInt glyph;
};

// One glyph of a shaped line: where its pen stands, in 26.6 from the line's start, and how far
// above the baseline the shaper lifts it (marks, and joined forms).
struct Placed {
    Source source;
    FT_Pos x;
    FT_Pos lift;
};

struct Shaped {
    std::vector<Placed> glyphs;    // left to right, as they are drawn
    FT_Pos advance = 0;            // 26.6
    std::vector<size_t> clusters;  // byte offsets where a cluster starts, ascending
};

struct FcSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// Fontconfig's configuration and font list, loaded when the first font opens and shared by
// all open fonts; released with the last, so that nothing of it outlives the fonts. Fonts are
// opened and closed from any thread.
std::shared_ptr<FcConfig> shared_config() {
    static std::mutex lock;
    static std::weak_ptr<FcConfig> current;
    const std::lock_guard hold(lock);
    if (auto config = current.lock()) {
        return config;
    }
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) {
        return nullptr;
    }
    std::shared_ptr<FcConfig> shared(config, FcConfigDestroy);
    current = shared;
    return shared;
}

// Each thread's own, as errno is.
std::string& last_error() {
    thread_local std::string error;
    return error;
}

std::string lower_alnum(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// A font file for FreeType, read through a descriptor opened only when the path names a
// regular file: given a named pipe FreeType would wait for bytes that never come, and a
// device would feed it without end. The stream frees itself when FreeType closes it.
struct FileStream {
    FT_StreamRec rec{};
    int fd = -1;

    static unsigned long read(FT_Stream s, unsigned long offset, unsigned char* buffer,
                              unsigned long count) {
        const int fd = static_cast<FileStream*>(s->descriptor.pointer)->fd;
        if (count == 0) {
            return offset <= s->size ? 0 : 1;  // a seek: 0 when it lands inside the file
        }
        ssize_t n = -1;
        do {
            n = pread(fd, buffer, count, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n < 0 ? 0 : static_cast<unsigned long>(n);
    }
    static void close(FT_Stream s) {
        auto* self = static_cast<FileStream*>(s->descriptor.pointer);
        ::close(self->fd);
        delete self;
    }
};

// FT_New_Face for a regular file only. False, with `error` saying why, when the path is
// something else or cannot be opened.
bool open_font_file(FT_Library library, const std::string& file, int index, FT_Face* face,
                    std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = file + ": cannot read: " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = file + (S_ISDIR(st.st_mode)    ? ": cannot read: it is a directory"
                        : S_ISFIFO(st.st_mode) ? ": cannot read: it is a named pipe, not a file"
                                               : ": cannot read: it is not a regular file");
        close(fd);
        return false;
    }
    auto* stream = new FileStream;
    stream->fd = fd;
    stream->rec.size = static_cast<unsigned long>(st.st_size);
    stream->rec.descriptor.pointer = stream;
    stream->rec.read = FileStream::read;
    stream->rec.close = FileStream::close;
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &stream->rec;
    // FreeType closes the stream, and so frees it, whether or not the face opens.
    if (FT_Open_Face(library, &args, index, face) != 0) {
        error = file + ": not a font FreeType can read";
        return false;
    }
    return true;
}

// Family names fontconfig's configuration resolves to whatever it prefers.
bool generic_family(const std::string& family) {
    static const char* const kGeneric[] = {"sans",     "sansserif", "serif",   "mono",  "monospace",
                                           "systemui", "cursive",   "fantasy", "emoji", "math"};
    const std::string f = lower_alnum(family);
    return std::any_of(std::begin(kGeneric), std::end(kGeneric),
                       [&](const char* g) { return f == g; });
}

}  // namespace

struct GuiOutlineFont {
    FT_Library library = nullptr;
    uint16_t size = 0;
    uint8_t render = TEXT_CRISP;
    std::string family;
    std::shared_ptr<FcConfig> config;          // outlives `fallbacks`, whose patterns are its
    std::vector<std::unique_ptr<Face>> faces;  // faces[0] is the font asked for
    // Fontconfig's list of fonts in order of preference for the name, for characters the
    // first face lacks.
    std::unique_ptr<FcFontSet, FcSetDeleter> fallbacks;
    std::unordered_map<uint32_t, Source> sources;  // by character
    int ascender = 0;                              // pixels above the baseline
    int descender = 0;                             // pixels below it
    int line_spacing = 0;

    std::unordered_map<std::string, Shaped> lines;  // by text
    hb_buffer_t* buffer = nullptr;
    // Held while the caches above are read or filled, so that a font may be shared between
    // threads; recursive, as drawing measures.
    std::recursive_mutex lock;

    ~GuiOutlineFont() {
        hb_buffer_destroy(buffer);
        for (auto& f : faces) {
            hb_font_destroy(f->shaper);
            FT_Done_Face(f->face);
        }
        if (library != nullptr) {
            FT_Done_FreeType(library);
        }
    }

    Face* open_face(const std::string& file, int index, std::string& error) {
        for (auto& f : faces) {
            if (f->file == file && f->index == index) {
                return f.get();
            }
        }
        FT_Face face = nullptr;
        if (!open_font_file(library, file, index, &face, error)) {
            return nullptr;
        }
        if (!FT_IS_SCALABLE(face) || FT_Set_Pixel_Sizes(face, 0, size) != 0) {
            FT_Done_Face(face);
            error = file + ": not an outline font";
            return nullptr;
        }
        faces.push_back(std::make_unique<Face>());
        faces.back()->file = file;
        faces.back()->index = index;
        faces.back()->face = face;
        Face* made = faces.back().get();
        made->owner = this;
        hb_font_t* parent = hb_ft_font_create_referenced(face);
        hb_ft_font_set_load_flags(parent, load_flags());
        made->shaper = hb_font_create_sub_font(parent);
        hb_font_destroy(parent);
        hb_font_set_funcs(made->shaper, advance_funcs(), made, nullptr);
        return made;
    }

    // The hinting glyphs are rendered with; the shaper measures outlines (for marks) with it too.
    FT_Int32 load_flags() const {
        return render == TEXT_CRISP ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL;
    }

    Source source(uint32_t ch) {
        if (const auto it = sources.find(ch); it != sources.end()) {
            return it->second;
        }
        Source s{faces[0].get(), FT_Get_Char_Index(faces[0]->face, ch)};
        if (s.glyph == 0 && fallbacks != nullptr) {
            for (int i = 0; i < fallbacks->nfont; ++i) {
                FcCharSet* chars = nullptr;
                FcChar8* file = nullptr;
                int index = 0;
                FcPattern* p = fallbacks->fonts[i];
                if (FcPatternGetCharSet(p, FC_CHARSET, 0, &chars) != FcResultMatch ||
                    !FcCharSetHasChar(chars, ch) ||
                    FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) {
                    continue;
                }
                FcPatternGetInteger(p, FC_INDEX, 0, &index);
                std::string ignored;
                Face* f = open_face(reinterpret_cast<const char*>(file), index, ignored);
                const FT_UInt g = f != nullptr ? FT_Get_Char_Index(f->face, ch) : 0;
                if (g != 0) {
                    s = {f, g};
                    break;
                }
            }
        }
        if (sources.size() >= kMaxCachedGlyphs) {
            sources.clear();
        }
        sources.emplace(ch, s);
        return s;
    }

    // The glyph rendered, from the cache after the first time. A glyph FreeType cannot load or
    // render is an empty one with no advance.
    Glyph& glyph(const Source& s) {
        if (s.face->glyphs.size() >= kMaxCachedGlyphs && !s.face->glyphs.contains(s.glyph)) {
            s.face->glyphs.clear();
        }
        auto [it, fresh] = s.face->glyphs.try_emplace(s.glyph);
        Glyph& g = it->second;
        if (!fresh) {
            return g;
        }
        FT_Face face = s.face->face;
        const bool crisp = render == TEXT_CRISP;
        if (FT_Load_Glyph(face, s.glyph, load_flags()) != 0 ||
            FT_Render_Glyph(face->glyph, crisp ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) !=
                0) {
            return g;
        }
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& b = slot->bitmap;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = static_cast<int>(b.width);
        g.rows = static_cast<int>(b.rows);
        g.stride = (g.width + 7) / 8;
        g.hinted_advance = slot->advance.x;
        g.unhinted_advance = (slot->linearHoriAdvance + 512) >> 10;  // 16.16 to 26.6
        g.bits.assign(static_cast<size_t>(g.stride) * g.rows, 0);
        for (int r = 0; r < g.rows; ++r) {
            const unsigned char* in = b.buffer + static_cast<ptrdiff_t>(r) * b.pitch;
            uint8_t* out = g.bits.data() + static_cast<size_t>(r) * g.stride;
            if (b.pixel_mode == FT_PIXEL_MODE_MONO) {
                std::copy(in, in + g.stride, out);
            } else if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
                // Half coverage or more is ink: a stroke keeps its weight.
                const int half = std::max(1, (b.num_grays - 1) / 2 + 1);
                for (int c = 0; c < g.width; ++c) {
                    if (in[c] >= half) {
                        out[c / 8] |= static_cast<uint8_t>(0x80u >> (c % 8));
                    }
                }
            }
        }
        return g;
    }

    // Crisp glyphs stand on whole pixels, as their hinting has them; smooth ones are placed by
    // the font's own advances, as FreeType with HarfBuzz lays them out elsewhere (Pillow).
    hb_position_t advance(Face* face, FT_UInt index) {
        const Glyph& g = glyph({face, index});
        return static_cast<hb_position_t>(render == TEXT_CRISP ? g.hinted_advance
                                                               : g.unhinted_advance);
    }

    static hb_font_funcs_t* advance_funcs();

    // The face each character is drawn from. A mark or a joiner stays with the character before
    // it where that face has it (or nothing has it), so that a cluster is shaped in one font.
    std::vector<Face*> faces_for(const std::vector<uint32_t>& chars) {
        std::vector<Face*> out(chars.size());
        hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
        for (size_t i = 0; i < chars.size(); ++i) {
            const uint32_t ch = chars[i];
            const Source s = source(ch);
            out[i] = s.face;
            if (i == 0) {
                continue;
            }
            const hb_unicode_general_category_t category = hb_unicode_general_category(unicode, ch);
            const bool mark = category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
                              category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
                              category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
            const bool joiner = ch == 0x200C || ch == 0x200D || ch == 0x034F ||
                                (ch >= 0xFE00 && ch <= 0xFE0F) || (ch >= 0xE0100 && ch <= 0xE01EF);
            if (joiner ||
                (mark && (s.glyph == 0 || FT_Get_Char_Index(out[i - 1]->face, ch) != 0))) {
                out[i] = out[i - 1];
            }
        }
        return out;
    }

    // `text` shaped: split into runs of one embedding level, one face and one script, the runs
    // put in the order they are seen (right-to-left ones reversed, per the bidi algorithm), and
    // each shaped by HarfBuzz with the text around it as context. Kept for the next call.
    const Shaped& shape(const char* text) {
        std::string key(text);
        if (const auto it = lines.find(key); it != lines.end()) {
            return it->second;
        }
        std::vector<uint32_t> chars;
        std::vector<size_t> offsets;
        for (auto p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
            offsets.push_back(
                static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(text)));
            chars.push_back(next_code_point(p));
        }
        const auto n = static_cast<FriBidiStrIndex>(chars.size());
        std::vector<FriBidiCharType> types(chars.size());
        std::vector<FriBidiBracketType> brackets(chars.size());
        std::vector<FriBidiLevel> levels(chars.size(), 0);
        FriBidiParType direction = FRIBIDI_PAR_ON;  // from the first strong character
        if (n > 0) {
            fribidi_get_bidi_types(chars.data(), n, types.data());
            fribidi_get_bracket_types(chars.data(), n, types.data(), brackets.data());
            if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction,
                                                    levels.data()) == 0) {
                std::fill(levels.begin(), levels.end(), 0);
            }
        }
        const std::vector<Face*> run_faces = faces_for(chars);
        // Characters of every script (spaces, digits, punctuation) and marks go with the script
        // before them; those at the start with the first script that follows.
        hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
        std::vector<hb_script_t> scripts(chars.size(), HB_SCRIPT_INVALID);
        hb_script_t last = HB_SCRIPT_INVALID;
        for (size_t i = 0; i < chars.size(); ++i) {
            const hb_script_t sc = hb_unicode_script(unicode, chars[i]);
            if (sc != HB_SCRIPT_COMMON && sc != HB_SCRIPT_INHERITED && sc != HB_SCRIPT_UNKNOWN) {
                last = sc;
            }
            scripts[i] = last;
        }
        const auto first = std::find_if(scripts.begin(), scripts.end(),
                                        [](hb_script_t sc) { return sc != HB_SCRIPT_INVALID; });
        const hb_script_t leading = first != scripts.end() ? *first : HB_SCRIPT_COMMON;
        std::replace(scripts.begin(), first, HB_SCRIPT_INVALID, leading);

        struct Run {
            size_t start, length;
        };
        std::vector<Run> runs;
        for (size_t i = 0; i < chars.size(); ++i) {
            if (i == 0 || levels[i] != levels[i - 1] || run_faces[i] != run_faces[i - 1] ||
                scripts[i] != scripts[i - 1]) {
                runs.push_back({i, 0});
            }
            ++runs.back().length;
        }
        // From the highest level down to the lowest odd one, each stretch of runs at that level
        // or above is reversed.
        std::vector<size_t> order(runs.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        int highest = 0, lowest_odd = 256;  // no odd level: nothing is reversed
        for (const Run& r : runs) {
            highest = std::max(highest, int{levels[r.start]});
            if (levels[r.start] % 2 == 1) {
                lowest_odd = std::min(lowest_odd, int{levels[r.start]});
            }
        }
        for (int level = highest; level >= lowest_odd; --level) {
            for (size_t i = 0; i < order.size();) {
                if (levels[runs[order[i]].start] < level) {
                    ++i;
                    continue;
                }
                size_t j = i;
                while (j < order.size() && levels[runs[order[j]].start] >= level) {
                    ++j;
                }
                std::reverse(order.begin() + static_cast<ptrdiff_t>(i),
                             order.begin() + static_cast<ptrdiff_t>(j));
                i = j;
            }
        }

        if (buffer == nullptr) {
            buffer = hb_buffer_create();
        }
        Shaped out;
        FT_Pos pen = 0;
        for (const size_t k : order) {
            const Run& r = runs[k];
            hb_buffer_clear_contents(buffer);
            hb_buffer_add_codepoints(buffer, chars.data(), static_cast<int>(chars.size()),
                                     static_cast<unsigned>(r.start), static_cast<int>(r.length));
            hb_buffer_set_direction(buffer,
                                    levels[r.start] % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            hb_buffer_set_script(buffer, scripts[r.start]);
            hb_buffer_set_language(buffer, hb_language_get_default());
            hb_buffer_set_cluster_level(buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_GRAPHEMES);
            Face* face = run_faces[r.start];
            hb_shape(face->shaper, buffer, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, nullptr);
            for (unsigned g = 0; g < count; ++g) {
                out.glyphs.push_back(
                    {{face, info[g].codepoint}, pen + pos[g].x_offset, pos[g].y_offset});
                pen += pos[g].x_advance;
                out.clusters.push_back(offsets[info[g].cluster]);
            }
        }
        out.advance = std::max<FT_Pos>(pen, 0);
        std::sort(out.clusters.begin(), out.clusters.end());
        out.clusters.erase(std::unique(out.clusters.begin(), out.clusters.end()),
                           out.clusters.end());
        if (lines.size() >= kMaxCachedLines) {
            lines.clear();
        }
        return lines.emplace(std::move(key), std::move(out)).first->second;
    }
};

hb_font_funcs_t* GuiOutlineFont::advance_funcs() {
    static hb_font_funcs_t* const funcs = [] {
        hb_font_funcs_t* f = hb_font_funcs_create();
        hb_font_funcs_set_glyph_h_advance_func(
            f,
            [](hb_font_t*, void* face, hb_codepoint_t glyph, void*) {
                Face* owner = static_cast<Face*>(face);
                return owner->owner->advance(owner, glyph);
            },
            nullptr, nullptr);
        hb_font_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

namespace {

bool fail(const std::string& why) {
    last_error() = why;
    return false;
}

// Looks `name` up through fontconfig: the best match's file into `file`/`index`, and the list
// of fonts in order of preference into `font->fallbacks`.
bool find_font(GuiOutlineFont* font, const std::string& name, std::string& file, int& index) {
    font->config = shared_config();
    if (font->config == nullptr) {
        return fail("fontconfig could not be set up");
    }
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
    if (pattern == nullptr) {
        return fail("\"" + name + "\" is not a fontconfig font name");
    }
    FcChar8* asked = nullptr;
    const std::string family = FcPatternGetString(pattern, FC_FAMILY, 0, &asked) == FcResultMatch
                                   ? reinterpret_cast<const char*>(asked)
                                   : "";
    FcConfigSubstitute(font->config.get(), pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    font->fallbacks.reset(FcFontSort(font->config.get(), pattern, FcTrue, nullptr, &result));
    FcPatternDestroy(pattern);
    if (font->fallbacks == nullptr || font->fallbacks->nfont == 0) {
        return fail("no font matches \"" + name + "\"");
    }
    FcPattern* best = font->fallbacks->fonts[0];
    FcChar8* path = nullptr;
    if (FcPatternGetString(best, FC_FILE, 0, &path) != FcResultMatch) {
        return fail("no font file for \"" + name + "\"");
    }
    file = reinterpret_cast<const char*>(path);
    index = 0;
    FcPatternGetInteger(best, FC_INDEX, 0, &index);
    // Fontconfig always offers something; a family that is not one of the match's names was
    // not found, only substituted.
    if (!family.empty() && !generic_family(family)) {
        bool same = false;
        FcChar8* has = nullptr;
        for (int i = 0; FcPatternGetString(best, FC_FAMILY, i, &has) == FcResultMatch; ++i) {
            same = same || lower_alnum(reinterpret_cast<const char*>(has)) == lower_alnum(family);
        }
        if (!same) {
            FcChar8* instead = nullptr;
            FcPatternGetString(best, FC_FAMILY, 0, &instead);
            return fail("no installed font is called \"" + family + "\" (the nearest is " +
                        reinterpret_cast<const char*>(instead) + ", " + file + ")");
        }
    }
    return true;
}

// For a font opened by file: fontconfig's list for its family, for the characters it lacks.
void fallbacks_for_family(GuiOutlineFont* font, const char* family) {
    font->config = shared_config();
    if (font->config == nullptr) {
        return;
    }
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(font->config.get(), pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    font->fallbacks.reset(FcFontSort(font->config.get(), pattern, FcTrue, nullptr, &result));
    FcPatternDestroy(pattern);
}

// Coordinates wrap at 16 bits, as in all drawing: text placed past the left or top edge by a
// wrapped position is clipped there.
constexpr int64_t kCoordRange = 65536;

int64_t wrap(int64_t v) {
    return ((v % kCoordRange) + kCoordRange) % kCoordRange;
}

// The positions start, start + 1, ..., `length` of them with 16-bit wrap, as one or two
// half-open runs.
struct Piece {
    int64_t lo, hi;
};

std::vector<Piece> wrapped(uint16_t start, uint32_t length) {
    const int64_t end = int64_t{start} + std::min<int64_t>(length, kCoordRange);
    if (end <= kCoordRange) {
        return {{start, end}};
    }
    return {{start, kCoordRange}, {0, end - kCoordRange}};
}

uint16_t to_u16(int64_t v) {
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

}  // namespace

GuiOutlineFont* Gui_Open_Font(const char* name, uint16_t pixel_size, uint8_t render) {
    const std::string n = name != nullptr ? name : "";
    if (n.empty()) {
        fail("no font named");
        return nullptr;
    }
    if (pixel_size == 0 || pixel_size > TEXT_MAX_SIZE) {
        fail("size " + std::to_string(pixel_size) + ": a font opens at 1 to " +
             std::to_string(TEXT_MAX_SIZE) + " pixels");
        return nullptr;
    }
    if (render != TEXT_CRISP && render != TEXT_SMOOTH) {
        fail("render mode " + std::to_string(render) + ": TEXT_CRISP or TEXT_SMOOTH");
        return nullptr;
    }
    auto font = std::make_unique<GuiOutlineFont>();
    font->size = pixel_size;
    font->render = render;
    if (FT_Init_FreeType(&font->library) != 0) {
        fail("FreeType could not be set up");
        return nullptr;
    }
    const bool path = n.find('/') != std::string::npos;
    std::string file = n;
    int index = 0;
    if (!path && !find_font(font.get(), n, file, index)) {
        return nullptr;
    }
    std::string error;
    Face* face = font->open_face(file, index, error);
    if (face == nullptr) {
        fail(error);
        return nullptr;
    }
    font->family = face->face->family_name != nullptr ? face->face->family_name : "";
    if (path) {
        fallbacks_for_family(font.get(), font->family.c_str());
    }
    // Whole pixels, rounded outwards, as FreeType reports them for a hinted size.
    const FT_Size_Metrics& m = face->face->size->metrics;
    font->ascender = static_cast<int>((m.ascender + 63) >> 6);
    font->descender = static_cast<int>((-m.descender + 63) >> 6);
    font->line_spacing =
        std::max(static_cast<int>((m.height + 32) >> 6), font->ascender + font->descender);
    return font.release();
}

const char* Gui_Font_Error() {
    return last_error().c_str();
}

namespace gui_text_detail {

bool refused_without_font(const GuiOutlineFont* font) {
    if (font != nullptr) {
        return false;
    }
    // The reason the font could not be opened stays in the message, when that is the story.
    std::string& error = last_error();
    if (error.rfind(kNoFont, 0) != 0) {
        error = error.empty() ? std::string(kNoFont) : std::string(kNoFont) + ": " + error;
    }
    return true;
}

}  // namespace gui_text_detail

using gui_text_detail::refused_without_font;

const char* Gui_Font_File(const GuiOutlineFont* font) {
    return refused_without_font(font) ? "" : font->faces[0]->file.c_str();
}

const char* Gui_Font_Family(const GuiOutlineFont* font) {
    return refused_without_font(font) ? "" : font->family.c_str();
}

uint16_t Gui_Font_Size(const GuiOutlineFont* font) {
    return refused_without_font(font) ? 0 : font->size;
}

uint16_t Gui_Font_Line_Spacing(const GuiOutlineFont* font) {
    return refused_without_font(font) ? 0 : to_u16(font->line_spacing);
}

void Gui_Close_Font(GuiOutlineFont* font) {
    delete font;
}

GuiTextSize Gui_Measure_Text(const char* text, GuiOutlineFont* font) {
    if (refused_without_font(font)) {
        return {0, 0, 0};
    }
    const std::lock_guard hold(font->lock);
    const FT_Pos advance = font->shape(text).advance;
    return {to_u16((advance + 32) >> 6), to_u16(font->ascender + font->descender),
            to_u16(font->ascender)};
}

uint16_t Gui_Draw_Text(const GuiImage& image, uint16_t x, uint16_t y, const char* text,
                       GuiOutlineFont* font, uint16_t background, uint16_t foreground) {
    if (refused_without_font(font)) {
        return 0;
    }
    const std::lock_guard hold(font->lock);
    const GuiTextSize box = Gui_Measure_Text(text, font);
    if (background != BG_TRANSPARENT) {
        gui_text_detail::fill_box(image, x, y, box.Width, box.Height, background);
    }
    // Each glyph is clipped before any of its pixels is walked, so what lies past the image's
    // edges costs only its layout.
    for (const Placed& p : font->shape(text).glyphs) {
        Glyph& g = font->glyph(p.source);
        if (g.width == 0 || g.rows == 0) {
            continue;
        }
        if (!gui_detail::turned_for(image, g.turned)) {
            g.turned = gui_detail::turn_mask(image, g.bits.data(), g.stride, g.width, g.rows);
        }
        const int64_t gx = wrap(x + ((p.x + 32) >> 6) + g.left);
        const int64_t gy = wrap(int64_t{y} + font->ascender - g.top - ((p.lift + 32) >> 6));
        for (const int64_t ox : {gx, gx - kCoordRange}) {
            for (const int64_t oy : {gy, gy - kCoordRange}) {
                // The second copy is the part that wraps past 65,535 onto the first columns or
                // rows, as any coordinate does.
                if ((ox == gx || gx + g.width > kCoordRange) &&
                    (oy == gy || gy + g.rows > kCoordRange)) {
                    gui_detail::draw_turned(image, g.turned, ox, oy, BG_TRANSPARENT, foreground);
                }
            }
        }
    }
    return box.Width;
}

uint16_t Gui_Draw_Text(uint16_t x, uint16_t y, const char* text, GuiOutlineFont* font,
                       uint16_t background, uint16_t foreground) {
    return Gui_Draw_Text(Image, x, y, text, font, background, foreground);
}

std::vector<uint32_t> Gui_Missing_Characters(const char* text, GuiOutlineFont* font) {
    if (refused_without_font(font)) {
        return {};
    }
    const std::lock_guard hold(font->lock);
    std::vector<uint32_t> missing;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        const uint32_t ch = next_code_point(p);
        if (!gui_text_detail::invisible(ch) && font->source(ch).glyph == 0 &&
            std::find(missing.begin(), missing.end(), ch) == missing.end()) {
            missing.push_back(ch);
        }
    }
    return missing;
}

namespace gui_text_detail {

std::vector<size_t> cluster_starts(GuiOutlineFont* font, const char* text) {
    if (refused_without_font(font)) {
        return {};
    }
    const std::lock_guard hold(font->lock);
    return font->shape(text).clusters;
}

void fill_box(const GuiImage& image, uint16_t x, uint16_t y, uint32_t width, uint32_t height,
              uint16_t colour) {
    for (const Piece& across : wrapped(x, width)) {
        for (const Piece& down : wrapped(y, height)) {
            Gui_ClearWindows(image, to_u16(across.lo), to_u16(down.lo), to_u16(across.hi),
                             to_u16(down.hi), colour);
        }
    }
}

bool invisible(uint32_t ch) {
    // Controls, line and paragraph separators, and the characters the shaper hides (joiners,
    // direction marks, variation selectors, tags).
    return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || (ch >= 0x200B && ch <= 0x200F) ||
           (ch >= 0x2028 && ch <= 0x202E) || (ch >= 0x2060 && ch <= 0x206F) || ch == 0x00AD ||
           ch == 0x034F || (ch >= 0xFE00 && ch <= 0xFE0F) || ch == 0xFEFF ||
           (ch >= 0xE0000 && ch <= 0xE0FFF);
}

}  // namespace gui_text_detail
