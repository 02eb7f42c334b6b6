// epd-serve with a configuration file, on the simulated board, through its API: the playlist's
// status, next, pause and resume, reading the file again, a broken source, bad files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "epd_convert.h"
#include "files.h"
#include "picture_server.h"
#include "pictures.h"
#include "run.h"
#include "serve_process.h"

namespace {

using epdtest::TempDir;
using nlohmann::json;
using servetest::ServeProcess;

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string album(const TempDir& dir, const std::string& name) {
    return "[[playlist]]\nname = \"" + name + "\"\nevery = 1440\n[[playlist.entry]]\nfolder = \"" +
           (dir / "photos") + "\"\n";
}

// A configuration whose one entry has an option of 200,000 nested arrays (400 KB).
std::string deep_json() {
    return R"({"playlist": [{"every": 5, "entry": [{"text": "a", "x": )" +
           std::string(200'000, '[') + std::string(200'000, ']') + "}]}]}";
}

json post(const ServeProcess& serve, const std::string& path, int status = 200) {
    httplib::Client c = serve.client();
    const auto res = c.Post(path, "", "text/plain");
    EXPECT_TRUE(res) << path;
    if (!res) {
        return nullptr;
    }
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
}

json get(const ServeProcess& serve, const std::string& path) {
    httplib::Client c = serve.client();
    const auto res = c.Get(path);
    return res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
}

bool shows(const json& s, const std::string& what) {
    return s.contains("shown") && s["shown"].is_object() && s["shown"]["what"] == what;
}

TEST(ServePlaylist, NextPauseAndResumeThroughTheApi) {
    TempDir dir;
    std::filesystem::create_directories(dir / "photos");
    for (const char* name : {"b.png", "a.png"}) {
        epdtest::write_bytes(
            dir / "photos" + "/" + name,
            epdtest::png_of(epdtest::flat(30, 30, name[0] == 'a' ? 0 : 250, 0, 0)));
    }
    write_text(dir / "serve.toml", album(dir, "album"));
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"});
    ASSERT_TRUE(serve.listening()) << serve.err();

    const json playlist = get(serve, "/api/playlist");
    ASSERT_TRUE(playlist.is_object());
    EXPECT_EQ(playlist["playlists"][0]["name"], "album");
    EXPECT_EQ(playlist["playlists"][0]["schedule"], "every 1440 min");
    EXPECT_FALSE(playlist["next_change"].is_null());

    // Nothing was shown since the day's time passed: its entry shows at the start, once.
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shows(s, "folder: a.png"); }))
        << serve.err();
    const json status = serve.status();
    EXPECT_EQ(status["playlist"]["playlist"], "album");
    EXPECT_EQ(status["playlist"]["entry"], "folder: a.png");
    EXPECT_EQ(get(serve, "/api/playlist")["playlists"][0]["entries"][0]["next"], "b.png");

    post(serve, "/api/playlist/next");
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shows(s, "folder: b.png"); }))
        << serve.err();
    const json paused = post(serve, "/api/playlist/pause");
    EXPECT_EQ(paused["paused"], true);
    EXPECT_TRUE(paused["next_change"].is_null());
    post(serve, "/api/playlist/next");  // next still works while paused
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shows(s, "folder: a.png"); }))
        << serve.err();
    const json resumed = post(serve, "/api/playlist/resume");
    EXPECT_EQ(resumed["paused"], false);
    EXPECT_FALSE(resumed["next_change"].is_null());
    EXPECT_EQ(serve.frames().size(), 3u);
}

