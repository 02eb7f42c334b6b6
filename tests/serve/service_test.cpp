// epd-serve's worker in-process, with a stand-in display: the queue, the interval, failures,
// and what the state folder keeps across a restart, with no HTTP and no process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "epaper29.hpp"
#include "epd_sim.h"
#include "files.h"
#include "service.h"
#include "sim_time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using epdserve::Picture;
using epdserve::Service;

// Records what it is shown; a refresh can be held until let go, or made to fail.
class StandIn : public epdserve::Display {
   public:
    void show(const std::vector<std::uint8_t>& stored) override {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        if (fail_) {
            throw std::runtime_error("the panel did not answer");
        }
        shown_.push_back(stored);
        changed_.notify_all();
    }
    void hold(bool on) {
        const std::lock_guard lock(mutex_);
        hold_ = on;
        changed_.notify_all();
    }
    void fail(bool on) {
        const std::lock_guard lock(mutex_);
        fail_ = on;
    }
    bool wait_started(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_ >= n; });
    }
    std::vector<std::vector<std::uint8_t>> shown() {
        const std::lock_guard lock(mutex_);
        return shown_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool fail_ = false;
    int started_ = 0;
    std::vector<std::vector<std::uint8_t>> shown_;
};

Picture picture(std::uint8_t fill, const std::string& what) {
    Picture p;
    p.stored.assign(16128, fill);
    p.what = what;
    return p;
}

// Polls the status until `done` holds for it; false after five seconds.
template <typename Done>
bool wait_for(const Service& s, Done done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        if (done(s.status())) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(ServeWorker, ANewerPictureTakesTheWaitingOnesPlaceAndFailuresAreReported) {
    StandIn display;
    Service service(display, 0ms, "");
    service.start();
    display.hold(true);
    const auto first = service.submit(picture(0x00, "one"));
    ASSERT_TRUE(display.wait_started(1));
    EXPECT_EQ(service.status().state, epdserve::State::Refreshing);
    const auto second = service.submit(picture(0x55, "two"));
    const auto third = service.submit(picture(0xAA, "three"));
    EXPECT_EQ(second.dropped, 0u);
    EXPECT_EQ(third.dropped, second.id) << "the newer takes the waiting one's place";
    EXPECT_EQ(service.status().waiting_what, "three");
    display.hold(false);
    ASSERT_TRUE(
        wait_for(service, [&](const epdserve::Status& s) { return s.shown_id == third.id; }));
    const auto shown = display.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0][0], 0x00);
    EXPECT_EQ(shown[1][0], 0xAA);
    EXPECT_NE(first.id, third.id);

    display.fail(true);
    service.submit(picture(0xFF, "four"));
    ASSERT_TRUE(wait_for(service, [](const epdserve::Status& s) { return !s.last_error.empty(); }));
    const epdserve::Status s = service.status();
    EXPECT_EQ(s.last_error, "the panel did not answer");
    EXPECT_EQ(s.shown_id, third.id) << "what failed is not what is shown";
}

TEST(ServeWorker, TheIntervalHoldsAPictureBack) {
    StandIn display;
    Service service(display, 300ms, "");
    service.start();
    service.submit(picture(0x00, "one"));
    ASSERT_TRUE(wait_for(service, [](const epdserve::Status& s) { return s.shown_id == 1; }));
    const auto q = service.submit(picture(0x55, "two"));
    EXPECT_EQ(service.status().state, epdserve::State::Waiting);
    EXPECT_GT(q.starts_at, epdserve::Clock::now());
    EXPECT_EQ(display.shown().size(), 1u);
    ASSERT_TRUE(wait_for(service, [](const epdserve::Status& s) { return s.shown_id == 2; }));
}

TEST(ServeWorker, TheConverterIsOneAtATimeAndAWaitEnds) {
    StandIn display;
    Service service(display, 0ms, "");
    const Service::Converting first(service, 10ms);
    ASSERT_TRUE(first.held());
    EXPECT_EQ(service.status().state, epdserve::State::Converting);
    bool second_held = true;
    std::thread([&] {
        const Service::Converting second(service, 10ms);
        second_held = second.held();
    }).join();
    EXPECT_FALSE(second_held) << "the turn is taken";
}

// ---- The panel brought up while a picture converts ----------------------------------------

// epd-serve's display, over the C++ layer's panel on the simulated board, noting each call: the
// test reads the board only once the worker has made the calls it waits for.
class OnTheBoard : public epdserve::Display {
   public:
    explicit OnTheBoard(epaper29::Panel& panel) : panel_(panel) {}
    void show(const std::vector<std::uint8_t>& stored) override {
        panel_.show_stored(epaper29::Stored(stored));
        note("show");
    }
    void wake() override {
        panel_.wake();
        note("wake");
    }
    void sleep() override {
        panel_.sleep();
        note("sleep");
    }
    // The calls so far, once there are `n`.
    std::vector<std::string> calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
        return calls_;
    }

   private:
    void note(const char* what) {
        const std::lock_guard lock(mutex_);
        calls_.emplace_back(what);
        changed_.notify_all();
    }
    epaper29::Panel& panel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The reset and data/command lines' writes and the bytes the panel took, since the last clear.
