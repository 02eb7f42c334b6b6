// epd-serve's page in a real browser: headless Chromium loads it, sends a picture through the
// form, and sees the panel's new frame on the page. Chromium is driven over its DevTools
// protocol on a pipe (JSON messages each ended by a NUL, on file descriptors 3 and 4). The
// browser is found as EPD_CHROMIUM, or on PATH as chromium-headless-shell (what epd-serve takes
// and the test set-up installs) or chromium; without one the test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "picture_server.h"
#include "pictures.h"
#include "serve_process.h"
#include "sources.h"
#include "work_dir.h"

namespace {

using nlohmann::json;
using servetest::ServeProcess;

// The browser the tests drive: EPD_CHROMIUM, else the first of `names` on PATH, looked for as
// epd-serve looks for its own.
std::string find_chromium(std::initializer_list<const char*> names = {
                              "chromium-headless-shell", "chromium", "chromium-browser"}) {
    if (const char* set = std::getenv("EPD_CHROMIUM"); set != nullptr && *set != '\0') {
        return set;
    }
    return epdserve::find_on_path(names);
}

class Browser {
   public:
    Browser(const std::string& chromium, const servetest::fs::path& dir) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) {
            throw std::runtime_error("no pipe");
        }
        std::vector<std::string> args = {chromium,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + (dir / "profile").string()};
        if (geteuid() == 0) {
            args.push_back("--no-sandbox");  // Chromium's sandbox refuses to run as root
        }
        args.push_back("about:blank");
        const std::string log = (dir / "chromium.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            // Out of the way of 3 and 4 first, then onto them.
            const int in = fcntl(to[0], F_DUPFD, 10);
            const int out = fcntl(from[1], F_DUPFD, 10);
            if (dup2(in, 3) < 0 || dup2(out, 4) < 0 || !freopen(log.c_str(), "w", stderr) ||
                !freopen("/dev/null", "w", stdout)) {
                _exit(127);
            }
            for (int fd : {to[0], to[1], from[0], from[1], in, out}) {
                if (fd > 4) {
                    close(fd);
                }
            }
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        write_fd_ = to[1];
        read_fd_ = from[0];
    }

