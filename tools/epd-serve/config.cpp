/*
 * Turns the text of a settings file into a checked Config, or throws epd::BadInput at the first
 * thing found wrong. load_config reads the file and passes its text to parse_config, which tests
 * the size, then the nesting, before a parser sees it. TOML is rewritten as JSON, so both forms
 * end in one json value. Reader walks that value from the top table through the playlists to their
 * entries, filling the Config as its checks pass.
 */
#include "config.h"

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "epd_convert.h"
#include "sources.h"

namespace epdserve {

namespace {

using nlohmann::json;

// A schedule's longest step is a day; the shortest a minute (the interval between refreshes
// keeps them apart anyway).
constexpr int kLongestEvery = kMinutesPerDay;
// A week of holding is surely a slip.
constexpr int kLongestHold = 7 * kMinutesPerDay;

// A configuration is some playlists of some entries, a few kilobytes written by hand; these
// are far past any such file and keep a mistaken or hostile one from costing the service
// (a parse, a copy or a destruction that recurses once a level, a quadratic table of keys).
constexpr std::size_t kMostBytes = 1u << 20;
constexpr int kMostDepth = 32;  // the deepest a real file goes is some six levels
constexpr std::size_t kMostPlaylists = 100;
constexpr std::size_t kMostEntries = 1000;  // in all playlists together

// The line where the text first nests deeper than kMostDepth, or 0. Brackets and braces
// outside strings and comments each count a level, as do the dots of a dotted TOML key (a
// table [a.b.c] is three deep); a number's decimal point is not a key's dot.
int too_deep(const std::string& text, bool is_json) {
    // depth carries over from line to line, while dots start afresh at each newline. A header
    // [a.b.c] counts one bracket and two dots, so three levels. A sum of 32 passes, 33 is
    // reported.
    int depth = 0;
    int dots = 0;  // in keys on this line
    int line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            dots = 0;
        } else if (c == '"' || (c == '\'' && !is_json)) {
            // A string, basic or literal, on one line or three quotes' worth of them.
            const bool triple = text.compare(i, 3, std::string(3, c)) == 0;
            // The same run of quotes that opens the string closes it. An empty "" is not three
            // quotes, so it takes the one-quote path and closes at once.
            const std::string end = triple ? std::string(3, c) : std::string(1, c);
            std::size_t j = i + end.size();
            while (j < text.size() && text.compare(j, end.size(), end) != 0) {
                if (text[j] == '\n') {
                    ++line;
                }
                // In a double-quoted string a backslash takes the next character with it, so \"
                // does not end the string. In a single-quoted TOML string a backslash is an
                // ordinary character.
                j += text[j] == '\\' && c == '"' ? 2 : 1;
            }
            // Lands on the last closing quote, as the loop's own ++i steps past it. Without a
            // closing quote the min ends the scan, and the parser is left to refuse the string.
            i = std::min(j + end.size(), text.size()) - 1;
        } else if (c == '#' && !is_json) {
            // Stops short of the newline, so that the main loop still counts the line and clears
            // dots.
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
            }
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '.' && !is_json &&
                   !(i > 0 && i + 1 < text.size() &&
                     std::isdigit(static_cast<unsigned char>(text[i - 1])) != 0 &&
                     std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0)) {
            ++dots;
        }
        if (depth + dots > kMostDepth) {
            return line;
        }
    }
    return 0;
}

// JSON read as TOML is: a key given twice in one table is refused, not taken at its last.
nlohmann::json parse_json(const std::string& text, const std::string& name) {
    // One set of keys for each object still open, the innermost last. Arrays add none: in [{"url":
    // 1}, {"url": 2}] the second object has a fresh set and passes, while {"hold": 1, "hold": 2}
    // fails at its second insert.
    std::vector<std::set<std::string>> tables;
    const json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            tables.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            tables.pop_back();
        } else if (event == json::parse_event_t::key && !tables.empty() &&
                   !tables.back().insert(parsed.get<std::string>()).second) {
            throw epd::BadInput(name + ": the key " + parsed.dump() + " twice in one table");
        }
        return true;
    };
    // The final false turns the parser's exceptions off, so a syntax error comes back as a
    // discarded value. The BadInput thrown in the callback still passes through.
    json top = json::parse(text, cb, false);
    if (top.is_discarded()) {
        throw epd::BadInput(name + ": not JSON");
    }
    return top;
}

