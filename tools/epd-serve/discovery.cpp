#include "discovery.h"

#include <nlohmann/json.hpp>

#include "epaper29_version.h"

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

std::string Topics::command(const VerbInfo& verb, bool all) const {
    return (all ? std::string(kTopicRoot) + "/" + kAllNodes : base) + "/" + verb.name;
}

std::string discovery_config(const Topics& t) {
    const std::string id = std::string(kTopicRoot) + "_" + t.node;
    const auto component = [&id](const char* platform, const char* key, const char* name) {
        return json{{"p", platform}, {"unique_id", id + "_" + key}, {"name", name}};
    };
    json cmps = json::object();
    for (const VerbInfo& v : kVerbs) {
        if (v.entity.platform == nullptr || v.no_mqtt != nullptr) {
            continue;
        }
        json c = component(v.entity.platform, v.name, v.entity.name);
        c["command_topic"] = t.command(v, false);
        if (std::string(v.entity.platform) == "text") {
            c["max"] = kLongestHomeAssistantText;
        }
        cmps[v.name] = c;
    }
    cmps["frame"] = component("image", "frame", "Shown");
    cmps["frame"]["image_topic"] = t.frame;
    cmps["frame"]["content_type"] = "image/png";
    cmps["state"] = component("sensor", "state", "State");
    cmps["state"]["state_topic"] = t.state;
    cmps["state"]["device_class"] = "enum";
    cmps["state"]["options"] = {"idle", "converting", "refreshing", "waiting"};
    cmps["last_refresh"] = component("sensor", "last_refresh", "Last refresh");
    cmps["last_refresh"]["state_topic"] = t.last_refresh;
    cmps["last_refresh"]["device_class"] = "timestamp";

    const json config = {
        {"dev",
         {{"ids", {id}},
          {"name", "e-paper panel " + t.node},
          {"mf", "epaper29"},
          {"mdl", "2.9-inch four-colour e-paper panel, 168 x 384"},
          {"sw", EPAPER29_VERSION}}},
        {"o", {{"name", "epd-serve"}, {"sw", EPAPER29_VERSION}}},
        {"availability_topic", t.availability},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"qos", 1},
        {"cmps", cmps},
    };
    return config.dump();
}

}  // namespace epdserve