    ~Browser() {
        if (write_fd_ >= 0) {
            close(write_fd_);  // Chromium quits when its pipe closes
        }
        if (read_fd_ >= 0) {
            close(read_fd_);
        }
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // Sends a command and waits for its answer; events on the way are passed over.
    json call(const std::string& method, const json& params = json::object(),
              const std::string& session = "") {
        json message = {{"id", ++last_id_}, {"method", method}, {"params", params}};
        if (!session.empty()) {
            message["sessionId"] = session;
        }
        const std::string text = message.dump() + '\0';
        if (write(write_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the browser's pipe is closed");
        }
        for (;;) {
            const json answer = json::parse(next_message());
            if (answer.value("id", -1) != last_id_) {
                continue;
            }
            if (answer.contains("error")) {
                throw std::runtime_error(method + ": " + answer["error"].dump());
            }
            return answer["result"];
        }
    }

   private:
    std::string next_message() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (const std::size_t end = buffer_.find('\0'); end != std::string::npos) {
                std::string message = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return message;
            }
            pollfd p{read_fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the browser did not answer");
            }
            char chunk[65536];
            const ssize_t n = read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) {
                throw std::runtime_error("the browser went away");
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int write_fd_ = -1;
    int read_fd_ = -1;
    int last_id_ = 0;
    std::string buffer_;
};

// A page of the browser, attached to.
class Page {
   public:
    Page(Browser& browser, const std::string& url) : browser_(browser) {
        const json target = browser.call("Target.createTarget", {{"url", url}});
        session_ = browser
                       .call("Target.attachToTarget",
                             {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"]
                       .get<std::string>();
    }

    json call(const std::string& method, const json& params) {
        return browser_.call(method, params, session_);
    }

    // The value of a JavaScript expression in the page.
    json eval(const std::string& expression) {
        const json r =
            call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        return r["result"].value("value", json());
    }

    // Polls `expression` until it is true; false after 30 s. A poll that meets the page going to
    // another document (which the page being waited for often is) is answered with an error by
    // the browser, and is taken as not yet.
    bool wait_until(const std::string& expression) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            try {
                if (eval(expression) == true) {
                    return true;
                }
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                if (what.find("navigated or closed") == std::string::npos &&
                    what.find("context was destroyed") == std::string::npos) {
                    throw;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

   private:
    Browser& browser_;
    std::string session_;
};

TEST(ServePage, SendsAPictureThroughTheFormAndShowsTheNewFrame) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium: install Debian's chromium-headless-shell, or name it in "
                        "EPD_CHROMIUM";
    }
    epdtest::TempDir dir;
    epdconv::Picture picture = epdtest::flat(120, 90, 200, 40, 30);
    for (std::size_t i = 0; i < picture.rgba.size() / 2; i += 4) {
        picture.rgba[i + 1] = 220;  // the top half orange, the bottom red
    }
    epdtest::write_bytes(dir / "photo.png", epdtest::png_of(picture));
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();

    Browser browser(chromium, dir.path());
    Page page(browser, serve.url() + "/");
    ASSERT_TRUE(
        page.wait_until("document.readyState === 'complete' && "
                        "document.getElementById('status').textContent"
                        ".startsWith('State: idle')"))
        << page.eval("document.body.innerText");

    const json input =
        page.call("Runtime.evaluate", {{"expression", "document.getElementById('picture-file')"}});
    page.call("DOM.setFileInputFiles",
              {{"files", {dir / "photo.png"}}, {"objectId", input["result"]["objectId"]}});
    ASSERT_TRUE(
        page.wait_until("!document.getElementById('send-picture').disabled && "
                        "document.getElementById('preview').naturalWidth > 0"))
        << page.eval("document.body.innerText");
    EXPECT_TRUE(serve.frames().empty()) << "the preview leaves the panel alone";

    page.eval("document.getElementById('send-picture').click()");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('frame').dataset.shownId === '1' && "
                        "document.getElementById('frame').naturalWidth > 0"))
        << page.eval("document.body.innerText");
    EXPECT_EQ(serve.frames().size(), 1u);
    EXPECT_EQ(page.eval("document.getElementById('frame').naturalWidth"), 384)
        << "wider than high, the picture goes landscape";
    const std::string said = page.eval("document.getElementById('message').textContent");
    EXPECT_EQ(said.rfind("Taken as 1;", 0), 0u) << said;
}

// A page of another site (localhost is another site than 127.0.0.1) that tries what any page
// can do without asking: a no-cors fetch with a picture, and a form posted as text/plain whose
// body reads as JSON. Both reach the service and are refused; the service's own page works.
TEST(ServePage, AnotherSitesPageCannotDrawOnThePanel) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium: install Debian's chromium-headless-shell, or name it in "
                        "EPD_CHROMIUM";
    }
    epdtest::TempDir dir;
    ServeProcess serve(dir.path(), {"--min-interval", "0"});
    ASSERT_TRUE(serve.listening()) << serve.err();
    const std::string target = serve.url();
    const std::vector<std::uint8_t> png = epdtest::png_of(epdtest::flat(20, 20, 200, 40, 30));
    std::string bytes;
    for (const std::uint8_t b : png) {
        bytes += std::to_string(b) + ",";
    }
    const std::string page =
        "<!DOCTYPE html><html><body>"
        "<form method='POST' enctype='text/plain' action='" +
        target +
        "/api/text'>"
        "<input name='{\"text\": \"x\", \"a\": \"' value='\"}'></form>"
        "<script>"
        "window.fetched = fetch('" +
        target +
        "/api/picture', {method: 'POST', mode: 'no-cors', "
        "body: new Blob([new Uint8Array([" +
        bytes +
        "])], {type: 'image/png'})})"
        ".then(() => 'answered', () => 'failed');"
        "</script></body></html>";
    httplib::Server other;
    other.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/html");
    });
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { other.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{other, serving};

    Browser browser(chromium, dir.path());
    {
        Page evil(browser, "http://localhost:" + std::to_string(port) + "/");
        // The new page is about:blank, complete, until it has gone to its address.
        ASSERT_TRUE(
            evil.wait_until("location.href.startsWith('http://localhost') && "
                            "document.readyState === 'complete' && "
                            "window.fetched !== undefined"));
        // Its answer is refused to the page (Cross-Origin-Resource-Policy), if it were not
        // already a 403: the fetch fails either way, once it is over.
        EXPECT_EQ(evil.eval("window.fetched"), "failed");
        // Sent once the evaluation has answered, so that the answer does not race the navigation.
        evil.eval("setTimeout(() => document.forms[0].submit(), 0)");
        ASSERT_TRUE(
            evil.wait_until("location.href.endsWith('/api/text') && "
                            "document.readyState === 'complete'"));
        const std::string body = evil.eval("document.body.innerText");
        EXPECT_NE(body.find("requests from other web"), std::string::npos) << body;
    }
    Page own(browser, serve.url() + "/");
    ASSERT_TRUE(
        own.wait_until("document.getElementById('status').textContent"
                       ".startsWith('State: idle')"))
        << own.eval("document.body.innerText");
    EXPECT_TRUE(serve.frames().empty()) << "nothing of the other page reached the panel";
    EXPECT_EQ(serve.status()["shown"], nullptr);
}

