#include "discovery.h"

#include <nlohmann/json.hpp>

#include "epd_convert.h"

namespace epdserve {

namespace {

using nlohmann::json;

// Home Assistant's text entity takes at most this many characters.
constexpr int kLongestHomeAssistantText = 255;

}  // namespace

Topics::Topics(const std::string& node_id)
    : node(node_id),
      base(std::string(kTopicRoot) + "/" + node_id),
      availability(base + "/availability"),
      frame(base + "/frame"),
      state(base + "/state"),
      last_refresh(base + "/last_refresh"),
      next_refresh(base + "/next_refresh"),
      error(base + "/error"),
      discovery(std::string(kDiscoveryPrefix) + "/device/" + node_id + "/config") {}

std::string Topics::command(Verb verb, bool all) const {
    for (const VerbName& v : kVerbs) {
        if (v.verb == verb) {
            return (all ? std::string(kTopicRoot) + "/" + kAllNodes : base) + "/" + v.name;
        }
    }
    return base;
}

std::string discovery_config(const Topics& t) {
    const std::string id = std::string(kTopicRoot) + "_" + t.node;
    const auto component = [&id](const char* platform, const char* key, const char* name) {
        return json{{"p", platform}, {"unique_id", id + "_" + key}, {"name", name}};
    };
    json frame = component("image", "frame", "Shown");
    frame["image_topic"] = t.frame;
    frame["content_type"] = "image/png";
    json text = component("text", "text", "Text");
    text["command_topic"] = t.command(Verb::Text, false);
    text["max"] = kLongestHomeAssistantText;
    json next = component("button", "next", "Next");
    next["command_topic"] = t.command(Verb::Next, false);
    json refresh = component("button", "refresh", "Refresh");
    refresh["command_topic"] = t.command(Verb::Refresh, false);
    json state = component("sensor", "state", "State");
    state["state_topic"] = t.state;
    state["device_class"] = "enum";
    state["options"] = {"idle", "converting", "refreshing", "waiting"};
    json last = component("sensor", "last_refresh", "Last refresh");
    last["state_topic"] = t.last_refresh;
    last["device_class"] = "timestamp";

    const json config = {
        {"dev",
         {{"ids", {id}},
          {"name", "e-paper panel " + t.node},
          {"mf", "epaper29"},
          {"mdl", "2.9-inch four-colour e-paper panel, 168 x 384"},
          {"sw", epdconv::kVersion}}},
        {"o", {{"name", "epd-serve"}, {"sw", epdconv::kVersion}}},
        {"availability_topic", t.availability},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"qos", 1},
        {"cmps",
         {{"frame", frame},
          {"text", text},
          {"next", next},
          {"refresh", refresh},
          {"state", state},
          {"last_refresh", last}}},
    };
    return config.dump();
}

}  // namespace epdserve
