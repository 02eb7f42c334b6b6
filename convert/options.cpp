// The conversion's options, as a command line gives them and as a program sets them.
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pipeline.h"

namespace epdconv {
namespace {

// The value of an option: after "=" in the same argument, or the next argument.
std::string_view option_value(int argc, char** argv, int& i, std::string_view name) {
    const std::string_view arg = argv[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        return arg.substr(name.size() + 1);
    }
    if (i + 1 >= argc) {
        throw BadInput(std::string(name) + " needs a value");
    }
    return argv[++i];
}

bool is_option(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

// The choice named `value` among `choices`; BadInput naming them all otherwise.
template <typename T>
T choose(std::string_view value, std::string_view option,
         std::initializer_list<std::pair<std::string_view, T>> choices) {
    std::string names;
    std::size_t i = 0;
    for (const auto& [name, choice] : choices) {
        if (name == value) {
            return choice;
        }
        if (i > 0) {
            names += i + 1 == choices.size() ? " or " : ", ";
        }
        names += name;
        ++i;
    }
    throw BadInput(std::string(option) + " " + std::string(value) + ": use " + names);
}

struct Range {
    const char* option;
    float low, high;
};
constexpr Range kExposure{"--exposure", 0.01f, 100};
constexpr Range kContrast{"--contrast", 0.1f, 10};
constexpr Range kSaturation{"--saturation", 0, 4};

std::string range_text(const Range& r) {
    auto text = [](float v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') {
            s.pop_back();
        }
        return s;
    };
    return "a number from " + text(r.low) + " to " + text(r.high);
}

void check(float value, const Range& r) {
    if (!(value >= r.low && value <= r.high)) {  // NaN fails too
        throw BadInput(std::string(r.option) + " " + std::to_string(value) + ": " + range_text(r));
    }
}

float number(std::string_view value, const Range& r) {
    const std::string text(value);
    char* end = nullptr;
    const float v = text.empty() ? NAN : std::strtof(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(v >= r.low && v <= r.high)) {
        throw BadInput(std::string(r.option) + " " + text + ": " + range_text(r));
    }
    return v;
}

}  // namespace

const char* const kOptionsHelp =
    "  --landscape           make it 384 x 168, turned onto the panel as the demo's scene is\n"
    "  --portrait            make it 168 x 384, as the panel stands (by default a picture\n"
    "                        wider than it is high goes landscape)\n"
    "  --fit crop|pad        fill the panel and cut what overhangs, or show it all on white\n"
    "                        (default pad)\n"
    "  --dither search|floyd-steinberg|atkinson|none\n"
    "                        search: the pattern whose blur is nearest the picture's, as\n"
    "                        the eye sees it (default); error diffusion; or each pixel's\n"
    "                        main ink alone\n"
    "  --palette inks|pure|FILE.json\n"
    "                        match the panel's inks as they look (default), pure RGB, or\n"
    "                        the inks measured on one's own panel: {\"black\": \"#RRGGBB\",\n"
    "                        \"white\": ..., \"yellow\": ..., \"red\": ...}\n"
    "  --exposure E          multiply the picture's light by E (0.01-100, default 1)\n"
    "  --contrast C          steepen (above 1) or flatten the tones about middle grey\n"
    "                        (0.1-10, default 1)\n"
    "  --saturation S        scale the colours: 0 black and white only, 1 as they are\n"
    "                        (0-4, default 1)\n"
    "  --tone fit|absolute   fit: the picture's black and white become the black and white\n"
    "                        inks, the tones between scaled to them (default); absolute:\n"
    "                        each colour as it is, so tones past the inks' are lost\n"
    "  --auto-tone           first stretch the picture's own range: its darkest and\n"
    "                        lightest few per mille to black and white\n";

bool goes_landscape(const Options& options, int width, int height) {
    return options.orientation == Orientation::Landscape ||
           (options.orientation == Orientation::Auto && width > height);
}

bool parse_option(int argc, char** argv, int& i, Options& options) {
    const std::string_view arg = argv[i];
    if (arg == "--landscape" || arg == "--portrait") {
        options.orientation = arg == "--landscape" ? Orientation::Landscape : Orientation::Portrait;
    } else if (is_option(arg, "--fit")) {
        options.fit = choose<Fit>(option_value(argc, argv, i, "--fit"), "--fit",
                                  {{"crop", Fit::Crop}, {"pad", Fit::Pad}});
    } else if (is_option(arg, "--dither")) {
        options.dither = choose<Dither>(option_value(argc, argv, i, "--dither"), "--dither",
                                        {{"search", Dither::Search},
                                         {"floyd-steinberg", Dither::FloydSteinberg},
                                         {"atkinson", Dither::Atkinson},
                                         {"none", Dither::None}});
    } else if (is_option(arg, "--palette")) {
        const std::string_view value = option_value(argc, argv, i, "--palette");
        if (value == "inks" || value == "pure") {
            options.palette = value == "inks" ? PaletteKind::Inks : PaletteKind::Pure;
            options.palette_file.clear();
        } else if (value.size() > 5 && value.substr(value.size() - 5) == ".json") {
            try {
                load_inks(std::string(value));
            } catch (const BadInput& e) {
                throw BadInput("--palette " + std::string(value) + ": " + e.what());
            }
            options.palette_file = value;
        } else {
            throw BadInput("--palette " + std::string(value) + ": use inks, pure or a FILE.json");
        }
    } else if (is_option(arg, "--exposure")) {
        options.exposure = number(option_value(argc, argv, i, "--exposure"), kExposure);
    } else if (is_option(arg, "--contrast")) {
        options.contrast = number(option_value(argc, argv, i, "--contrast"), kContrast);
    } else if (is_option(arg, "--saturation")) {
        options.saturation = number(option_value(argc, argv, i, "--saturation"), kSaturation);
    } else if (is_option(arg, "--tone")) {
        options.tone = choose<Tone>(option_value(argc, argv, i, "--tone"), "--tone",
                                    {{"fit", Tone::Fit}, {"absolute", Tone::Absolute}});
    } else if (arg == "--auto-tone") {
        options.auto_tone = true;
    } else {
        return false;
    }
    return true;
}

void check_options(const Options& options) {
    check(options.exposure, kExposure);
    check(options.contrast, kContrast);
    check(options.saturation, kSaturation);
    if (!options.palette_file.empty()) {
        load_inks(options.palette_file);
    }
}

CommandLine parse_command_line(int argc, char** argv, std::initializer_list<ValueOption> extra) {
    CommandLine out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            (arg == "--version" ? out.version : out.help) = true;
            return out;
        }
        if (parse_option(argc, argv, i, out.options)) {
            if (out.first_conversion_option.empty()) {
                out.first_conversion_option = arg.substr(0, arg.find('='));
            }
            continue;
        }
        bool taken = false;
        for (const ValueOption& o : extra) {
            if (is_option(arg, o.name)) {
                *o.value = option_value(argc, argv, i, o.name);
                if (o.given != nullptr) {
                    *o.given = true;
                }
                taken = true;
                break;
            }
        }
        if (taken) {
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            throw BadInput("unknown option " + std::string(arg));
        }
        out.files.emplace_back(arg);
    }
    return out;
}

}  // namespace epdconv
