// epd-serve on the simulated board, through its API as clients use it: what reaches the panel,
// the queue and the interval, bad requests, the token, and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "epd_convert.h"
#include "files.h"
#include "pictures.h"
#include "run.h"
#include "serve_process.h"

namespace {

namespace fs = std::filesystem;
using epdtest::TempDir;
using nlohmann::json;
using servetest::ServeProcess;
using servetest::shown_id;

const std::string kShow = EPD_SHOW_BIN;
const std::string kText = EPD_TEXT_BIN;

// A picture with colour and tone everywhere, so that every option changes the frame.
epdconv::Picture gradient(int width, int height) {
    // Four bytes a pixel, row by row. At width 300, x = 0 gives red 0 and blue 255, x = 299 gives
    // red 254 and blue 1. The product comes before the division, as x / width alone would be 0 in
    // integers.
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

// The HTTP client takes bodies as strings; the range constructor keeps zero bytes, which a C
// string would end at.
std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The simulated panel's first frame when epd-show shows `file` with `options`.
std::vector<std::uint8_t> shown_by_epd_show(const TempDir& dir, const std::string& file,
                                            const std::string& options) {
    // The simulator writes to show-sim here, apart from the service's sim folder, so the two
    // programs' frame-01.bin do not overwrite each other.
    const auto r = epdtest::run(dir.path(),
                                "EPD_SIM_DIR=show-sim EPD_SIM_RUN_DIR=. "
                                "EPD_SIM_REFRESH_MS=50 " +
                                    kShow + " " + options + " " + file);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function.
    EXPECT_EQ(r.status, 0) << r.err;
    return epdtest::read_bytes(dir / "show-sim/frame-01.bin");
}

// No answer gives null and a broken body a discarded value. Neither throws, so a caller's
// contains("error") is simply false and the test reports it.
json body_json(const httplib::Result& res) {
    return res ? json::parse(res->body, nullptr, false) : json();
}

// One JPEG goes three ways with the same options: through the preview, through the queue to the
// simulated panel, and through epd-show. The panel's raw frame must match epd-show's, and the
// service's PNG of the frame must match the preview, byte for byte.
TEST(Serve, APictureReachesThePanelAsEpdShowShowsIt) {
    TempDir dir;
    const std::vector<std::uint8_t> jpeg = epdtest::jpeg_of(gradient(300, 200));
    epdtest::write_bytes(dir / "in.jpg", jpeg);
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();

    // The converter's options by name, a flag given with no value.
    const std::string query = "fit=crop&dither=atkinson&tone=absolute&auto-tone=";
    // The preview comes before the picture is posted, so that the check for no frames can tell
    // whether a preview touched the panel.
    const auto preview = c.Post("/api/preview?" + query, as_string(jpeg), "image/jpeg");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200) << preview->body;
    EXPECT_EQ(preview->get_header_value("Content-Type"), "image/png");
    EXPECT_TRUE(serve.frames().empty()) << "a preview leaves the panel alone";

    // curl's way of sending a file: as a form body, unless told otherwise.
    const auto res =
        c.Post("/api/picture?" + query, as_string(jpeg), "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    // The answer 202 says that the picture was taken, not that it is on the panel; its id is what
    // the status is polled for.
    const std::uint64_t id = body_json(res)["id"].get<std::uint64_t>();
    ASSERT_TRUE(serve.wait_for([&](const json& s) { return shown_id(s) == id; })) << serve.err();

    const auto frames = serve.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The query's "fit=crop" is "--fit crop" on the command line, and "auto-tone=" with nothing
    // after it is the bare flag "--auto-tone". A change to the query above needs the same change
    // here.
    EXPECT_EQ(frames[0],
              shown_by_epd_show(dir, "in.jpg",
                                "--fit crop --dither atkinson --tone absolute --auto-tone"));
    const auto frame = c.Get("/api/frame.png");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200);
    EXPECT_EQ(frame->body, preview->body) << "the frame is what the preview promised";
    const json status = serve.status();
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["shown"]["landscape"], true);
    // The simulator's complaints about wrong use of the panel land in the service's error log, so
    // a clean exchange is one that leaves no such words there.
    EXPECT_EQ(serve.err().find("protocol breach"), std::string::npos) << serve.err();
}

// The service draws a JSON text and epd-text draws the same text from its command line; both PNGs
// must be the same bytes, so fonts, layout and colours are compared at once.
TEST(Serve, TextIsDrawnAsEpdTextDrawsIt) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    // The newline parts two lines; epd-text below gets them as two arguments, 'Grüße' and '23 °C'.
    const json request = {{"text", "Grüße\n23 °C"}, {"color", "red"},
                          {"background", "yellow"}, {"size", 40},
                          {"landscape", true},      {"align", "center"}};
    const auto res = c.Post("/api/text", request.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    // One request was sent to a fresh service, so an id other than 0 can only be this text's.
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) != 0; })) << serve.err();

    const auto r = epdtest::run(dir.path(), kText +
                                                " --color red --background yellow --size 40 "
                                                "--landscape --align center --preview t.png "
                                                "'Grüße' '23 °C'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frame = c.Get("/api/frame.png");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->body, as_string(epdtest::read_bytes(dir / "t.png")));
    // The description holds the first line, with " ..." standing for the line after it.
    EXPECT_EQ(serve.status()["shown"]["what"], "text: Grüße ...");
}

// Each bad request gets its status and a reason, and the service goes on to show the next.
struct BadRequest {
    // Goes to SCOPED_TRACE, so that a failure in the loop names its case.
    const char* name;
    const char* path;
    // A std::string, since some bodies hold zero bytes or PNG data, which a C string would cut
    // short.
    std::string body;
    const char* type;
    int status;
    // A part of the "error" text that must occur somewhere in it, not the whole message.
    const char* says;
};

