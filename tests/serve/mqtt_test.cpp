// epd-serve's MQTT side against Debian's Mosquitto, started here on a free loopback port: what
// the commands show, the state and availability it keeps on the broker, Home Assistant's
// device config, a broker that goes away and comes back, and several panels on one broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "broker.h"
#include "discovery.h"
#include "epd_convert.h"
#include "fixtures.h"
#include "picture_server.h"
#include "serve_process.h"
#include "verbs.h"

namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using nlohmann::json;
using servetest::Broker;
using servetest::Message;
using servetest::PictureServer;
using servetest::ServeProcess;
using servetest::shown_id;
using servetest::Watcher;

#define SKIP_WITHOUT_MOSQUITTO()                                                        \
    if (const std::string missing = servetest::mosquitto_missing(); !missing.empty()) { \
        GTEST_SKIP() << "no " << missing << ", in tools/debian-packages-test.txt";      \
    }

std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

epdconv::Picture gradient(int width, int height) {
    epdconv::Picture p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(255 * x / width),
                                         static_cast<std::uint8_t>(255 * y / height),
                                         static_cast<std::uint8_t>(255 - 255 * x / width), 255});
        }
    }
    return p;
}

std::vector<std::string> mqtt_args(const Broker& broker, const std::string& node,
                                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--min-interval", "0",           "--mqtt",
                                     broker.url(),     "--mqtt-node", node};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A broker of the test's own with a client watching it, and epd-serve on it.
class MqttTest : public ::testing::Test {
   protected:
    void SetUp() override {
        SKIP_WITHOUT_MOSQUITTO();
        broker_.emplace(dir_.path());
        ASSERT_TRUE(broker_->running());
        watch_.emplace(broker_->port());
        ASSERT_TRUE(watch_->connected());
    }

    // epd-serve as `node`, in a folder of its own, once the broker has heard it is online.
    std::unique_ptr<ServeProcess> serve(const std::string& node, std::vector<std::string> more = {},
                                        std::map<std::string, std::string> env = {}) {
        const fs::path dir = dir_.path() / node;
        fs::create_directories(dir);
        auto s = std::make_unique<ServeProcess>(dir, mqtt_args(*broker_, node, more), env);
        EXPECT_TRUE(s->listening()) << s->err();
        EXPECT_TRUE(watch_->wait_for_payload("epaper29/" + node + "/availability", "online"))
            << s->err();
        return s;
    }

    TempDir dir_;
    std::optional<Broker> broker_;
    std::optional<Watcher> watch_;
};

bool shows(const ServeProcess& serve, std::uint64_t id) {
    return serve.wait_for(
        [id](const json& s) { return shown_id(s) == id && s["state"] == "idle"; });
}

// One picture or text, sent over MQTT and over HTTP: the panel gets the same frame twice.
struct Pair {
    const char* name;
    const char* topic;  // under epaper29/<node>/
    std::string payload;
    std::map<std::string, std::string> options;  // user properties
    std::string path;                            // the HTTP request's
    std::string body;
};

TEST_F(MqttTest, PicturesAndTextsGiveTheFramesOfTheHttpApi) {
    const auto serve = this->serve("frame");
    const std::string jpeg = as_string(fixtures::jpeg_of(gradient(300, 200)));
    const json text = {{"text", "Grüße\n23 °C"}, {"color", "red"}, {"size", 40}};
    // clang-format off
    const Pair pairs[] = {
        {"PictureWithOptions", "picture", jpeg, {{"fit", "crop"}, {"dither", "atkinson"}},
         "/api/picture?fit=crop&dither=atkinson", jpeg},
        {"TextAsJson", "text", text.dump(), {}, "/api/text", text.dump()},
        // Home Assistant's text entity and a shell send plain UTF-8.
        {"PlainText", "text", "Back at 3\nthe kettle is on\n", {}, "/api/text",
         json{{"text", "Back at 3\nthe kettle is on"}}.dump()},
    };
    // clang-format on
    std::uint64_t id = 0;
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        watch_->publish(std::string("epaper29/frame/") + p.topic, p.payload, false, p.options);
        ASSERT_TRUE(shows(*serve, ++id)) << serve->err();
        const auto res = serve->client().Post(
            p.path, p.body, p.path == "/api/text" ? "application/json" : "image/jpeg");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 202) << res->body;
        ASSERT_TRUE(shows(*serve, ++id)) << serve->err();
        const auto frames = serve->frames();
        ASSERT_EQ(frames.size(), id);
        EXPECT_EQ(frames[id - 2], frames[id - 1]);
    }
    // What the broker keeps is what the HTTP side says.
    const std::string png = serve->client().Get("/api/frame.png")->body;
    EXPECT_TRUE(watch_->wait_for_payload("epaper29/frame/frame", png));
    EXPECT_TRUE(watch_->wait_for_payload("epaper29/frame/last_refresh",
                                         serve->status()["shown"]["since"].get<std::string>()));
    EXPECT_TRUE(watch_->wait_for_payload("epaper29/frame/state", "idle"));
}

