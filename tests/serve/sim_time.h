// A clock for the service's worker that jumps: whenever the worker waits, time goes straight
// to the moment it waits for, or to the next event a test has set, whichever comes first. The
// worker runs on the test's own thread (Service::run), so that a day of a schedule passes in
// moments and every time is exact.
#ifndef TESTS_SERVE_SIM_TIME_H
#define TESTS_SERVE_SIM_TIME_H

#include <functional>
#include <map>
#include <stdexcept>

#include "service.h"

namespace servetest {

class SimTime : public epdserve::TimeSource {
   public:
    using Steady = std::chrono::steady_clock;

    explicit SimTime(epdserve::Clock::time_point start) : start_(start) {}

    epdserve::Clock::time_point now() override {
        return start_ + std::chrono::duration_cast<epdserve::Clock::duration>(elapsed_);
    }
    Steady::time_point steady() override { return Steady::time_point(elapsed_) + kOffset; }

    void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
              std::optional<Steady::time_point> until, const std::function<bool()>& done) override {
        while (!done()) {
            const bool event_first =
                !events_.empty() && (!until || at_steady(events_.begin()->first) <= *until);
            if (!event_first) {
                if (!until) {
                    throw std::logic_error("the worker would wait for ever");
                }
                elapsed_ = std::max(elapsed_, *until - kOffset - Steady::time_point());
                return;
            }
            const auto event = events_.begin();
            elapsed_ = std::max(elapsed_, event->first - start_);
            const std::function<void()> run = std::move(event->second);
            events_.erase(event);
            lock.unlock();
            run();
            lock.lock();
        }
    }

    // Runs `what` on the worker's thread at wall time `t`.
    void at(epdserve::Clock::time_point t, std::function<void()> what) {
        events_.emplace(t, std::move(what));
    }
    // Time spent inside the worker (a refresh).
    void pass(std::chrono::seconds d) { elapsed_ += d; }

   private:
    // Far from the epoch, so that the interval's sums never go below it.
    static constexpr auto kOffset = std::chrono::hours(24 * 365);

    Steady::time_point at_steady(epdserve::Clock::time_point t) const {
        return Steady::time_point(t - start_) + kOffset;
    }

    const epdserve::Clock::time_point start_;
    Steady::duration elapsed_{0};
    std::multimap<epdserve::Clock::time_point, std::function<void()>> events_;
};

}  // namespace servetest

#endif
