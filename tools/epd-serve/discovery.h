// A panel's MQTT topics, and the device config that Home Assistant's MQTT discovery reads to
// show the panel with its entities.
#ifndef EPD_SERVE_DISCOVERY_H
#define EPD_SERVE_DISCOVERY_H

#include <string>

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
    // Where a verb is taken: epaper29/<node>/<name>, or epaper29/all/<name> for every node.
    std::string command(const VerbInfo& verb, bool all) const;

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
    // Retained: the last error, {"error", "topic", "at"}.
    std::string error;
    // Home Assistant's device config.
    std::string discovery;
};

// The device config: the device and this program as its origin, the image of what is shown,
// an entity for each verb that has one (a text to send, buttons), sensors for the state and
// the last refresh, and the availability topic shared by all of them.
std::string discovery_config(const Topics& topics);

}  // namespace epdserve

#endif