TEST(ServePlaylist, TheFileIsReadAgainOnSighupOrFromThePage) {
    TempDir dir;
    std::filesystem::create_directories(dir / "photos");
    write_text(dir / "serve.toml", album(dir, "first"));
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    const auto name = [&] { return get(serve, "/api/playlist")["playlists"][0]["name"]; };
    EXPECT_EQ(name(), "first");

    write_text(dir / "serve.toml", album(dir, "second"));
    ASSERT_EQ(kill(serve.pid(), SIGHUP), 0);
    ASSERT_TRUE(serve.wait_for([&](const json&) { return name() == "second"; })) << serve.err();

    // A file with a mistake is refused whole, and what runs goes on.
    write_text(dir / "serve.toml", album(dir, "third") + "every = 5\n");
    const json refused = post(serve, "/api/playlist/reload", 400);
    EXPECT_NE(refused["error"].get<std::string>().find("serve.toml"), std::string::npos);
    EXPECT_EQ(name(), "second");
    // So is one nested past reason (its arrays read as TOML's as they are as JSON's), which
    // once overflowed the stack and killed the service.
    write_text(dir / "serve.toml", deep_json());
    EXPECT_NE(
        post(serve, "/api/playlist/reload", 400)["error"].get<std::string>().find("nested deeper"),
        std::string::npos);
    write_text(dir / "serve.toml", album(dir, "third"));
    EXPECT_EQ(post(serve, "/api/playlist/reload")["paused"], false);
    EXPECT_EQ(name(), "third");
    EXPECT_NE(serve.err().find("the playlists go on as they were"), std::string::npos);
}

// Started under nohup, SIGHUP stays ignored: one line says so and how to read the file again.
TEST(ServePlaylist, UnderNohupSaysHowTheFileIsReadAgain) {
    TempDir dir;
    std::filesystem::create_directories(dir / "photos");
    write_text(dir / "serve.toml", album(dir, "first"));
    struct sigaction ignore {};
    struct sigaction was {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &was);
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"});
    sigaction(SIGHUP, &was, nullptr);
    ASSERT_TRUE(serve.listening()) << serve.err();
    const std::string line = "SIGHUP is ignored (nohup?): " + (dir / "serve.toml") +
                             " is read again by the page's button or POST /api/playlist/reload\n";
    const std::string err = serve.err();
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;

    write_text(dir / "serve.toml", album(dir, "second"));
    ASSERT_EQ(kill(serve.pid(), SIGHUP), 0);
    post(serve, "/api/playlist/reload");
    EXPECT_EQ(get(serve, "/api/playlist")["playlists"][0]["name"], "second");
    const int status = serve.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << serve.err();
}