TEST(ServePage, ShowsThePlaylistsAndWhatComesNext) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium: install Debian's chromium-headless-shell, or name it in "
                        "EPD_CHROMIUM";
    }
    epdtest::TempDir dir;
    // Quiet hours the test never meets, whatever the time of day it runs at.
    const std::string quiet = servetest::quiet_hours_away_from_now();
    epdtest::write_bytes(dir / "serve.toml", [&] {
        const std::string text =
            "quiet = \"" + quiet +
            "\"\n[[playlist]]\nname = \"cards\"\nevery = 30\n"
            "[[playlist.entry]]\ntext = \"Hello\"\n[[playlist.entry]]\ntext = \"{time}\"\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"},
                       {{"TZ", "UTC0"}});
    ASSERT_TRUE(serve.listening()) << serve.err();

    Browser browser(chromium, dir.path());
    Page page(browser, serve.url() + "/");
    // The half hour's time passed with nothing shown: the first entry shows at the start.
    ASSERT_TRUE(page.wait_until(
        "!document.getElementById('playlists').hidden && "
        "document.getElementById('frame').dataset.shownId === '1' && "
        "document.getElementById('playlist-next').textContent.startsWith('Next change: ')"))
        << page.eval("document.body.innerText");
    const std::string list = page.eval("document.getElementById('playlist-list').textContent");
    EXPECT_NE(list.find("cards, every 30 min, next at "), std::string::npos) << list;
    EXPECT_NE(list.find("entry 2 of 2 comes next"), std::string::npos) << list;
    EXPECT_NE(list.find("text: Hello"), std::string::npos) << list;
    EXPECT_NE(page.eval("document.getElementById('playlist-next').textContent")
                  .get<std::string>()
                  .find("Quiet hours " + quiet + "."),
              std::string::npos);

    page.eval("document.getElementById('playlist-step').click()");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('frame').dataset.shownId === '2' && "
                        "document.getElementById('playlist-list').textContent"
                        ".includes('entry 1 of 2 comes next')"))
        << page.eval("document.body.innerText");
    EXPECT_NE(serve.status()["shown"]["what"], "text: Hello");
    page.eval("document.getElementById('playlist-pause').click()");
    ASSERT_TRUE(page.wait_until(
        "document.getElementById('playlist-next').textContent.startsWith('Paused.')"))
        << page.eval("document.body.innerText");
}