// Checks json values and copies them into the config structs. Its one member is the file's name
// for the messages; the place is handed down as `where`, growing from playlist[2] to
// playlist[2].entry[1]. A failed check throws, so the code after it may rely on the value's type.
class Reader {
   public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw epd::BadInput(name_ + ": " + where + ": " + what);
    }

    // Makes a misspelled setting an error. Entries do not go through here, since their other keys
    // are kept as options.
    void only(const json& table, const std::string& where,
              std::initializer_list<const char*> keys) const {
        for (const auto& [key, value] : table.items()) {
            bool known = false;
            for (const char* k : keys) {
                known = known || key == k;
            }
            if (!known) {
                fail(where, "unknown key " + key);
            }
        }
    }

    int whole(const json& value, const std::string& where, int lo, int hi) const {
        // Tested as long long before the narrowing to int, so that a large value is refused and
        // not cut down into range. An unsigned 18446744073709551615 reads as -1, below the 0 or 1
        // that the callers pass as lo. A float is refused even when whole, as 5.0.
        if (!value.is_number_integer() || value.get<long long>() < lo ||
            value.get<long long>() > hi) {
            fail(where, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        }
        return value.get<int>();
    }

    std::string text(const json& value, const std::string& where) const {
        if (!value.is_string()) {
            fail(where, "a string");
        }
        return value.get<std::string>();
    }

    std::vector<std::string> texts(const json& value, const std::string& where) const {
        // An empty list is refused too, so a "times" or "days" that is given names at least one.
        if (!value.is_array() || value.empty()) {
            fail(where, "a list of strings");
        }
        std::vector<std::string> out;
        for (const json& v : value) {
            out.push_back(text(v, where));
        }
        return out;
    }

    // Puts the file's name before the message of a schedule parser, which is told only the
    // setting's place. Calls that end in fail() belong outside it, or the name would come twice.
    template <typename F>
    auto mended(F f) const {
        try {
            return f();
        } catch (const epd::BadInput& e) {
            throw epd::BadInput(name_ + ": " + e.what());
        }
    }

    // The one key that source_kind knows gives the kind and its value; the others become options,
    // their names unchecked here. With both "folder" and "url" in a table, the second one met is
    // refused.
    EntryConfig entry(const json& table, const std::string& where) const {
        if (!table.is_object()) {
            fail(where, "a table");
        }
        EntryConfig e;
        for (const auto& [key, value] : table.items()) {
            if (source_kind(key) == nullptr) {
                e.options[key] = value;
            } else if (!e.kind.empty()) {
                fail(where, "both " + e.kind + " and " + key + ": one source an entry");
            } else {
                e.kind = key;
                e.value = value;
            }
        }
        if (e.kind.empty()) {
            fail(where, "no source: " + source_kind_names());
        }
        // Not null, as the kind was set from a key that source_kind knew. text() is called for its
        // check alone; a kind with `lines` set keeps its value here whatever its type.
        if (!source_kind(e.kind)->lines) {
            text(e.value, where + "." + e.kind);
        }
        return e;
    }

    PlaylistConfig playlist(const json& table, const std::string& where) const {
        if (!table.is_object()) {
            fail(where, "a table");
        }
        only(table, where, {"name", "every", "times", "days", "entry"});
        PlaylistConfig p;
        // An unnamed playlist is called by its position, as playlist[2], and that name counts
        // among the duplicates config() refuses. Here and below contains() comes first, because
        // operator[] on a const json needs the key to exist.
        p.name = table.contains("name") ? text(table["name"], where + ".name") : where;
        // Equal answers mean both keys or neither; exactly one has to be there.
        if (table.contains("every") == table.contains("times")) {
            fail(where, "a schedule: every = MINUTES, or times = [\"07:00\", ...]");
        }
        if (table.contains("every")) {
            p.schedule.every = whole(table["every"], where + ".every", 1, kLongestEvery);
        } else {
            for (const std::string& t : texts(table["times"], where + ".times")) {
                p.schedule.times.push_back(
                    mended([&] { return parse_time_of_day(where + ".times", t); }));
            }
            // The file may list its times in any order; the schedule holds them ascending, repeats
            // included.
            std::sort(p.schedule.times.begin(), p.schedule.times.end());
        }
        if (table.contains("days")) {
            const auto names = texts(table["days"], where + ".days");
            p.schedule.days = mended([&] { return parse_days(where + ".days", names); });
        }
        if (!table.contains("entry") || !table["entry"].is_array() || table["entry"].empty()) {
            fail(where, "no entries: [[playlist.entry]] with " + source_kind_names());
        }
        if (table["entry"].size() > kMostEntries) {
            fail(where, "more than " + std::to_string(kMostEntries) + " entries");
        }
        int n = 0;
        for (const json& e : table["entry"]) {
            p.entries.push_back(entry(e, where + ".entry[" + std::to_string(++n) + "]"));
        }
        return p;
    }

    // Settings left out keep Config's defaults: no quiet hours, a hold of 60 minutes, the daily
    // refresh on.
    Config config(const json& top) const {
        if (!top.is_object()) {
            fail("the file", "a table of settings");
        }
        only(top, "the file", {"playlist", "quiet", "hold", "daily_refresh"});
        Config c;
        if (top.contains("quiet")) {
            const std::string q = text(top["quiet"], "quiet");
            c.quiet = mended([&] { return parse_quiet_hours("quiet", q); });
        }
        if (top.contains("hold")) {
            c.hold = std::chrono::minutes(whole(top["hold"], "hold", 0, kLongestHold));
        }
        if (top.contains("daily_refresh")) {
            if (!top["daily_refresh"].is_boolean()) {
                fail("daily_refresh", "true or false");
            }
            c.daily_refresh = top["daily_refresh"].get<bool>();
        }
        if (!top.contains("playlist") || !top["playlist"].is_array()) {
            fail("the file", "no playlists: [[playlist]]");
        }
        if (top["playlist"].size() > kMostPlaylists) {
            fail("the file", "more than " + std::to_string(kMostPlaylists) + " playlists");
        }
        // Summed before any playlist is built: two playlists of 600 entries make 1200 and are
        // refused, though each alone is within the limit. One that is not a table adds 0 here and
        // is refused by playlist() below.
        std::size_t entries = 0;
        for (const json& p : top["playlist"]) {
            entries += p.is_object() && p.contains("entry") ? p["entry"].size() : 0;
        }
        if (entries > kMostEntries) {
            fail("the file", "more than " + std::to_string(kMostEntries) + " entries in all");
        }
        std::set<std::string> names;
        int n = 0;
        for (const json& p : top["playlist"]) {
            c.playlists.push_back(playlist(p, "playlist[" + std::to_string(++n) + "]"));
            if (!names.insert(c.playlists.back().name).second) {
                fail("playlist " + c.playlists.back().name, "a second playlist of that name");
            }
        }
        return c;
    }

   private:
    std::string name_;
};

}  // namespace