// Every verb the table gives MQTT is taken on its topic and does what it does over HTTP; the
// others are not subscribed to, and their row says why.
TEST_F(MqttTest, EveryVerbOfTheTableIsTakenOnItsTopic) {
    const fs::path config = dir_.path() / "serve.toml";
    std::ofstream(config) << "[[playlist]]\nname = \"only\"\nevery = 1440\n"
                             "[[playlist.entry]]\ntext = \"one\"\n"
                             "[[playlist.entry]]\ntext = \"two\"\n";
    const std::string png = as_string(fixtures::png_of(gradient(40, 30)));
    PictureServer pictures;
    pictures.server().Get("/p.png", [&png](const httplib::Request&, httplib::Response& res) {
        res.set_content(png, "image/png");
    });
    const auto serve = this->serve("verbs", {"--config", config.string()});
    const epdserve::Topics topics("verbs");
    const auto paused = [&serve](bool p) {
        return serve->wait_for([p](const json& s) { return s["playlist"]["paused"] == p; });
    };
    std::uint64_t id = 0;
    // The day's time passed with nothing shown: the playlist shows at the start.
    ASSERT_TRUE(shows(*serve, ++id)) << serve->err();
    // What each verb is sent and how the test sees it done, by the verb's name.
    const std::map<std::string, std::pair<std::string, std::function<bool()>>> walks = {
        {"picture",
         {as_string(fixtures::png_of(gradient(40, 30))), [&] { return shows(*serve, ++id); }}},
        {"text", {"Hello", [&] { return shows(*serve, ++id); }}},
        {"picture_url",
         {pictures.url("/p.png"),
          [&] { return shows(*serve, ++id) && serve->frames().back() == serve->frames()[1]; }}},
        {"next",
         {"PRESS",
          [&] { return shows(*serve, ++id) && serve->status()["shown"]["what"] == "text: two"; }}},
        {"pause", {"PRESS", [&] { return paused(true); }}},
        {"resume", {"PRESS", [&] { return paused(false); }}},
        {"paused", {"ON", [&] { return paused(true); }}},
        // Its next entry, the first again.
        {"playlist",
         {"only",
          [&] { return shows(*serve, ++id) && serve->status()["shown"]["what"] == "text: one"; }}},
        {"refresh", {"PRESS", [&] { return shows(*serve, ++id); }}},
    };
    for (const epdserve::VerbInfo& v : epdserve::kVerbs) {
        SCOPED_TRACE(v.name);
        if (v.no_mqtt != nullptr) {
            EXPECT_EQ(walks.count(v.name), 0u);
            continue;
        }
        const auto walk = walks.find(v.name);
        ASSERT_NE(walk, walks.end()) << "a verb over MQTT the test does not walk";
        watch_->publish(topics.command(v, false), walk->second.first);
        EXPECT_TRUE(walk->second.second()) << serve->err();
    }
    EXPECT_EQ(serve->err().find("epaper29/verbs/"), std::string::npos) << serve->err();
}

TEST_F(MqttTest, BadMessagesAreReportedAndTheServiceGoesOn) {
    const std::string png = as_string(fixtures::png_of(gradient(40, 30)));
    const struct {
        const char* name;
        const char* topic;
        std::string payload;
        std::map<std::string, std::string> options;
        bool retain;
        const char* says;
    } cases[] = {
        {"NotAPicture", "picture", "hello", {}, false, "not a PNG, JPEG or WebP"},
        {"Truncated", "picture", png.substr(0, png.size() / 2), {}, false, "truncated"},
        {"UnknownOption", "picture", png, {{"sharpen", "1"}}, false, "unknown option sharpen"},
        {"TooLarge",
         "picture",
         std::string((32u << 20) + 1, '\0'),
         {},
         false,
         "larger than 32 MiB"},
        {"UnknownField",
         "text",
         R"({"text": "a", "colour": "red"})",
         {},
         false,
         "unknown option colour"},
        {"FontFile", "text", R"({"text": "a", "font": "/etc/passwd"})", {}, false, "not a file"},
        {"NotUtf8", "text", "caf\xE9", {}, false, "not UTF-8"},
        {"Retained", "text", "again and again", {}, true, "retained"},
        {"NoPlaylist", "next", "PRESS", {}, false, "no playlist"},
        {"NothingToRefresh", "refresh", "PRESS", {}, false, "nothing has been shown yet"},
    };
    const auto serve = this->serve("bad");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string topic = std::string("epaper29/bad/") + k.topic;
        watch_->publish(topic, k.payload, k.retain, k.options);
        ASSERT_TRUE(watch_->wait_for("epaper29/bad/error", [&](const Message& m) {
            const json e = json::parse(m.payload, nullptr, false);
            return e.is_object() && e["source"] == topic &&
                   e["error"].get<std::string>().find(k.says) != std::string::npos;
        })) << serve->err();
        if (k.retain) {
            watch_->publish(topic, "", true);
        }
    }
    EXPECT_TRUE(serve->frames().empty());
    EXPECT_NE(serve->err().find("epaper29/bad/picture: not a PNG"), std::string::npos)
        << serve->err();
    watch_->publish("epaper29/bad/text", "fine");
    ASSERT_TRUE(shows(*serve, 1)) << serve->err();
    // The refresh button shows the same picture again.
    watch_->publish("epaper29/bad/refresh", "PRESS");
    ASSERT_TRUE(shows(*serve, 2)) << serve->err();
    const auto frames = serve->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frames[1]);
}

