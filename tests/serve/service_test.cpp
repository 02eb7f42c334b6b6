// epd-serve's worker in-process, with a stand-in display: the queue, the interval, failures,
// and what the state folder keeps across a restart, with no HTTP and no process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "service.h"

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
