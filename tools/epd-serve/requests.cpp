/*
 * Turns what a client sends into a Picture ready for the panel. A picture's query becomes
 * converter options, and its bytes are measured against a limit before they are converted. A text
 * comes as JSON or as form fields; both become one JSON object read by the same code, so they obey
 * the same rules, and the result is then drawn. Input refused here is thrown as epd::BadInput with
 * a message meant for the client, while details of the operator's files go to standard error.
 * Nothing is kept between calls.
 */
#include "requests.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <nlohmann/json.hpp>

#include "pipeline.h"

namespace epdserve {

namespace {

using nlohmann::json;

// A palette given by name is a file of the operator's: NAME.json in the palette folder. The
// name holds no separator or dot, so it names nothing outside that folder.
bool palette_name(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        // Compared as ASCII ranges, so the answer does not depend on the locale.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// The built-in names are tested first, so a file inks.json or pure.json in the folder is not
// reached by its name. `options` changes only once the value is accepted: each throw leaves it as
// it was.
void set_palette(const std::string& value, const std::string& palette_dir,
                 epdconv::Options& options) {
    if (value == "inks" || value == "pure") {
        options.palette = value == "inks" ? epdconv::PaletteKind::Inks : epdconv::PaletteKind::Pure;
        // A file set by an earlier palette value would otherwise stay beside the kind chosen now.
        options.palette_file.clear();
        return;
    }
    const std::string choices = palette_dir.empty()
                                    ? "inks or pure"
                                    : "inks, pure or the name of one in the palette folder";
    if (!palette_name(value)) {
        throw epd::BadInput("palette: " + choices + " (a name, not a file)");
    }
    const std::filesystem::path file = std::filesystem::path(palette_dir) / (value + ".json");
    std::error_code ec;
    // Without a folder the path would be relative to the working directory, hence the test for
    // that first. With `ec` a file that cannot be examined counts as missing instead of throwing a
    // filesystem error.
    if (palette_dir.empty() || !std::filesystem::is_regular_file(file, ec)) {
        throw epd::BadInput("palette " + value + ": no such palette; " + choices);
    }
    // Loaded only to find its mistakes now; the result is dropped, and the options carry the path.
    try {
        epdconv::load_inks(file.string());
    } catch (const epd::BadInput& e) {
        // The operator's file: what is wrong with it is theirs to read, on standard error.
        std::fprintf(stderr, "epd-serve: palette %s: %s\n", file.c_str(), e.what());
        throw epd::BadInput("palette " + value + ": the service cannot use it");
    }
    options.palette_file = file.string();
}

// A JSON value as the text epd-text's option would take: "24" and 24 alike.
std::string option_text(const std::string& key, const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Whole numbers only: 24.5 as a JSON number is refused below, while "24.5" as a string goes on
    // to the option's own parser.
    if (value.is_number_unsigned() || value.is_number_integer()) {
        return value.dump();
    }
    throw epd::BadInput(key + ": a string");
}

// Takes JSON booleans and the strings a form sends. Any other string, such as "yes", falls through
// to the test for a boolean and is refused there; so is the number 1, though "1" as a string is
// true.
bool flag(const std::string& key, const json& value) {
    if (value.is_string()) {
        // A form's field: a checked box sends "on".
        const std::string v = value.get<std::string>();
        if (v == "true" || v == "on" || v == "1") {
            return true;
        }
        if (v == "false" || v == "off" || v == "0" || v.empty()) {
            return false;
        }
    }
    if (!value.is_boolean()) {
        throw epd::BadInput(key + ": true or false");
    }
    return value.get<bool>();
}

// A string is split at each line feed, empty lines included: "a\n" gives "a" and "", and "" gives
// one empty line. The strings of an array are taken as they are, so one of them may still hold
// line feeds; check_text_size counts those.
std::vector<std::string> lines(const json& value) {
    std::vector<std::string> out;
    const auto split = [&](const std::string& text) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            // For the last line `end` is npos, and the length, far too large, is cut by substr to
            // what is left.
            out.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    };
    if (value.is_string()) {
        split(value.get<std::string>());
    } else if (value.is_array()) {
        for (const json& line : value) {
            if (!line.is_string()) {
                throw epd::BadInput("text: a string, or an array of strings");
            }
            out.push_back(line.get<std::string>());
        }
    } else {
        throw epd::BadInput("text: a string, or an array of strings");
    }
    // Only an empty array comes here, since a string gives at least one line. render_text relies
    // on there being a first line.
    if (out.empty()) {
        throw epd::BadInput("text: no lines");
    }
    return out;
}

// A font by its fontconfig name. A pattern may name a file (":file=..."), which a client may
// not: it names no file on this machine.
std::string font_name(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Lower case and without spaces, for the tests only: "Sans: FILE = x" becomes "sans:file=x"
    // and is refused. An accepted name is returned as it was given.
    lower.erase(std::remove(lower.begin(), lower.end(), ' '), lower.end());
    if (name.find('/') != std::string::npos || lower.find(":file") != std::string::npos ||
        lower.find("file=") != std::string::npos) {
        throw epd::BadInput("font: a font's name, not a file");
    }
    return name;
}

// Each key sets a field of its own, so their order does not matter, and an absent key leaves the
// default. An unknown key is refused rather than ignored, so that a misspelt option is noticed.
epdtext::Text text_of(const json& request) {
    epdtext::Text t;
    bool has_text = false;
    for (const auto& [key, value] : request.items()) {
        if (key == "text") {
            t.lines = lines(value);
            has_text = true;
        } else if (key == "font") {
            t.font = font_name(option_text(key, value));
        } else if (key == "size") {
            t.size = epdtext::parse_size(key, option_text(key, value));
        } else if (key == "min_size") {
            t.min_size = epdtext::parse_size(key, option_text(key, value));
        } else if (key == "margin") {
            t.margin = epdtext::parse_margin(key, option_text(key, value));
        } else if (key == "color") {
            t.color = epdtext::parse_color(key, option_text(key, value));
        } else if (key == "background") {
            t.background = epdtext::parse_background(key, option_text(key, value));
        } else if (key == "align") {
            t.align = epdtext::parse_align(key, option_text(key, value));
        } else if (key == "landscape") {
            t.landscape = flag(key, value);
        } else if (key == "smooth") {
            t.render = flag(key, value) ? TEXT_SMOOTH : TEXT_CRISP;
        } else {
            throw epd::BadInput("unknown option " + key);
        }
    }
    if (!has_text) {
        throw epd::BadInput("no text: give it as \"text\"");
    }
    return t;
}

// Counts code points, not bytes: a UTF-8 continuation byte (10xxxxxx) is passed over, so "é", two
// bytes, counts once.
std::size_t characters(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool valid_utf8(const std::string& s) {
    // The least code point that needs 0, 1, 2 or 3 continuation bytes, indexed by `extra`.
    constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t code = lead;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                extra = 1;
                code = lead & 0x1F;
            } else if ((lead & 0xF0) == 0xE0) {
                extra = 2;
                code = lead & 0x0F;
            } else if ((lead & 0xF8) == 0xF0) {
                extra = 3;
                code = lead & 0x07;
            } else {
                return false;
            }
        }
        // The lead byte and its `extra` bytes must all be there: E2 82 at the end leaves 2 bytes
        // where 3 are needed. This also keeps the loop below inside the string.
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            code = code << 6 | (next & 0x3F);
        }
        // Refuses overlong forms (C0 AF gives 0x2F, below the 0x80 that two bytes start at),
        // values beyond Unicode's last, and the surrogates of UTF-16.
        if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The limit grows with the file's size between a floor and a ceiling, so a small file cannot
// declare a huge picture, yet still has the floor to itself.
std::uint64_t pixel_limit(std::size_t file_bytes) {
    return std::clamp<std::uint64_t>(file_bytes * kPixelsPerByte, kMinPixelLimit,
                                     kMaxDeclaredPixels);
}

epdconv::Options picture_options(const Query& query, const std::string& palette_dir) {
    epdconv::Options options;
    for (const auto& [key, value] : query) {
        if (key == "orientation") {
            if (value == "auto") {
                options.orientation = epdconv::Orientation::Auto;
            } else if (value == "portrait" || value == "landscape") {
                options.orientation = value == "portrait" ? epdconv::Orientation::Portrait
                                                          : epdconv::Orientation::Landscape;
            } else {
                throw epd::BadInput("orientation " + value + ": auto, portrait or landscape");
            }
            continue;
        }
        if (key == "palette") {
            set_palette(value, palette_dir, options);
            continue;
        }
        // The converter's others by their names in its table, passed on as --NAME=VALUE, or
        // --NAME for a flag.
        const auto named = std::find_if(
            std::begin(epdconv::kConversionOptions), std::end(epdconv::kConversionOptions),
            [&](const epdconv::ConversionOption& o) { return key == option_name(o); });
        if (named == std::end(epdconv::kConversionOptions)) {
            throw epd::BadInput("unknown option " + key);
        }
        const bool flag = named->kind == epdconv::OptionKind::Flag;
        if (flag && !value.empty()) {
            throw epd::BadInput(key + " takes no value");
        }
        // The value stays in the same argument after the equals sign, so the parser sees one
        // argument whatever the value holds. An empty value for an option that is no flag is
        // passed on for the parser to judge.
        std::string arg = "--" + key + (flag ? "" : "=" + value);
        char* argv[] = {arg.data(), nullptr};
        int i = 0;
        if (!epdconv::parse_option(1, argv, i, options)) {
            throw epd::BadInput("unknown option " + key);
        }
    }
    return options;
}

Picture convert_picture(const std::vector<std::uint8_t>& body, const epdconv::Options& options,
                        const std::function<void()>& decoding) {
    {
        // What the picture declares, before any of it is decoded.
        epdconv::Input in(body);
        const auto decoder = epdconv::open_decoder(in);
        // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a 32-bit int
        // holds.
        const std::uint64_t pixels = static_cast<std::uint64_t>(decoder->width) *
                                     static_cast<std::uint64_t>(decoder->height);
        if (pixels > pixel_limit(body.size())) {
            throw epd::BadInput("picture too large: " + std::to_string(decoder->width) + " x " +
                                std::to_string(decoder->height) + " pixels, more than the " +
                                std::to_string(pixel_limit(body.size()) / 1'000'000) +
                                " megapixels the service decodes for a file of this size");
        }
    }
    // Called only after the size is accepted, so a picture refused above never reports that
    // decoding began. The callback may be empty, and calling an empty std::function would throw.
    if (decoding) {
        decoding();
    }
    Picture p;
    p.stored = epdconv::convert_bytes(body, options, &p.landscape);
    p.what = "picture (" + std::to_string(body.size()) + " bytes)";
    return p;
}

epdtext::Text text_request(const std::string& body) {
    if (body.size() > kMaxTextBody) {
        throw epd::BadInput("the text's request is larger than " +
                            std::to_string(kMaxTextBody >> 10) + " KiB");
    }
    // Refused as the other ways of sending a text refuse it, not as JSON that fails to parse.
    if (!valid_utf8(body)) {
        throw epd::BadInput(kNotUtf8);
    }
    // With exceptions off, a parse error comes back as a discarded value, so it gets the same
    // message as JSON that is not an object.
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        throw epd::BadInput(
            "the body is not a JSON object: send {\"text\": ...} as JSON, or form fields");
    }
    return text_of(request);
}

