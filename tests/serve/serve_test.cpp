// epd-serve on the simulated board, through its API as clients use it: what reaches the panel,
// the queue and the interval, bad requests, the token, and stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "epd_convert.h"
#include "fixtures.h"
#include "serve_process.h"

namespace {

using fixtures::TempDir;
using nlohmann::json;
using servetest::ServeProcess;
using servetest::shown_id;

const std::string kShow = EPD_SHOW_BIN;
const std::string kText = EPD_TEXT_BIN;

// A picture with colour and tone everywhere, so that every option changes the frame.
epdconv::Picture gradient(int width, int height) {
    epdconv::Picture p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            p.rgba.push_back(static_cast<std::uint8_t>(255 * x / width));
            p.rgba.push_back(static_cast<std::uint8_t>(255 * y / height));
            p.rgba.push_back(static_cast<std::uint8_t>(255 - 255 * x / width));
            p.rgba.push_back(255);
        }
    }
    return p;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The simulated panel's first frame when epd-show shows `file` with `options`.
std::vector<std::uint8_t> shown_by_epd_show(const TempDir& dir, const std::string& file,
                                            const std::string& options) {
    const auto r = fixtures::run(dir.path(),
                                 "EPD_SIM_DIR=show-sim EPD_SIM_RUN_DIR=. "
                                 "EPD_SIM_REFRESH_MS=50 " +
                                     kShow + " " + options + " " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    return fixtures::read_bytes(dir / "show-sim/frame-01.bin");
}

json body_json(const httplib::Result& res) {
    return res ? json::parse(res->body, nullptr, false) : json();
}

TEST(Serve, APictureReachesThePanelAsEpdShowShowsIt) {
    TempDir dir;
    const std::vector<std::uint8_t> jpeg = fixtures::jpeg_of(gradient(300, 200));
    fixtures::write_bytes(dir / "in.jpg", jpeg);
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();

    const auto preview =
        c.Post("/api/preview?fit=crop&dither=atkinson", as_string(jpeg), "image/jpeg");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200) << preview->body;
    EXPECT_EQ(preview->get_header_value("Content-Type"), "image/png");
    EXPECT_TRUE(serve.frames().empty()) << "a preview leaves the panel alone";

    // curl's way of sending a file: as a form body, unless told otherwise.
    const auto res = c.Post("/api/picture?fit=crop&dither=atkinson", as_string(jpeg),
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const std::uint64_t id = body_json(res)["id"].get<std::uint64_t>();
    ASSERT_TRUE(serve.wait_for([&](const json& s) { return shown_id(s) == id; })) << serve.err();

    const auto frames = serve.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], shown_by_epd_show(dir, "in.jpg", "--fit crop --dither atkinson"));
    const auto frame = c.Get("/api/frame.png");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200);
    EXPECT_EQ(frame->body, preview->body) << "the frame is what the preview promised";
    const json status = serve.status();
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["shown"]["landscape"], true);
    EXPECT_EQ(serve.err().find("protocol breach"), std::string::npos) << serve.err();
}

TEST(Serve, TextIsDrawnAsEpdTextDrawsIt) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    const json request = {{"text", "Grüße\n23 °C"}, {"color", "red"},
                          {"background", "yellow"}, {"size", 40},
                          {"landscape", true},      {"align", "center"}};
    const auto res = c.Post("/api/text", request.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) != 0; })) << serve.err();

    const auto r = fixtures::run(dir.path(), kText +
                                                 " --color red --background yellow --size 40 "
                                                 "--landscape --align center --preview t.png "
                                                 "'Grüße' '23 °C'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frame = c.Get("/api/frame.png");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->body, as_string(fixtures::read_bytes(dir / "t.png")));
    EXPECT_EQ(serve.status()["shown"]["what"], "text: Grüße ...");
}

// Each bad request gets its status and a reason, and the service goes on to show the next.
struct BadRequest {
    const char* name;
    const char* path;
    std::string body;
    const char* type;
    int status;
    const char* says;
};