TEST_F(MqttTest, NextPauseAndResumeSteerThePlaylist) {
    std::ofstream(dir_ / "panel.toml") << "[[playlist]]\nevery = 600\n"
                                          "[[playlist.entry]]\ntext = \"one\"\n"
                                          "[[playlist.entry]]\ntext = \"two\"\n";
    const auto serve = this->serve("shelf", {"--config", (dir_ / "panel.toml")});
    const auto paused = [&] {
        const auto res = serve->client().Get("/api/playlist");
        return res ? json::parse(res->body, nullptr, false).value("paused", false) : false;
    };
    ASSERT_TRUE(shows(*serve, 1)) << "the start shows the time missed: " << serve->err();
    watch_->publish("epaper29/shelf/next", "PRESS");
    ASSERT_TRUE(shows(*serve, 2)) << serve->err();
    EXPECT_NE(serve->status()["shown"]["what"].get<std::string>().find("text: "),
              std::string::npos);
    // The next refresh the broker is told of is the playlist's next change.
    const json planned = json::parse(serve->client().Get("/api/playlist")->body);
    ASSERT_TRUE(planned["next_change"].is_string()) << planned;
    EXPECT_TRUE(watch_->wait_for_payload("epaper29/shelf/next_refresh", planned["next_change"]));
    watch_->publish("epaper29/all/pause", "");
    ASSERT_TRUE(serve->wait_for([&](const json&) { return paused(); })) << serve->err();
    watch_->publish("epaper29/shelf/resume", "");
    ASSERT_TRUE(serve->wait_for([&](const json&) { return !paused(); })) << serve->err();
    EXPECT_TRUE(watch_->on("epaper29/shelf/error").empty() ||
                watch_->on("epaper29/shelf/error").back().payload.empty())
        << watch_->on("epaper29/shelf/error").back().payload;
}

TEST_F(MqttTest, HomeAssistantFindsTheDeviceAgainAfterItsRestartAndForgetsIt) {
    const std::string topic = "homeassistant/device/epaper29_hall/config";
    const auto has_config = [](const Message& m) { return !m.payload.empty(); };
    auto serve = this->serve("hall");
    ASSERT_TRUE(watch_->wait_for(topic, has_config));
    const json config = json::parse(watch_->on(topic).back().payload, nullptr, false);
    ASSERT_TRUE(config.is_object()) << watch_->on(topic).back().payload;

    // What a device config must hold, and the entities a panel has.
    EXPECT_FALSE(config["dev"]["ids"].empty());
    EXPECT_TRUE(config["dev"]["name"].is_string());
    EXPECT_TRUE(config["o"]["name"].is_string());
    EXPECT_EQ(config["availability_topic"], "epaper29/hall/availability");
    std::set<std::string> unique_ids;
    std::map<std::string, std::string> platforms;
    for (const auto& [key, c] : config["cmps"].items()) {
        platforms[key] = c["p"];
        unique_ids.insert(c["unique_id"].get<std::string>());
    }
    // No playlist: no Next, which could only fail.
    EXPECT_EQ(platforms, (std::map<std::string, std::string>{{"frame", "image"},
                                                             {"text", "text"},
                                                             {"refresh", "button"},
                                                             {"state", "sensor"},
                                                             {"last_refresh", "sensor"},
                                                             {"next_refresh", "sensor"},
                                                             {"error", "sensor"}}));
    EXPECT_EQ(unique_ids.size(), platforms.size());
    const json& cmps = config["cmps"];
    EXPECT_EQ(cmps["frame"]["content_type"], "image/png");
    EXPECT_LE(cmps["text"]["max"].get<int>(), 255);
    EXPECT_EQ(cmps["last_refresh"]["device_class"], "timestamp");
    EXPECT_EQ(cmps["next_refresh"]["device_class"], "timestamp");
    EXPECT_EQ(cmps["error"]["json_attributes_topic"], "epaper29/hall/error");

    // The topics it names are the ones the service keeps and takes.
    ASSERT_TRUE(watch_->wait_for_payload(cmps["state"]["state_topic"], "idle"));
    watch_->publish(cmps["text"]["command_topic"], "from Home Assistant");
    ASSERT_TRUE(shows(*serve, 1)) << serve->err();
    EXPECT_TRUE(watch_->wait_for_payload(cmps["frame"]["image_topic"],
                                         serve->client().Get("/api/frame.png")->body));
    EXPECT_TRUE(watch_->wait_for_payload(cmps["last_refresh"]["state_topic"],
                                         serve->status()["shown"]["since"]));

    // Home Assistant starts again: the config comes again without its asking.
    watch_->publish(topic, "", true);
    ASSERT_TRUE(watch_->wait_for_payload(topic, ""));
    watch_->publish("homeassistant/status", "online");
    EXPECT_TRUE(watch_->wait_for(topic, has_config)) << serve->err();
    EXPECT_EQ(watch_->on(topic).back().payload, config.dump());

    EXPECT_EQ(WTERMSIG(serve->stop(SIGTERM)), SIGTERM);
    EXPECT_TRUE(watch_->wait_for_payload("epaper29/hall/availability", "offline"));
    serve.reset();

    const auto r = fixtures::run(
        dir_.path(), "EPD_SIM_FAULT=no-gpiochip " + std::string(EPD_SERVE_BIN) + " --mqtt " +
                         broker_->url() + " --mqtt-node hall --mqtt-forget");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(watch_->wait_for_payload(topic, ""));
    // A client that comes now finds nothing of the panel.
    Watcher later(broker_->port());
    ASSERT_TRUE(later.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* gone :
         {"homeassistant/device/epaper29_hall/config", "epaper29/hall/frame", "epaper29/hall/shown",
          "epaper29/hall/state", "epaper29/hall/availability"}) {
        EXPECT_TRUE(later.on(gone).empty()) << gone;
    }
}

// The keys Home Assistant's MQTT discovery takes, from its documentation of device-based
// discovery and of each platform (home-assistant.io/integrations/mqtt, image.mqtt, text.mqtt,
// button.mqtt, sensor.mqtt, switch.mqtt, select.mqtt): a key it does not know is an error in
// its log and the entity is not made; a required one missing, the same.
struct PlatformKeys {
    std::set<std::string> required;
    std::set<std::string> accepted;
};
const std::set<std::string> kEveryEntity = {"p",
                                            "platform",
                                            "unique_id",
                                            "name",
                                            "icon",
                                            "entity_category",
                                            "entity_picture",
                                            "enabled_by_default",
                                            "qos",
                                            "encoding",
                                            "object_id",
                                            "default_entity_id",
                                            "json_attributes_topic",
                                            "json_attributes_template",
                                            "availability_topic",
                                            "availability",
                                            "availability_mode",
                                            "availability_template",
                                            "payload_available",
                                            "payload_not_available"};
