// The service's verbs walked through its front ends as the table has them: each at its HTTP
// path, in the page, and in Home Assistant's config where it has an entity; a path that is no
// verb's is 404. (Over MQTT: mqtt_test.cpp.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "discovery.h"
#include "fixtures.h"
#include "mqtt_options.h"
#include "serve_process.h"
#include "verbs.h"

namespace {

using fixtures::TempDir;
using nlohmann::json;
using servetest::ServeProcess;
using servetest::shown_id;

std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// What each verb is sent in these tests, by its name. A verb added to the table without one
// here fails the walk.
const std::map<std::string, std::pair<std::string, std::string>>& bodies() {
    static const std::map<std::string, std::pair<std::string, std::string>> b = {
        {"picture", {as_string(fixtures::png_of(fixtures::flat(30, 20, 250, 0, 0))), "image/png"}},
        {"text", {R"({"text": "Hello"})", "application/json"}},
    };
    return b;
}

httplib::Result post(const ServeProcess& serve, const epdserve::VerbInfo& v, const char* path) {
    const auto body = bodies().find(v.name);
    return body != bodies().end()
               ? serve.client().Post(path, body->second.first, body->second.second.c_str())
               : serve.client().Post(path);
}

TEST(ServeVerbs, EveryVerbIsDoneAtItsPathAndThePageHasItsTable) {
    TempDir dir;
    std::ofstream(dir / "serve.toml")
        << "[[playlist]]\nevery = 1440\n[[playlist.entry]]\ntext = \"From the playlist\"\n";
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"});
    ASSERT_TRUE(serve.listening()) << serve.err();

    for (const epdserve::VerbInfo& v : epdserve::kVerbs) {
        SCOPED_TRACE(v.name);
        if (v.http.path == nullptr) {
            EXPECT_NE(v.no_http, nullptr) << "a verb without a path says why";
            continue;
        }
        ASSERT_TRUE(v.takes == epdserve::Takes::Nothing || bodies().count(v.name) == 1);
        if (v.verb == epdserve::Verb::Refresh) {
            ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) != 0; }));
        }
        const auto res = post(serve, v, v.http.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, v.http.answered) << res->body;
        if (v.http.preview != nullptr) {
            const auto preview = post(serve, v, v.http.preview);
            ASSERT_TRUE(preview);
            EXPECT_EQ(preview->status, 200) << preview->body;
            EXPECT_EQ(preview->get_header_value("Content-Type"), "image/png");
        }
        // Each verb a picture takes or the button on the page for it; the page's table is the
        // service's.
        EXPECT_TRUE(v.takes != epdserve::Takes::Nothing || v.button.id != nullptr);
    }
    const std::string page = serve.client().Get("/")->body;
    const std::string open = "<script id=\"verbs\" type=\"application/json\">";
    const std::size_t at = page.find(open) + open.size();
    ASSERT_NE(at, std::string::npos + open.size());
    EXPECT_EQ(json::parse(page.substr(at, page.find("</script>", at) - at)),
              epdserve::page_verbs());

    // A path that is no verb's: 404 whatever the method, with a body or without.
    for (const char* path : {"/api/nothing", "/api/status", "/api/playlist", "/"}) {
        SCOPED_TRACE(path);
        httplib::Client c = serve.client();
        EXPECT_EQ(c.Post(path)->status, 404);
        EXPECT_EQ(c.Post(path, "x", "text/plain")->status, 404);
        EXPECT_EQ(c.Put(path, "x", "text/plain")->status, 404);
    }
}

// Without a configuration the playlists' verbs, and before a picture the refresh, have nothing
// to act on: 404 with the reason, as over MQTT.
TEST(ServeVerbs, AVerbWithNothingToActOnSaysWhy) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    for (const epdserve::VerbInfo& v : epdserve::kVerbs) {
        if (v.takes != epdserve::Takes::Nothing || v.http.path == nullptr) {
            continue;
        }
        SCOPED_TRACE(v.name);
        const auto res = serve.client().Post(v.http.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        const std::string why = json::parse(res->body)["error"];
        EXPECT_TRUE(why.find(v.verb == epdserve::Verb::Refresh ? "nothing has been shown"
                                                               : "no playlist") == 0)
            << why;
    }
}

// Home Assistant's config has an entity for each verb the table gives one, on the verb's
// topic, and none for the others, whose row says why; a playlist's only with playlists.
TEST(ServeVerbs, TheDiscoveryConfigHasEachVerbsEntity) {
    const epdserve::Topics topics("hall");
    for (const bool playlists : {true, false}) {
        SCOPED_TRACE(playlists ? "with playlists" : "without");
        epdserve::DeviceInfo device;
        device.playlists = playlists;
        device.playlist_names = {"album"};
        const json cmps = json::parse(epdserve::discovery_config(topics, device))["cmps"];
        for (const epdserve::VerbInfo& v : epdserve::kVerbs) {
            SCOPED_TRACE(v.name);
            if (v.entity.platform != nullptr && v.no_mqtt == nullptr &&
                (playlists || !v.entity.playlist)) {
                ASSERT_TRUE(cmps.contains(v.name));
                EXPECT_EQ(cmps[v.name]["p"], v.entity.platform);
                EXPECT_EQ(cmps[v.name]["command_topic"], topics.command(v, false));
            } else {
                EXPECT_FALSE(cmps.contains(v.name));
                EXPECT_TRUE(v.entity.none != nullptr || v.no_mqtt != nullptr || v.entity.playlist);
            }
        }
    }
}

// Home Assistant's link to the page: the address listened on when others reach the service
// there, and none where that is not known (the loopback, every address, a free port).
TEST(ServeVerbs, ThePagesAddressIsTheOneListenedOnWhenOthersReachIt) {
    const struct {
        const char* host;
        int port;
        const char* url;
    } cases[] = {
        {"192.168.1.20", 8029, "http://192.168.1.20:8029/"},
        {"2001:db8::20", 8029, "http://[2001:db8::20]:8029/"},
        {"127.0.0.1", 8029, ""},
        {"127.3.4.5", 8029, ""},
        {"::1", 8029, ""},
        {"0.0.0.0", 8029, ""},
        {"::", 8029, ""},
        {"192.168.1.20", 0, ""},
        {"localhost", 8029, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.host);
        EXPECT_EQ(epdserve::page_url_of(k.host, k.port), k.url);
    }
}

}  // namespace