// Builds the object a JSON request would have been, its options all strings. Several text fields
// add up: "a\nb" and then "c" make three lines. Of another field given twice, the last one counts.
epdtext::Text text_form(const Query& fields) {
    json request = json::object();
    json text = json::array();
    for (const auto& [key, value] : fields) {
        if (!valid_utf8(key) || !valid_utf8(value)) {
            throw epd::BadInput(kNotUtf8);
        }
        if (key == "text") {
            for (const std::string& line : lines(value)) {
                text.push_back(line);
            }
        } else {
            request[key] = value;
        }
    }
    // Left out when no text field came, so that text_of reports a missing text rather than one
    // without lines.
    if (!text.empty()) {
        request["text"] = text;
    }
    return text_of(request);
}

void check_text_size(const epdtext::Text& text) {
    std::size_t count = 0;
    std::size_t line_count = 0;
    for (const std::string& line : text.lines) {
        count += characters(line);
        // A line feed inside an entry starts another line: "a\nb" counts as two.
        line_count += 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
    }
    if (count > kMaxTextCharacters) {
        throw epd::BadInput("the text is longer than the " + std::to_string(kMaxTextCharacters) +
                            " characters the panel could show at any size");
    }
    if (line_count > kMaxTextLines) {
        throw epd::BadInput("the text has more than the " + std::to_string(kMaxTextLines) +
                            " lines the panel could show at any size");
    }
}