const std::map<std::string, PlatformKeys> kPlatforms = {
    {"image", {{}, {"image_topic", "content_type", "image_encoding", "url_topic", "url_template"}}},
    {"text",
     {{"command_topic"},
      {"command_template", "max", "min", "mode", "pattern", "retain", "state_topic",
       "value_template"}}},
    {"button",
     {{}, {"command_topic", "command_template", "device_class", "payload_press", "retain"}}},
    {"sensor",
     {{"state_topic"},
      {"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
       "suggested_display_precision", "state_class", "unit_of_measurement", "value_template"}}},
    {"switch",
     {{"command_topic"},
      {"command_template", "device_class", "optimistic", "payload_off", "payload_on", "retain",
       "state_off", "state_on", "state_topic", "value_template"}}},
    {"select",
     {{"command_topic", "options"},
      {"command_template", "optimistic", "retain", "state_topic", "value_template"}}},
};
// The device (`dev`, abbreviated as the discovery payload may), the origin (`o`), and what a
// device config holds besides its components.
const std::set<std::string> kDeviceKeys = {"ids", "name", "mf", "mdl", "mdl_id", "sw",
                                           "hw",  "sn",   "cu", "sa",  "cns",    "via_device"};
const std::set<std::string> kOriginKeys = {"name", "sw", "url"};
const std::set<std::string> kTopLevel = {"dev",
                                         "o",
                                         "cmps",
                                         "availability_topic",
                                         "payload_available",
                                         "payload_not_available",
                                         "qos",
                                         "state_topic",
                                         "command_topic",
                                         "encoding",
                                         "~"};

std::vector<std::string> keys_not_in(const json& object, const std::set<std::string>& known) {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : object.items()) {
        if (known.count(key) == 0) {
            unknown.push_back(key);
        }
    }
    return unknown;
}

json config_of(Watcher& watch, const std::string& node) {
    const std::string topic = "homeassistant/device/epaper29_" + node + "/config";
    EXPECT_TRUE(watch.wait_for(topic, [](const Message& m) { return !m.payload.empty(); }));
    const auto got = watch.on(topic);
    return got.empty() ? json() : json::parse(got.back().payload, nullptr, false);
}

TEST_F(MqttTest, TheDeviceConfigHoldsOnlyWhatHomeAssistantTakes) {
    std::ofstream(dir_ / "two.toml") << "[[playlist]]\nname = \"morning\"\nevery = 600\n"
                                        "[[playlist.entry]]\ntext = \"Good morning\"\n"
                                        "[[playlist]]\nname = \"album\"\nevery = 600\n"
                                        "[[playlist.entry]]\ntext = \"A photo\"\n";
    const auto serve = this->serve("keys", {"--config", (dir_ / "two.toml"), "--mqtt-area", "Hall",
                                            "--mqtt-page-url", "http://panel.lan:8029/"});
    const json config = config_of(*watch_, "keys");
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(keys_not_in(config, kTopLevel), std::vector<std::string>{});
    EXPECT_EQ(keys_not_in(config["dev"], kDeviceKeys), std::vector<std::string>{});
    EXPECT_EQ(keys_not_in(config["o"], kOriginKeys), std::vector<std::string>{});
    EXPECT_TRUE(config["o"]["name"].is_string());
    EXPECT_EQ(config["dev"]["cu"], "http://panel.lan:8029/");
    EXPECT_EQ(config["dev"]["sa"], "Hall");
    std::set<std::string> platforms;
    for (const auto& [key, c] : config["cmps"].items()) {
        SCOPED_TRACE(key);
        const std::string platform = c.value("p", "");
        const auto known = kPlatforms.find(platform);
        ASSERT_NE(known, kPlatforms.end()) << platform;
        platforms.insert(platform);
        std::set<std::string> taken = kEveryEntity;
        taken.insert(known->second.required.begin(), known->second.required.end());
        taken.insert(known->second.accepted.begin(), known->second.accepted.end());
        EXPECT_EQ(keys_not_in(c, taken), std::vector<std::string>{});
        for (const std::string& k : known->second.required) {
            EXPECT_TRUE(c.contains(k)) << k;
        }
        if (c.contains("entity_category")) {
            EXPECT_TRUE(c["entity_category"] == "diagnostic" || c["entity_category"] == "config");
        }
    }
    EXPECT_EQ(platforms.size(), kPlatforms.size()) << "every platform of the table is used";
    const json& cmps = config["cmps"];
    EXPECT_EQ(cmps["playlist"]["options"], (json{"morning", "album"}));
    EXPECT_EQ(cmps["text"]["state_topic"], cmps["frame"]["json_attributes_topic"]);

    // A configuration read again with other playlists: the select's options follow.
    std::ofstream(dir_ / "two.toml") << "[[playlist]]\nname = \"evening\"\nevery = 600\n"
                                        "[[playlist.entry]]\ntext = \"Good evening\"\n";
    ASSERT_EQ(kill(serve->pid(), SIGHUP), 0);
    ASSERT_TRUE(watch_->wait_for("homeassistant/device/epaper29_keys/config", [](const Message& m) {
        const json c = json::parse(m.payload, nullptr, false);
        return c.is_object() && c["cmps"]["playlist"]["options"] == json{"evening"};
    })) << serve->err();
}