// A source under way (an address that sends a byte a second, a page whose browser never
// ends) holds up neither a reload nor a stop: the reload is answered at once and the source
// gives way to it, and a stop ends the service by its signal within moments, not at the
// source's timeout of 60 s.
TEST(ServePlaylist, AStopOrAReloadNeverWaitsForASource) {
    servetest::PictureServer ps;
    std::atomic<bool> over = false;
    std::atomic<int> fetches = 0;
    ps.server().Get("/slow.png", [&](const httplib::Request&, httplib::Response& res) {
        ++fetches;
        res.set_chunked_content_provider("image/png", [&](std::size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            for (int i = 0; i < 20 && !over; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (over) {
                sink.done();
            }
            return true;
        });
    });
    TempDir dir;
    const std::string browser = dir / "browser.sh";
    write_text(browser,
               "#!/bin/sh\necho started >> " + (dir / "browser.log") + "\nexec sleep 600\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    const auto browser_runs = [&] {
        std::ifstream in(dir / "browser.log");
        return static_cast<int>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    const struct {
        const char* name;
        std::string entry;
        std::function<int()> runs;
    } cases[] = {
        {"Url", "url = \"" + ps.url("/slow.png") + "\"\ntimeout = 60\n",
         [&] { return fetches.load(); }},
        {"Page", "page = \"http://127.0.0.1:9/\"\ntimeout = 60\n", browser_runs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / "serve.toml",
                   "[[playlist]]\nevery = 1440\n[[playlist.entry]]\n" + c.entry);
        // The day's time passed with nothing shown: the source is under way from the start.
        const int before = c.runs();
        ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml",
                                        "--browser", browser});
        ASSERT_TRUE(serve.listening()) << serve.err();
        const auto under_way = [&](int n) {
            return serve.wait_for([&](const json&) { return c.runs() >= before + n; });
        };
        post(serve, "/api/playlist/next");
        ASSERT_TRUE(under_way(1)) << serve.err();

        httplib::Client client = serve.client();
        client.set_read_timeout(std::chrono::seconds(5));
        const auto reload = client.Post("/api/playlist/reload", "", "text/plain");
        ASSERT_TRUE(reload) << "the reload waited for the source";
        EXPECT_EQ(reload->status, 200) << reload->body;
        EXPECT_TRUE(serve.status().is_object());

        // The source gave way: the next picture is asked for at once.
        post(serve, "/api/playlist/next");
        ASSERT_TRUE(under_way(2)) << serve.err();
        const auto asked = std::chrono::steady_clock::now();
        const int status = serve.stop(SIGTERM);
        // A bound on a hang, not a measure of speed.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    over = true;
}

TEST(ServePlaylist, ABrokenSourceKeepsTheLastPictureAndSaysWhy) {
    servetest::PictureServer ps;
    std::atomic<int> answer = 200;
    const std::string png = [] {
        const auto bytes = epdtest::png_of(epdtest::flat(40, 40, 0, 0, 0));
        return std::string(bytes.begin(), bytes.end());
    }();
    ps.server().Get("/pic.png", [&](const httplib::Request&, httplib::Response& res) {
        res.status = answer;
        if (res.status == 200) {
            res.set_content(png, "image/png");
        }
    });
    TempDir dir;
    write_text(dir / "serve.toml", "[[playlist]]\nevery = 60\n[[playlist.entry]]\nurl = \"" +
                                       ps.url("/pic.png") + "\"\n");
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    post(serve, "/api/playlist/next");
    ASSERT_TRUE(serve.wait_for([](const json& s) { return servetest::shown_id(s) != 0; }))
        << serve.err();

    answer = 500;
    post(serve, "/api/playlist/next");
    ASSERT_TRUE(serve.wait_for([](const json& s) { return s["playlist"].contains("last_error"); }))
        << serve.err();
    const json status = serve.status();
    EXPECT_NE(status["playlist"]["last_error"].get<std::string>().find("answered 500"),
              std::string::npos);
    EXPECT_EQ(status["shown"]["what"], "url: " + ps.url("/pic.png"));
    EXPECT_EQ(serve.frames().size(), 1u);

    // Back again, with the same picture: no refresh for it, and the error is gone.
    answer = 200;
    post(serve, "/api/playlist/next");
    ASSERT_TRUE(serve.wait_for([](const json& s) { return !s["playlist"].contains("last_error"); }))
        << serve.err();
    EXPECT_EQ(serve.frames().size(), 1u);
}

TEST(ServePlaylist, ABadFileIsRefusedAtStartInOneLine) {
    TempDir dir;
    write_text(dir / "bad.toml", "[[playlist]]\nevery = \"often\"\n");
    write_text(dir / "bad.json", "{\"playlist\": [");
    write_text(dir / "deep.json", deep_json());
    for (const std::string& file :
         {dir / "bad.toml", dir / "bad.json", dir / "deep.json", dir / "none.toml"}) {
        const auto r =
            epdtest::run(dir.path(), "EPD_SIM_DIR=sim EPD_SIM_RUN_DIR=. " +
                                         std::string(EPD_SERVE_BIN) + " --config " + file);
        EXPECT_EQ(r.status, 2) << file << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(file), r.err.rfind(file)) << "named once: " << r.err;
    }
}

}  // namespace