Picture render_text(const epdtext::Text& text) {
    // Checked here, before any drawing, so the limits hold however the text was made.
    check_text_size(text);
    Picture p;
    try {
        p.stored = epdtext::render(text).stored;
    } catch (const epd::BadInput& e) {
        // A font that fontconfig found but that cannot be opened is named by its file: that
        // is the operator's to read, not the client's.
        if (std::string_view(e.what()).find('/') == std::string_view::npos) {
            throw;
        }
        std::fprintf(stderr, "epd-serve: %s\n", e.what());
        throw epd::BadInput("font " + text.font + ": cannot be opened on this machine");
    }
    p.landscape = text.landscape;
    std::string first = text.lines.front();
    constexpr std::size_t kShort = 40;
    if (first.size() > kShort) {
        // Cut at a character's start, not inside its UTF-8 bytes.
        std::size_t cut = kShort;
        // first[cut] is the first byte left out; while it continues a character, the cut moves
        // back to that character's start. With 39 ASCII letters and then "é" in bytes 39 and 40,
        // the cut goes from 40 to 39 and drops the "é" whole.
        while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        first = first.substr(0, cut) + "...";
    }
    p.what = "text: " + first + (text.lines.size() > 1 ? " ..." : "");
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        p.text += (i == 0 ? "" : "\n") + text.lines[i];
    }
    return p;
}

}  // namespace epdserve
