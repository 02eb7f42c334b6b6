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
        throw epd::BadInput(*error);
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
    {.verb = Verb::Picture,
     .name = "picture",
     .takes = Takes::Picture,
     .what = "shows a picture (PNG, JPEG or WebP), converted",
     .http = {"/api/picture", 202, "/api/preview"},
     .entity = {.none = "Home Assistant has no entity that sends a file"},
     .button = {}},  // a form of its own
    {.verb = Verb::Text,
     .name = "text",
     .takes = Takes::Text,
     .what = "shows a text, fitted to the panel",
     .http = {"/api/text", 202, "/api/text/preview"},
     .entity = {.platform = "text", .name = "Text"},
     .button = {}},  // a form of its own
    {.verb = Verb::Next,
     .name = "next",
     .takes = Takes::Nothing,
     .what = "the playlist's next entry, as soon as may be",
     .act = next,
     .http = {"/api/playlist/next", 200},
     .entity = {.platform = "button", .name = "Next"},
     .button = {"playlist-step", "Next", "playlists"}},
    {.verb = Verb::Pause,
     .name = "pause",
     .takes = Takes::Nothing,
     .what = "no playlist pictures until resumed",
     .act = pause,
     .http = {"/api/playlist/pause", 200},
     .entity = {.none = kNoSwitch},
     .button = {"playlist-pause", "Pause", "playlists"}},
    {.verb = Verb::Resume,
     .name = "resume",
     .takes = Takes::Nothing,
     .what = "the playlists' schedules again, from now on",
     .act = resume,
     .http = {"/api/playlist/resume", 200},
     .entity = {.none = kNoSwitch},
     .button = {"playlist-resume", "Resume", "playlists"}},
    {.verb = Verb::Reload,
     .name = "reload",
     .takes = Takes::Nothing,
     .what = "reads the configuration file again",
     .act = reload,
     .http = {"/api/playlist/reload", 200},
     .no_mqtt = kConfigHere,
     .entity = {.none = kConfigHere},
     .button = {"playlist-reload", "Read the configuration again", "playlists"}},
    {.verb = Verb::Refresh,
     .name = "refresh",
     .takes = Takes::Nothing,
     .what = "the shown picture again, which clears what the panel keeps of pictures before",
     .act = refresh,
     .http = {"/api/refresh", 202},
     .entity = {.platform = "button", .name = "Refresh"},
     .button = {"refresh", "Refresh", "now"}},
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
                     {"path", v.http.path}};
        if (v.http.preview != nullptr) {
            verb["preview"] = v.http.preview;
        }
        if (v.button.id != nullptr) {
            verb["button"] = {
                {"id", v.button.id}, {"label", v.button.label}, {"section", v.button.section}};
        }
        out.push_back(verb);
    }
    return out;
}

}  // namespace epdserve
