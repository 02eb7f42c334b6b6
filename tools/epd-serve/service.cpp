#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "epd_convert.h"

namespace epdserve {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What is shown, the picture with what is known of it, as one file in the state folder: it is
// replaced whole or not at all. Earlier versions kept the picture beside it in shown.bin; that
// is still read when shown.json does not hold the picture.
constexpr const char* kShown = "shown.json";
constexpr const char* kOldPicture = "shown.bin";

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (hex.size() % 2 != 0) {
        throw epd::BadInput("the picture is cut short");
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            throw epd::BadInput("the picture is not hexadecimal");
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// What an interrupted save leaves: the temporaries and set-aside copies of shown.json and of
// the playlists' place, and shown.bin once shown.json holds the picture itself.
bool leftover(const std::string& name) {
    return name.rfind(std::string(kShown) + ".", 0) == 0 ||
           name.rfind(std::string(kPlaylistsPlace) + ".", 0) == 0 ||
           name.rfind(std::string(kOldPicture) + ".", 0) == 0;
}

std::int64_t to_seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point from_seconds(std::int64_t s) {
    return Clock::time_point(std::chrono::seconds(s));
}

class SystemTime : public TimeSource {
   public:
    Clock::time_point now() override { return Clock::now(); }
    std::chrono::steady_clock::time_point steady() override {
        return std::chrono::steady_clock::now();
    }
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::optional<std::chrono::steady_clock::time_point> until,
              const std::function<bool()>& done) override {
        if (until) {
            cv.wait_until(lock, *until, done);
        } else {
            cv.wait(lock, done);
        }
    }
};

// A wait for a time of the wall clock is cut into steps this long on the steady clock, so that
// the wall clock being set meanwhile (at boot, by NTP) moves the time waited for with it.
constexpr auto kWallStep = std::chrono::seconds(60);

}  // namespace

TimeSource& system_time() {
    static SystemTime time;
    return time;
}

const char* state_name(State state) {
    switch (state) {
        case State::Idle:
            return "idle";
        case State::Converting:
            return "converting";
        case State::Refreshing:
            return "refreshing";
        case State::Waiting:
            return "waiting";
    }
    return "idle";
}

Service::Service(Display& display, std::chrono::milliseconds min_interval, std::string state_dir,
                 TimeSource& time)
    : display_(display),
      time_(time),
      min_interval_(min_interval),
      state_dir_(std::move(state_dir)) {
    if (!state_dir_.empty()) {
        load();
    }
}

Service::~Service() {
    request_stop();
    join();
}

void Service::set_feed(Feed* feed) {
    const std::lock_guard lock(mutex_);
    feed_ = feed;
}

