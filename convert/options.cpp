// The conversion's options, as a command line gives them and as a program sets them.
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline.h"

namespace epdconv {
namespace {

// The value of an option: after "=" in the same argument, or the next argument.
std::string_view option_value(int argc, char** argv, int& i, std::string_view name) {
    // The caller has already matched the argument against `name`. `i` moves only when the value is
    // an argument of its own, so the caller's loop then steps past both.
    const std::string_view arg = argv[i];
    // "--fit=" yields an empty value here rather than taking the next argument.
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        return arg.substr(name.size() + 1);
    }
    if (i + 1 >= argc) {
        throw BadInput(std::string(name) + " needs a value");
    }
    // The next argument is taken whatever it looks like: in "--exposure --fit", "--fit" becomes
    // the value, and number() refuses it.
    return argv[++i];
}

// The character after the name must be "=", so "--fit=pad" matches "--fit" but "--fitness" does
// not. The size test comes first to keep that index within the argument.
bool is_option(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

// The names of a Choice's or a palette's row, split at "|".
std::vector<std::string_view> choices_of(const ConversionOption& o) {
    // The views point into the row's own text and copy nothing, so they must not outlive it.
    std::vector<std::string_view> out;
    for (std::string_view rest = o.choices; !rest.empty();) {
        const std::size_t bar = rest.find('|');
        // For the last name `bar` is npos and substr takes all that is left. "a|b" gives "a" and
        // "b"; a trailing bar adds no empty name, as the loop ends once `rest` is empty.
        out.push_back(rest.substr(0, bar));
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    }
    return out;
}

// "crop or pad", "search, floyd-steinberg, atkinson or none".
std::string listed(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " or " : ", ";
        }
        text += names[i];
    }
    return text;
}

// The choice named `value` among the row's, as its enum's member of that place; BadInput
// naming them all otherwise.
template <typename T>
T choose(std::string_view value, const ConversionOption& o) {
    const std::vector<std::string_view> names = choices_of(o);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == value) {
            // The place in the row is the enum's value, unchecked: the names must stand in the
            // order of T's members, or a valid name would silently select another member.
            return static_cast<T>(i);
        }
    }
    throw BadInput(std::string(o.option) + " " + std::string(value) + ": use " + listed(names));
}

std::string range_text(const ConversionOption& r) {
    auto text = [](float v) {
        // to_string writes six decimals, so 0.01 comes as "0.010000" and is cut to "0.01". 100
        // comes as "100.000000": the point stops the trimming before the whole number's own zeros,
        // then goes itself, leaving "100".
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') {
            s.pop_back();
        }
        return s;
    };
    return "a number from " + text(r.low) + " to " + text(r.high);
}

void check(float value, const ConversionOption& r) {
    if (!(value >= r.low && value <= r.high)) {  // NaN fails too
        throw BadInput(std::string(r.option) + " " + std::to_string(value) + ": " + range_text(r));
    }
}

float number(std::string_view value, const ConversionOption& r) {
    // strtof needs a terminated string, which a view does not promise.
    const std::string text(value);
    char* end = nullptr;
    const float v = text.empty() ? NAN : std::strtof(text.c_str(), &end);
    // `end` must reach the end of the text, so "1.5x" is refused instead of read as 1.5. The range
    // is tested in the form that NaN fails, which refuses a typed "nan" as well.
    if (text.empty() || end != text.c_str() + text.size() || !(v >= r.low && v <= r.high)) {
        throw BadInput(std::string(r.option) + " " + text + ": " + range_text(r));
    }
    return v;
}

}  // namespace

// The names and ranges are written out by hand here, while parsing takes them from
// kConversionOptions, so a change to one needs the same change in the other.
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

// Under Auto a square picture goes portrait, since the width must be strictly greater.
bool goes_landscape(const Options& options, int width, int height) {
    return options.orientation == Orientation::Landscape ||
           (options.orientation == Orientation::Auto && width > height);
}

const ConversionOption& conversion_option(std::string_view option) {
    for (const ConversionOption& o : kConversionOptions) {
        if (o.option == option) {
            return o;
        }
    }
    throw BadInput("unknown option " + std::string(option));
}