Config parse_config(const std::string& text, bool is_json, const std::string& name) {
    if (text.size() > kMostBytes) {
        throw epd::BadInput(name + ": larger than " + std::to_string(kMostBytes >> 20) + " MiB");
    }
    // Has to come before either parser. It goes over the raw text in a plain loop, so deep nesting
    // costs it no stack.
    if (const int line = too_deep(text, is_json); line != 0) {
        throw epd::BadInput(name + ":" + std::to_string(line) + ": nested deeper than " +
                            std::to_string(kMostDepth) + " levels");
    }
    json top;
    if (is_json) {
        top = parse_json(text, name);
    } else {
        toml::table table;
        try {
            table = toml::parse(text, name);
        } catch (const toml::parse_error& e) {
            const auto& at = e.source().begin;
            throw epd::BadInput(name + ":" + std::to_string(at.line) + ": " +
                                std::string(e.description()));
        }
        // The same form as JSON's: TOML's times of day come out as strings, as "07:00:00".
        std::ostringstream out;
        out << toml::json_formatter{table};
        // No check for repeated keys is needed on this path, as toml::parse has refused them
        // already.
        top = json::parse(out.str());
    }
    try {
        return Reader(name).config(top);
    } catch (const json::exception& e) {
        throw epd::BadInput(name + ": " + e.what());
    }
}

Config load_config(const std::string& path) {
    std::error_code ec;
    // Keeps an oversized file from being read at all. If the size cannot be had, the test is
    // skipped and the read goes ahead; parse_config measures the text again.
    if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMostBytes) {
        throw epd::BadInput(path + ": larger than " + std::to_string(kMostBytes >> 20) + " MiB");
    }
    // Its failure names the file already ("FILE: cannot read: ...").
    const std::vector<std::uint8_t> bytes = epdconv::read_file(path);
    // Case counts: a name ending in .JSON is read as TOML. The length is tested first because
    // size() - 5 would wrap round on a shorter path.
    const bool is_json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    return parse_config(std::string(bytes.begin(), bytes.end()), is_json, path);
}

}  // namespace epdserve
