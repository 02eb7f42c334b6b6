// What the service can be asked to do, in one table: each verb's name, what it takes, what it
// does, and how each front end reaches it (an HTTP path, an MQTT topic, a Home Assistant
// entity, a button on the page), or why a front end has none. The HTTP routes, the MQTT
// subscriptions, the discovery config and the page are all made from this table: a new verb is
// one row here, and its action if it takes no picture.
#ifndef EPD_SERVE_VERBS_H
#define EPD_SERVE_VERBS_H

#include <array>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "service.h"

namespace epdserve {

class Playlist;

enum class Verb { Picture, Text, Address, Next, Pause, Resume, Paused, Playlist, Reload, Refresh };

// What a verb is given: a picture file with the converter's options, a text with its
// options, the address of a picture to fetch, nothing at all (a button), or one word that sets
// a state (a switch's ON or OFF, a playlist's name).
enum class Takes { Picture, Text, Address, Nothing, Word };

// What every front end takes, HTTP and MQTT alike.
struct Intake {
    // The largest picture, text or message taken. A phone's photo is some megabytes; bodies
    // are read one at a time, once the converter is free for them.
    std::size_t max_upload = 32u << 20;
    // Where palettes named by requests are (--palette-dir); empty: only inks and pure.
    std::string palette_dir;
};

// What the verbs act on.
struct Controls {
    Service& service;
    // Null without a configuration: the playlists' verbs are then refused.
    Playlist* playlist = nullptr;
    // Reads the configuration again: an empty text when it is in place, why it was refused
    // (the playlists go on as they were), or nullopt while another reload is under way.
    std::function<std::optional<std::string>()> reload;
};

// A verb that has nothing to act on (no playlist, nothing shown yet): HTTP answers 404.
struct NothingToDo : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A verb to be asked again in a moment (another reload under way): HTTP answers 503.
struct TryAgain : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct VerbInfo {
    Verb verb;
    // The last part of its MQTT topic and its key in Home Assistant's config.
    const char* name;
    Takes takes;
    // What it does, for people.
    const char* what;
    // For Takes::Nothing: carries it out and returns what HTTP answers. epd::BadInput,
    // NothingToDo or TryAgain with the reason when it cannot. Pictures and texts are made by
    // each front end within its own limits, and submitted to the service.
    nlohmann::json (*act)(Controls&) = nullptr;
    // For Takes::Word: sets the state to the word, as `act` does.
    nlohmann::json (*set)(Controls&, const std::string& word) = nullptr;

    // HTTP: POST to `path`, answered `answered` when done; a picture or a text also at
    // `preview`, answered with the PNG the panel would show. No path: `no_http` says why.
    struct Http {
        const char* path = nullptr;
        int answered = 0;
        const char* preview = nullptr;
    } http;
    const char* no_http = nullptr;

    // MQTT: taken on epaper29/<node>/<name> and epaper29/all/<name> (a word on
    // epaper29/<node>/<name>/set, its state being epaper29/<node>/<name>), unless this says why
    // not.
    const char* no_mqtt = nullptr;

    // Home Assistant: an entity of this platform ("button", "text", "switch", "select") and
    // name, or why none; with `playlist`, only on a panel that has playlists (elsewhere it could
    // only fail).
    struct Entity {
        const char* platform = nullptr;
        const char* name = nullptr;
        const char* none = nullptr;
        bool playlist = false;
    } entity;

    // The page: a button with this id and label in its section ("now", "playlists"); a
    // picture or a text has a form of its own.
    struct Button {
        const char* id = nullptr;
        const char* label = nullptr;
        const char* section = nullptr;
    } button;
};

extern const std::array<VerbInfo, 10> kVerbs;

// The row of `verb`.
const VerbInfo& verb_info(Verb verb);

// A picture taken: its id, the soonest its refresh may start, and the waiting one it replaced.
nlohmann::json queued_json(const Queued& q);

// The table as the page reads it: each verb's name, what it takes and does, its paths and its
// button.
nlohmann::json page_verbs();

}  // namespace epdserve

#endif
