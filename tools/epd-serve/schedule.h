// When a playlist shows its next entry: every N minutes from local midnight, or at given times
// of day, on given weekdays, never inside quiet hours. Times are local, in the system's time
// zone (TZ), as the people looking at the panel read them.
#ifndef EPD_SERVE_SCHEDULE_H
#define EPD_SERVE_SCHEDULE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service.h"

namespace epdserve {

constexpr int kMinutesPerDay = 24 * 60;

// "07:30" (or "07:30:00", as a TOML time is written out): minutes since midnight.
// epd::BadInput naming `what` otherwise.
int parse_time_of_day(const std::string& what, const std::string& text);

// From `from` up to `to` (not included), minutes since midnight; to < from crosses midnight,
// as 22:00-07:00.
struct QuietHours {
    int from = 0;
    int to = 0;
    bool contains(int minute) const {
        return from <= to ? minute >= from && minute < to : minute >= from || minute < to;
    }
    std::string describe() const;  // "22:00-07:00"
};
// "22:00-07:00".
QuietHours parse_quiet_hours(const std::string& what, const std::string& text);

// UTC, as 2026-12-21T05:02:10Z: how the API gives every time.
std::string iso_time(Clock::time_point t);

// The local minute of the day of `t`.
int minute_of_day(Clock::time_point t);
// The soonest time from `t` on that is outside `quiet`: `t` itself when it is.
Clock::time_point after_quiet(Clock::time_point t, const std::optional<QuietHours>& quiet);

struct Schedule {
    int every = 0;           // minutes, counted from local midnight; 0: at `times`
    std::vector<int> times;  // minutes since midnight, in order
    // Bit d for weekday d, 0 Sunday (as struct tm counts them).
    std::uint8_t days = 0x7f;

    // The first time strictly after `after` on a day of `days` and outside `quiet`; nullopt
    // when there is none in the next eight days (every time falls in quiet hours).
    std::optional<Clock::time_point> next_after(Clock::time_point after,
                                                const std::optional<QuietHours>& quiet) const;
    // "every 30 min", "at 07:00 12:00", with " on mon tue" unless every day.
    std::string describe() const;
};

// ["mon", "wed-fri", "sun"]: the bits of Schedule::days.
std::uint8_t parse_days(const std::string& what, const std::vector<std::string>& names);

}  // namespace epdserve

#endif