// A first visit, before anything was shown, on a phone's screen: no broken picture where the
// panel's goes (a plain text instead), and a skipped file's long path wraps inside its card
// rather than widening the page. In the quiet hours, a picture sent waits, and the page says
// until when.
TEST(ServePage, AFirstVisitOnAPhoneShowsNothingBrokenWrapsLongPathsAndSaysUntilWhenAPictureWaits) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium: install Debian's chromium-headless-shell, or name it in "
                        "EPD_CHROMIUM";
    }
    epdtest::TempDir dir;
    // A folder whose one picture cannot be read: nothing is ever shown, and its path is told.
    const std::string folder = dir / ("photos-" + std::string(120, 'a'));
    servetest::fs::create_directories(folder);
    const std::string name = std::string(100, 'b') + ".jpg";
    epdtest::write_bytes(folder + "/" + name, {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'g'});
    const std::string config = "quiet = \"" + servetest::quiet_hours_around_now() +
                               "\"\n[[playlist]]\nevery = 30\n[[playlist.entry]]\nfolder = \"" +
                               folder + "\"\n";
    epdtest::write_bytes(dir / "serve.toml",
                         std::vector<std::uint8_t>(config.begin(), config.end()));
    ServeProcess serve(dir.path(), {"--min-interval", "0", "--config", dir / "serve.toml"},
                       {{"TZ", "UTC0"}});
    ASSERT_TRUE(serve.listening()) << serve.err();

    Browser browser(chromium, dir.path());
    Page page(browser, "about:blank");
    constexpr int kPhone = 360;  // CSS pixels: a small phone held upright
    page.call("Emulation.setDeviceMetricsOverride",
              {{"width", kPhone}, {"height", 740}, {"deviceScaleFactor", 2}, {"mobile", true}});
    page.call("Page.navigate", {{"url", serve.url() + "/"}});
    ASSERT_TRUE(
        page.wait_until("document.readyState === 'complete' && "
                        "document.getElementById('status').textContent.startsWith('State: ') && "
                        "document.getElementById('playlist-list').textContent.includes('" +
                        name + "')"))
        << page.eval("document.body.innerText");
    // Every picture on view has its pixels: none is a broken one.
    EXPECT_EQ(page.eval("[...document.images].filter(i => i.getClientRects().length > 0 && "
                        "!(i.complete && i.naturalWidth > 0)).map(i => i.id).join(' ')"),
              "");
    EXPECT_EQ(page.eval("document.getElementById('frame-none').innerText"), "No picture yet");
    EXPECT_LE(page.eval("document.documentElement.scrollWidth").get<int>(), kPhone) << page.eval(
        "[...document.querySelectorAll('*')].filter(e => "
        "e.getBoundingClientRect().right > " +
        std::to_string(kPhone) +
        ").map(e => e.tagName + '#' + e.id + ' ' + e.getBoundingClientRect().right)"
        ".join(', ')");
    EXPECT_TRUE(serve.frames().empty());

    const auto png = epdtest::png_of(epdtest::flat(40, 30, 200, 40, 30));
    httplib::Client client = serve.client();
    const auto res = client.Post("/api/picture", std::string(png.begin(), png.end()), "image/png");
    ASSERT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
    const json status = serve.status();
    ASSERT_EQ(status["state"], "waiting");
    EXPECT_EQ(status["next_refresh"], json::parse(res->body)["starts_at"]);
    ASSERT_TRUE(
        page.wait_until("/Waiting: picture \\(\\d+ bytes\\) until ./.test("
                        "document.getElementById('status').textContent)"))
        << page.eval("document.getElementById('status').textContent");
}

// A web page drawn by the headless browser at the panel's size, its scripts run first: the
// browser epd-serve takes by default, the old headless shell, else Chromium itself.
TEST(PageSource, DrawsThePageAfterItsScriptsOrGivesUpInTime) {
    const std::string chromium = find_chromium({"chromium-headless-shell", "chromium"});
    if (chromium.empty()) {
        GTEST_SKIP() << "no Chromium: install Debian's chromium-headless-shell, or name it in "
                        "EPD_CHROMIUM";
    }
    servetest::PictureServer ps;
    ps.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<html><body style='margin:0;background:#f00'><script>"
            "setTimeout(() => document.body.style.background = '#ff0', 2000);"
            "</script></body></html>",
            "text/html");
    });
    ps.server().Get("/never", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        res.set_content("<html></html>", "text/html");
    });
    epdtest::TempDir dir;
    epdserve::SourceSettings settings;
    settings.browser = chromium;
    settings.work_dir = dir.path().string();
    const auto page = epdserve::make_source(
        {"page", ps.url("/page"), {{"palette", "pure"}, {"budget", 4}}}, settings, "test");
    const auto picture = page->next(epdserve::Clock::now());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->what, "page: " + ps.url("/page"));
    // Yellow all over: the script ran before the picture was taken (white or red if not).
    EXPECT_EQ(picture->stored, std::vector<std::uint8_t>(epdconv::kStoredBytes, 0x55))
        << std::string(dir / "browser.log");

    const auto stuck = epdserve::make_source(
        {"page", ps.url("/never"), {{"budget", 1}, {"timeout", 2}}}, settings, "test");
    try {
        stuck->next(epdserve::Clock::now());
        ADD_FAILURE() << "a page that never came was drawn";
    } catch (const epdserve::SourceError& e) {
        EXPECT_NE(std::string(e.what()).find("not drawn within 2 s"), std::string::npos)
            << e.what();
    }
}

}  // namespace