// Home Assistant's Paused switch and Playlist select, through the topics the config names:
// each drives the playlists, and its state topic says what they do.
TEST_F(MqttTest, ThePausedSwitchAndThePlaylistSelectDriveThePlaylists) {
    std::ofstream(dir_ / "two.toml") << "[[playlist]]\nname = \"morning\"\nevery = 600\n"
                                        "[[playlist.entry]]\ntext = \"Good morning\"\n"
                                        "[[playlist]]\nname = \"album\"\nevery = 1440\n"
                                        "[[playlist.entry]]\ntext = \"A photo\"\n";
    const auto serve = this->serve("steer", {"--config", (dir_ / "two.toml")});
    const json cmps = config_of(*watch_, "steer")["cmps"];
    ASSERT_TRUE(shows(*serve, 1)) << "the start shows the time missed: " << serve->err();
    const std::string paused = cmps["paused"]["state_topic"];
    const std::string chosen = cmps["playlist"]["state_topic"];
    ASSERT_TRUE(watch_->wait_for_payload(paused, "OFF"));
    const auto playlist = [&serve] {
        return json::parse(serve->client().Get("/api/playlist")->body);
    };

    watch_->publish(cmps["paused"]["command_topic"], "ON");
    ASSERT_TRUE(watch_->wait_for_payload(paused, "ON")) << serve->err();
    EXPECT_EQ(playlist()["paused"], true);
    for (const char* name : {"album", "morning"}) {
        SCOPED_TRACE(name);
        const std::uint64_t before = shown_id(serve->status());
        watch_->publish(cmps["playlist"]["command_topic"], name);
        ASSERT_TRUE(shows(*serve, before + 1)) << serve->err();
        EXPECT_EQ(playlist()["playlist"], name);
        EXPECT_TRUE(watch_->wait_for_payload(chosen, name)) << serve->err();
    }
    watch_->publish(cmps["paused"]["command_topic"], "OFF");
    ASSERT_TRUE(watch_->wait_for_payload(paused, "OFF")) << serve->err();
    EXPECT_EQ(playlist()["paused"], false);

    // What the two do not take reaches the Last error sensor, and nothing changes.
    const struct {
        const char* entity;
        const char* payload;
        const char* says;
    } refused[] = {{"paused", "maybe", "ON or OFF"}, {"playlist", "evening", "no playlist named"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.entity);
        const std::string topic = cmps[r.entity]["command_topic"];
        watch_->publish(topic, r.payload);
        ASSERT_TRUE(watch_->wait_for(cmps["error"]["state_topic"], [&](const Message& m) {
            const json e = json::parse(m.payload, nullptr, false);
            return e.is_object() && e["source"] == topic &&
                   e["error"].get<std::string>().find(r.says) != std::string::npos;
        })) << serve->err();
    }
    EXPECT_EQ(watch_->on(paused).back().payload, "OFF");
    EXPECT_EQ(watch_->on(chosen).back().payload, "morning");
}

// The Text entity's state is the text the panel shows, not the one typed: a refused text
// leaves it as it was, and the refusal reaches the Last error sensor in a message's words.
TEST_F(MqttTest, TheTextsStateIsWhatIsShownAndARefusalIsTheLastError) {
    const auto serve = this->serve("words");
    const json cmps = config_of(*watch_, "words")["cmps"];
    const std::string shown = cmps["text"]["state_topic"];
    watch_->publish(cmps["text"]["command_topic"], "Back at 3\nthe kettle is on\n");
    ASSERT_TRUE(shows(*serve, 1)) << serve->err();
    ASSERT_TRUE(watch_->wait_for(shown, [](const Message&) { return true; }));
    const json about = json::parse(watch_->on(shown).back().payload);
    EXPECT_EQ(about["text"], "Back at 3\nthe kettle is on");
    EXPECT_EQ(about["what"], serve->status()["shown"]["what"]);
    EXPECT_EQ(about["since"], serve->status()["shown"]["since"]);

    watch_->publish(cmps["text"]["command_topic"], "{not json");
    ASSERT_TRUE(watch_->wait_for(cmps["error"]["state_topic"], [](const Message& m) {
        return json::parse(m.payload, nullptr, false).is_object();
    })) << serve->err();
    const std::string error =
        json::parse(watch_->on(cmps["error"]["state_topic"]).back().payload)["error"];
    EXPECT_NE(error.find("message"), std::string::npos) << error;
    EXPECT_EQ(error.find("body"), std::string::npos) << error;
    // A picture shown: the text's state is empty, not the text before.
    watch_->publish("epaper29/words/picture", as_string(fixtures::png_of(gradient(40, 30))));
    ASSERT_TRUE(shows(*serve, 2)) << serve->err();
    ASSERT_TRUE(watch_->wait_for(shown, [](const Message& m) {
        const json a = json::parse(m.payload, nullptr, false);
        return a.is_object() && a["text"] == "" && a["what"] != "";
    }));
    EXPECT_EQ(watch_->on(shown).size(), 2u) << "once for each picture shown";
}

