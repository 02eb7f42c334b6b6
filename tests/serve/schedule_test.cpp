// The playlists' schedules run by the service's own worker on a clock that jumps, so that days
// pass in moments: when refreshes happen, and when they do not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "config.h"
#include "epd_convert.h"
#include "http.h"
#include "playlist.h"
#include "schedule.h"
#include "service.h"
#include "sim_time.h"

namespace {

using epdserve::Clock;
using servetest::SimTime;
using namespace std::chrono_literals;

// What the simulated refresh takes; the interval runs from its end.
constexpr auto kRefresh = 20s;

// The time zone for one test, as a POSIX TZ rule (no time zone files needed).
class Zone {
   public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (old_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", old_.c_str(), 1);
        }
        tzset();
    }

   private:
    std::string old_;
};

Clock::time_point local(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

std::string local_text(Clock::time_point t) {
    const std::time_t s = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%a %H:%M:%S", &tm);
    return text;
}

class Recorder : public epdserve::Display {
   public:
    explicit Recorder(SimTime& time) : time_(time) {}
    void show(const std::vector<std::uint8_t>& stored) override {
        if (fail_) {
            throw std::runtime_error("the panel does not answer");
        }
        starts.push_back(time_.now());
        frames.push_back(stored);
        time_.pass(kRefresh);
    }
    std::vector<Clock::time_point> starts;
    std::vector<std::vector<std::uint8_t>> frames;
    bool fail_ = false;

   private:
    SimTime& time_;
};

// A service with the playlists of `config` (TOML), its worker on the test's thread.
class Served {
   public:
    Served(const std::string& config, Clock::time_point start,
           std::chrono::milliseconds min_interval = 180s)
        : time(start),
          panel(time),
          playlist(epdserve::make_programme(epdserve::parse_config(config, false, "test.toml"), {}),
                   time),
          service(panel, min_interval, "", time) {
        playlist.attach(service);
        service.set_feed(&playlist);
    }

    void until(Clock::time_point end) {
        time.at(end, [this] { service.request_stop(); });
        service.run();
    }

    std::vector<std::string> refreshes() const {
        std::vector<std::string> out;
        for (const auto t : panel.starts) {
            out.push_back(local_text(t));
        }
        return out;
    }

    SimTime time;
    Recorder panel;
    epdserve::Playlist playlist;
    epdserve::Service service;
};

// A clock card: a new picture each time it is shown.
const std::string kClock = "[[playlist.entry]]\ntext = \"{time:%a %H:%M}\"\n";

struct DayCase {
    const char* name;
    const char* zone;
    std::string config;
    Clock::time_point (*from)();
    Clock::time_point (*to)();
    std::vector<std::string> expected;
};

class Schedules : public testing::TestWithParam<DayCase> {};

TEST_P(Schedules, RefreshExactlyAtTheirTimesAndNeverInQuietHours) {
    const DayCase& c = GetParam();
    const Zone zone(c.zone);
    Served run(c.config, c.from());
    run.until(c.to());
    EXPECT_EQ(run.refreshes(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Days, Schedules,
    testing::Values(
        // Every hour, quiet from 22:00 to 07:00: the night across midnight is left out, and
        // 07:00 itself, the quiet hours' end, refreshes.
        DayCase{"HourlyWithQuietNight",
                "UTC0",
                "quiet = \"22:00-07:00\"\n[[playlist]]\nevery = 60\n" + kClock,
                [] { return local(2026, 3, 2, 12, 0); },
                [] { return local(2026, 3, 3, 11, 30); },
                // The start, 12:00 itself a time, shows at once: nothing was shown yet.
                {"Mon 12:00:00", "Mon 13:00:00", "Mon 14:00:00", "Mon 15:00:00", "Mon 16:00:00",
                 "Mon 17:00:00", "Mon 18:00:00", "Mon 19:00:00", "Mon 20:00:00", "Mon 21:00:00",
                 "Tue 07:00:00", "Tue 08:00:00", "Tue 09:00:00", "Tue 10:00:00", "Tue 11:00:00"}},
        // Quiet hours within one day, and a step that does not divide the day: counted from
        // each midnight again.
        DayCase{"EverySevenHoursQuietAfternoon",
                "UTC0",
                "quiet = \"13:00-15:00\"\n[[playlist]]\nevery = 420\n" + kClock,
                [] { return local(2026, 3, 2, 0, 30); },
                [] { return local(2026, 3, 3, 8, 0); },
                {"Mon 00:30:00", "Mon 07:00:00", "Mon 21:00:00", "Tue 00:00:00", "Tue 07:00:00"}},
        // Times of day on working days only: the weekend passes without a refresh.
        DayCase{"TimesOnWeekdays",
                "UTC0",
                "daily_refresh = false\n[[playlist]]\ntimes = [\"18:00\", \"07:30\"]\n"
                "days = [\"mon-fri\"]\n" +
                    kClock,
                [] { return local(2026, 3, 6, 12, 0); },
                [] { return local(2026, 3, 9, 12, 0); },
                {"Fri 12:00:00", "Fri 18:00:00", "Mon 07:30:00"}},
        // Local time across the change to summer time (the last Sunday of March): 07:00 stays
        // 07:00 on the wall, though the day before it was an hour later in UTC.
        DayCase{"LocalTimeAcrossSummerTime",
                "CET-1CEST,M3.5.0,M10.5.0/3",
                "quiet = \"22:00-07:00\"\n[[playlist]]\ntimes = [\"07:00\", \"23:00\"]\n" + kClock,
                [] { return local(2026, 3, 28, 6, 0); },
                [] { return local(2026, 3, 30, 8, 0); },
                {"Sat 07:00:00", "Sun 07:00:00", "Mon 07:00:00"}}),
    [](const testing::TestParamInfo<DayCase>& info) { return std::string(info.param.name); });

TEST(Schedule, TheIntervalIsKeptWhateverTheScheduleAsks) {
    const Zone zone("UTC0");
    Served run("daily_refresh = false\n[[playlist]]\nevery = 1\n" + kClock,
               local(2026, 3, 2, 12, 0));
    run.until(local(2026, 3, 2, 12, 30));
    ASSERT_GE(run.panel.starts.size(), 2u);
    for (std::size_t i = 1; i < run.panel.starts.size(); ++i) {
        EXPECT_GE(run.panel.starts[i] - (run.panel.starts[i - 1] + kRefresh), 180s)
            << local_text(run.panel.starts[i]);
    }
    // The times missed meanwhile make one refresh, as soon as the interval ends.
    EXPECT_EQ(run.refreshes().front(), "Mon 12:00:00");
    EXPECT_EQ(run.refreshes()[1], "Mon 12:03:20");
}

TEST(Schedule, TheSamePictureCostsNoRefreshButTheDailyOne) {
    const Zone zone("UTC0");
    const std::string still = "[[playlist]]\nevery = 10\n[[playlist.entry]]\ntext = \"Hello\"\n";
    {
        Served run("quiet = \"22:00-07:00\"\n" + still, local(2026, 3, 2, 12, 0));
        run.until(local(2026, 3, 4, 18, 0));
        // Once when first shown; then once a day, the same picture, quiet hours or not: a
        // refresh starts 24 hours after the one before ended.
        EXPECT_EQ(run.refreshes(),
                  (std::vector<std::string>{"Mon 12:00:00", "Tue 12:00:20", "Wed 12:00:40"}));
        ASSERT_EQ(run.panel.frames.size(), 3u);
        EXPECT_EQ(run.panel.frames[0], run.panel.frames[2]);
    }
    {
        Served run("daily_refresh = false\n" + still, local(2026, 3, 2, 12, 0));
        run.until(local(2026, 3, 4, 18, 0));
        EXPECT_EQ(run.refreshes(), (std::vector<std::string>{"Mon 12:00:00"}));
    }
    {
        // With nothing else in 24 hours the daily refresh comes inside the quiet hours.
        Served run("quiet = \"08:00-07:00\"\n" + still, local(2026, 3, 2, 6, 55));
        run.until(local(2026, 3, 3, 12, 0));
        EXPECT_EQ(run.refreshes(), (std::vector<std::string>{"Mon 07:00:00", "Tue 07:00:20"}));
    }
}

TEST(Schedule, APushedPictureHoldsThenThePlaylistGoesOn) {
    const Zone zone("UTC0");
    Served run("hold = 30\nquiet = \"22:00-07:00\"\n[[playlist]]\nevery = 60\n" + kClock,
               local(2026, 3, 2, 9, 30));
    epdserve::Picture pushed;
    pushed.stored.assign(epdconv::kStoredBytes, 0x55);
    pushed.what = "pushed";
    run.time.at(local(2026, 3, 2, 10, 10), [&] { run.service.submit(pushed); });
    // One at 23:00 waits for the quiet hours' end, then holds from when it was shown.
    run.time.at(local(2026, 3, 2, 23, 0), [&] { run.service.submit(pushed); });
    run.until(local(2026, 3, 3, 9, 30));
    EXPECT_EQ(
        run.refreshes(),
        (std::vector<std::string>{"Mon 09:30:00", "Mon 10:00:00", "Mon 10:10:00",
                                  // the hold runs from the refresh's end, 10:10:20
                                  "Mon 10:40:20", "Mon 11:00:00", "Mon 12:00:00", "Mon 13:00:00",
                                  "Mon 14:00:00", "Mon 15:00:00", "Mon 16:00:00", "Mon 17:00:00",
                                  "Mon 18:00:00", "Mon 19:00:00", "Mon 20:00:00", "Mon 21:00:00",
                                  "Tue 07:00:00", "Tue 07:30:20", "Tue 08:00:00", "Tue 09:00:00"}));
    ASSERT_EQ(run.panel.frames.size(), 19u);
    EXPECT_EQ(run.panel.frames[2], pushed.stored);
    EXPECT_EQ(run.panel.frames[15], pushed.stored);
}

TEST(Schedule, PauseNextAndResume) {
    const Zone zone("UTC0");
    Served run("[[playlist]]\nevery = 60\n" + kClock + "[[playlist.entry]]\ntext = \"two\"\n",
               local(2026, 3, 2, 11, 30));
    run.time.at(local(2026, 3, 2, 12, 30), [&] { run.playlist.pause(); });
    // Next works while paused; resume goes on at the next time, without making up those missed.
    run.time.at(local(2026, 3, 2, 14, 20), [&] {
        run.playlist.next();
        // What the answer to "next" and the status say: now, not the paused schedule's time.
        EXPECT_EQ(run.playlist.summary()["next_change"], epdserve::iso_time(run.time.now()));
    });
    run.time.at(local(2026, 3, 2, 15, 30), [&] { run.playlist.resume(); });
    run.until(local(2026, 3, 2, 17, 30));
    EXPECT_EQ(run.refreshes(),
              (std::vector<std::string>{"Mon 11:30:00", "Mon 12:00:00", "Mon 14:20:00",
                                        "Mon 16:00:00", "Mon 17:00:00"}));
    EXPECT_EQ(run.playlist.summary()["entry"], "text: Mon 17:00");
}

TEST(Schedule, AFailingRefreshIsReportedAndTheScheduleGoesOn) {
    const Zone zone("UTC0");
    Served run("[[playlist]]\nevery = 60\n" + kClock, local(2026, 3, 2, 11, 30));
    run.time.at(local(2026, 3, 2, 12, 30), [&] { run.panel.fail_ = true; });
    run.time.at(local(2026, 3, 2, 13, 30), [&] {
        EXPECT_EQ(run.service.status().last_error, "the panel does not answer");
        run.panel.fail_ = false;
    });
    run.until(local(2026, 3, 2, 14, 30));
    EXPECT_EQ(run.refreshes(),
              (std::vector<std::string>{"Mon 11:30:00", "Mon 12:00:00", "Mon 14:00:00"}));
}

// What the answers and the status say of the next change is when it comes, with the interval,
// a hold and the quiet hours in the way: the next change the playlists' summary gives (the
// answer to next, pause, resume and reload) and the status's next_refresh, said at `asked`,
// are the first refresh from then on.
enum class Act { Look, Next, Push, Reload };
struct ForecastCase {
    const char* name;
    std::string config;
    Clock::time_point (*start)();
    std::vector<std::pair<Clock::time_point (*)(), Act>> acts;  // the last one is asked after
    const char* first_after;                                    // the first refresh from then on
    std::chrono::hours run_for = 10h;                           // after the last act
};

class Forecasts : public testing::TestWithParam<ForecastCase> {};

TEST_P(Forecasts, SayTheNextChangeAsItComes) {
    const ForecastCase& c = GetParam();
    const Zone zone("UTC0");
    Served run(c.config, c.start());
    epdserve::Picture pushed;
    pushed.stored.assign(epdconv::kStoredBytes, 0x55);
    pushed.what = "pushed";
    epdserve::HttpOptions http;
    Clock::time_point asked;
    std::optional<epdserve::Queued> queued;
    nlohmann::json summary, status;
    for (std::size_t i = 0; i < c.acts.size(); ++i) {
        const bool last = i + 1 == c.acts.size();
        run.time.at(c.acts[i].first(), [&, act = c.acts[i].second, last] {
            switch (act) {
                case Act::Look:
                    break;
                case Act::Next:
                    run.playlist.next();
                    break;
                case Act::Push:
                    queued = run.service.submit(pushed);
                    break;
                case Act::Reload:
                    run.playlist.replace(epdserve::make_programme(
                        epdserve::parse_config(c.config, false, "test.toml"), {}));
                    break;
            }
            if (!last || act != Act::Push) {
                queued.reset();  // the last act's answer only
            }
            if (last) {
                asked = run.time.now();
                summary = run.playlist.summary();
                status = epdserve::status_json(run.service.status(), http, &run.playlist);
            }
        });
    }
    run.until(c.acts.back().first() + c.run_for);
    std::optional<Clock::time_point> first;
    for (const auto t : run.panel.starts) {
        if (t >= asked && !first) {
            first = t;
        }
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(local_text(*first), c.first_after);
    const std::string when = epdserve::iso_time(*first);
    EXPECT_EQ(status["next_refresh"], when) << status.dump();
    if (!queued) {
        EXPECT_EQ(summary["next_change"], when) << summary.dump();
    } else {
        EXPECT_EQ(epdserve::queued_json(*queued)["starts_at"], when);
    }
}

Clock::time_point at_hm(int hour, int minute, int second = 0) {
    return local(2026, 3, 2, hour, minute) + std::chrono::seconds(second);
}

const std::string kTwo =
    "[[playlist]]\nevery = 60\n" + kClock + "[[playlist.entry]]\ntext = \"two\"\n";

INSTANTIATE_TEST_SUITE_P(
    Told, Forecasts,
    testing::Values(
        // Shown at 12:00 (to 12:00:20): next at 12:01 waits for the interval's end.
        ForecastCase{"NextWithinTheInterval",
                     kTwo,
                     [] { return at_hm(12, 0); },
                     {{[] { return at_hm(12, 1); }, Act::Next}},
                     "Mon 12:03:20"},
        // The interval's end falls in the quiet hours: at their end.
        ForecastCase{"NextIntoTheQuietHours",
                     "quiet = \"22:00-07:00\"\n" + kTwo,
                     [] { return at_hm(21, 58); },
                     {{[] { return at_hm(21, 59); }, Act::Next}},
                     "Tue 07:00:00"},
        // A hold of a minute from 12:05:20 ends inside the interval.
        ForecastCase{
            "AHoldWithinTheInterval",
            "hold = 1\n" + kTwo,
            [] { return at_hm(12, 0); },
            {{[] { return at_hm(12, 5); }, Act::Push}, {[] { return at_hm(12, 6); }, Act::Look}},
            "Mon 12:08:20"},
        // A schedule of every minute keeps to the interval.
        ForecastCase{"ATimeWithinTheInterval",
                     "daily_refresh = false\n[[playlist]]\nevery = 1\n" + kClock,
                     [] { return at_hm(12, 0); },
                     {{[] { return at_hm(12, 0, 30); }, Act::Look}},
                     "Mon 12:03:20",
                     1h},
        // Read again after 12:15, a time the panel has not shown: at once, past the interval.
        ForecastCase{"AReloadThatMissedATime",
                     "[[playlist]]\nevery = 15\n" + kClock,
                     [] { return at_hm(12, 14); },
                     {{[] { return at_hm(12, 15, 30); }, Act::Reload}},
                     "Mon 12:17:20"},
        // Nothing shown yet, and a picture sent in the quiet hours: the status says when it
        // will be shown, as its answer did.
        ForecastCase{"APictureWaitingOutTheQuietHours",
                     "quiet = \"22:00-07:00\"\n" + kTwo,
                     [] { return at_hm(23, 0); },
                     {{[] { return at_hm(23, 30); }, Act::Push}},
                     "Tue 07:00:00"}),
    [](const testing::TestParamInfo<ForecastCase>& info) { return std::string(info.param.name); });

// A new photo frame, or one that was off at its time: at the start and after a reload, a
// playlist whose last time passed with nothing shown since shows at once, once, never inside
// quiet hours; when the panel's picture is newer than that time, it stays.
TEST(Schedule, ATimeMissedBeforeTheStartOrAReloadShowsOnce) {
    const Zone zone("UTC0");
    const std::string hourly = "quiet = \"22:00-07:00\"\n[[playlist]]\nevery = 60\n" + kClock;
    {
        // Started in the quiet hours: at their end, which is a time of its own too.
        Served run(hourly, local(2026, 3, 2, 23, 40));
        run.until(local(2026, 3, 3, 8, 30));
        EXPECT_EQ(run.refreshes(), (std::vector<std::string>{"Tue 07:00:00", "Tue 08:00:00"}));
    }
    {
        const std::string unheld = "hold = 0\n" + hourly;
        Served run(unheld, local(2026, 3, 2, 10, 20));
        epdserve::Picture pushed;
        pushed.stored.assign(epdconv::kStoredBytes, 0x55);
        run.time.at(local(2026, 3, 2, 10, 25), [&] { run.service.submit(pushed); });
        // Read again after the push: the panel's picture is newer than 10:00, and stays.
        run.time.at(local(2026, 3, 2, 10, 40), [&] {
            run.playlist.replace(
                epdserve::make_programme(epdserve::parse_config(unheld, false, "test.toml"), {}));
        });
        // A schedule whose last time, 11:15, is newer than the panel's picture: at once.
        run.time.at(local(2026, 3, 2, 11, 20), [&] {
            run.playlist.replace(epdserve::make_programme(
                epdserve::parse_config("[[playlist]]\nevery = 45\n" + kClock, false, "test.toml"),
                {}));
        });
        run.until(local(2026, 3, 2, 12, 10));
        EXPECT_EQ(run.refreshes(),
                  (std::vector<std::string>{"Mon 10:20:00", "Mon 10:25:00", "Mon 11:00:00",
                                            "Mon 11:20:00", "Mon 12:00:00"}));
    }
}

}  // namespace