std::pair<std::vector<std::pair<int, int>>, std::vector<epdsim::PanelByte>> wire() {
    std::vector<std::pair<int, int>> lines;
    for (const epdsim::Event& e : epdsim::events()) {
        if (e.kind == epdsim::Event::LineWrite) {
            lines.emplace_back(e.line, e.level);
        }
    }
    return {lines, epdsim::panel_bytes()};
}

TEST(ServeWorker, ThePanelComesUpWhileAPictureConvertsAndSleepsAgainWhenNoneComes) {
    epdsim::Config board;
    board.picture_dir.clear();
    board.trace = true;
    board.report = false;
    board.run_dir.clear();
    epdsim::reset(board);
    epaper29::Panel panel;
    OnTheBoard display(panel);
    Service service(display, 0ms, "");
    service.start();
    {
        const Service::Coming refused(service);
        ASSERT_EQ(display.calls(1), std::vector<std::string>{"wake"});
        EXPECT_FALSE(epdsim::panel().asleep() || epdsim::panel().in_reset());
    }
    ASSERT_EQ(display.calls(2), (std::vector<std::string>{"wake", "sleep"}));
    EXPECT_TRUE(epdsim::panel().asleep()) << "a picture that does not come leaves it asleep";
    epdserve::Status s = service.status();
    EXPECT_EQ(s.state, epdserve::State::Idle);
    EXPECT_FALSE(s.shown || s.next_refresh) << "nothing was refreshed";
    EXPECT_EQ(s.last_error, "");

    // Every code in every position, so that the frame shows any byte out of place.
    Picture good = picture(0, "good");
    for (std::size_t i = 0; i < good.stored.size(); ++i) {
        good.stored[i] = static_cast<std::uint8_t>(i * 7 + i / 21);
    }
    epdsim::clear_events();
    {
        const Service::Coming coming(service);
        ASSERT_EQ(display.calls(3).back(), "wake");
        service.submit(good);
    }
    ASSERT_EQ(display.calls(4).back(), "show");
    ASSERT_TRUE(wait_for(service, [](const epdserve::Status& s) { return s.shown_id == 1; }));
    EXPECT_TRUE(epdsim::panel().asleep());
    EXPECT_EQ(epdsim::panel().refreshes(), 1);
    EXPECT_EQ(epdsim::panel().resets(), 2) << "one reset for the picture, none again in its show";
    const auto served = wire();

    // A stop while a picture converts does not wait for it: the panel goes back to sleep.
    {
        const Service::Coming coming(service);
        ASSERT_EQ(display.calls(5).back(), "wake");
        service.request_stop();
        service.join();
        EXPECT_EQ(display.calls(6).back(), "sleep");
        EXPECT_TRUE(epdsim::panel().asleep());
    }

    // What the panel takes is what it takes from a show that wakes it itself.
    epdsim::clear_events();
    panel.show_stored(epaper29::Stored(good.stored));
    EXPECT_TRUE(wire() == served);
    EXPECT_TRUE(epdsim::breach_log().empty()) << epdsim::breach_log().front();
}

// Quiet hours from `quiet_from` to `quiet_to` after the start, and nothing of its own.
class QuietHours : public epdserve::Feed {
   public:
    QuietHours(epdserve::Clock::time_point from, epdserve::Clock::time_point to)
        : from_(from), to_(to) {}
    std::optional<epdserve::Clock::time_point> due(
        epdserve::Clock::time_point, std::optional<epdserve::Clock::time_point>) override {
        return std::nullopt;
    }
    std::optional<Picture> make(epdserve::Clock::time_point,
                                const std::optional<Picture>&) override {
        return std::nullopt;
    }
    epdserve::Clock::time_point quiet_until(epdserve::Clock::time_point now) override {
        return now >= from_ && now < to_ ? to_ : now;
    }
    void pushed(epdserve::Clock::time_point) override {}

   private:
    epdserve::Clock::time_point from_, to_;
};

// Notes each call and when it came.
class Calls : public epdserve::Display {
   public:
    explicit Calls(servetest::SimTime& time, epdserve::Clock::time_point start)
        : time_(time), start_(start) {}
    void show(const std::vector<std::uint8_t>&) override { note("show"); }
    void wake() override { note("wake"); }
    void sleep() override { note("sleep"); }
    std::vector<std::string> calls;

   private:
    void note(const char* what) {
        const auto m = std::chrono::duration_cast<std::chrono::minutes>(time_.now() - start_);
        calls.push_back(std::string(what) + " " + std::to_string(m.count()));
    }
    servetest::SimTime& time_;
    epdserve::Clock::time_point start_;
};

