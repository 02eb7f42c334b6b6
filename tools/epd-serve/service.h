// The panel as a service: one worker owns the panel and shows one picture at a time, no sooner
// than the interval after the refresh before; a picture that arrives meanwhile waits, and a
// newer one takes the place of any still waiting. What is shown can be kept in a folder, so
// that a restart knows it and keeps to the interval. Library epd_serve.
//
// Times given out are the system's clock; the interval is timed on the steady clock within a
// run, so that the clock being set (a board without a clock of its own sets it once the
// network is up) neither stretches nor cuts it.
#ifndef EPD_SERVE_SERVICE_H
#define EPD_SERVE_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace epdserve {

using Clock = std::chrono::system_clock;

// Where the worker reads the time and waits for it: the system's clocks in the service, a
// clock of their own in tests, so that a day of a schedule passes in moments. The wall clock
// says what time it is (for schedules and what is shown); the steady one times the interval,
// whatever the wall clock does meanwhile (a board without a clock of its own sets it late).
class TimeSource {
   public:
    virtual ~TimeSource() = default;
    virtual Clock::time_point now() = 0;
    virtual std::chrono::steady_clock::time_point steady() = 0;
    // Waits on `cv` (with `lock` held) until `done` holds or, when given, `until` comes.
    virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      std::optional<std::chrono::steady_clock::time_point> until,
                      const std::function<bool()>& done) = 0;
};
TimeSource& system_time();

// A picture ready for the panel.
struct Picture {
    std::vector<std::uint8_t> stored;  // 16,128 bytes
    bool landscape = false;            // how it reads, for the pictures of it
    std::string what;                  // one line for people: "picture (12345 bytes)", "text: ..."
    std::string text;                  // a text's lines, joined by line ends; else empty
    // Shown even when the panel shows these very bytes: the refresh the panel needs once a day.
    bool again = false;
};

// What a request was told when its picture was taken.
struct Queued {
    std::uint64_t id = 0;
    std::uint64_t dropped = 0;    // the id of the waiting picture it replaced, or 0
    Clock::time_point starts_at;  // the soonest its refresh may start
};

enum class State { Idle, Converting, Refreshing, Waiting };
const char* state_name(State state);

struct Status {
    State state = State::Idle;
    std::optional<Picture> shown;
    std::uint64_t shown_id = 0;
    Clock::time_point shown_since;
    std::optional<Clock::time_point> next_refresh;  // the soonest the next refresh may start
    std::uint64_t waiting_id = 0;                   // 0: none
    std::string waiting_what;
    std::string last_error;   // of the last refresh that failed, until one succeeds
    std::string state_error;  // why what is shown cannot be kept, until it can
};

// What the worker does with a picture: shows it on the panel, throwing on failure.
class Display {
   public:
    virtual ~Display() = default;
    virtual void show(const std::vector<std::uint8_t>& stored) = 0;
    // The panel brought up ahead of a show, while the picture converts, so that the show starts
    // with the frame; throwing on failure. sleep() puts it back when no picture comes after all.
    virtual void wake() {}
    virtual void sleep() {}
};

// Pictures the worker makes by itself when they are due (a playlist). The worker calls it with
// its own lock held, except make(); it must not call the Service back from inside these.
class Feed {
   public:
    virtual ~Feed() = default;
    // When the next picture is due, given when the last refresh ended (nullopt: none, or
    // nothing is shown); nullopt: none is.
    virtual std::optional<Clock::time_point> due(Clock::time_point now,
                                                 std::optional<Clock::time_point> last_refresh) = 0;
    // The picture due at `now`, or nullopt when there is nothing new to show (a failure the
    // feed reports itself). `shown` is what the panel shows. Its conversions take the
    // converter's turn (Service::Converting) for themselves.
    virtual std::optional<Picture> make(Clock::time_point now,
                                        const std::optional<Picture>& shown) = 0;
    // The soonest any refresh may start (past quiet hours): `now` when it may now.
    virtual Clock::time_point quiet_until(Clock::time_point now) = 0;
    // A picture from the API was shown at `when`.
    virtual void pushed(Clock::time_point when) = 0;
};

// The state folder's file where the playlists keep their place (playlist.h), beside the
// service's own: what an interrupted save of it left is removed at start with the service's.
inline constexpr char kPlaylistsPlace[] = "playlists.json";

class Service {
   public:
    // `state_dir` empty keeps nothing. What it holds from an earlier run is read here, and
    // what an interrupted save left there is removed: a folder that cannot be read or a file
    // in it that makes no sense is named on standard error and left out; a folder that cannot
    // be written is in the status. A time saved later than now is taken as now.
    Service(Display& display, std::chrono::milliseconds min_interval, std::string state_dir,
            TimeSource& time = system_time());
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The feed the worker asks for pictures of its own, before start(); it outlives the worker.
    void set_feed(Feed* feed);
    // Tells the worker that the feed's plans changed (next, pause, a new configuration).
    void wake();