void Service::wake() {
    {
        const std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

void Service::start() {
    worker_ = std::thread([this] { run(); });
}

void Service::request_stop() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void Service::join() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

Service::Steady::time_point Service::soonest_steady_locked(Steady::time_point now) const {
    if (refreshing_) {
        // The refresh under way ends some time from now; the interval runs from then.
        return now + min_interval_;
    }
    if (!last_refresh_) {
        return now;
    }
    return std::max(now, *last_refresh_ + min_interval_);
}

Clock::time_point Service::soonest_locked(Clock::time_point now, Steady::time_point steady) const {
    return now +
           std::chrono::duration_cast<Clock::duration>(soonest_steady_locked(steady) - steady);
}

std::optional<Clock::time_point> Service::last_refresh_locked(Clock::time_point now,
                                                              Steady::time_point steady) const {
    if (!last_refresh_ || !shown_) {
        return std::nullopt;
    }
    return now - std::chrono::duration_cast<Clock::duration>(steady - *last_refresh_);
}

Service::Timing Service::timing() const {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = time_.now();
    const Steady::time_point steady = time_.steady();
    return {soonest_locked(now, steady), last_refresh_locked(now, steady)};
}

Queued Service::submit(Picture picture) {
    Queued q;
    {
        const std::lock_guard lock(mutex_);
        q.id = next_id_++;
        q.dropped = waiting_id_;
        waiting_ = std::move(picture);
        waiting_id_ = q.id;
        q.starts_at = soonest_locked(time_.now(), time_.steady());
        if (feed_ != nullptr) {
            q.starts_at = std::max(q.starts_at, feed_->quiet_until(q.starts_at));
        }
    }
    wake_.notify_all();
    return q;
}

Status Service::status() const {
    const std::lock_guard lock(mutex_);
    Status s;
    s.state = refreshing_       ? State::Refreshing
              : converting_ > 0 ? State::Converting
              : waiting_        ? State::Waiting
                                : State::Idle;
    s.shown = shown_;
    s.shown_id = shown_id_;
    s.shown_since = shown_since_;
    const Clock::time_point now = time_.now();
    if (waiting_) {
        // When the waiting picture will be shown: past the interval and the quiet hours, as
        // its request was told.
        s.next_refresh = soonest_locked(now, time_.steady());
        if (feed_ != nullptr) {
            s.next_refresh = std::max(*s.next_refresh, feed_->quiet_until(*s.next_refresh));
        }
    } else if (refreshing_ || last_refresh_) {
        s.next_refresh = soonest_locked(now, time_.steady());
    }
    s.waiting_id = waiting_id_;
    if (waiting_) {
        s.waiting_what = waiting_->what;
    }
    s.last_error = last_error_;
    s.state_error = state_error_;
    return s;
}

Service::Converting::Converting(Service& service)
    : service_(service), turn_(service.convert_turn_) {
    const std::lock_guard lock(service_.mutex_);
    ++service_.converting_;
}

Service::Converting::Converting(Service& service, std::chrono::milliseconds wait)
    : service_(service), turn_(service.convert_turn_, wait) {
    if (held()) {
        const std::lock_guard lock(service_.mutex_);
        ++service_.converting_;
    }
}

Service::Converting::~Converting() {
    if (held()) {
        const std::lock_guard lock(service_.mutex_);
        --service_.converting_;
    }
}

Service::Coming::Coming(Service& service) : service_(service) {
    {
        const std::lock_guard lock(service_.mutex_);
        ++service_.coming_;
        service_.poked_ = true;
    }
    service_.wake_.notify_all();
}

Service::Coming::~Coming() {
    {
        const std::lock_guard lock(service_.mutex_);
        --service_.coming_;
        service_.poked_ = true;
    }
    service_.wake_.notify_all();
}

bool Service::ready_panel(Clock::time_point now, Steady::time_point steady,
                          std::unique_lock<std::mutex>& lock) {
    // Only for a picture that would be shown as soon as it comes: one that is to wait for the
    // quiet hours or the interval finds the panel asleep, as every wait does.
    const bool at_once = !stop_ && (feed_ == nullptr || feed_->quiet_until(now) <= now) &&
                         steady >= soonest_steady_locked(steady);
    const bool wake = !woken_ && coming_ > 0 && !waiting_ && at_once;
    if (!wake && !(woken_ && !(at_once && (coming_ > 0 || waiting_)))) {
        return false;
    }
    woken_ = wake;
    woken_error_.clear();
    lock.unlock();
    std::string error;
    try {
        if (wake) {
            display_.wake();
        } else {
            display_.sleep();
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    lock.lock();
    if (wake) {
        // Not tried again for this picture: its show reports it, as a show that woke the panel
        // itself would have.
        woken_error_ = error;
    } else if (!error.empty()) {
        std::fprintf(stderr, "epd-serve: the panel did not go back to sleep: %s\n", error.c_str());
    }
    return true;
}

void Service::run() {
    std::unique_lock lock(mutex_);
    const auto poked = [this] { return std::exchange(poked_, false); };
    // Waits until the wall clock's `until`, or a change (a picture from the API, unless one
    // already waits).
    const auto wait_for_wall = [&](Clock::time_point now, Steady::time_point steady,
                                   std::optional<Clock::time_point> until) {
        const bool had_waiting = waiting_.has_value();
        std::optional<Steady::time_point> step;
        if (until) {
            step =
                steady + std::min<Steady::duration>(
                             std::chrono::duration_cast<Steady::duration>(*until - now), kWallStep);
        }
        time_.wait(wake_, lock, step,
                   [&] { return stop_ || (waiting_ && !had_waiting) || poked(); });
    };
    while (!stop_) {
        const Clock::time_point now = time_.now();
        const Steady::time_point steady = time_.steady();
        if (ready_panel(now, steady, lock)) {
            continue;
        }
        if (waiting_) {
            // Quiet hours are of the wall clock, the interval of the steady one.
            const Clock::time_point quiet = feed_ != nullptr ? feed_->quiet_until(now) : now;
            if (quiet > now) {
                wait_for_wall(now, steady, quiet);
                continue;
            }
            const Steady::time_point soonest = soonest_steady_locked(steady);
            if (steady < soonest) {
                // A newer picture may come meanwhile and take this one's place.
                time_.wait(wake_, lock, soonest, [&] { return stop_ || poked(); });
                continue;
            }
            Picture picture = std::move(*waiting_);
            waiting_.reset();
            const std::uint64_t id = std::exchange(waiting_id_, 0);
            show(std::move(picture), id, lock);
            if (feed_ != nullptr && last_error_.empty()) {
                feed_->pushed(shown_since_);
            }
            continue;
        }
        // The daily refresh shows what is shown again: with nothing shown it is not due.
        const std::optional<Clock::time_point> due =
            feed_ != nullptr ? feed_->due(now, last_refresh_locked(now, steady)) : std::nullopt;
        if (!due || now < *due) {
            wait_for_wall(now, steady, due);
            continue;
        }
        if (const Steady::time_point soonest = soonest_steady_locked(steady); steady < soonest) {
            time_.wait(wake_, lock, soonest, [&] { return stop_ || waiting_ || poked(); });
            continue;
        }
        make_and_show(now, lock);
    }
    ready_panel(time_.now(), time_.steady(), lock);  // a panel woken ahead goes back to sleep
}

Service::Turn Service::make_and_show(Clock::time_point now, std::unique_lock<std::mutex>& lock) {
    const std::optional<Picture> shown = shown_;
    lock.unlock();
    std::optional<Picture> picture = feed_->make(now, shown);  // it takes the converter's turn
    lock.lock();
    if (!picture) {
        return Turn::Unmade;
    }
    if (waiting_ || stop_) {
        return Turn::NotDue;  // a picture from the API came meanwhile, and goes first
    }
    if (!picture->again && shown_ && shown_->stored == picture->stored) {
        return Turn::Same;  // it would look the same: no refresh for it
    }
    show(std::move(*picture), next_id_++, lock);
    return last_error_.empty() ? Turn::Shown : Turn::Failed;
}

Service::Turn Service::turn() {
    std::unique_lock lock(mutex_);
    const Clock::time_point now = time_.now();
    const Steady::time_point steady = time_.steady();
    const std::optional<Clock::time_point> due =
        feed_ != nullptr ? feed_->due(now, last_refresh_locked(now, steady)) : std::nullopt;
    if (!due || now < *due || steady < soonest_steady_locked(steady)) {
        return Turn::NotDue;
    }
    return make_and_show(now, lock);
}

void Service::show(Picture picture, std::uint64_t id, std::unique_lock<std::mutex>& lock) {
    refreshing_ = true;
    woken_ = false;
    std::string error = std::exchange(woken_error_, std::string());
    lock.unlock();

    try {
        if (error.empty()) {
            display_.show(picture.stored);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    const Clock::time_point done = time_.now();
    const Steady::time_point done_steady = time_.steady();
    if (error.empty() && !state_dir_.empty()) {
        save(picture, done, id);
    }

    lock.lock();
    refreshing_ = false;
    // A refresh that failed may still have driven the panel part of the way: it counts
    // for the interval too.
    last_refresh_ = done_steady;
    if (error.empty()) {
        picture.again = false;
        shown_ = std::move(picture);
        shown_id_ = id;
        shown_since_ = done;
        last_error_.clear();
    } else {
        std::fprintf(stderr, "epd-serve: picture %llu was not shown: %s\n",
                     static_cast<unsigned long long>(id), error.c_str());
        last_error_ = error;
    }
}

void Service::save(const Picture& picture, Clock::time_point since, std::uint64_t id) {
    const json about = {{"id", id},
                        {"what", picture.what},
                        {"text", picture.text},
                        {"landscape", picture.landscape},
                        {"since", to_seconds(since)},
                        {"picture", hex_of(picture.stored)}};
    const std::string text = about.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::string error;
    const bool saved =
        epdconv::write_outputs({{(fs::path(state_dir_) / kShown).string(),
                                 std::vector<std::uint8_t>(text.begin(), text.end())}},
                               error);
    if (saved) {
        std::error_code ec;
        fs::remove(fs::path(state_dir_) / kOldPicture, ec);
    } else {
        std::fprintf(stderr, "epd-serve: cannot keep what is shown: %s\n", error.c_str());
    }
    const std::lock_guard lock(mutex_);
    state_error_ = saved ? "" : error;
}

void Service::load() {
    const fs::path dir(state_dir_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (leftover(entry.path().filename().string())) {
            fs::remove(entry.path(), ec);
        }
    }
    {
        // Written to, not asked (access() says yes to root on a folder root may not write).
        const fs::path probe = dir / (std::string(kShown) + ".probe");
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            state_error_ = state_dir_ + ": " + std::strerror(errno);
        } else {
            close(fd);
            fs::remove(probe, ec);
        }
    }
    if (!fs::exists(dir / kShown, ec)) {
        return;  // a first start
    }
    try {
        const std::vector<std::uint8_t> text = epdconv::read_file((dir / kShown).string());
        const json about = json::parse(text.begin(), text.end());
        Picture picture;
        if (about.contains("picture")) {
            picture.stored = bytes_of_hex(about.at("picture").get<std::string>());
            if (picture.stored.size() != epdconv::kStoredBytes) {
                throw epd::BadInput("the picture is not a stored picture");
            }
            fs::remove(dir / kOldPicture, ec);
        } else {
            picture.stored = epdconv::load_stored((dir / kOldPicture).string());
        }
        picture.what = about.at("what").get<std::string>();
        picture.text = about.value("text", "");  // kept since it is shown over MQTT
        picture.landscape = about.at("landscape").get<bool>();
        // A board without a clock of its own may have saved a time its clock ran ahead to;
        // waiting for that time to come would keep the panel from every refresh till then.
        const Clock::time_point now = time_.now();
        const auto since = std::min(now, from_seconds(about.at("since").get<std::int64_t>()));
        shown_id_ = about.at("id").get<std::uint64_t>();
        shown_ = std::move(picture);
        shown_since_ = since;
        last_refresh_ = time_.steady() - std::chrono::duration_cast<Steady::duration>(now - since);
        next_id_ = shown_id_ + 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "epd-serve: %s: left out: %s\n", (dir / kShown).c_str(), e.what());
        shown_.reset();
        shown_id_ = 0;
    }
}

}  // namespace epdserve
