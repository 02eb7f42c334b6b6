// Which Debian package has fonts for the script of a character no installed font has.
#include <hb.h>

#include <algorithm>
#include <iterator>

#include "epd_text.h"

namespace {

struct ScriptFonts {
    hb_script_t script;
    const char* name;
    const char* package;
};

// fonts-noto-cjk holds Han, Kana, Hangul and Bopomofo in one face; fonts-thai-tlwg the Thai
// faces; fonts-noto-core Noto's faces for the other living scripts.
constexpr ScriptFonts kScripts[] = {
    {HB_SCRIPT_HAN, "Han", "fonts-noto-cjk"},
    {HB_SCRIPT_HIRAGANA, "Hiragana", "fonts-noto-cjk"},
    {HB_SCRIPT_KATAKANA, "Katakana", "fonts-noto-cjk"},
    {HB_SCRIPT_HANGUL, "Hangul", "fonts-noto-cjk"},
    {HB_SCRIPT_BOPOMOFO, "Bopomofo", "fonts-noto-cjk"},
    {HB_SCRIPT_THAI, "Thai", "fonts-thai-tlwg"},
    {HB_SCRIPT_ARABIC, "Arabic", "fonts-noto-core"},
    {HB_SCRIPT_HEBREW, "Hebrew", "fonts-noto-core"},
    {HB_SCRIPT_DEVANAGARI, "Devanagari", "fonts-noto-core"},
    {HB_SCRIPT_BENGALI, "Bengali", "fonts-noto-core"},
    {HB_SCRIPT_GURMUKHI, "Gurmukhi", "fonts-noto-core"},
    {HB_SCRIPT_GUJARATI, "Gujarati", "fonts-noto-core"},
    {HB_SCRIPT_ORIYA, "Oriya", "fonts-noto-core"},
    {HB_SCRIPT_TAMIL, "Tamil", "fonts-noto-core"},
    {HB_SCRIPT_TELUGU, "Telugu", "fonts-noto-core"},
    {HB_SCRIPT_KANNADA, "Kannada", "fonts-noto-core"},
    {HB_SCRIPT_MALAYALAM, "Malayalam", "fonts-noto-core"},
    {HB_SCRIPT_SINHALA, "Sinhala", "fonts-noto-core"},
    {HB_SCRIPT_LAO, "Lao", "fonts-noto-core"},
    {HB_SCRIPT_KHMER, "Khmer", "fonts-noto-core"},
    {HB_SCRIPT_MYANMAR, "Myanmar", "fonts-noto-core"},
    {HB_SCRIPT_TIBETAN, "Tibetan", "fonts-noto-core"},
    {HB_SCRIPT_ETHIOPIC, "Ethiopic", "fonts-noto-core"},
    {HB_SCRIPT_ARMENIAN, "Armenian", "fonts-noto-core"},
    {HB_SCRIPT_GEORGIAN, "Georgian", "fonts-noto-core"},
    {HB_SCRIPT_SYRIAC, "Syriac", "fonts-noto-core"},
    {HB_SCRIPT_THAANA, "Thaana", "fonts-noto-core"},
    {HB_SCRIPT_CHEROKEE, "Cherokee", "fonts-noto-core"},
    {HB_SCRIPT_MONGOLIAN, "Mongolian", "fonts-noto-core"},
};

// Emoji are of no script of their own; these blocks hold them. Debian's colour emoji font has
// no outlines, so the hint is a font that draws them in outline.
bool emoji(uint32_t ch) {
    return (ch >= 0x1F000 && ch <= 0x1FAFF) || (ch >= 0x2600 && ch <= 0x27BF);
}

}  // namespace

GuiScriptHint Gui_Script_Hint(uint32_t ch) {
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    if (hb_unicode_general_category(unicode, ch) == HB_UNICODE_GENERAL_CATEGORY_PRIVATE_USE) {
        return {"private use", nullptr};
    }
    if (emoji(ch)) {
        return {"emoji", "fonts-symbola"};
    }
    const hb_script_t script = hb_unicode_script(unicode, ch);
    const auto it = std::find_if(std::begin(kScripts), std::end(kScripts),
                                 [&](const ScriptFonts& s) { return s.script == script; });
    if (it == std::end(kScripts)) {
        return {nullptr, nullptr};
    }
    return {it->name, it->package};
}