TEST(Serve, BadRequestsAreRefusedAndTheServiceLivesOn) {
    const std::vector<std::uint8_t> png = fixtures::png_of(gradient(40, 30));
    const BadRequest cases[] = {
        {"NotAPicture", "/api/picture", "hello", "image/png", 400, "not a PNG, JPEG or WebP"},
        {"Truncated", "/api/picture", as_string(png).substr(0, png.size() / 2), "image/png", 400,
         "truncated"},
        {"Empty", "/api/picture", "", "image/png", 400, "empty"},
        {"UnknownOption", "/api/picture?sharpen=1", as_string(png), "image/png", 400,
         "unknown option sharpen"},
        {"BadValue", "/api/preview?dither=dots", as_string(png), "image/png", 400, "--dither dots"},
        {"TooLarge", "/api/picture", std::string((32u << 20) + 1, '\0'), "image/png", 413,
         "larger than 32 MiB"},
        {"TextNotJson", "/api/text", "{\"text\": ", "application/json", 400, "not a JSON"},
        {"NoText", "/api/text", "{\"color\": \"red\"}", "application/json", 400, "no text"},
        {"FontFile", "/api/text", "{\"text\": \"a\", \"font\": \"/etc/passwd\"}",
         "application/json", 400, "not a file"},
        {"BadColour", "/api/text", "{\"text\": \"a\", \"color\": \"blue\"}", "application/json",
         400, "color blue"},
        {"UnknownField", "/api/text", "{\"text\": \"a\", \"colour\": \"red\"}", "application/json",
         400, "unknown option colour"},
        {"NoSuchPath", "/api/pictures", "x", "image/png", 404, "no such page"},
    };
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    for (const BadRequest& bad : cases) {
        SCOPED_TRACE(bad.name);
        const auto res = c.Post(bad.path, bad.body, bad.type);
        ASSERT_TRUE(res) << "no answer";
        EXPECT_EQ(res->status, bad.status) << res->body;
        const json answer = body_json(res);
        ASSERT_TRUE(answer.contains("error")) << res->body;
        EXPECT_NE(answer["error"].get<std::string>().find(bad.says), std::string::npos)
            << answer["error"];
    }
    EXPECT_TRUE(serve.frames().empty());
    const auto good = c.Post("/api/picture", as_string(png), "image/png");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 202) << good->body;
    EXPECT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) != 0; })) << serve.err();
}

TEST(Serve, ABurstIsAnsweredAndTheNewestIsShownLast) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"}, {{"EPD_SIM_REFRESH_MS", "200"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // Conversions take their turns: quick ones keep the burst about the server, not the
    // converter.
    constexpr int kClients = 12;
    std::vector<std::thread> clients;
    std::vector<json> answers(kClients);
    std::atomic<int> failed = 0;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client c = serve.client();
            const auto res =
                i % 2 == 0
                    ? c.Post("/api/picture?dither=none",
                             as_string(fixtures::png_of(gradient(20 + i, 20))), "image/png")
                    : c.Post("/api/text", json{{"text", std::to_string(i)}, {"size", 30}}.dump(),
                             "application/json");
            if (!res || res->status != 202) {
                ++failed;
                return;
            }
            answers[i] = json::parse(res->body);
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    ASSERT_EQ(failed, 0);
    std::uint64_t newest = 0;
    std::set<std::uint64_t> ids, dropped;
    for (const json& a : answers) {
        ids.insert(a["id"].get<std::uint64_t>());
        newest = std::max(newest, a["id"].get<std::uint64_t>());
        if (a.contains("dropped")) {
            dropped.insert(a["dropped"].get<std::uint64_t>());
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients)) << "each has an id of its own";
    ASSERT_TRUE(serve.wait_for([&](const json& s) {
        return shown_id(s) == newest && s["state"] == "idle";
    })) << serve.err();
    // Every picture was shown or dropped for a newer one, and none twice.
    EXPECT_EQ(serve.frames().size() + dropped.size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(serve.err().find("protocol breach"), std::string::npos) << serve.err();
}

TEST(Serve, ARequestInsideTheIntervalWaitsAndTheStatusSaysUntilWhen) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "3"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    const std::string text = R"({"text": "one"})";
    ASSERT_EQ(c.Post("/api/text", text, "application/json")->status, 202);
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) == 1; })) << serve.err();
    const std::string first_since = serve.status()["shown"]["since"];

    const auto second = c.Post("/api/text", R"({"text": "two"})", "application/json");
    ASSERT_EQ(second->status, 202);
    const json status = serve.status();
    EXPECT_EQ(status["state"], "waiting");
    EXPECT_EQ(status["waiting"]["id"], 2);
    EXPECT_EQ(status["next_refresh"], body_json(second)["starts_at"]);
    // ISO times of one form compare as text.
    EXPECT_GT(status["next_refresh"].get<std::string>(), first_since);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(serve.frames().size(), 1u) << "the second waits out the interval";
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) == 2; })) << serve.err();
    EXPECT_GE(serve.status()["shown"]["since"].get<std::string>(),
              status["next_refresh"].get<std::string>());
}