// Sends the table's requests one after another to a single service, then a good picture. The bad
// ones must leave no frame, no interval and no state behind, and the good one must still be shown.
TEST(Serve, BadRequestsAreRefusedAndTheServiceLivesOn) {
    const std::vector<std::uint8_t> png = epdtest::png_of(gradient(40, 30));
    // The Truncated body is the first half of a picture that is otherwise valid, so the decoder
    // gets past the header. TooLarge is (32 << 20) + 1 = 33554433 bytes, one more than 32 MiB,
    // which puts the limit itself to the test.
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
        // ASSERT, because the lines after it read through res, which is empty when no answer came.
        ASSERT_TRUE(res) << "no answer";
        EXPECT_EQ(res->status, bad.status) << res->body;
        const json answer = body_json(res);
        // Every refusal must carry its reason as JSON, whatever the status; the lookup after this
        // line needs the key to be there.
        ASSERT_TRUE(answer.contains("error")) << res->body;
        EXPECT_NE(answer["error"].get<std::string>().find(bad.says), std::string::npos)
            << answer["error"];
    }
    EXPECT_TRUE(serve.frames().empty());
    const json status = serve.status();
    EXPECT_EQ(status["state"], "idle");
    // The status holds JSON null here, which compares equal to nullptr.
    EXPECT_EQ(status["next_refresh"], nullptr) << "a picture refused counts for no interval";
    const auto good = c.Post("/api/picture", as_string(png), "image/png");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 202) << good->body;
    EXPECT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) != 0; })) << serve.err();
    // The truncated picture had the panel woken while it decoded and put back to sleep: the
    // controller took all of it without a breach.
    serve.stop(SIGTERM);
    // Read after stop() has reaped the process, so the closing summary is in the log. Its "1
    // refresh" is the good picture's alone.
    EXPECT_NE(serve.err().find("1 refresh, no protocol breaches"), std::string::npos)
        << serve.err();
}

// Twelve clients post at once, half of them pictures and half texts. The service may drop a
// waiting picture for a newer one, but must say so in the newer one's answer, so that frames and
// drops together add up to the requests.
TEST(Serve, ABurstIsAnsweredAndTheNewestIsShownLast) {
    TempDir dir;
    // 200 ms replaces the 50 ms that ServeProcess would set, so that later requests arrive while a
    // refresh is under way and have to wait.
    ServeProcess serve(dir.path(), {"--min-interval", "0"}, {{"EPD_SIM_REFRESH_MS", "200"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // Conversions take their turns: quick ones keep the burst about the server, not the
    // converter.
    constexpr int kClients = 12;
    std::vector<std::thread> clients;
    // Sized before the threads start: each thread writes its own element, which needs no lock as
    // long as the vector does not grow.
    std::vector<json> answers(kClients);
    // Shared by all the threads, hence atomic.
    std::atomic<int> failed = 0;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        clients.emplace_back([&, i] {
            httplib::Client c = serve.client();
            const auto send = [&] {
                // Widths 20, 22 up to 30 and the texts "1", "3" up to "11" make the requests
                // differ from one another.
                return i % 2 == 0
                           ? c.Post("/api/picture?dither=none",
                                    as_string(epdtest::png_of(gradient(20 + i, 20))), "image/png")
                           : c.Post("/api/text",
                                    json{{"text", std::to_string(i)}, {"size", 30}}.dump(),
                                    "application/json");
            };
            // A slow machine (the sanitizers, two cores) may keep the last of the burst waiting
            // for the converter past the service's bound: it says so with 503, and a client
            // sends again, as this one does, sooner than Retry-After asks.
            auto res = send();
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            // Only a 503 is tried again; no answer or another status ends the loop and is judged
            // below.
            while (res && res->status == 503 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                res = send();
            }
            // Failures are counted for the main thread, which asserts on the sum after the join. A
            // fatal assertion in here would leave just this lambda.
            if (!res || res->status != 202) {
                ++failed;
                return;
            }
            answers[i] = json::parse(res->body);
        });
    }
    // Joined before the first ASSERT: leaving the test with a joinable std::thread would end the
    // whole program, and the answers may be read only when their writers are done.
    for (std::thread& t : clients) {
        t.join();
    }
    // A client that failed left null in answers, and the loop below reads "id" from each, so the
    // test must stop here.
    ASSERT_EQ(failed, 0);
    std::uint64_t newest = 0;
    // Sets, so that an id given out twice shows as a smaller size than the number of clients.
    std::set<std::uint64_t> ids, dropped;
    for (const json& a : answers) {
        ids.insert(a["id"].get<std::uint64_t>());
        newest = std::max(newest, a["id"].get<std::uint64_t>());
        // "dropped" is the id of the older picture that this one took the place of; an answer
        // without it displaced nothing.
        if (a.contains("dropped")) {
            dropped.insert(a["dropped"].get<std::uint64_t>());
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients)) << "each has an id of its own";
    // Waiting for idle as well as for the newest id makes the number of frames final before it is
    // counted. With 9 of the 12 dropped, for example, 3 frames must be there.
    ASSERT_TRUE(serve.wait_for([&](const json& s) {
        return shown_id(s) == newest && s["state"] == "idle";
    })) << serve.err();
    // Every picture was shown or dropped for a newer one, and none twice.
    EXPECT_EQ(serve.frames().size() + dropped.size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(serve.err().find("protocol breach"), std::string::npos) << serve.err();
}

// Two texts are sent with an interval of 3 s between refreshes. The second must be held back, its
// answer and the status must name the same start, and the panel must not change before that time.
TEST(Serve, ARequestInsideTheIntervalWaitsAndTheStatusSaysUntilWhen) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "3"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    const std::string text = R"({"text": "one"})";
    ASSERT_EQ(c.Post("/api/text", text, "application/json")->status, 202);
    // A service without a state folder numbers its pictures from 1, so the ids here can be written
    // out.
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) == 1; })) << serve.err();
    // Kept now, because "shown" will describe the second text once that has reached the panel.
    const std::string first_since = serve.status()["shown"]["since"];

    const auto second = c.Post("/api/text", R"({"text": "two"})", "application/json");
    ASSERT_EQ(second->status, 202);
    const json status = serve.status();
    EXPECT_EQ(status["state"], "waiting");
    EXPECT_EQ(status["waiting"]["id"], 2);
    // The start promised in the answer to the POST and the one the status reports must agree to
    // the character.
    EXPECT_EQ(status["next_refresh"], body_json(second)["starts_at"]);
    // ISO times of one form compare as text.
    EXPECT_GT(status["next_refresh"].get<std::string>(), first_since);
    // One second lies well inside the 3 s interval, so a second frame at this point would have
    // come too early.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(serve.frames().size(), 1u) << "the second waits out the interval";
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) == 2; })) << serve.err();
    // Equal times pass too: the refresh may start at the very moment that was promised.
    EXPECT_GE(serve.status()["shown"]["since"].get<std::string>(),
              status["next_refresh"].get<std::string>());
}

