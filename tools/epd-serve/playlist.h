// The playlists of the configuration, run as the service's feed: which playlist shows what
// next and when, the pause, "next", the hold after a picture from the API, the quiet hours and
// the daily refresh. Thread-safe: the worker asks it for pictures while the API and a reload
// come from other threads.
#ifndef EPD_SERVE_PLAYLIST_H
#define EPD_SERVE_PLAYLIST_H

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "service.h"
#include "sources.h"

namespace epdserve {

// A configuration made ready to run: every entry's source made, so that a bad one is refused
// before anything changes.
struct Programme {
    Config config;
    std::vector<std::vector<std::unique_ptr<Source>>> sources;  // by playlist, by entry
};
// epd::BadInput for an entry that makes no sense.
Programme make_programme(Config config, const SourceSettings& settings);
// The configuration file read and made ready; its mistakes named with the file.
Programme load_programme(const std::string& path, const SourceSettings& settings);

class Playlist : public Feed {
   public:
    // The schedule runs from now on, on `time`. With a `state_dir` each playlist keeps its
    // place there (the entry it is on, a folder's round) as it moves on, and carries on from
    // the place an earlier run kept: a playlist whose entries changed meanwhile starts at its
    // first; a file that cannot be read is named on standard error and left out.
    Playlist(Programme programme, TimeSource& time, std::string state_dir = "");

    // The service to wake when plans change; before the service starts.
    void attach(Service& service);
    // A new configuration, from now on: each playlist starts at its first entry. A pause and
    // a picture from the API that holds go on.
    void replace(Programme programme);

    // The next entry of the playlist on now (or the first), as soon as the panel may refresh.
    void next();
    // The next entry of the playlist named `name`, as next() shows the one on now; false when
    // there is none of that name.
    bool show(const std::string& name);
    // The playlists' names, in the configuration's order.
    std::vector<std::string> names();
    // No picture of the playlists' until resume(), except the daily refresh.
    void pause();
    void resume();

    // Every playlist, its entries and when it shows next, and what the panel shows from them.
    nlohmann::json status();
    // The same in short, for the service's status: the playlist, the entry, the next change
    // and the last error.
    nlohmann::json summary();

    std::optional<Clock::time_point> due(Clock::time_point now,
                                         std::optional<Clock::time_point> last_refresh) override;
    std::optional<Picture> make(Clock::time_point now,
                                const std::optional<Picture>& shown) override;
    Clock::time_point quiet_until(Clock::time_point now) override;
    void pushed(Clock::time_point when) override;

   private:
    struct Running {
        std::size_t entry = 0;  // the next to show
        std::optional<Clock::time_point> next_at;
    };

    void plan_from(Clock::time_point now);
    // The place kept by an earlier run given to `programme`'s sources: the entry each playlist
    // is on, by playlist.
    std::vector<std::size_t> resume(Programme& programme) const;
    // The text of the place to keep: each playlist's entry, and its sources' places by entry.
    std::string place_locked(const std::vector<std::vector<nlohmann::json>>& places) const;
    // Written when it changed. From make() alone, which the worker calls one at a time.
    void keep(const std::string& place);
    // The playlist whose last time passed with nothing shown since, and when it shows.
    std::optional<std::pair<std::size_t, Clock::time_point>> missed_locked(
        Clock::time_point now, std::optional<Clock::time_point> last_refresh) const;
    // When the panel next changes as things stand; with `timing`, as the interval and the
    // quiet hours let it.
    std::optional<Clock::time_point> next_change_locked(Clock::time_point now,
                                                        const Service::Timing* timing) const;
    nlohmann::json summary_locked(const std::optional<Service::Timing>& timing) const;
    void wake();

    TimeSource& time_;
    std::mutex mutex_;
    std::shared_ptr<Programme> programme_;
    std::vector<Running> running_;
    std::size_t current_ = 0;  // the playlist on now
    bool paused_ = false;
    bool next_asked_ = false;
    // Whether to look, once, for a time missed before the start or the reload; and the
    // playlist that missed one, with when it shows.
    bool catch_up_ = true;
    std::optional<std::pair<std::size_t, Clock::time_point>> missed_;
    std::optional<Clock::time_point> hold_until_;
    std::optional<Clock::time_point> daily_at_;
    std::string shown_playlist_;
    std::string shown_entry_;
    std::string last_error_;
    Service* service_ = nullptr;

    const std::string state_dir_;  // empty: the place is not kept
    std::string kept_;             // the place last written, make()'s alone

    // Held while a source makes a picture or tells its status: sources are not thread-safe.
    std::mutex sources_mutex_;
    std::vector<std::vector<nlohmann::json>> source_status_;  // the last told, under mutex_
};

}  // namespace epdserve

#endif
