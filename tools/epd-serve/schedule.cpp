/*
 * Reads times of day, quiet hours and weekday names into minutes since local midnight and a bit
 * mask of days, and works out from them when something is next due. The search and the end of
 * quiet hours both break a moment into local calendar fields, pick a day and a minute, and turn
 * these back into a moment through one helper. Text that does not parse throws epd::BadInput with
 * the caller's `what` at the head of the message. Nothing is kept between calls: results rest on
 * the arguments and, for local times, the system's time zone.
 */
#include "schedule.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "bad_input.h"

namespace epdserve {

namespace {

// The index is both tm_wday and the bit number in Schedule::days, so Sunday must stay first.
constexpr std::array<const char*, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// A schedule's days repeat each week; one day more covers a time just passed today.
constexpr int kDaysLooked = 8;

std::tm local(Clock::time_point t) {
    const std::time_t s = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    return tm;
}

// The local time `minute` on the day `day_offset` days after the day of `base`. mktime finds
// the offset from UTC of that very day, so the change to and from summer time is kept.
Clock::time_point at_local(std::tm base, int day_offset, int minute) {
    // The day may run past the month's end: mktime carries the 32nd of December over to the 1st of
    // January.
    base.tm_mday += day_offset;
    base.tm_hour = minute / 60;
    base.tm_min = minute % 60;
    base.tm_sec = 0;
    base.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&base));
}

int day_of(const std::string& what, const std::string& name) {
    for (std::size_t d = 0; d < kDayNames.size(); ++d) {
        if (name == kDayNames[d]) {
            return static_cast<int>(d);
        }
    }
    throw epd::BadInput(what + ": " + name + " is not a day: mon, tue, ... sun, or mon-fri");
}

std::string hhmm(int minute) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
    return text;
}

}  // namespace

int parse_time_of_day(const std::string& what, const std::string& text) {
    std::string t = text;
    // Only whole minutes lose their seconds: 07:30:15 keeps its eight characters and is refused
    // below.
    if (t.size() == 8 && t.compare(5, 3, ":00") == 0) {
        t.resize(5);
    }
    const auto digit = [&t](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    // The length is tested first, so that no index below reaches past the end.
    const bool shape = t.size() == 5 && digit(0) && digit(1) && t[2] == ':' && digit(3) && digit(4);
    const int h = shape ? (t[0] - '0') * 10 + (t[1] - '0') : -1;
    const int m = shape ? (t[3] - '0') * 10 + (t[4] - '0') : -1;
    if (!shape || h > 23 || m > 59) {
        throw epd::BadInput(what + ": " + text + " is not a time of day as 07:30");
    }
    return h * 60 + m;
}

QuietHours parse_quiet_hours(const std::string& what, const std::string& text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        throw epd::BadInput(what + ": " + text + ": from-to, as 22:00-07:00");
    }
    QuietHours q{parse_time_of_day(what, text.substr(0, dash)),
                 parse_time_of_day(what, text.substr(dash + 1))};
    // With equal ends contains() would hold for no minute at all.
    if (q.from == q.to) {
        throw epd::BadInput(what + ": " + text + " is empty, or a whole day");
    }
    return q;
}

std::string iso_time(Clock::time_point t) {
    const std::time_t s = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string QuietHours::describe() const {
    return hhmm(from) + "-" + hhmm(to);
}

int minute_of_day(Clock::time_point t) {
    const std::tm tm = local(t);
    return tm.tm_hour * 60 + tm.tm_min;
}

Clock::time_point after_quiet(Clock::time_point t, const std::optional<QuietHours>& quiet) {
    if (!quiet || !quiet->contains(minute_of_day(t))) {
        return t;
    }
    const std::tm tm = local(t);
    const int minute = tm.tm_hour * 60 + tm.tm_min;
    // Quiet hours that cross midnight end tomorrow when it is evening now.
    const int day = quiet->to <= minute ? 1 : 0;
    // For 22:00-07:00, 23:30 is minute 1410 and 420 <= 1410, so the end is tomorrow; at 03:00, 420
    // > 180 and it is today.
    return at_local(tm, day, quiet->to);
}

std::optional<Clock::time_point> Schedule::next_after(
    Clock::time_point after, const std::optional<QuietHours>& quiet) const {
    std::vector<int> minutes = times;
    if (every > 0) {
        minutes.clear();
        // The count starts again each midnight: every 50 minutes ends at 23:20, and the next is
        // 00:00, 40 minutes on.
        for (int m = 0; m < kMinutesPerDay; m += every) {
            minutes.push_back(m);
        }
    }
    const std::tm today = local(after);
    for (int d = 0; d < kDaysLooked; ++d) {
        const int weekday = (today.tm_wday + d) % 7;
        if ((days & (1u << weekday)) == 0) {
            continue;
        }
        for (const int m : minutes) {
            if (quiet && quiet->contains(m)) {
                continue;
            }
            const Clock::time_point t = at_local(today, d, m);
            // The first match is the soonest only because the minutes ascend, so `times` must be
            // sorted.
            if (t > after) {
                return t;
            }
        }
    }
    return std::nullopt;
}

std::string Schedule::describe() const {
    std::string out;
    if (every > 0) {
        out = "every " + std::to_string(every) + " min";
    } else {
        out = "at";
        for (const int m : times) {
            out += ' ';
            out += hhmm(m);
        }
    }
    if (days != 0x7f) {
        out += " on";
        // Runs from 1 to 7 so that Sunday, 7 % 7 = 0, is named last.
        for (int d = 1; d <= 7; ++d) {
            if ((days & (1u << (d % 7))) != 0) {
                out += std::string(" ") + kDayNames[d % 7];
            }
        }
    }
    return out;
}

std::uint8_t parse_days(const std::string& what, const std::vector<std::string>& names) {
    std::uint8_t days = 0;
    for (const std::string& name : names) {
        const std::size_t dash = name.find('-');
        if (dash == std::string::npos) {
            days |= static_cast<std::uint8_t>(1u << day_of(what, name));
            continue;
        }
        // A range runs on through the week: fri-mon is Friday to Monday.
        const int from = day_of(what, name.substr(0, dash));
        const int to = day_of(what, name.substr(dash + 1));
        // The end is tested after its bit is set: fri-mon sets 5, 6, 0 and 1, and mon-mon just 1.
        for (int d = from;; d = (d + 1) % 7) {
            days |= static_cast<std::uint8_t>(1u << d);
            if (d == to) {
                break;
            }
        }
    }
    // Only an empty list gets here with no bit set, as each name sets one or throws.
    if (days == 0) {
        throw epd::BadInput(what + ": no days");
    }
    return days;
}

}  // namespace epdserve