// --once, as a timer runs it: what is due now is shown and the program ends, listening nowhere.
// The rows run in order on one simulated board and one state folder.
TEST(ServePlaylist, OnceShowsWhatIsDueAndEnds) {
    servetest::PictureServer ps;
    ps.server().Get("/broken.png",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    TempDir dir;
    // Its last time, midnight, has passed with nothing shown: due now.
    const std::string hello = "[[playlist.entry]]\ntext = \"Hello\"\n";
    write_text(dir / "daily.toml", "[[playlist]]\nevery = 1440\n" + hello);
    // In quiet hours nothing may be shown now.
    write_text(dir / "quiet.toml", "quiet = \"" + servetest::quiet_hours_around_now() +
                                       "\"\n[[playlist]]\nevery = 60\n" + hello);
    write_text(dir / "broken.toml", "[[playlist]]\nevery = 1440\n[[playlist.entry]]\nurl = \"" +
                                        ps.url("/broken.png") + "\"\n");
    const bool traced = epdtest::run(dir.path(), "strace -o /dev/null true").status == 0;
    struct Row {
        const char* what;
        std::string args;
        int status;
        bool shown;  // a refresh in this run (the board's folder is each run's own)
        std::string said;
    };
    const std::vector<Row> rows = {
        {"due", "--config daily.toml --state-dir state", 0, true, "epd-serve: shown: text: Hello"},
        {"shown already", "--config daily.toml --state-dir state", 0, false,
         "epd-serve: nothing is due; the next change is at "},
        {"quiet", "--config quiet.toml", 0, false,
         "epd-serve: nothing is due; the next change is at "},
        {"a failing entry", "--config broken.toml", 1, false, "answered 500"},
        {"a stuck panel", "--config daily.toml", 1, false, "busy wait timed out"},
        {"no configuration", "", 2, false, "--once needs --config FILE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string env = std::string("TZ=UTC0 EPD_SIM_DIR=sim EPD_SIM_RUN_DIR=. ") +
                                "EPD_SIM_REFRESH_MS=1 EPD_BUSY_TIMEOUT_MS=500 " +
                                (row.status == 1 && row.said.find("busy") != std::string::npos
                                     ? "EPD_SIM_FAULT=busy-stuck "
                                     : "");
        // The leak check of a sanitized build cannot run under ptrace.
        const std::string trace =
            traced ? "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=listen -o trace " : "";
        const auto r = epdtest::run(
            dir.path(), env + trace + std::string(EPD_SERVE_BIN) + " --once " + row.args);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
        EXPECT_EQ(servetest::fs::exists(dir / "sim/frame-01.bin"), row.shown);
        EXPECT_FALSE(servetest::fs::exists(dir / "sim/frame-02.bin"));
        if (traced) {
            const auto calls = epdtest::read_bytes(dir / "trace");
            EXPECT_EQ(std::string(calls.begin(), calls.end()).find("listen("), std::string::npos);
        }
    }
}

// --once from a timer walks the playlist as the running service would: each run carries on from
// the place the run before kept in the state folder, a folder's round included, with the files
// the folder has now. Each row is a run after a time that nothing was shown at (the picture
// kept as shown a day older), in order, on one state folder.
TEST(ServePlaylist, OnceRunsCarryOnFromThePlaceKept) {
    TempDir dir;
    servetest::fs::create_directories(dir / "photos");
    const auto picture = [&dir](const char* name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        epdtest::write_bytes(dir / "photos" + "/" + name,
                             epdtest::png_of(epdtest::flat(30, 30, r, g, b)));
    };
    picture("a.png", 0, 0, 0);
    picture("b.png", 255, 255, 255);
    picture("c.png", 250, 0, 0);
    write_text(dir / "serve.toml", album(dir, "album") + "[[playlist.entry]]\ntext = \"Hello\"\n");
    const std::string place = dir / "state/playlists.json";
    struct Row {
        const char* what;
        std::function<void()> before;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"the first picture", [] {}, "folder: a.png"},
        {"the next", [] {}, "folder: b.png"},
        {"the last", [] {}, "folder: c.png"},
        {"the round over: the next entry", [] {}, "text: Hello"},
        {"the folder's new round", [] {}, "folder: a.png"},
        {"a picture added ahead and one removed",
         [&] {
             picture("ab.png", 255, 255, 0);
             servetest::fs::remove(dir / "photos/b.png");
         },
         "folder: ab.png"},
        {"the removed one skipped", [] {}, "folder: c.png"},
        {"the place unreadable: from the beginning", [&] { write_text(place, "{\"playl"); },
         "folder: a.png"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.before();
        const std::string shown_file = dir / "state/shown.json";
        if (servetest::fs::exists(shown_file)) {
            const auto bytes = epdtest::read_bytes(shown_file);
            json kept = json::parse(bytes.begin(), bytes.end());
            kept["since"] = kept["since"].get<std::int64_t>() - 86400;
            write_text(shown_file, kept.dump());
        }
        const auto r = epdtest::run(
            dir.path(), "TZ=UTC0 EPD_SIM_DIR=sim EPD_SIM_RUN_DIR=. EPD_SIM_REFRESH_MS=1 " +
                            std::string(EPD_SERVE_BIN) +
                            " --once --config serve.toml --state-dir state");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("epd-serve: shown: " + row.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("state/playlists.json: left out: ") != std::string::npos,
                  &row == &rows.back())
            << r.err;
        const auto bytes = epdtest::read_bytes(shown_file);
        EXPECT_EQ(json::parse(bytes.begin(), bytes.end())["what"], row.shown);
    }
}
