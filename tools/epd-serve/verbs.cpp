#include "verbs.h"

#include "epd_convert.h"
#include "playlist.h"
#include "schedule.h"

namespace epdserve {

namespace {

using nlohmann::json;

Playlist& playlist_of(Controls& c) {
    if (c.playlist == nullptr) {
        throw NothingToDo("no playlist: the service runs without one (epd-serve --config FILE)");
    }
    return *c.playlist;
}

json next(Controls& c) {
    playlist_of(c).next();
    return c.playlist->summary();
}

json pause(Controls& c) {
    playlist_of(c).pause();
    return c.playlist->summary();
}

json resume(Controls& c) {
    playlist_of(c).resume();
    return c.playlist->summary();
}

json reload(Controls& c) {
    playlist_of(c);
    const std::optional<std::string> error = c.reload ? c.reload() : std::string();
    if (!error) {
        throw TryAgain("another reload is under way: try again");
    }
    if (!error->empty()) {
        throw epdconv::BadInput(*error);
    }
    return c.playlist->summary();
}

// The shown picture again: it clears what the panel may keep of pictures before.
json refresh(Controls& c) {
    Status s = c.service.status();
    if (!s.shown) {
        throw NothingToDo("nothing has been shown yet");
    }
    s.shown->again = true;  // the same bytes, refreshed all the same
    return queued_json(c.service.submit(std::move(*s.shown)));
}

constexpr const char* kNoSwitch =
    "a pause is a switch in Home Assistant, which needs the pause's state on a topic of its own";
constexpr const char* kConfigHere =
    "the configuration is a file on this machine, read again through the API, the page or "
    "SIGHUP, which can answer with its mistakes";

}  // namespace

const std::array<VerbInfo, 7> kVerbs = {{
    {Verb::Picture, "picture", Takes::Picture, "shows a picture (PNG, JPEG or WebP), converted",
     nullptr, "/api/picture", 202, "/api/preview", nullptr, nullptr, nullptr,
     "Home Assistant has no entity that sends a file", nullptr, nullptr, nullptr},
    {Verb::Text, "text", Takes::Text, "shows a text, fitted to the panel", nullptr, "/api/text",
     202, "/api/text/preview", nullptr, "text", "Text", nullptr, nullptr, nullptr, nullptr},
    {Verb::Next, "next", Takes::Nothing, "the playlist's next entry, as soon as may be", next,
     "/api/playlist/next", 200, nullptr, nullptr, "button", "Next", nullptr, "playlist-step",
     "Next", "playlists"},
    {Verb::Pause, "pause", Takes::Nothing, "no playlist pictures until resumed", pause,
     "/api/playlist/pause", 200, nullptr, nullptr, nullptr, nullptr, kNoSwitch, "playlist-pause",
     "Pause", "playlists"},
    {Verb::Resume, "resume", Takes::Nothing, "the playlists' schedules again, from now on", resume,
     "/api/playlist/resume", 200, nullptr, nullptr, nullptr, nullptr, kNoSwitch, "playlist-resume",
     "Resume", "playlists"},
    {Verb::Reload, "reload", Takes::Nothing, "reads the configuration file again", reload,
     "/api/playlist/reload", 200, nullptr, kConfigHere, nullptr, nullptr, kConfigHere,
     "playlist-reload", "Read the configuration again", "playlists"},
    {Verb::Refresh, "refresh", Takes::Nothing,
     "the shown picture again, which clears what the panel keeps of pictures before", refresh,
     "/api/refresh", 202, nullptr, nullptr, "button", "Refresh", nullptr, "refresh", "Refresh",
     "now"},
}};

json queued_json(const Queued& q) {
    json out = {{"id", q.id}, {"starts_at", iso_time(q.starts_at)}};
    if (q.dropped != 0) {
        out["dropped"] = q.dropped;
    }
    return out;
}

json page_verbs() {
    json out = json::array();
    for (const VerbInfo& v : kVerbs) {
        json verb = {{"name", v.name},
                     {"takes", v.takes == Takes::Picture ? "picture"
                               : v.takes == Takes::Text  ? "text"
                                                         : "nothing"},
                     {"what", v.what},
                     {"path", v.path}};
        if (v.preview != nullptr) {
            verb["preview"] = v.preview;
        }
        if (v.button != nullptr) {
            verb["button"] = {{"id", v.button}, {"label", v.label}, {"section", v.section}};
        }
        out.push_back(verb);
    }
    return out;
}

}  // namespace epdserve