// A picture by its address, as a camera's snapshot is sent from Home Assistant: fetched from a
// server on the loopback under the url entries' rules and shown as the same picture posted
// would be; what those rules refuse reaches the error state.
TEST_F(MqttTest, APictureByAddressIsFetchedUnderTheUrlEntriesRules) {
    // Before the server, which its handlers may still read from while it stops.
    const std::string jpeg = as_string(fixtures::jpeg_of(gradient(300, 200)));
    PictureServer pictures;
    pictures.server().Get("/snapshot.jpg",
                          [&jpeg](const httplib::Request&, httplib::Response& res) {
                              res.set_content(jpeg, "image/jpeg");
                          });
    pictures.server().Get("/huge.jpg", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string((32u << 20) + 1, '\0'), "image/jpeg");
    });
    pictures.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html></html>", "text/html");
    });
    pictures.server().Get("/slow.jpg", [&jpeg](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content(jpeg, "image/jpeg");
    });
    const auto serve = this->serve("cam");
    const std::string topic = "epaper29/cam/picture_url";
    watch_->publish(topic, pictures.url("/snapshot.jpg") + "\n", false, {{"fit", "crop"}});
    ASSERT_TRUE(shows(*serve, 1)) << serve->err();
    EXPECT_NE(serve->status()["shown"]["what"].get<std::string>().find("/snapshot.jpg"),
              std::string::npos);
    const auto res = serve->client().Post("/api/picture?fit=crop", jpeg, "image/jpeg");
    ASSERT_TRUE(res && res->status == 202);
    ASSERT_TRUE(shows(*serve, 2)) << serve->err();
    const auto frames = serve->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frames[1]) << "fetched as posted";

    const struct {
        const char* name;
        std::string payload;
        std::map<std::string, std::string> options;
        const char* says;
    } cases[] = {
        {"NotHttp", "ftp://127.0.0.1/snapshot.jpg", {}, "an http:// or https:// address"},
        {"Missing", pictures.url("/gone.jpg"), {}, "answered 404"},
        {"NotAPicture", pictures.url("/page"), {}, "not a PNG, JPEG or WebP"},
        {"TooLarge", pictures.url("/huge.jpg"), {}, "larger than 32 MiB"},
        {"TooSlow", pictures.url("/slow.jpg"), {{"timeout", "1"}}, "no answer within 1 s"},
        {"LongerThanAnAddress", "http://127.0.0.1/" + std::string(3000, 'a'), {}, "longer than"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        watch_->publish(topic, k.payload, false, k.options);
        ASSERT_TRUE(watch_->wait_for("epaper29/cam/error", [&](const Message& m) {
            const json e = json::parse(m.payload, nullptr, false);
            return e.is_object() && e["source"] == topic &&
                   e["error"].get<std::string>().find(k.says) != std::string::npos;
        })) << serve->err();
    }
    EXPECT_EQ(serve->frames().size(), 2u);
}

