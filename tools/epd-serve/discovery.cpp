/*
 * Derives a panel's MQTT topics from its node id and builds the JSON that announces the panel to
 * Home Assistant. discovery_config takes its topics from a Topics, adding one component for each
 * suitable row of kVerbs and then fixed ones for the picture and the sensors.
 * is_our_earlier_config reads such a JSON back, looking for the device_id that discovery_config
 * writes.
 */
#include "discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "epaper29_version.h"

namespace epdserve {

namespace {

using nlohmann::json;

// Home Assistant's text entity takes at most this many characters.
constexpr int kLongestHomeAssistantText = 255;

}  // namespace

// For the node kitchen, base is epaper29/kitchen, device_id is epaper29_kitchen and discovery is
// homeassistant/device/epaper29_kitchen/config. Members are initialized in the order the struct
// declares them, so base must stay ahead of the topics built on it, and device_id ahead of
// discovery.
Topics::Topics(const std::string& node_id)
    : node(node_id),
      base(std::string(kTopicRoot) + "/" + node_id),
      availability(base + "/availability"),
      frame(base + "/frame"),
      state(base + "/state"),
      last_refresh(base + "/last_refresh"),
      next_refresh(base + "/next_refresh"),
      error(base + "/error"),
      shown(base + "/shown"),
      device_id(std::string(kTopicRoot) + "_" + node_id),
      discovery(std::string(kDiscoveryPrefix) + "/device/" + device_id + "/config"),
      earlier_discovery(std::string(kDiscoveryPrefix) + "/device/" + node_id + "/config") {}

// The /set keeps a word's command off the topic that state_of gives, where the retained state
// lies.
std::string Topics::command(const VerbInfo& verb, bool all) const {
    return (all ? std::string(kTopicRoot) + "/" + kAllNodes : base) + "/" + verb.name +
           (verb.takes == Takes::Word ? "/set" : "");
}

std::string Topics::state_of(const VerbInfo& verb) const {
    return base + "/" + verb.name;
}

std::string support_url() {
    return EPD_SUPPORT_URL;
}

std::string discovery_config(const Topics& t, const DeviceInfo& device) {
    const bool playlists = device.playlists;
    const std::string& id = t.device_id;
    // The unique_id joins device and key, as epaper29_kitchen_error, which keeps two panels'
    // entities apart. Home Assistant takes a changed key for a new entity.
    const auto component = [&id](const char* platform, const char* key, const char* name) {
        return json{{"p", platform}, {"unique_id", id + "_" + key}, {"name", name}};
    };
    json cmps = json::object();
    for (const VerbInfo& v : kVerbs) {
        if (v.entity.platform == nullptr || v.no_mqtt != nullptr ||
            (v.entity.playlist && !playlists)) {
            continue;
        }
        json c = component(v.entity.platform, v.name, v.entity.name);
        c["command_topic"] = t.command(v, false);
        const std::string platform = v.entity.platform;
        if (platform == "text") {
            // What the panel shows, not what was typed: a refused text does not appear.
            c["max"] = kLongestHomeAssistantText;
            c["state_topic"] = t.shown;
            c["value_template"] =
                "{{ value_json.text[:" + std::to_string(kLongestHomeAssistantText) + "] }}";
        }
        if (v.takes == Takes::Word) {
            c["state_topic"] = t.state_of(v);  // a switch's ON and OFF, a select's option
        }
        if (platform == "select") {
            c["options"] = device.playlist_names;
        }
        // The fixed components below are assigned to the same object later, so a verb named frame,
        // state, last_refresh, next_refresh or error would lose its entity to them.
        cmps[v.name] = c;
    }
    // What is shown, with what it is and since when as attributes.
    cmps["frame"] = component("image", "frame", "Shown");
    cmps["frame"]["image_topic"] = t.frame;
    cmps["frame"]["content_type"] = "image/png";
    cmps["frame"]["json_attributes_topic"] = t.shown;
    // The sensors of the retained state, each a diagnostic of the panel's.
    const auto sensor = [&](const char* key, const char* name, const std::string& topic,
                            const char* device_class) {
        json c = component("sensor", key, name);
        c["state_topic"] = topic;
        c["entity_category"] = "diagnostic";
        if (device_class != nullptr) {
            c["device_class"] = device_class;
        }
        cmps[key] = c;
    };
    sensor("state", "State", t.state, "enum");
    // An enum sensor accepts only the options listed, so a new word on the state topic has to be
    // added here too.
    cmps["state"]["options"] = {"idle", "converting", "refreshing", "waiting"};
    sensor("last_refresh", "Last refresh", t.last_refresh, "timestamp");
    sensor("next_refresh", "Next refresh", t.next_refresh, "timestamp");
    // The error topic's JSON: its words as the state (at most 255 characters in Home
    // Assistant), the whole of it, with where and when, as attributes.
    sensor("error", "Last error", t.error, nullptr);
    cmps["error"]["value_template"] = "{{ value_json.error[:255] }}";
    cmps["error"]["json_attributes_topic"] = t.error;

    // Home Assistant knows the device by "ids", and is_our_earlier_config searches the same list
    // for device_id.
    json dev = {{"ids", {id}},
                {"name", "e-paper panel " + t.node},
                {"mf", "epaper29"},
                {"mdl", "2.9-inch four-colour e-paper panel, 168 x 384"},
                {"sw", EPAPER29_VERSION}};
    if (!device.page_url.empty()) {
        dev["cu"] = device.page_url;
    }
    if (!device.area.empty()) {
        dev["sa"] = device.area;
    }
    json origin = {{"name", "epd-serve"}, {"sw", EPAPER29_VERSION}};
    if (!support_url().empty()) {
        origin["url"] = support_url();
    }
    // Availability and qos stand at the top level and so hold for all components. The two payloads
    // must match the words published on the availability topic.
    const json config = {
        {"dev", dev},
        {"o", origin},
        {"availability_topic", t.availability},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"qos", 1},
        {"cmps", cmps},
    };
    // dump() throws on a string that is not UTF-8, which goes for the playlist names and the area
    // as well.
    return config.dump();
}

bool is_our_earlier_config(const Topics& topics, const std::string& payload) {
    // Without exceptions, an empty payload or broken JSON gives a discarded value; that is no
    // object, so the answer is false.
    const json config = json::parse(payload, nullptr, false);
    if (!config.is_object() || !config.contains("dev") || !config["dev"].is_object()) {
        return false;
    }
    const json ids = config["dev"].value("ids", json::array());
    // For the node kitchen, ["epaper29_kitchen"] matches and ["kitchen"] does not; a bare string
    // in place of the list gives false.
    return ids.is_array() && std::find(ids.begin(), ids.end(), topics.device_id) != ids.end();
}

}  // namespace epdserve