TEST(Serve, ATokenGuardsEveryRequestButThePage) {
    TempDir dir;
    std::ofstream(dir / "token") << "s3cret-token\n";
    ServeProcess serve(dir.path(), {"--token-file", "token", "--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    const struct {
        const char* name;
        const char* header;
        int status;
    } cases[] = {
        {"None", nullptr, 401},
        {"Wrong", "Bearer s3cret-tokeN", 401},
        {"Prefix", "Bearer s3cret", 401},
        {"NotBearer", "Basic s3cret-token", 401},
        {"Right", "Bearer s3cret-token", 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        httplib::Client c = serve.client();
        httplib::Headers headers;
        if (k.header != nullptr) {
            headers.emplace("Authorization", k.header);
        }
        const auto status = c.Get("/api/status", headers);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, k.status) << status->body;
        const auto post = c.Post("/api/text", headers, R"({"text": "x"})", "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, k.status == 200 ? 202 : 401) << post->body;
    }
    const auto page = serve.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
}

TEST(Serve, StartingWrongIsOneLineAndStatusTwo) {
    TempDir dir;
    std::ofstream(dir / "empty");
    const struct {
        const char* name;
        const char* args;
        const char* says;
    } cases[] = {
        {"AnyAddressWithoutToken", "--listen 0.0.0.0:8029", "needs --token-file"},
        {"EmptyToken", "--listen 0.0.0.0:8029 --token-file empty", "holds no token"},
        {"MissingToken", "--token-file missing", "missing"},
        {"BadListen", "--listen 8029", "ADDR:PORT"},
        {"BadPort", "--listen 127.0.0.1:70000", "a port"},
        {"BadInterval", "--min-interval -1", "--min-interval -1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = fixtures::run(
            dir.path(), "EPD_SIM_FAULT=no-gpiochip " + std::string(EPD_SERVE_BIN) + " " + k.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
}

TEST(Serve, ABoardThatFailsIsStatusOne) {
    TempDir dir;
    const auto r = fixtures::run(
        dir.path(), "EPD_SIM_FAULT=no-gpiochip EPD_SIM_RUN_DIR=. " + std::string(EPD_SERVE_BIN));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("hint: "), std::string::npos) << r.err;
}

TEST(Serve, APanelThatDoesNotAnswerIsReportedAndTheServiceGoesOn) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"},
                       {{"EPD_SIM_FAULT", "busy-stuck"}, {"EPD_BUSY_TIMEOUT_MS", "200"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    ASSERT_EQ(c.Post("/api/text", R"({"text": "one", "size": 30})", "application/json")->status,
              202);
    ASSERT_TRUE(serve.wait_for([](const json& s) { return s.contains("last_error"); }))
        << serve.err();
    const json status = serve.status();
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["shown"], nullptr);
    EXPECT_EQ(status["last_error"], "the panel did not answer: e-Paper busy wait timed out");
    EXPECT_NE(serve.err().find("picture 1 was not shown: the panel did not answer"),
              std::string::npos)
        << serve.err();
    EXPECT_EQ(c.Post("/api/text", R"({"text": "two", "size": 30})", "application/json")->status,
              202);
}

TEST(Serve, SigtermFinishesTheRefreshLeavesThePanelAsleepAndEndsByTheSignal) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"}, {{"EPD_SIM_REFRESH_MS", "1500"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    ASSERT_EQ(c.Post("/api/text", R"({"text": "one", "size": 30})", "application/json")->status,
              202);
    ASSERT_TRUE(serve.wait_for([](const json& s) { return s["state"] == "refreshing"; }));
    ASSERT_EQ(c.Post("/api/text", R"({"text": "two", "size": 30})", "application/json")->status,
              202);

    const int status = serve.stop(SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(serve.frames().size(), 1u) << "the refresh under way finished; the next waited";
    const std::string err = serve.err();
    EXPECT_NE(err.find("stopped by SIGTERM; the panel is in deep sleep and its lines are "
                       "released\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("no protocol breaches"), std::string::npos) << err;
}

TEST(Serve, TheStateFolderKeepsWhatIsShownAndTheIntervalAcrossARestart) {
    TempDir dir;
    const std::string picture = as_string(fixtures::png_of(gradient(50, 80)));
    std::string frame;
    {
        ServeProcess serve(dir.path(), {"--min-interval", "600", "--state-dir", "state"});
        ASSERT_TRUE(serve.listening()) << serve.err();
        ASSERT_EQ(serve.client().Post("/api/picture", picture, "image/png")->status, 202);
        ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) == 1; }));
        frame = serve.client().Get("/api/frame.png")->body;
        serve.stop(SIGTERM);
    }
    ServeProcess again(dir.path(), {"--min-interval", "600", "--state-dir", "state"});
    ASSERT_TRUE(again.listening()) << again.err();
    const json status = again.status();
    EXPECT_EQ(shown_id(status), 1u);
    EXPECT_EQ(status["shown"]["what"], "picture (" + std::to_string(picture.size()) + " bytes)");
    EXPECT_EQ(again.client().Get("/api/frame.png")->body, frame);
    const auto next = again.client().Post("/api/text", R"({"text": "x"})", "application/json");
    ASSERT_EQ(next->status, 202);
    EXPECT_EQ(body_json(next)["id"], 2) << "ids go on";
    EXPECT_GT(body_json(next)["starts_at"].get<std::string>(),
              status["shown"]["since"].get<std::string>())
        << "the interval runs on from before the restart";
    EXPECT_EQ(again.status()["state"], "waiting");
}

}  // namespace