// Each header is tried on a GET and on a POST, as both kinds of request must be guarded. The page
// itself is fetched without a token and must come with its form.
TEST(Serve, ATokenGuardsEveryRequestButThePage) {
    TempDir dir;
    // The file ends in a newline and the header of the Right case does not, so the service has to
    // leave the line end out of the token. The temporary stream is closed at the end of the
    // statement, before the service reads the file.
    std::ofstream(dir / "token") << "s3cret-token-of-24-chars\n";
    // Only the owner may read the file; the service refuses a token file that everyone can read,
    // as StartingWrongIsOneLineAndStatusTwo checks.
    fs::permissions(dir / "token", fs::perms::owner_read | fs::perms::owner_write);
    // The bare name "token" is found because spawn changes into the test's folder before it runs
    // the program.
    ServeProcess serve(dir.path(), {"--token-file", "token", "--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // The wrong tokens are near misses: one differs from the right one in the case of its last
    // letter, one is its beginning. A comparison that ignores case or stops early would let them
    // in. The word "Bearer" itself may be in any case.
    const struct {
        const char* name;
        const char* header;
        int status;
    } cases[] = {
        {"None", nullptr, 401},
        {"Wrong", "Bearer s3cret-token-of-24-charS", 401},
        {"Prefix", "Bearer s3cret-token", 401},
        {"NotBearer", "Basic s3cret-token-of-24-chars", 401},
        {"Right", "Bearer s3cret-token-of-24-chars", 200},
        {"SchemeInAnyCase", "bEARER s3cret-token-of-24-chars", 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        httplib::Client c = serve.client();
        httplib::Headers headers;
        // No header at all for the null case, which is not the same request as one with an empty
        // header.
        if (k.header != nullptr) {
            headers.emplace("Authorization", k.header);
        }
        const auto status = c.Get("/api/status", headers);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status, k.status) << status->body;
        const auto post = c.Post("/api/text", headers, R"({"text": "x"})", "application/json");
        ASSERT_TRUE(post);
        // The POST is answered 202 where the GET is answered 200, since the text is queued; a
        // refusal is 401 for both.
        EXPECT_EQ(post->status, k.status == 200 ? 202 : 401) << post->body;
    }
    const auto page = serve.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
}

// Each case starts the program with one thing wrong and expects status 2 and a single line that
// names the cause. The files made first differ in one respect each, so that a case cannot pass for
// another case's reason.
TEST(Serve, StartingWrongIsOneLineAndStatusTwo) {
    TempDir dir;
    // Opening the stream is enough to create an empty file.
    std::ofstream(dir / "empty");
    std::ofstream(dir / "short") << "abc\n";
    // Readable by the owner alone, so that its length and not its mode is what gets it refused.
    fs::permissions(dir / "short", fs::perms::owner_read);
    std::ofstream(dir / "open") << "a-token-of-enough-characters\n";
    // Here the token is long enough, and the read permission for others is the one thing wrong.
    fs::permissions(dir / "open", fs::perms::owner_read | fs::perms::others_read);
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
        {"ALoopbackLookalike", "--listen 127.0.0.1.nip.io:8029", "needs --token-file"},
        {"ShortToken", "--token-file short", "at least 16 characters"},
        {"TokenEveryoneReads", "--token-file open", "every user may read it"},
        {"AllowHostWithAPort", "--allow-host pi.local:80", "a host name"},
        {"NoPaletteFolder", "--palette-dir missing", "not a folder"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // With the simulated fault a start that got past its options would fail at the board with
        // status 1, as the next test shows, instead of serving on and holding up the run.
        const auto r = epdtest::run(
            dir.path(), "EPD_SIM_FAULT=no-gpiochip " + std::string(EPD_SERVE_BIN) + " " + k.args);
        EXPECT_EQ(r.status, 2) << r.err;
        // One newline in the error output means one line, with its end written.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
}

// No options are wrong here, so the start gets as far as the board, whose missing chip must give
// status 1 and a hint. It is run directly and not through ServeProcess, because the program ends
// by itself.
TEST(Serve, ABoardThatFailsIsStatusOne) {
    TempDir dir;
    const auto r = epdtest::run(
        dir.path(), "EPD_SIM_FAULT=no-gpiochip EPD_SIM_RUN_DIR=. " + std::string(EPD_SERVE_BIN));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("hint: "), std::string::npos) << r.err;
}

TEST(Serve, APanelThatDoesNotAnswerIsReportedAndTheServiceGoesOn) {
    TempDir dir;
    // The simulated busy line stays stuck; a timeout of 200 ms makes the refresh fail soon.
    ServeProcess serve(dir.path(), {"--min-interval", "0"},
                       {{"EPD_SIM_FAULT", "busy-stuck"}, {"EPD_BUSY_TIMEOUT_MS", "200"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    ASSERT_EQ(c.Post("/api/text", R"({"text": "one", "size": 30})", "application/json")->status,
              202);
    // "last_error" is absent until a refresh has failed, so its presence is the sign to wait for.
    ASSERT_TRUE(serve.wait_for([](const json& s) { return s.contains("last_error"); }))
        << serve.err();
    const json status = serve.status();
    EXPECT_EQ(status["state"], "idle");
    // A picture that failed must not be reported as shown, though it was accepted with 202.
    EXPECT_EQ(status["shown"], nullptr);
    EXPECT_EQ(status["last_error"], "the panel did not answer: e-Paper busy wait timed out");
    EXPECT_NE(serve.err().find("picture 1 was not shown: the panel did not answer"),
              std::string::npos)
        << serve.err();
    // 202 again shows that the failure did not stop the service from taking pictures; this one is
    // not waited for.
    EXPECT_EQ(c.Post("/api/text", R"({"text": "two", "size": 30})", "application/json")->status,
              202);
}

// SIGTERM comes while one text is being refreshed and another waits. The first must be finished,
// the second must not be started, and the process must end by the signal with the panel asleep.
TEST(Serve, SigtermFinishesTheRefreshLeavesThePanelAsleepAndEndsByTheSignal) {
    TempDir dir;
    // A refresh of 1.5 s leaves time to queue the second text and send the signal while the first
    // is still under way.
    ServeProcess serve(dir.path(), {"--min-interval", "0"}, {{"EPD_SIM_REFRESH_MS", "1500"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    ASSERT_EQ(c.Post("/api/text", R"({"text": "one", "size": 30})", "application/json")->status,
              202);
    // Waiting for "refreshing" is what makes the second request fall into the refresh; without it
    // the signal could arrive before the panel was touched.
    ASSERT_TRUE(serve.wait_for([](const json& s) { return s["state"] == "refreshing"; }));
    ASSERT_EQ(c.Post("/api/text", R"({"text": "two", "size": 30})", "application/json")->status,
              202);

    const int status = serve.stop(SIGTERM);
    // The process has to die of the signal; an exit code, even 128 + 15, would not pass. WTERMSIG
    // means something only once WIFSIGNALED holds.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(serve.frames().size(), 1u) << "the refresh under way finished; the next waited";
    // stop() has waited for the process to end, so nothing more is written to the log after this.
    const std::string err = serve.err();
    EXPECT_NE(err.find("stopped by SIGTERM; the panel is in deep sleep and its lines are "
                       "released\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("no protocol breaches"), std::string::npos) << err;
}

// A service that died by a second signal or a crash runs no clean-up: its working folder is
// removed when the next one starts, and a running one's is left alone.
TEST(Serve, TheWorkingFolderOfAServiceThatDiedIsRemovedAtTheNextStart) {
    TempDir dir;
    // The service gets this folder as its TMPDIR, so the test sees to its own leftovers and not to
    // those in the system's temporary folder.
    fs::create_directories(dir / "tmp");
    std::ifstream max_file("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    max_file >> pid_max;
    // If the file could not be read the value is still 0, and the folder name made from it would
    // prove nothing.
    ASSERT_GT(pid_max, 0);
    // No process has the id pid_max; this test's own process runs.
    const fs::path dead =
        fs::path(dir / "tmp") / ("epd-serve-" + std::to_string(pid_max) + "-a1b2c3");
    const fs::path alive =
        fs::path(dir / "tmp") / ("epd-serve-" + std::to_string(getpid()) + "-d4e5f6");
    // The folder inside makes each one non-empty, so it takes a recursive removal to get rid of
    // the dead one.
    for (const fs::path& p : {dead, alive}) {
        fs::create_directories(p / "browser-profile");
    }
    ServeProcess serve(dir.path(), {"--min-interval", "0"}, {{"TMPDIR", dir / "tmp"}});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // Checked as soon as the service listens, so the removal has to be done before it announces
    // its port.
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
}

// The first service shows a picture and is stopped; a second one starts on the same state folder.
// The status, the frame, the count of ids and the running interval must all carry over, without
// anything being posted in between.
TEST(Serve, TheStateFolderKeepsWhatIsShownAndTheIntervalAcrossARestart) {
    TempDir dir;
    const std::string picture = as_string(epdtest::png_of(gradient(50, 80)));
    std::string frame;
    {
        // Ten minutes is far longer than the test runs, so a text sent after the restart can be
        // waiting only because of the picture shown before it. The block ends the first service
        // before the second begins.
        ServeProcess serve(dir.path(), {"--min-interval", "600", "--state-dir", "state"});
        ASSERT_TRUE(serve.listening()) << serve.err();
        ASSERT_EQ(serve.client().Post("/api/picture", picture, "image/png")->status, 202);
        // The picture has to be on the panel before the stop, or there would be nothing to carry
        // over.
        ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) == 1; }));
        frame = serve.client().Get("/api/frame.png")->body;
        // An orderly stop, where leaving it to the destructor would mean SIGKILL.
        serve.stop(SIGTERM);
    }
    // It uses the same folder; the constructor removes the old serve.err first, so the port read
    // is the new one.
    ServeProcess again(dir.path(), {"--min-interval", "600", "--state-dir", "state"});
    ASSERT_TRUE(again.listening()) << again.err();
    const json status = again.status();
    EXPECT_EQ(shown_id(status), 1u);
    // An uploaded picture is described by the size of its upload, here the PNG's own number of
    // bytes.
    EXPECT_EQ(status["shown"]["what"], "picture (" + std::to_string(picture.size()) + " bytes)");
    EXPECT_EQ(again.client().Get("/api/frame.png")->body, frame);
    const auto next = again.client().Post("/api/text", R"({"text": "x"})", "application/json");
    ASSERT_EQ(next->status, 202);
    EXPECT_EQ(body_json(next)["id"], 2) << "ids go on";
    // Times of one ISO form sort as text, so the string comparison is one of time.
    EXPECT_GT(body_json(next)["starts_at"].get<std::string>(),
              status["shown"]["since"].get<std::string>())
        << "the interval runs on from before the restart";
    EXPECT_EQ(again.status()["state"], "waiting");
}

// ---- What a web page, a name or a client may not do --------------------------------------------

TEST(Serve, OtherSitesPagesAndNamesAreRefusedAndItsOwnPageIsNot) {
    TempDir dir;
    // Besides its own address the service is told one more name to answer to, which the
    // AllowedName case uses in capitals and with a port.
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--allow-host", "pi.local"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // An origin includes the port, and the kernel chose it, so this one is put together at run
    // time. The AnotherPortOfThisHost case differs from it in the port alone.
    const std::string own = "http://127.0.0.1:" + std::to_string(serve.port());
    const std::string png = as_string(epdtest::png_of(gradient(20, 20)));
    const std::string text = R"({"text": "x", "size": 30})";
    const struct {
        const char* name;
        const char* method;
        const char* path;
        // A Host given here takes the place of the one the HTTP client would fill in from the
        // address it connects to.
        httplib::Headers headers;
        std::string body;
        const char* type;
        int status;
    } cases[] = {
        // DNS rebinding: a page of evil.example whose name now resolves here.
        {"ForeignHost", "GET", "/api/status", {{"Host", "evil.example"}}, "", "", 403},
        {"ForeignHostWithPort",
         "GET",
         "/api/frame.png",
         {{"Host", "evil.example:8029"}},
         "",
         "",
         403},
        {"LoopbackLookalike", "GET", "/api/status", {{"Host", "127.0.0.1.nip.io"}}, "", "", 403},
        // What a page elsewhere sends without asking: a form, a no-cors fetch, an image.
        {"CrossSiteForm",
         "POST",
         "/api/text",
         {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         "text=hi",
         "text/plain",
         403},
        {"NoCorsFetch",
         "POST",
         "/api/picture",
         {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
         png,
         "image/png",
         403},
        {"SandboxedPage", "POST", "/api/text", {{"Origin", "null"}}, text, "application/json", 403},
        {"CrossSiteImage",
         "GET",
         "/api/frame.png",
         {{"Sec-Fetch-Site", "cross-site"}},
         "",
         "",
         403},
        {"AnotherPortOfThisHost",
         "POST",
         "/api/text",
         {{"Origin", "http://127.0.0.1:1"}},
         text,
         "application/json",
         403},
        // Its own page, a name it was given, a link to its page from elsewhere, a script.
        {"OwnPage",
         "POST",
         "/api/text",
         {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}},
         text,
         "application/json",
         202},
        {"AllowedName", "GET", "/api/status", {{"Host", "PI.local:8029"}}, "", "", 200},
        {"LinkToThePage",
         "GET",
         "/",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
         "",
         "",
         200},
        {"Script", "GET", "/api/status", {}, "", "", 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new client for each case, so that no connection is carried over from a request that
        // was refused.
        httplib::Client c = serve.client();
        const auto res = std::string(k.method) == "GET" ? c.Get(k.path, k.headers)
                                                        : c.Post(k.path, k.headers, k.body, k.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status) << res->body;
        // Without this header a browser does not let another site's script read the answer. It
        // must be absent from the accepted answers too.
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
    ASSERT_TRUE(serve.wait_for([](const json& s) { return shown_id(s) != 0; }));
    // OwnPage is the one POST in the table that is answered 202; a second frame would mean that a
    // refused text got through.
    EXPECT_EQ(serve.frames().size(), 1u) << "only its own page's text reached the panel";

    const auto page = serve.client().Get("/");
    ASSERT_TRUE(page);
    // This header and frame-ancestors below both forbid other sites to show the page in a frame,
    // for older and newer browsers.
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
}

// The same picture and the same text are sent in several encodings. One plain request of each kind
// gives the reference, and the others must produce the same PNG bytes, which shows that their
// options and line breaks were understood alike.
TEST(Serve, FormsAreTakenAsCurlAndBrowsersSendThem) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    httplib::Client c = serve.client();
    const std::string png = as_string(epdtest::png_of(gradient(60, 40)));
    const auto raw = c.Post("/api/preview?dither=none", png, "image/png");
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->status, 200) << raw->body;
    // curl -F photo=@picture.png -F dither=none: the file under any name, options beside it.
    const auto form = c.Post(
        "/api/preview", httplib::MultipartFormDataItems{{"photo", png, "picture.png", "image/png"},
                                                        {"dither", "none", "", ""}});
    ASSERT_TRUE(form);
    ASSERT_EQ(form->status, 200) << form->body;
    // Equal bytes mean that dither=none was taken from the form field as it was from the query.
    EXPECT_EQ(form->body, raw->body);

    // The reference text: JSON, with its two lines in one string.
    const json as_json = {{"text", "Back at 3\nsoon"}, {"size", 30}, {"landscape", true}};
    const auto wanted = c.Post("/api/text/preview", as_json.dump(), "application/json");
    ASSERT_TRUE(wanted);
    ASSERT_EQ(wanted->status, 200) << wanted->body;
    const struct {
        const char* name;
        // A function for each way of sending, since they call different overloads of Post. They
        // refer to c and as_json by reference, and both outlive the table.
        std::function<httplib::Result()> send;
    } texts[] = {
        {"Multipart",
         [&] {
             // Two fields of the same name become two lines, in their order, so this is "Back at
             // 3\nsoon" again. "on" is what a ticked checkbox sends and counts as true.
             return c.Post("/api/text/preview",
                           httplib::MultipartFormDataItems{{"text", "Back at 3", "", ""},
                                                           {"text", "soon", "", ""},
                                                           {"size", "30", "", ""},
                                                           {"landscape", "on", "", ""}});
         }},
        {"UrlEncoded",
         [&] {
             // In this encoding "+" is a space and %0A a newline, which gives the same two lines.
             return c.Post("/api/text/preview", "text=Back+at+3%0Asoon&size=30&landscape=true",
                           "application/x-www-form-urlencoded");
         }},
        {"JsonAsCurlDashD",
         [&] {
             // curl -d labels its body as a form whatever it holds, so the service has to
             // recognise the JSON by the body and not by the type.
             return c.Post("/api/text/preview", as_json.dump(),
                           "application/x-www-form-urlencoded");
         }},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        const auto res = t.send();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->body, wanted->body);
    }

    // A form text shown on the panel.
    const auto shown = c.Post(
        "/api/text",
        httplib::MultipartFormDataItems{{"text", "from a form", "", ""}, {"size", "30", "", ""}});
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->status, 202) << shown->body;
    // is_object comes first because "shown" is null until something has been shown, and null has
    // no "what".
    ASSERT_TRUE(serve.wait_for([](const json& s) {
        return s["shown"].is_object() && s["shown"]["what"] == "text: from a form";
    })) << serve.err();
    // The previews before it put nothing on the panel, so the form's text is the one frame.
    EXPECT_EQ(serve.frames().size(), 1u);
}

// Goes through names, forms and texts that the service cannot use and expects a 4xx with a reason
// for each, without any sign of an exception or of a file's contents. Good requests at the end
// show that the palette folder itself works.
TEST(Serve, WhatItCannotTakeIsSaidAndNeverA500) {
    TempDir dir;
    fs::create_directory(dir / "palettes");
    std::ofstream(dir / "palettes/mine.json")
        << R"({"black": "#202020", "white": "#e8e8e0", "yellow": "#e0c020", "red": "#b02020"})";
    // Valid JSON, but its value is no colour. The value is one that can be searched for, and it
    // must not turn up in an answer.
    std::ofstream(dir / "palettes/broken.json") << R"({"white": "hunter2-password"})";
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--palette-dir", "palettes"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    const std::string png = as_string(epdtest::png_of(gradient(40, 30)));
    // 5000 characters are over the limit of 4096, while the body stays below 64 KiB, so that the
    // limit on characters is the one met.
    const std::string words(5000, 'W');
    std::string many_lines;
    // 400 lines are over the limit of 384, but make just 800 characters, well below the limit on
    // those.
    for (int i = 0; i < 400; ++i) {
        many_lines += "a\n";
    }
    // PaletteOutOfItsFolder leads back to mine.json, which exists, so it must be the form of the
    // name that is refused and not a missing file. TextBodyTooLarge has 70000 spaces where 64 KiB
    // is 65536 bytes. The three NotUtf8 texts carry the same byte E9, raw or as %E9.
    const BadRequest cases[] = {
        {"PaletteAPath", "/api/preview?palette=/etc/passwd", png, "image/png", 400,
         "a name, not a file"},
        {"PaletteOutOfItsFolder", "/api/preview?palette=../palettes/mine", png, "image/png", 400,
         "a name, not a file"},
        {"NoSuchPalette", "/api/preview?palette=theirs", png, "image/png", 400, "no such palette"},
        {"ABrokenPaletteKeepsItsSecret", "/api/preview?palette=broken", png, "image/png", 400,
         "the service cannot use it"},
        {"UnnamedOption", "/api/preview?output=/tmp/x", png, "image/png", 400,
         "unknown option output"},
        {"NotUtf8", "/api/preview?%FF%FE=1", png, "image/png", 400, "unknown option"},
        {"FormWithoutAFile", "/api/picture",
         "--x\r\nContent-Disposition: form-data; name=\"dither\"\r\n\r\nnone\r\n--x--\r\n",
         "multipart/form-data; boundary=x", 400, "the form has no file"},
        {"BrokenForm", "/api/picture", "dither=none", "multipart/form-data; boundary=x", 400,
         "did not come whole"},
        {"TextAsAPicture", "/api/text", png, "image/png", 415, "JSON or as form fields"},
        {"FontByItsFile", "/api/text", R"({"text": "a", "font": "DejaVu Sans:file=x"})",
         "application/json", 400, "not a file"},
        {"TooManyCharacters", "/api/text", json{{"text", words}}.dump(), "application/json", 400,
         "longer than the 4096 characters"},
        {"TooManyLines", "/api/text", json{{"text", many_lines}}.dump(), "application/json", 400,
         "more than the 384 lines"},
        // The same refusal for a text that is not UTF-8 however it comes, as over MQTT.
        {"TextNotUtf8AsJson", "/api/text", "{\"text\": \"caf\xE9\"}", "application/json", 400,
         "the text is not UTF-8"},
        {"TextNotUtf8AsAForm", "/api/text", "text=caf%E9", "application/x-www-form-urlencoded", 400,
         "the text is not UTF-8"},
        {"TextNotUtf8AsAMultipartForm", "/api/text",
         "--x\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\ncaf\xE9\r\n--x--\r\n",
         "multipart/form-data; boundary=x", 400, "the text is not UTF-8"},
        {"TextBodyTooLarge", "/api/text", json{{"text", std::string(70000, ' ')}}.dump(),
         "application/json", 400, "larger than 64 KiB"},
    };
    httplib::Client c = serve.client();
    for (const BadRequest& bad : cases) {
        SCOPED_TRACE(bad.name);
        const auto res = c.Post(bad.path, bad.body, bad.type);
        ASSERT_TRUE(res) << "no answer";
        EXPECT_EQ(res->status, bad.status) << res->body;
        // cpp-httplib adds this header when a handler lets an exception out, so its absence shows
        // that the refusal was made on purpose.
        EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
        const json answer = body_json(res);
        ASSERT_TRUE(answer.contains("error")) << res->body;
        const std::string error = answer["error"];
        EXPECT_NE(error.find(bad.says), std::string::npos) << error;
        // Asked of every answer, though the broken palette is the case that it is there for.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    // The same folder and option with a usable file must work, or the refusals above would say
    // little about names.
    const auto mine = c.Post("/api/preview?palette=mine", png, "image/png");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200) << mine->body;
    // A long word is laid out (here, found not to fit) rather than refused unread.
    const auto word = c.Post("/api/text/preview", json{{"text", std::string(4000, 'W')}}.dump(),
                             "application/json");
    ASSERT_TRUE(word);
    EXPECT_EQ(word->status, 400);
    // 4000 characters are within the 4096 allowed, so the message has to come from the layout and
    // not from the limit.
    EXPECT_NE(word->body.find("does not fit"), std::string::npos) << word->body;
}

// A connection from `address` that sends `start` and then nothing.
int stalled(const char* address, int port, const std::string& start) {
    // The caller owns the descriptor that is returned and has to close it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    // With MSG_NOSIGNAL a connection that the service has already closed gives an error here, not
    // a SIGPIPE that would kill the test. An empty start sends nothing and leaves an idle
    // connection.
    [[maybe_unused]] const ssize_t n = send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    return fd;
}

// The most memory the process `pid` has held, in bytes.
std::size_t peak_memory(pid_t pid) {
    // The kernel keeps this file while the process exists, so it has to be read before the service
    // is stopped.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // The line reads like "VmHWM:    20480 kB". stoull skips the spaces after the sixth
            // character and stops at the unit, and the shift turns 20480 KiB into 20971520 bytes.
            return std::stoull(line.substr(6)) << 10;
        }
    }
    return 0;
}

// Sends a chunked POST whose body is `head`, then `piece` again and again up to `most` bytes
// in all, each piece framed as `frame` makes it, until the service answers; then the answer's
// first line. How many bytes went in `sent`.
std::string chunked_post(int port, const std::string& type, const std::string& head,
                         const std::string& piece, std::size_t most,
                         const std::function<std::string(const std::string&)>& frame,
                         std::size_t& sent) {
    // stalled sends the headers and leaves the connection open, and the body follows from here.
    const int fd =
        stalled("127.0.0.1", port,
                "POST /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (fd < 0) {
        return "";
    }
    std::string out = head.empty() ? "" : frame(head);  // an empty chunk would end the body
    sent = out.size();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout of 0 makes this a mere look: sending goes on until the service has answered
        // or closed, or `most` is reached.
        if (poll(&p, 1, 0) > 0 || sent >= most) {
            break;
        }
        // Fills up to 256 KiB before each send, so that chunks of one byte do not cost a system
        // call each.
        while (out.size() < (256u << 10)) {
            out += frame(piece);
        }
        const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
        // send may take less than it was given. Removing just what went keeps the rest in order,
        // so the chunks stay whole on the wire.
        out.erase(0, static_cast<std::size_t>(n));
    }
    const timeval bound{10, 0};
    // Bounds the wait for an answer to 10 s; without it a service that stayed silent would hang
    // the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char answer[256] = {};
    const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    // A timeout, an error or a closed connection gives an empty text, which then fails the
    // caller's check of the status line.
    const std::string text(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.substr(0, text.find("\r\n"));
}

// Every byte after the headers counts against the upload limit, whatever frames it: empty
// form fields, a field's long name, chunks of a byte each. Each is refused with 413 once the
// limit is reached, and the service's memory stays far under the unit's MemoryMax=448M.
TEST(Serve, EveryByteOfABodyCountsWhateverItsFraming) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // The size is in hexadecimal: 26 bytes of data are announced as "1a". The empty chunk that
    // would end a body is not sent by any case, so the answer has to come from the limit and not
    // from the body's end.
    const auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string form = "multipart/form-data; boundary=x";
    // 51 bytes of form that carry no data at all, so a limit that counted field contents alone
    // would not move.
    const std::string empty_field = "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n";
    const std::string long_name = "--x\r\nContent-Disposition: form-data; name=\"" +
                                  std::string(4000, 'n') + "\"\r\n\r\n\r\n";
    const struct {
        const char* name;
        std::string type, head, piece;
        std::function<std::string(const std::string&)> frame;
        const char* says;
    } cases[] = {
        {"EmptyFields", form, "", empty_field, chunk, "HTTP/1.1 413"},
        {"LongFieldNames", form, "", long_name, chunk, "HTTP/1.1 413"},
        {"ByteChunks", "image/png", "\x89PNG", "x", chunk, "HTTP/1.1 413"},
    };
    // 80 MiB, well past the limit of 32 MiB. In chunks of one byte it holds just 13981013 bytes of
    // data, less than the limit, so the 413 there can come only if the framing counts.
    constexpr std::size_t kMost = 80u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t sent = 0;
        // The pieces go in 256 KiB sends; a frame of a byte's chunk is 6 bytes.
        const auto framed = [&c](const std::string& s) { return c.frame(s); };
        const std::string answer =
            chunked_post(serve.port(), c.type, c.head, c.piece, kMost, framed, sent);
        // rfind from position 0 asks whether the answer begins with the text.
        EXPECT_EQ(answer.rfind(c.says, 0), 0u) << answer;
        EXPECT_LT(sent, kMost) << "the service read on past its limit";
    }
    EXPECT_TRUE(serve.status().is_object());
    // Read after the last case, as the peak covers the whole life of the process: none of the
    // three may have gone over 200 MiB.
    EXPECT_LT(peak_memory(serve.pid()), std::size_t{200} << 20);
}

// A POST with neither a length nor chunks has no body: it is answered at once, not when the
// client gives up waiting (curl -X POST sends such a request).
TEST(Serve, APostWithoutALengthHasNoBodyAndIsAnsweredAtOnce) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // The blank line ends the headers, so the request is complete as it stands, though the
    // connection stays open.
    const int fd =
        stalled("127.0.0.1", serve.port(), "POST /api/text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    // Well inside the server's 10 s for a request's head, which is what a wait would take.
    const timeval bound{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char answer[512] = {};
    const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    // recv gives -1 when the 3 s run out and 0 when the service closes without a word; neither is
    // an answer.
    ASSERT_GT(n, 0) << "no answer within 3 s";
    // 400 is right for a text request without a text. The array is zeroed and one byte longer than
    // what is read, so it is a proper C string.
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 400", 0), 0u) << answer;
}

// Stalled connections are piled up from two addresses while an ordinary client goes on asking.
// Small requests must be served, one large upload must be put off, and the stop must not wait for
// the stalled ones.
TEST(Serve, SlowClientsLeaveTheStatusAnsweredAndTheStopPrompt) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // One client (all of 127.0.0.2) stalls in its headers and in its uploads.
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
        // Of the 16, the 8 even ones stop in the middle of a header and the 8 odd ones after 4
        // bytes of a 3 MB body. Together they use up what one source may hold.
        fds.push_back(stalled("127.0.0.2", serve.port(),
                              i % 2 == 0 ? "GET /api/status HTTP/1.1\r\nHo"
                                         : "POST /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Length: 3000000\r\n\r\n\x89PNG"));
        ASSERT_GE(fds.back(), 0) << std::strerror(errno);
    }
    // Past its share of connections, it is told so at once.
    const int extra = stalled("127.0.0.2", serve.port(), "GET /api/status HTTP/1.1\r\n\r\n");
    char answer[64] = {};
    ASSERT_GT(recv(extra, answer, sizeof answer - 1, 0), 0);
    // The seventeenth connection from this address gets its refusal as a proper HTTP answer.
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 503", 0), 0u) << answer;
    close(extra);

    // More uploads stall from another address: 54 MB of bodies declared in all.
    for (int i = 0; i < 10; ++i) {
        // With the 8 uploads above these make 18 bodies of 3000000 bytes, which is the 54 MB. The
        // other address has a share of its own, so they are let in.
        fds.push_back(stalled("127.0.0.3", serve.port(),
                              "POST /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 3000000\r\n\r\n"));
        ASSERT_GE(fds.back(), 0) << std::strerror(errno);
    }
    // Gives the service time to accept these connections and read their headers before the others
    // ask.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Everyone else is answered meanwhile: the stalled bodies hold their own threads, not the
    // converter.
    EXPECT_TRUE(serve.status().is_object());
    EXPECT_EQ(serve.client().Get("/")->status, 200);
    // A preview has to be drawn, so this shows that the converter is free, which the status and
    // the page do not.
    const auto text = serve.client().Post("/api/text/preview", R"({"text": "x", "size": 30})",
                                          "application/json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 200) << text->body;
    const std::string png = as_string(epdtest::png_of(gradient(40, 30)));
    const auto upload = serve.client().Post("/api/preview", png, "image/png");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200) << upload->body;
    // What the bodies under way leave of their memory is too little for another large one: it
    // is told to come back before it is read.
    const auto large =
        serve.client().Post("/api/picture", std::string(20'000'000, 'x'), "image/png");
    ASSERT_TRUE(large);
    // 20 MB is below the upload limit of 32 MiB, which is why this is 503, for later, and not 413.
    EXPECT_EQ(large->status, 503) << large->body;
    EXPECT_FALSE(large->get_header_value("Retry-After").empty());

    const auto asked = std::chrono::steady_clock::now();
    const int status = serve.stop(SIGTERM);
    // A bound on a hang, not a measure of speed: the stalled connections are closed, not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    // The stalled clients must not change how the service ends: by the signal, as in the test of
    // SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Closed after the stop, since the connections have to be open during it for its time to mean
    // anything.
    for (const int fd : fds) {
        close(fd);
    }
}

// Connections are shared by source: four addresses holding all they may with connections that
// send nothing leave others answered every time, and the uploads of a burst past one source's
// share are each answered (503, to come back), never reset.
TEST(Serve, ConnectionsAreSharedBySourceAndThoseRefusedAreAnswered) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    std::vector<int> idle;
    // Four sources with 16 connections each make 64, none of which sends a byte.
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 16; ++i) {
            idle.push_back(stalled(address, serve.port(), ""));
            ASSERT_GE(idle.back(), 0) << std::strerror(errno);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ten polls and not one, as each opens a connection of its own and every one has to get
    // through.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(serve.status().is_object()) << "poll " << i;
    }
    for (const int fd : idle) {
        close(fd);
    }

    // The zeros come after the picture's end and add 1048576 bytes to the upload, so that a client
    // may still be sending when it is refused.
    const std::string png = as_string(epdtest::png_of(gradient(400, 300))) +
                            std::string(1u << 20, '\0');  // a megabyte to send
    // Twenty uploads from one address are more than the 16 connections that a source may hold.
    // Each thread has a reference to its own element, so the vector must keep its size.
    std::vector<int> answers(20, 0);
    std::vector<std::thread> burst;
    for (int& answer : answers) {
        burst.emplace_back([&serve, &png, &answer] {
            httplib::Client c = serve.client();
            // Twice the 30 s that client() sets, as the uploads of the burst wait for one another.
            c.set_read_timeout(std::chrono::seconds(60));
            const auto res = c.Post("/api/preview", png, "image/png");
            // -1 stands for a connection that ended without an answer, which the check below does
            // not accept.
            answer = res ? res->status : -1;
        });
    }
    for (std::thread& t : burst) {
        t.join();
    }
    for (const int answer : answers) {
        EXPECT_TRUE(answer == 200 || answer == 503) << answer;
    }
}

TEST(Serve, ASecondServiceOnThePortExitsOneWithOneLine) {
    TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    // The second program gets a folder of its own, so that its files do not mix with those of the
    // first.
    fs::create_directories(dir / "second");
    // The port is the one that the first service holds. run returns when the program has ended, so
    // this also shows that it gives up by itself.
    const auto r = epdtest::run(dir / "second",
                                "EPD_SIM_DIR=sim EPD_SIM_RUN_DIR=. " + std::string(EPD_SERVE_BIN) +
                                    " --listen 127.0.0.1:" + std::to_string(serve.port()));
    EXPECT_EQ(r.status, 1) << r.err;
    // The message has to name the address and the likely cause, so that a user can tell it from a
    // fault of the board, which ends with status 1 too.
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(serve.port()) +
                         ": another program"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(serve.status().is_object()) << "the first one goes on alone";
}

}  // namespace
