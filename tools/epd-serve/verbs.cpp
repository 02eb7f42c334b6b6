/*
 * Holds the one table of what the service can be told to do, and the functions behind the verbs
 * that need no more than a word. A row says what a verb takes, its HTTP path, its Home Assistant
 * entity and its button on the page, or why it has none of these. The functions act on the
 * playlist or the service in Controls and answer with JSON; what they cannot do they throw as
 * NothingToDo, TryAgain or epd::BadInput. verb_info() looks up a row, and page_verbs() turns the
 * rows with a path into the list for the page.
 */
#include "verbs.h"

#include "epd_convert.h"
#include "playlist.h"
#include "schedule.h"

namespace epdserve {

namespace {

using nlohmann::json;

// The functions that act on a playlist come through here first, so the pointer may be used
// directly after it.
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

// The reload function has three answers: no value when another reload is running, an empty string
// when it went well, and otherwise the mistakes as text. An empty function counts as the second.
json reload(Controls& c) {
    // Called for its check alone: without a playlist this throws before anything is read.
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
    // Works without a playlist, as it needs only the service's shown picture.
    Status s = c.service.status();
    if (!s.shown) {
        throw NothingToDo("nothing has been shown yet");
    }
    s.shown->again = true;  // the same bytes, refreshed all the same
    // The status is this call's own, so its picture can be moved into the queue. The answer tells
    // the place in the queue, not the playlist's summary.
    return queued_json(c.service.submit(std::move(*s.shown)));
}

// The switch's words, Home Assistant's defaults.
constexpr const char* kOn = "ON";
constexpr const char* kOff = "OFF";
// A word quoted back in a refusal: enough to recognise it.
constexpr std::size_t kQuoted = 64;

// The pause as one state: ON pauses, OFF resumes.
json set_paused(Controls& c, const std::string& word) {
    // The match is exact: "on" or "On" falls through to the refusal.
    if (word == kOn) {
        return pause(c);
    }
    if (word == kOff) {
        return resume(c);
    }
    // Without a playlist a wrong word gets the same answer as a right one, that there is none,
    // rather than a complaint about the word.
    playlist_of(c);
    throw epd::BadInput("ON or OFF, not \"" + word.substr(0, kQuoted) + "\"");
}

// The playlist chosen shows its next entry, as "next" does for the playlist on now.
json set_playlist(Controls& c, const std::string& name) {
    // show() gives false for a name it does not know; a long one is cut to its first 64 bytes in
    // the message.
    if (!playlist_of(c).show(name)) {
        throw epd::BadInput("no playlist named \"" + name.substr(0, kQuoted) + "\"");
    }
    return c.playlist->summary();
}

constexpr const char* kTheSwitch = "Home Assistant's Paused switch pauses and resumes";
constexpr const char* kConfigHere =
    "the configuration is a file on this machine, read again through the API, the page or "
    "SIGHUP, which can answer with its mistakes";

}  // namespace

// Rows that take nothing have an `act`, rows that take a word have a `set`, and the picture, text
// and address rows have neither. A row with empty `http` gives its reason in `no_http`, and an
// entity has either a platform or a reason in `none`. The array's size is written out: a new row
// needs it raised, and a size larger than the rows would leave empty ones at the end.
const std::array<VerbInfo, 10> kVerbs = {{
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
    {.verb = Verb::Address,
     .name = "picture_url",
     .takes = Takes::Address,
     .what = "fetches the picture at an http:// or https:// address and shows it, converted",
     .http = {},
     .no_http = "a client of the API sends the picture itself",
     .entity = {.none = "Home Assistant sends an address from an automation"},
     .button = {}},
    {.verb = Verb::Next,
     .name = "next",
     .takes = Takes::Nothing,
     .what = "the playlist's next entry, as soon as may be",
     .act = next,
     .http = {"/api/playlist/next", 200},
     .entity = {.platform = "button", .name = "Next", .playlist = true},
     .button = {"playlist-step", "Next", "playlists"}},
    {.verb = Verb::Pause,
     .name = "pause",
     .takes = Takes::Nothing,
     .what = "no playlist pictures until resumed",
     .act = pause,
     .http = {"/api/playlist/pause", 200},
     .entity = {.none = kTheSwitch},
     .button = {"playlist-pause", "Pause", "playlists"}},
    {.verb = Verb::Resume,
     .name = "resume",
     .takes = Takes::Nothing,
     .what = "the playlists' schedules again, from now on",
     .act = resume,
     .http = {"/api/playlist/resume", 200},
     .entity = {.none = kTheSwitch},
     .button = {"playlist-resume", "Resume", "playlists"}},
    {.verb = Verb::Paused,
     .name = "paused",
     .takes = Takes::Word,
     .what = "ON pauses the playlists, OFF resumes them",
     .set = set_paused,
     .http = {},
     .no_http = "pause and resume have a path each there",
     .entity = {.platform = "switch", .name = "Paused", .playlist = true},
     .button = {}},  // pause and resume have theirs
    {.verb = Verb::Playlist,
     .name = "playlist",
     .takes = Takes::Word,
     .what = "the playlist of that name shows its next entry, as soon as may be",
     .set = set_playlist,
     .http = {},
     .no_http = "a client of the API names no playlist: next steps through the one on now",
     .entity = {.platform = "select", .name = "Playlist", .playlist = true},
     .button = {}},  // the page steps with next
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
    // Left out when zero, so a client sees "dropped" only if there is something to tell.
    if (q.dropped != 0) {
        out["dropped"] = q.dropped;
    }
    return out;
}

// The reference points into kVerbs and stays good for the whole run.
const VerbInfo& verb_info(Verb verb) {
    for (const VerbInfo& v : kVerbs) {
        if (v.verb == verb) {
            return v;
        }
    }
    // Reached only when a Verb was added without its row, a mistake in the program and not in a
    // request.
    throw std::logic_error("a verb without a row");
}

json page_verbs() {
    json out = json::array();
    for (const VerbInfo& v : kVerbs) {
        // `.http = {}` leaves the path null, so picture_url, paused and playlist are skipped here.
        if (v.http.path == nullptr) {
            continue;  // the page reaches the verbs through their paths
        }
        // "nothing" stands for every other kind, which fits because the rows that take a word or
        // an address have no path and were skipped above. A row with a path and another kind of
        // input needs its own case here.
        json verb = {{"name", v.name},
                     {"takes", v.takes == Takes::Picture ? "picture"
                               : v.takes == Takes::Text  ? "text"
                                                         : "nothing"},
                     {"what", v.what},
                     {"path", v.http.path}};
        if (v.http.preview != nullptr) {
            verb["preview"] = v.http.preview;
        }
        // Without a button the key is missing altogether, as for picture and text, which have
        // forms.
        if (v.button.id != nullptr) {
            verb["button"] = {
                {"id", v.button.id}, {"label", v.button.label}, {"section", v.button.section}};
        }
        out.push_back(verb);
    }
    return out;
}

}  // namespace epdserve
