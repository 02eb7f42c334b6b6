#include "service.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "epd_convert.h"

namespace epdserve {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The picture shown and what is known of it, beside each other in the state folder.
constexpr const char* kShownPicture = "shown.bin";
constexpr const char* kShownAbout = "shown.json";

std::int64_t to_seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Clock::time_point from_seconds(std::int64_t s) {
    return Clock::time_point(std::chrono::seconds(s));
}

class SystemTime : public TimeSource {
   public:
    Clock::time_point now() override { return Clock::now(); }
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::optional<Clock::time_point> until, const std::function<bool()>& done) override {
        if (until) {
            cv.wait_until(lock, *until, done);
        } else {
            cv.wait(lock, done);
        }
    }
};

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

Clock::time_point Service::soonest_locked(Clock::time_point now) const {
    if (refreshing_) {
        // The refresh under way ends some time from now; the interval runs from then.
        return now + min_interval_;
    }
    if (!last_refresh_) {
        return now;
    }
    return std::max(now,
                    *last_refresh_ + std::chrono::duration_cast<Clock::duration>(min_interval_));
}

Queued Service::submit(Picture picture) {
    Queued q;
    {
        const std::lock_guard lock(mutex_);
        q.id = next_id_++;
        q.dropped = waiting_id_;
        waiting_ = std::move(picture);
        waiting_id_ = q.id;
        q.starts_at = soonest_locked(time_.now());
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
    if (refreshing_ || last_refresh_) {
        s.next_refresh = soonest_locked(time_.now());
    }
    s.waiting_id = waiting_id_;
    if (waiting_) {
        s.waiting_what = waiting_->what;
    }
    s.last_error = last_error_;
    return s;
}

Service::Converting::Converting(Service& service)
    : service_(service), turn_(service.convert_turn_) {
    const std::lock_guard lock(service_.mutex_);
    ++service_.converting_;
}

Service::Converting::~Converting() {
    const std::lock_guard lock(service_.mutex_);
    --service_.converting_;
}

void Service::run() {
    std::unique_lock lock(mutex_);
    const auto poked = [this] { return std::exchange(poked_, false); };
    while (!stop_) {
        const Clock::time_point now = time_.now();
        if (waiting_) {
            Clock::time_point soonest = soonest_locked(now);
            if (feed_ != nullptr) {
                soonest = std::max(soonest, feed_->quiet_until(soonest));
            }
            if (now < soonest) {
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
        const std::optional<Clock::time_point> due =
            feed_ != nullptr ? feed_->due(now, last_refresh_) : std::nullopt;
        if (!due || now < std::max(*due, soonest_locked(now))) {
            std::optional<Clock::time_point> until;
            if (due) {
                until = std::max(*due, soonest_locked(now));
            }
            time_.wait(wake_, lock, until, [&] { return stop_ || waiting_ || poked(); });
            continue;
        }
        std::optional<Picture> shown = shown_;
        std::optional<Picture> picture;
        lock.unlock();
        {
            const Converting turn(*this);
            picture = feed_->make(now, shown);
        }
        lock.lock();
        if (!picture || waiting_ || stop_) {
            continue;  // nothing new; or a picture from the API came meanwhile, and goes first
        }
        if (!picture->again && shown_ && shown_->stored == picture->stored) {
            continue;  // it would look the same: no refresh for it
        }
        show(std::move(*picture), next_id_++, lock);
    }
}

void Service::show(Picture picture, std::uint64_t id, std::unique_lock<std::mutex>& lock) {
    refreshing_ = true;
    lock.unlock();

    std::string error;
    try {
        display_.show(picture.stored);
    } catch (const std::exception& e) {
        error = e.what();
    }
    const Clock::time_point done = time_.now();
    if (error.empty() && !state_dir_.empty()) {
        save(picture, done, id);
    }

    lock.lock();
    refreshing_ = false;
    // A refresh that failed may still have driven the panel part of the way: it counts
    // for the interval too.
    last_refresh_ = done;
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
                        {"landscape", picture.landscape},
                        {"since", to_seconds(since)}};
    const std::string text = about.dump() + "\n";
    std::string error;
    if (!epdconv::write_outputs({{(fs::path(state_dir_) / kShownPicture).string(), picture.stored},
                                 {(fs::path(state_dir_) / kShownAbout).string(),
                                  std::vector<std::uint8_t>(text.begin(), text.end())}},
                                error)) {
        std::fprintf(stderr, "epd-serve: cannot keep what is shown: %s\n", error.c_str());
    }
}

void Service::load() {
    const fs::path dir(state_dir_);
    std::error_code ec;
    if (!fs::exists(dir / kShownAbout, ec)) {
        return;  // a first start
    }
    try {
        const std::vector<std::uint8_t> text = epdconv::read_file((dir / kShownAbout).string());
        const json about = json::parse(text.begin(), text.end());
        Picture picture;
        picture.stored = epdconv::load_stored((dir / kShownPicture).string());
        picture.what = about.at("what").get<std::string>();
        picture.landscape = about.at("landscape").get<bool>();
        const auto since = from_seconds(about.at("since").get<std::int64_t>());
        shown_id_ = about.at("id").get<std::uint64_t>();
        shown_ = std::move(picture);
        shown_since_ = since;
        last_refresh_ = since;
        next_id_ = shown_id_ + 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "epd-serve: %s: left out: %s\n", (dir / kShownAbout).c_str(),
                     e.what());
        shown_.reset();
        shown_id_ = 0;
    }
}

}  // namespace epdserve
