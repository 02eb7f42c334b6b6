// epd-serve's configuration file (--config FILE): its playlists, their schedules and entries,
// the quiet hours, how long a picture from the API holds, and the daily refresh. TOML, or JSON
// when the file's name ends in .json; both are read into the same form.
#ifndef EPD_SERVE_CONFIG_H
#define EPD_SERVE_CONFIG_H

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "schedule.h"

namespace epdserve {

// One entry of a playlist: its kind (one of source_kinds(): "folder", "url", ...), the value of
// that key (the folder, the address, the text) and the entry's other keys, its options.
struct EntryConfig {
    std::string kind;
    nlohmann::json value;
    nlohmann::json options = nlohmann::json::object();
};

struct PlaylistConfig {
    std::string name;
    Schedule schedule;
    std::vector<EntryConfig> entries;
};

struct Config {
    std::vector<PlaylistConfig> playlists;
    std::optional<QuietHours> quiet;
    // How long a picture from the API stays before the playlist goes on.
    std::chrono::minutes hold{60};
    // A refresh at least once a day, with the same picture if need be, quiet hours or not.
    bool daily_refresh = true;
};

// The file read and checked whole: epd::BadInput with "FILE: what is wrong" otherwise.
Config load_config(const std::string& path);
// The same from the text of a file, TOML or JSON.
Config parse_config(const std::string& text, bool json, const std::string& name);

}  // namespace epdserve

#endif