// From its start to its first refresh the service leaves no empty retained message (a timestamp
// sensor logs one as an invalid state, an image entity takes it for its picture), and says the
// frame once for each picture, not again when Home Assistant starts.
TEST_F(MqttTest, NothingIsRetainedBeforeItHasAValueAndTheFrameOncePerPicture) {
    // What an earlier release left: its own config under the bare node id, and another program's
    // device that happens to have the name of another panel.
    json earlier = {{"dev", {{"ids", {"epaper29_attic"}}, {"name", "e-paper panel attic"}}},
                    {"cmps", json::object()}};
    watch_->publish("homeassistant/device/attic/config", earlier.dump(), true);
    earlier["dev"]["ids"] = {"thermostat_1"};
    watch_->publish("homeassistant/device/cellar/config", earlier.dump(), true);
    ASSERT_TRUE(watch_->wait_for("homeassistant/device/attic/config",
                                 [](const Message& m) { return !m.payload.empty(); }));

    const auto attic = this->serve("attic");
    const auto cellar = this->serve("cellar");
    EXPECT_TRUE(watch_->wait_for_payload("homeassistant/device/attic/config", ""))
        << "the upgraded panel's earlier config is cleared";
    ASSERT_TRUE(watch_->wait_for("homeassistant/device/epaper29_cellar/config",
                                 [](const Message& m) { return !m.payload.empty(); }));
    watch_->publish("epaper29/attic/text", "first");
    ASSERT_TRUE(shows(*attic, 1)) << attic->err();
    ASSERT_TRUE(watch_->wait_for("epaper29/attic/frame", [](const Message&) { return true; }));
    watch_->publish("homeassistant/status", "online");
    const std::string config = "homeassistant/device/epaper29_attic/config";
    for (int i = 0; i < 100 && watch_->on(config).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(watch_->on(config).size(), 2u) << "the config again after Home Assistant's birth";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (const char* node : {"attic", "cellar"}) {
        for (const char* name :
             {"frame", "shown", "state", "last_refresh", "next_refresh", "error", "availability"}) {
            const std::string topic = std::string("epaper29/") + node + "/" + name;
            for (const Message& m : watch_->on(topic)) {
                EXPECT_FALSE(m.payload.empty()) << topic;
            }
        }
    }
    EXPECT_EQ(watch_->on("epaper29/attic/frame").size(), 1u);
    EXPECT_TRUE(watch_->on("epaper29/cellar/frame").empty()) << "nothing shown, no frame";
    const auto kept = watch_->on("homeassistant/device/cellar/config");
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(kept.back().payload.empty()) << "another program's device is left alone";
}

// Two services with one node id (Pis cloned from one SD card): one of them says why in one line
// and backs off for minutes, and the other keeps the node, instead of the two taking it from
// each other several times a second.
TEST_F(MqttTest, TwoServicesOfOneNodeSayItAndDoNotFight) {
    const auto first = this->serve("twin");
    const fs::path dir = dir_.path() / "twin-2";
    fs::create_directories(dir);
    const ServeProcess second(dir, mqtt_args(*broker_, "twin"));
    ASSERT_TRUE(second.listening()) << second.err();
    const std::string word = "another service using node id twin";
    const auto lines = [&word](const std::string& err) {
        std::vector<std::string> found;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) {
            if (l.find(word) != std::string::npos) {
                found.push_back(l);
            }
        }
        return found;
    };
    for (int i = 0; i < 200 && lines(first->err()).empty() && lines(second.err()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto said = lines(first->err()).empty() ? lines(second.err()) : lines(first->err());
    ASSERT_EQ(said.size(), 1u) << first->err() << "\n" << second.err();
    EXPECT_NE(said[0].find("--mqtt-node"), std::string::npos) << said[0];
    EXPECT_TRUE(lines(first->err()).empty() || lines(second.err()).empty());
    const auto online = [this] {
        int n = 0;
        for (const Message& m : watch_->on("epaper29/twin/availability")) {
            n += m.payload == "online" ? 1 : 0;
        }
        return n;
    };
    const int settled = online();
    EXPECT_LE(settled, 6);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(online(), settled) << "no connection after the one backed off";
}

TEST_F(MqttTest, TheStateIsKeptAndTheLastWillSaysOfflineWhenTheServiceIsKilled) {
    const auto serve =
        this->serve("kitchen", {"--min-interval", "600"}, {{"EPD_SIM_REFRESH_MS", "600"}});
    watch_->publish("epaper29/kitchen/text", "one");
    ASSERT_TRUE(shows(*serve, 1)) << serve->err();
    // The state is looked at a few times a second: one that lasts less may not be published.
    ASSERT_TRUE(watch_->wait_for_payload("epaper29/kitchen/last_refresh",
                                         serve->status()["shown"]["since"]));
    ASSERT_TRUE(watch_->wait_for_payload("epaper29/kitchen/state", "idle"));
    watch_->publish("epaper29/kitchen/text", "two");
    ASSERT_TRUE(serve->wait_for([](const json& s) { return s["state"] == "waiting"; }));
    ASSERT_TRUE(watch_->wait_for_payload("epaper29/kitchen/state", "waiting"));

    // A text's conversion is seen or not as the machine's speed has it (under the sanitizers it
    // lasts long enough), so the states are compared without it.
    std::vector<std::string> states;
    for (const Message& m : watch_->on("epaper29/kitchen/state")) {
        if (m.payload == "converting") {
            continue;
        }
        if (states.empty() || states.back() != m.payload) {
            states.push_back(m.payload);
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"idle", "refreshing", "idle", "waiting"}));
    EXPECT_TRUE(
        watch_->wait_for_payload("epaper29/kitchen/next_refresh", serve->status()["next_refresh"]));

    // A later client gets it all from the broker.
    Watcher later(broker_->port());
    ASSERT_TRUE(later.connected());
    EXPECT_TRUE(later.wait_for("epaper29/kitchen/state", [](const Message& m) {
        return m.retained && m.payload == "waiting";
    }));
    EXPECT_TRUE(later.wait_for("epaper29/kitchen/frame", [](const Message& m) {
        return m.retained && m.payload.rfind("\x89PNG", 0) == 0;
    }));

    serve->stop(SIGKILL);
    EXPECT_TRUE(watch_->wait_for_payload("epaper29/kitchen/availability", "offline",
                                         std::chrono::seconds(5)))
        << "the broker says the last will when the connection breaks";
}

TEST_F(MqttTest, ACommandIsShownAfterTheBrokerWentAwayAndCameBack) {
    const auto serve = this->serve("porch");
    watch_.reset();
    broker_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(broker_->start());
    // The broker kept nothing: the service says all of it again once it is back.
    watch_.emplace(broker_->port());
    ASSERT_TRUE(watch_->connected());
    ASSERT_TRUE(watch_->wait_for_payload("epaper29/porch/availability", "online")) << serve->err();
    EXPECT_TRUE(serve->status().is_object()) << "the HTTP side went on meanwhile";
    watch_->publish("epaper29/porch/text", "still here");
    ASSERT_TRUE(shows(*serve, 1)) << serve->err();
    EXPECT_NE(serve->err().find("lost the broker"), std::string::npos) << serve->err();
}

TEST_F(MqttTest, OneCommandReachesEveryPanelOnTheBroker) {
    const auto left = this->serve("left");
    const auto right = this->serve("right");
    watch_->publish("epaper29/all/text", "to everyone");
    ASSERT_TRUE(shows(*left, 1)) << left->err();
    ASSERT_TRUE(shows(*right, 1)) << right->err();
    EXPECT_EQ(left->frames(), right->frames());

    watch_->publish("epaper29/left/text", "to the left one");
    ASSERT_TRUE(shows(*left, 2)) << left->err();
    watch_->publish("epaper29/all/refresh", "PRESS");
    ASSERT_TRUE(shows(*right, 2)) << right->err();
    EXPECT_EQ(right->frames().size(), 2u) << "the right one was not sent the left one's text";
}

TEST(Mqtt, APasswordFromAFileReachesTheBrokerAndNoLog) {
    SKIP_WITHOUT_MOSQUITTO();
    TempDir dir;
    const std::string password = "pw-7f3a-kept-secret";
    Broker broker(dir.path(), "panel", password);
    ASSERT_TRUE(broker.running());
    Watcher watch(broker.port(), "panel", password);
    ASSERT_TRUE(watch.connected());
    const auto credentials = [&](const std::string& name, const std::string& text, int mode) {
        const std::string path = dir / name;
        std::ofstream(path) << text;
        chmod(path.c_str(), static_cast<mode_t>(mode));
        return path;
    };

    ServeProcess good(
        dir.path(),
        mqtt_args(broker, "good",
                  {"--mqtt-credentials", credentials("good", "panel\n" + password + "\n", 0600)}));
    ASSERT_TRUE(good.listening()) << good.err();
    ASSERT_TRUE(watch.wait_for_payload("epaper29/good/availability", "online")) << good.err();
    watch.publish("epaper29/good/text", "signed in");
    ASSERT_TRUE(shows(good, 1)) << good.err();

    fs::create_directories(dir.path() / "wrong-panel");
    const std::string wrong_password = "not-" + password;
    ServeProcess wrong(
        dir.path() / "wrong-panel",
        mqtt_args(broker, "wrong",
                  {"--mqtt-credentials", credentials("wrong", "panel\n" + wrong_password, 0400)}));
    ASSERT_TRUE(wrong.listening()) << wrong.err();
    ASSERT_TRUE(wrong.wait_for([&](const json&) {
        return wrong.err().find("refused the connection") != std::string::npos;
    })) << wrong.err();
    EXPECT_TRUE(wrong.status().is_object()) << "a refused connection is not fatal";
    for (const std::string& err : {good.err(), wrong.err()}) {
        EXPECT_EQ(err.find(password), std::string::npos) << err;
    }

    const auto r =
        fixtures::run(dir.path(), "EPD_SIM_FAULT=no-gpiochip " + std::string(EPD_SERVE_BIN) +
                                      " --mqtt " + broker.url() + " --mqtt-credentials " +
                                      credentials("open", "panel\n" + password + "\n", 0644));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("others may read"), std::string::npos) << r.err;
}

