#include "requests.h"

#include <nlohmann/json.hpp>

namespace epdserve {

namespace {

using nlohmann::json;

// A JSON value as the text epd-text's option would take: "24" and 24 alike.
std::string option_text(const std::string& key, const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_unsigned() || value.is_number_integer()) {
        return value.dump();
    }
    throw epdconv::BadInput(key + ": a string");
}

bool flag(const std::string& key, const json& value) {
    if (!value.is_boolean()) {
        throw epdconv::BadInput(key + ": true or false");
    }
    return value.get<bool>();
}

std::vector<std::string> lines(const json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    } else if (value.is_array()) {
        for (const json& line : value) {
            if (!line.is_string()) {
                throw epdconv::BadInput("text: a string, or an array of strings");
            }
            out.push_back(line.get<std::string>());
        }
    } else {
        throw epdconv::BadInput("text: a string, or an array of strings");
    }
    if (out.empty()) {
        throw epdconv::BadInput("text: no lines");
    }
    return out;
}

}  // namespace

epdconv::Options picture_options(const Query& query) {
    epdconv::Options options;
    for (const auto& [key, value] : query) {
        std::string arg;
        if (key == "orientation") {
            if (value == "auto") {
                options.orientation = epdconv::Orientation::Auto;
                continue;
            }
            if (value != "portrait" && value != "landscape") {
                throw epdconv::BadInput("orientation " + value + ": auto, portrait or landscape");
            }
            arg = "--" + value;
        } else {
            arg = "--" + key + (value.empty() ? "" : "=" + value);
        }
        char* argv[] = {arg.data(), nullptr};
        int i = 0;
        if (!epdconv::parse_option(1, argv, i, options)) {
            throw epdconv::BadInput("unknown option " + key);
        }
    }
    return options;
}

Picture convert_picture(const std::vector<std::uint8_t>& body, const epdconv::Options& options) {
    Picture p;
    p.stored = epdconv::convert_bytes(body, options, &p.landscape);
    p.what = "picture (" + std::to_string(body.size()) + " bytes)";
    return p;
}

epdtext::Text text_request(const std::string& body) {
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        throw epdconv::BadInput("the body is not a JSON object");
    }
    epdtext::Text t;
    bool has_text = false;
    for (const auto& [key, value] : request.items()) {
        if (key == "text") {
            t.lines = lines(value);
            has_text = true;
        } else if (key == "font") {
            t.font = option_text(key, value);
            if (t.font.find('/') != std::string::npos) {
                throw epdconv::BadInput("font: a font's name, not a file");
            }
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
            throw epdconv::BadInput("unknown option " + key);
        }
    }
    if (!has_text) {
        throw epdconv::BadInput("no text: give it as \"text\"");
    }
    return t;
}

Picture render_text(const epdtext::Text& text) {
    Picture p;
    p.stored = epdtext::render(text).stored;
    p.landscape = text.landscape;
    std::string first = text.lines.front();
    constexpr std::size_t kShort = 40;
    if (first.size() > kShort) {
        // Cut at a character's start, not inside its UTF-8 bytes.
        std::size_t cut = kShort;
        while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        first = first.substr(0, cut) + "...";
    }
    p.what = "text: " + first + (text.lines.size() > 1 ? " ..." : "");
    return p;
}

}  // namespace epdserve