    // Starts the worker.
    void start();
    // The worker itself, until request_stop(): start() runs it on a thread of its own, a test
    // on a clock of its own runs it on its own thread.
    void run();
    // One turn of the worker on the calling thread, for a run that shows what is due and
    // ends: the feed's picture, made and shown (and kept) when it is due now and the interval
    // allows.
    enum class Turn {
        Shown,
        NotDue,  // nothing due now, or the interval not over (`Status::next_refresh` says)
        Unmade,  // due, but the feed made none (its own failure, which it reports)
        Same,    // the panel shows these very bytes: no refresh for them
        Failed   // the refresh failed (`Status::last_error`)
    };
    Turn turn();
    // Asks the worker to stop: a refresh under way is finished, a waiting picture is dropped.
    // Safe from any thread; join() then waits for it.
    void request_stop();
    void join();

    Queued submit(Picture picture);
    Status status() const;

    // What the interval allows, for a feed that tells when its next picture will be shown:
    // the soonest a refresh may start, and when the last one ended while something is shown.
    struct Timing {
        Clock::time_point soonest;
        std::optional<Clock::time_point> last_refresh;
    };
    // Not from inside the Feed's calls, which the worker makes with its lock held.
    Timing timing() const;

    // Conversions run one at a time (the drawing library has one image, and a board's memory
    // holds one large decoding); the status says converting while one runs.
    class Converting {
       public:
        // Waits for the turn as long as it takes.
        explicit Converting(Service& service);
        // Waits at most `wait`: held() says whether the turn came.
        Converting(Service& service, std::chrono::milliseconds wait);
        ~Converting();
        Converting(const Converting&) = delete;
        Converting& operator=(const Converting&) = delete;
        bool held() const { return turn_.owns_lock(); }

       private:
        Service& service_;
        std::unique_lock<std::timed_mutex> turn_;
    };

    // A picture on its way to submit(), held while it converts: when it would be shown at once,
    // the worker brings the panel up meanwhile, and puts it back to sleep when the picture does
    // not come (refused, or its client gone) or would wait after all. Neither a stop nor the
    // status waits for it.
    class Coming {
       public:
        explicit Coming(Service& service);
        ~Coming();
        Coming(const Coming&) = delete;
        Coming& operator=(const Coming&) = delete;

       private:
        Service& service_;
    };

   private:
    using Steady = std::chrono::steady_clock;
    // The feed's picture due at `now` made and shown, unless it is the one shown.
    Turn make_and_show(Clock::time_point now, std::unique_lock<std::mutex>& lock);
    void show(Picture picture, std::uint64_t id, std::unique_lock<std::mutex>& lock);
    // Wakes the panel for a picture coming, or puts it back to sleep once none is; false when
    // it is as it should be.
    bool ready_panel(Clock::time_point now, Steady::time_point steady,
                     std::unique_lock<std::mutex>& lock);
    void save(const Picture& picture, Clock::time_point since, std::uint64_t id);
    void load();
    // The soonest the next refresh may start, on either clock, for the times read at once.
    Steady::time_point soonest_steady_locked(Steady::time_point now) const;
    Clock::time_point soonest_locked(Clock::time_point now, Steady::time_point steady) const;
    // When the last refresh ended on the wall clock, while something is shown.
    std::optional<Clock::time_point> last_refresh_locked(Clock::time_point now,
                                                         Steady::time_point steady) const;

    Display& display_;
    TimeSource& time_;
    Feed* feed_ = nullptr;
    const std::chrono::milliseconds min_interval_;
    const std::string state_dir_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool poked_ = false;
    bool refreshing_ = false;
    int converting_ = 0;
    int coming_ = 0;           // pictures converting for submit()
    bool woken_ = false;       // the panel woken ahead of a picture, not yet shown or asleep
    std::string woken_error_;  // why that wake failed: the next show's failure
    std::uint64_t next_id_ = 1;
    std::optional<Picture> waiting_;
    std::uint64_t waiting_id_ = 0;
    std::optional<Picture> shown_;
    std::uint64_t shown_id_ = 0;
    Clock::time_point shown_since_;
    std::optional<Steady::time_point> last_refresh_;  // when the last refresh ended
    std::string last_error_;
    std::string state_error_;

    std::timed_mutex convert_turn_;
    std::thread worker_;
};

}  // namespace epdserve

#endif