// False means the argument is no conversion option, with `i` and `options` untouched, so the
// caller can try it as something else. A known option with a bad value throws instead. When an
// option is repeated, the later one wins.
bool parse_option(int argc, char** argv, int& i, Options& options) {
    const std::string_view arg = argv[i];
    const ConversionOption* row = nullptr;
    for (const ConversionOption& o : kConversionOptions) {
        // A flag must match whole, so "--landscape=1" finds no row.
        if (o.kind == OptionKind::Flag ? arg == o.option : is_option(arg, o.option)) {
            row = &o;
            break;
        }
    }
    if (row == nullptr) {
        return false;
    }
    const std::string_view name = row->option;
    if (row->kind == OptionKind::Flag) {
        if (name == "--auto-tone") {
            options.auto_tone = true;
        } else {
            options.orientation =
                name == "--landscape" ? Orientation::Landscape : Orientation::Portrait;
        }
        return true;
    }
    const std::string_view value = option_value(argc, argv, i, name);
    if (name == "--fit") {
        options.fit = choose<Fit>(value, *row);
    } else if (name == "--dither") {
        options.dither = choose<Dither>(value, *row);
    } else if (name == "--tone") {
        options.tone = choose<Tone>(value, *row);
    } else if (name == "--palette") {
        const std::vector<std::string_view> kinds = choices_of(*row);
        // The row must list at least two names, the panel's inks first and pure RGB second.
        if (value == kinds[0] || value == kinds[1]) {
            options.palette = value == kinds[0] ? PaletteKind::Inks : PaletteKind::Pure;
            // Without this, a file named by an earlier --palette would outlast a later "--palette
            // pure".
            options.palette_file.clear();
        } else if (value.size() > 5 && value.substr(value.size() - 5) == ".json") {
            // The inks read are dropped: loading here serves to report a bad file during parsing,
            // with the option named in the message. Only the path is kept.
            try {
                load_inks(std::string(value));
            } catch (const BadInput& e) {
                throw BadInput("--palette " + std::string(value) + ": " + e.what());
            }
            options.palette_file = value;
        } else {
            throw BadInput("--palette " + std::string(value) + ": use inks, pure or a FILE.json");
        }
    } else if (name == "--exposure") {
        options.exposure = number(value, *row);
    } else if (name == "--contrast") {
        options.contrast = number(value, *row);
    } else if (name == "--saturation") {
        options.saturation = number(value, *row);
    } else {
        // A row without its case here: a fault of this file, which the option table's test finds.
        throw BadInput("option " + std::string(name) + " is not read here");
    }
    return true;
}

// For options a program has set directly: the same ranges as parsing applies, taken from the same
// rows. The first failure throws.
void check_options(const Options& options) {
    check(options.exposure, conversion_option("--exposure"));
    check(options.contrast, conversion_option("--contrast"));
    check(options.saturation, conversion_option("--saturation"));
    if (!options.palette_file.empty()) {
        load_inks(options.palette_file);
    }
}

CommandLine parse_command_line(int argc, char** argv, std::initializer_list<ValueOption> extra) {
    CommandLine out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns at once, so later arguments are not even checked, though a bad one earlier has
        // already thrown.
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            (arg == "--version" ? out.version : out.help) = true;
            return out;
        }
        if (parse_option(argc, argv, i, out.options)) {
            if (out.first_conversion_option.empty()) {
                // `arg` was taken before parse_option could move `i`, so it is still the option
                // and not its value. "--fit=pad" is recorded as "--fit"; with no "=", find gives
                // npos and the whole argument is kept.
                out.first_conversion_option = arg.substr(0, arg.find('='));
            }
            continue;
        }
        bool taken = false;
        // Tried after the conversion options, which therefore win if a name is in both.
        for (const ValueOption& o : extra) {
            if (is_option(arg, o.name)) {
                *o.value = option_value(argc, argv, i, o.name);
                // `given` may be null; when set, it tells an option given an empty value from one
                // left out.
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
        // A lone "-" passes as a file name.
        if (arg.size() > 1 && arg[0] == '-') {
            throw BadInput("unknown option " + std::string(arg));
        }
        out.files.emplace_back(arg);
    }
    return out;
}

}  // namespace epdconv
