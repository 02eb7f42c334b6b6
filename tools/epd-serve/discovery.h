// A panel's MQTT topics, and the device config that Home Assistant's MQTT discovery reads to
// show the panel with its entities.
#ifndef EPD_SERVE_DISCOVERY_H
#define EPD_SERVE_DISCOVERY_H

#include <string>
#include <vector>

#include "verbs.h"

namespace epdserve {

inline constexpr const char* kTopicRoot = "epaper29";
inline constexpr const char* kAllNodes = "all";
inline constexpr const char* kDiscoveryPrefix = "homeassistant";
// Home Assistant says "online" here when it starts (its birth) and "offline" as its will.
inline constexpr const char* kHomeAssistantStatus = "homeassistant/status";

// Every topic of one node; `node` is a checked node id (check_node_id).
struct Topics {
    explicit Topics(const std::string& node);

    std::string node;
    std::string base;  // epaper29/<node>
    // Where a verb is taken: epaper29/<node>/<name>, or epaper29/all/<name> for every node;
    // a word that sets a state on <name>/set.
    std::string command(const VerbInfo& verb, bool all) const;
    // Retained: the state a word sets, epaper29/<node>/<name>.
    std::string state_of(const VerbInfo& verb) const;

    // Retained: "online" or "offline" (the last will).
    std::string availability;
    // Retained: the shown picture as a PNG; empty before the first refresh.
    std::string frame;
    // Retained: idle, converting, refreshing or waiting.
    std::string state;
    // Retained: when the shown picture was refreshed, and the soonest the next refresh may
    // start, as ISO 8601 UTC times; empty (cleared) when there is none.
    std::string last_refresh;
    std::string next_refresh;
    // Retained: the last error, {"error", "source", "at"}.
    std::string error;
    // Retained: what is shown, {"what", "text", "since"}, "text" the text's lines (empty for a
    // picture); none before the first refresh.
    std::string shown;
    // The device's id in Home Assistant, and the topic of its config: epaper29_<node>, so
    // that another program's device of the same name does not take its place.
    std::string device_id;
    std::string discovery;
    // Where releases before this one put the config, with the bare node id: cleared once when
    // what is there is this panel's, so that an upgraded panel does not appear twice.
    std::string earlier_discovery;
};

// Whether `payload`, found on topics.earlier_discovery, is this panel's device config and not
// another program's device of the same name.
bool is_our_earlier_config(const Topics& topics, const std::string& payload);

// What the device config says beyond the topics.
struct DeviceInfo {
    // The service runs playlists, and offers their entities; their names, the select's options.
    bool playlists = false;
    std::vector<std::string> playlist_names;
    std::string area;      // the room suggested; empty: none
    std::string page_url;  // the service's page; empty: none said
};

// The device config: the device and this program as its origin, the image of what is shown,
// an entity for each verb that has one (a text to send, buttons, the pause's switch, the
// playlists' select), sensors for the state, the last and the next refresh and the last error,
// and the availability topic shared by all.
std::string discovery_config(const Topics& topics, const DeviceInfo& device);

// The address of the project's support, this build's (empty: none was given to the build).
std::string support_url();

}  // namespace epdserve

#endif