TEST(ServeWorker, APictureThatWillWaitFindsThePanelAsleep) {
    // A picture converts from minute 1 to minute 2 (a second one first at 0 when `first`).
    struct Case {
        const char* name;
        std::chrono::minutes min_interval;
        std::chrono::seconds quiet_from, quiet_to;
        bool first, comes;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"at once", 0min, 0min, 0min, false, true, {"wake 1", "show 2"}},
        {"refused", 0min, 0min, 0min, false, false, {"wake 1", "sleep 2"}},
        {"inside the interval", 10min, 0min, 0min, true, true, {"show 0", "show 10"}},
        {"in quiet hours", 0min, 0min, 60min, false, true, {"show 60"}},
        {"quiet hours begin meanwhile",
         0min,
         90s,
         60min,
         false,
         true,
         {"wake 1", "sleep 2", "show 60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const epdserve::Clock::time_point start = epdserve::Clock::now();
        servetest::SimTime time(start);
        Calls display(time, start);
        QuietHours quiet(start + c.quiet_from, start + c.quiet_to);
        Service service(display, c.min_interval, "", time);
        service.set_feed(&quiet);
        if (c.first) {
            service.submit(picture(0x00, "first"));
        }
        std::optional<Service::Coming> coming;
        time.at(start + 1min, [&] { coming.emplace(service); });
        time.at(start + 2min, [&] {
            if (c.comes) {
                service.submit(picture(0x55, "second"));
            }
            coming.reset();
        });
        time.at(start + 2h, [&] { service.request_stop(); });
        service.run();
        EXPECT_EQ(display.calls, c.calls);
    }
}

// ---- The state folder -------------------------------------------------------------------------

nlohmann::json saved(const fs::path& dir) {
    std::ifstream in(dir / "shown.json");
    return nlohmann::json::parse(in);
}

TEST(ServeWorker, TheStateIsOneFileAndARestartFindsItWholeWithoutLeftovers) {
    epdtest::TempDir dir;
    {
        StandIn display;
        Service service(display, 0ms, dir.path());
        service.start();
        service.submit(picture(0x1B, "one"));
        ASSERT_TRUE(wait_for(service, [](const epdserve::Status& s) { return s.shown_id == 1; }));
    }
    // What a kill in the middle of a save leaves, and the old form's picture beside it.
    std::ofstream(dir / "shown.json.tmp-1234") << "{\"id\": 9";
    std::ofstream(dir / "shown.bin.old.1") << "x";
    epdtest::write_bytes(dir / "shown.bin", std::vector<std::uint8_t>(16128, 0xFF));

    StandIn display;
    Service again(display, 600'000ms, dir.path());
    const epdserve::Status s = again.status();
    ASSERT_TRUE(s.shown.has_value());
    EXPECT_EQ(s.shown_id, 1u);
    EXPECT_EQ(s.shown->what, "one");
    EXPECT_EQ(s.shown->stored, std::vector<std::uint8_t>(16128, 0x1B))
        << "the picture is the one its description was saved with";
    EXPECT_TRUE(s.state_error.empty()) << s.state_error;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"shown.json"});
}

TEST(ServeWorker, TheOldFormIsReadAndATimeAheadOfTheClockIsTakenAsNow) {
    epdtest::TempDir dir;
    const auto tomorrow = std::chrono::duration_cast<std::chrono::seconds>(
                              (epdserve::Clock::now() + 24h).time_since_epoch())
                              .count();
    std::ofstream(dir / "shown.json") << nlohmann::json{
        {"id", 4},
        {"what", "old"},
        {"landscape", true},
        {"since", tomorrow}}.dump();
    epdtest::write_bytes(dir / "shown.bin", std::vector<std::uint8_t>(16128, 0x55));
    StandIn display;
    Service service(display, 200ms, dir.path());
    const epdserve::Status s = service.status();
    ASSERT_TRUE(s.shown.has_value());
    EXPECT_EQ(s.shown_id, 4u);
    EXPECT_LE(s.shown_since, epdserve::Clock::now());
    ASSERT_TRUE(s.next_refresh.has_value());
    EXPECT_LE(*s.next_refresh, epdserve::Clock::now() + 200ms) << "not tomorrow";
    service.start();
    service.submit(picture(0x00, "new"));
    ASSERT_TRUE(wait_for(service, [](const epdserve::Status& s) { return s.shown_id == 5; }));
    EXPECT_TRUE(saved(dir.path()).contains("picture"));
    EXPECT_FALSE(fs::exists(dir / "shown.bin")) << "the new form holds the picture itself";
}

TEST(ServeWorker, AStateFolderThatCannotBeWrittenIsInTheStatus) {
    // A folder no one may make files in, root included.
    StandIn display;
    Service service(display, 0ms, "/proc/self");
    EXPECT_NE(service.status().state_error.find("/proc/self: "), std::string::npos)
        << service.status().state_error;
}

}  // namespace