TEST(Mqtt, ATlsBrokerIsReachedWithItsCaAndRefusedWithout) {
    SKIP_WITHOUT_MOSQUITTO();
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no openssl to make the certificates with (Debian's openssl, in "
                        "tools/debian-packages-test.txt)";
    }
    TempDir dir;
    Broker broker(dir.path(), "", "", true);
    ASSERT_TRUE(broker.running()) << "openssl could not make the certificates, or the broker "
                                     "did not start";
    const std::string url = "mqtts://localhost:" + std::to_string(broker.port());
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--mqtt", url, "--mqtt-ca",
                                    broker.ca_file(), "--mqtt-node", "tls"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    ASSERT_TRUE(serve.wait_for([&](const json&) {
        return serve.err().find("connected to " + url) != std::string::npos;
    })) << serve.err();
    const auto r = fixtures::run(
        dir.path(), "mosquitto_pub -h localhost -p " + std::to_string(broker.port()) +
                        " --cafile " + broker.ca_file() + " -t epaper29/tls/text -m 'over TLS'");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(shows(serve, 1)) << serve.err();

    // The system's certificates do not know this CA: refused, said, and not fatal.
    fs::create_directories(dir.path() / "no-ca");
    ServeProcess without(dir.path() / "no-ca", {"--mqtt", url, "--mqtt-node", "no-ca"});
    ASSERT_TRUE(without.listening()) << without.err();
    ASSERT_TRUE(without.wait_for([&](const json&) {
        return without.err().find("certificate verify failed") != std::string::npos;
    })) << without.err();
    EXPECT_EQ(without.err().find("connected to"), std::string::npos) << without.err();
}

TEST(Mqtt, StartingWrongIsOneLineAndStatusTwo) {
    TempDir dir;
    std::ofstream(dir / "nouser") << "\nsecret\n";
    chmod((dir / "nouser").c_str(), 0600);
    const struct {
        const char* name;
        const char* args;
        const char* says;
    } cases[] = {
        {"NotMqtt", "--mqtt http://broker:1883", "mqtt://HOST[:PORT]"},
        {"NoHost", "--mqtt mqtt://:1883", "mqtt://HOST[:PORT]"},
        {"BadPort", "--mqtt mqtt://broker:0", "a port from 1"},
        {"PasswordInUrl", "--mqtt mqtt://panel:hunter2@broker", "--mqtt-credentials"},
        {"NodeWithLevel", "--mqtt mqtt://broker --mqtt-node a/b", "letters, digits"},
        {"NodeWildcard", "--mqtt mqtt://broker --mqtt-node '+'", "letters, digits"},
        {"NodeAll", "--mqtt mqtt://broker --mqtt-node all", "epaper29/all/"},
        {"WithoutMqtt", "--mqtt-node hall", "need --mqtt URL"},
        {"CaWithoutTls", "--mqtt mqtt://broker --mqtt-ca ca.pem", "mqtts://"},
        {"MissingCa", "--mqtt mqtts://broker --mqtt-ca missing.pem", "missing.pem"},
        {"NoUser", "--mqtt mqtt://broker --mqtt-credentials nouser", "no user name"},
        {"PageNotHttp", "--mqtt mqtt://broker --mqtt-page-url ftp://panel/", "an http://"},
        {"PageWithSpace", "--mqtt mqtt://broker --mqtt-page-url 'http://a b/'", "an http://"},
        {"AreaOfTwoLines", "--mqtt mqtt://broker --mqtt-area \"$(printf 'a\\nb')\"", "one line"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = fixtures::run(
            dir.path(), "EPD_SIM_FAULT=no-gpiochip " + std::string(EPD_SERVE_BIN) + " " + k.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    }
    // Forgetting needs the broker: none there is status 1, in one line.
    const auto r =
        fixtures::run(dir.path(), "EPD_SIM_FAULT=no-gpiochip " + std::string(EPD_SERVE_BIN) +
                                      " --mqtt mqtt://127.0.0.1:1 --mqtt-node hall "
                                      "--mqtt-forget");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cannot reach mqtt://127.0.0.1:1"), std::string::npos) << r.err;
}

}  // namespace
