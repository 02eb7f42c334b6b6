#include "playlist.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "epd_convert.h"

namespace epdserve {

namespace {

using nlohmann::json;

// The panel's makers advise a refresh at least once a day.
constexpr auto kDaily = std::chrono::hours(24);

json time_or_null(const std::optional<Clock::time_point>& t) {
    return t ? json(iso_time(*t)) : json(nullptr);
}

// The latest time of `schedule` at or before `now`, looked for in the day before and then in
// the week before (a schedule of some weekdays only); nullopt when there is none.
std::optional<Clock::time_point> last_time(const Schedule& schedule, Clock::time_point now,
                                           const std::optional<QuietHours>& quiet) {
    for (const auto back : {std::chrono::hours(24), std::chrono::hours(24 * 8)}) {
        std::optional<Clock::time_point> last;
        for (auto t = schedule.next_after(now - back, quiet); t && *t <= now;
             t = schedule.next_after(*t, quiet)) {
            last = t;
        }
        if (last) {
            return last;
        }
    }
    return std::nullopt;
}

// The entries a place was kept for, told apart by their kinds and values (FNV-1a, 64 bits)
// without keeping addresses or texts in the state folder a second time. Their options are left
// out: a folder shown with another fit carries on with its round.
std::string entries_print(const PlaylistConfig& list) {
    std::uint64_t h = 14695981039346656037ull;
    const auto add = [&h](const std::string& bytes) {
        for (const unsigned char c : bytes) {
            h = (h ^ c) * 1099511628211ull;
        }
        h = (h ^ 0xffu) * 1099511628211ull;  // ends each part: "ab","c" is not "a","bc"
    };
    for (const EntryConfig& e : list.entries) {
        add(e.kind);
        add(e.value.dump());
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace

Programme make_programme(Config config, const SourceSettings& settings) {
    Programme p;
    for (const PlaylistConfig& list : config.playlists) {
        std::vector<std::unique_ptr<Source>> entries;
        int n = 0;
        for (const EntryConfig& e : list.entries) {
            entries.push_back(make_source(
                e, settings, "playlist " + list.name + ", entry " + std::to_string(++n)));
        }
        p.sources.push_back(std::move(entries));
    }
    p.config = std::move(config);
    return p;
}

Programme load_programme(const std::string& path, const SourceSettings& settings) {
    Config config = load_config(path);
    try {
        return make_programme(std::move(config), settings);
    } catch (const epd::BadInput& e) {
        throw epd::BadInput(path + ": " + e.what());
    }
}

Playlist::Playlist(Programme programme, TimeSource& time, std::string state_dir)
    : time_(time), state_dir_(std::move(state_dir)) {
    const std::vector<std::size_t> entries = resume(programme);
    replace(std::move(programme));
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < running_.size(); ++i) {
        running_[i].entry = entries[i];
    }
}

std::vector<std::size_t> Playlist::resume(Programme& programme) const {
    const std::vector<PlaylistConfig>& lists = programme.config.playlists;
    std::vector<std::size_t> entries(lists.size(), 0);
    if (state_dir_.empty()) {
        return entries;
    }
    const std::filesystem::path path = std::filesystem::path(state_dir_) / kPlaylistsPlace;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return entries;  // a first start
    }
    // All of it read before any of it is used: a file that makes no sense is left out whole.
    struct Found {
        std::size_t list;
        std::size_t entry;
        json places;
    };
    std::vector<Found> found;
    try {
        const std::vector<std::uint8_t> text = epdconv::read_file(path.string());
        const json kept = json::parse(text.begin(), text.end());
        std::vector<bool> taken(lists.size(), false);
        for (const json& k : kept.at("playlists")) {
            const auto name = k.at("name").get<std::string>();
            const auto print = k.at("entries").get<std::string>();
            for (std::size_t i = 0; i < lists.size(); ++i) {
                if (taken[i] || lists[i].name != name || entries_print(lists[i]) != print) {
                    continue;  // a playlist whose entries changed starts at its first
                }
                const auto entry = k.at("entry").get<std::size_t>();
                const json& places = k.at("places");
                if (entry >= lists[i].entries.size() || !places.is_array() ||
                    places.size() != lists[i].entries.size()) {
                    throw epd::BadInput("playlist " + name + ": no such entry");
                }
                found.push_back({i, entry, places});
                taken[i] = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "epd-serve: %s: left out: %s; the playlists start from the beginning\n",
                     path.c_str(), e.what());
        return entries;
    }
    for (const Found& f : found) {
        entries[f.list] = f.entry;
        for (std::size_t j = 0; j < f.places.size(); ++j) {
            if (f.places[j].is_null()) {
                continue;
            }
            try {
                programme.sources[f.list][j]->resume(f.places[j]);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "epd-serve: %s: playlist %s, entry %zu: left out: %s\n",
                             path.c_str(), lists[f.list].name.c_str(), j + 1, e.what());
            }
        }
    }
    return entries;
}

std::string Playlist::place_locked(const std::vector<std::vector<json>>& places) const {
    const Config& c = programme_->config;
    json lists = json::array();
    for (std::size_t i = 0; i < running_.size(); ++i) {
        lists.push_back({{"name", c.playlists[i].name},
                         {"entries", entries_print(c.playlists[i])},
                         {"entry", running_[i].entry},
                         {"places", places[i]}});
    }
    return json{{"playlists", std::move(lists)}}.dump(-1, ' ', false,
                                                      json::error_handler_t::replace) +
           "\n";
}

void Playlist::keep(const std::string& place) {
    if (place.empty() || place == kept_) {
        return;
    }
    std::string error;
    if (epdconv::write_outputs({{(std::filesystem::path(state_dir_) / kPlaylistsPlace).string(),
                                 std::vector<std::uint8_t>(place.begin(), place.end())}},
                               error)) {
        kept_ = place;
    } else {
        std::fprintf(stderr, "epd-serve: cannot keep the playlists' place: %s\n", error.c_str());
    }
}

void Playlist::attach(Service& service) {
    const std::lock_guard lock(mutex_);
    service_ = &service;
}

void Playlist::replace(Programme programme) {
    const Clock::time_point now = time_.now();
    auto fresh = std::make_shared<Programme>(std::move(programme));
    // The new sources are this thread's alone until they are in place: they are asked here
    // without waiting for the source under way, which gives way to them (give_way).
    std::vector<std::vector<json>> told;
    for (auto& entries : fresh->sources) {
        told.emplace_back();
        for (auto& source : entries) {
            told.back().push_back(described(source->status()));
        }
    }
    {
        const std::lock_guard lock(mutex_);
        programme_ = std::move(fresh);
        source_status_ = std::move(told);
        running_.assign(programme_->config.playlists.size(), Running{});
        current_ = 0;
        next_asked_ = false;
        catch_up_ = true;
        missed_.reset();
        plan_from(now);
    }
    wake();
}

void Playlist::plan_from(Clock::time_point now) {
    const Config& c = programme_->config;
    for (std::size_t i = 0; i < running_.size(); ++i) {
        running_[i].next_at = c.playlists[i].schedule.next_after(now, c.quiet);
    }
}

void Playlist::wake() {
    Service* service = nullptr;
    {
        const std::lock_guard lock(mutex_);
        service = service_;
    }
    if (service != nullptr) {
        service->wake();
    }
}

void Playlist::next() {
    {
        const std::lock_guard lock(mutex_);
        next_asked_ = true;
        hold_until_.reset();  // the next entry ends the hold now, not at its end
    }
    wake();
}

bool Playlist::show(const std::string& name) {
    {
        const std::lock_guard lock(mutex_);
        const auto& lists = programme_->config.playlists;
        const auto it = std::find_if(lists.begin(), lists.end(),
                                     [&name](const PlaylistConfig& p) { return p.name == name; });
        if (it == lists.end()) {
            return false;
        }
        // As next() asks, in the same hold of the lock, so that the worker cannot choose
        // another playlist in between.
        current_ = static_cast<std::size_t>(it - lists.begin());
        next_asked_ = true;
        hold_until_.reset();
    }
    wake();
    return true;
}

std::vector<std::string> Playlist::names() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const PlaylistConfig& p : programme_->config.playlists) {
        out.push_back(p.name);
    }
    return out;
}

void Playlist::pause() {
    {
        const std::lock_guard lock(mutex_);
        paused_ = true;
        next_asked_ = false;
    }
    wake();
}

void Playlist::resume() {
    const Clock::time_point now = time_.now();
    {
        const std::lock_guard lock(mutex_);
        if (paused_) {
            paused_ = false;
            catch_up_ = false;
            missed_.reset();
            plan_from(now);  // the times missed while paused are not made up for
        }
    }
    wake();
}

std::optional<std::pair<std::size_t, Clock::time_point>> Playlist::missed_locked(
    Clock::time_point now, std::optional<Clock::time_point> last_refresh) const {
    // Of several, the one whose time was the latest: the one that would be on now.
    const Config& c = programme_->config;
    std::optional<Clock::time_point> latest;
    std::optional<std::pair<std::size_t, Clock::time_point>> missed;
    for (std::size_t i = 0; i < running_.size(); ++i) {
        const auto last = last_time(c.playlists[i].schedule, now, c.quiet);
        if (last && (!last_refresh || *last_refresh < *last) && (!latest || *last > *latest)) {
            latest = last;
            missed = {i, after_quiet(now, c.quiet)};
        }
    }
    return missed;
}

std::optional<Clock::time_point> Playlist::next_change_locked(Clock::time_point now,
                                                              const Service::Timing* timing) const {
    const std::optional<QuietHours>& quiet = programme_->config.quiet;
    std::optional<Clock::time_point> at;
    if (next_asked_) {
        at = now;
    } else if (paused_) {
        return std::nullopt;
    } else if (hold_until_) {
        at = *hold_until_;
    } else {
        if (missed_) {
            at = missed_->second;
        } else if (catch_up_ && timing != nullptr) {
            // Not looked for yet (the worker does at its next turn): as it will find it.
            if (const auto missed = missed_locked(now, timing->last_refresh)) {
                at = missed->second;
            }
        }
        for (const Running& r : running_) {
            if (r.next_at && (!at || *r.next_at < *at)) {
                at = r.next_at;
            }
        }
    }
    if (!at) {
        return std::nullopt;
    }
    // A time that comes before the interval ends waits for its end, which may fall in the
    // quiet hours: then for theirs.
    if (timing != nullptr) {
        at = std::max(*at, timing->soonest);
    }
    return after_quiet(*at, quiet);
}

std::optional<Clock::time_point> Playlist::due(Clock::time_point now,
                                               std::optional<Clock::time_point> last_refresh) {
    const std::lock_guard lock(mutex_);
    if (catch_up_ && !paused_ && !hold_until_) {
        // At the start and after a reload: a playlist whose last time passed with nothing shown
        // since (a new photo frame, one that was off at its time) shows that time's entry as
        // soon as may be, once, instead of leaving the panel as it was until its next time.
        catch_up_ = false;
        missed_ = missed_locked(now, last_refresh);
    }
    // A time passed is due now, unless now is quiet (the interval took it into the quiet
    // hours): then at their end.
    std::optional<Clock::time_point> at = next_change_locked(now, nullptr);
    if (at) {
        at = after_quiet(std::max(*at, now), programme_->config.quiet);
    }
    daily_at_.reset();
    if (programme_->config.daily_refresh) {
        // Before the first refresh of all, the day counts from the start.
        daily_at_ = last_refresh.value_or(now) + kDaily;
        if (!at || *daily_at_ < *at) {
            at = daily_at_;
        }
    }
    return at;
}

Clock::time_point Playlist::quiet_until(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    return after_quiet(now, programme_->config.quiet);
}

void Playlist::pushed(Clock::time_point when) {
    const std::lock_guard lock(mutex_);
    const auto hold = programme_->config.hold;
    if (hold.count() > 0) {
        hold_until_ = when + hold;
    } else {
        plan_from(when);  // no hold: it stays until the playlists' next time
    }
}

std::optional<Picture> Playlist::make(Clock::time_point now, const std::optional<Picture>& shown) {
    std::shared_ptr<Programme> programme;
    std::size_t list = 0, entry = 0;
    {
        const std::lock_guard lock(mutex_);
        programme = programme_;
        const std::optional<QuietHours>& quiet = programme->config.quiet;
        std::optional<std::size_t> chosen;
        if (after_quiet(now, quiet) > now) {
            // A time that waited out the interval into the quiet hours: at their end.
        } else if (next_asked_) {
            next_asked_ = false;
            hold_until_.reset();
            chosen = current_;
        } else if (!paused_ && hold_until_) {
            if (after_quiet(*hold_until_, quiet) <= now) {
                hold_until_.reset();
                chosen = current_;
            }
        } else if (!paused_ && missed_ && missed_->second <= now) {
            chosen = missed_->first;
            missed_.reset();
        } else if (!paused_) {
            for (std::size_t i = 0; i < running_.size(); ++i) {
                const auto& at = running_[i].next_at;
                if (at && *at <= now && (!chosen || *at < *running_[*chosen].next_at)) {
                    chosen = i;
                }
            }
        }
        if (!chosen) {
            if (daily_at_ && *daily_at_ <= now && shown) {
                Picture again = *shown;
                again.again = true;
                return again;
            }
            return std::nullopt;
        }
        // Every playlist whose time has come moves on to its next time: the one chosen shows.
        for (Running& r : running_) {
            if (!r.next_at || *r.next_at <= now) {
                r.next_at = programme->config.playlists[&r - running_.data()].schedule.next_after(
                    now, quiet);
            }
        }
        current_ = list = *chosen;
        entry = running_[list].entry;
    }

    const std::string& name = programme->config.playlists[list].name;
    const std::size_t count = programme->sources[list].size();
    std::optional<Picture> picture;
    std::string error;
    std::vector<std::pair<std::size_t, json>> told;
    std::vector<std::vector<json>> places;  // by playlist, by entry: to keep
    {
        // A folder whose round ended in unreadable pictures gives none: the next entry shows.
        const std::lock_guard turn(sources_mutex_);
        for (std::size_t tries = 0; tries <= count && !picture && error.empty(); ++tries) {
            Source& source = *programme->sources[list][entry];
            try {
                picture = source.next(now);
            } catch (const std::exception& e) {
                error = "entry " + std::to_string(entry + 1) + ": " + e.what();
            }
            told.emplace_back(entry, described(source.status()));
            if (!source.more()) {
                entry = (entry + 1) % count;
            }
        }
        if (!state_dir_.empty()) {
            for (auto& entries : programme->sources) {
                places.emplace_back();
                for (auto& source : entries) {
                    places.back().push_back(source->place());
                }
            }
        }
    }
    std::string place;
    {
        const std::lock_guard lock(mutex_);
        if (programme != programme_) {
            return std::nullopt;  // a new configuration came meanwhile
        }
        if (!error.empty()) {
            std::fprintf(stderr, "epd-serve: playlist %s, %s; what is shown stays\n", name.c_str(),
                         error.c_str());
        }
        for (auto& [e, status] : told) {
            source_status_[list][e] = std::move(status);
        }
        running_[list].entry = entry;
        if (!state_dir_.empty()) {
            place = place_locked(places);
        }
        if (!error.empty()) {
            last_error_ = "playlist " + name + ", " + error;
            picture.reset();
        } else {
            last_error_.clear();
            if (picture) {
                shown_playlist_ = name;
                shown_entry_ = picture->what;
            }
        }
    }
    keep(place);
    return picture;
}

json Playlist::summary() {
    // The service's lock before this one's, as the worker takes them.
    Service* service = nullptr;
    {
        const std::lock_guard lock(mutex_);
        service = service_;
    }
    std::optional<Service::Timing> timing;
    if (service != nullptr) {
        timing = service->timing();
    }
    const std::lock_guard lock(mutex_);
    return summary_locked(timing);
}

json Playlist::summary_locked(const std::optional<Service::Timing>& timing) const {
    json out = {
        {"playlist", shown_playlist_.empty() ? json(nullptr) : json(shown_playlist_)},
        {"entry", shown_entry_.empty() ? json(nullptr) : json(shown_entry_)},
        {"next_change", time_or_null(next_change_locked(time_.now(), timing ? &*timing : nullptr))},
        {"paused", paused_}};
    if (hold_until_) {
        out["hold_until"] = iso_time(*hold_until_);
    }
    if (!last_error_.empty()) {
        out["last_error"] = last_error_;
    }
    return out;
}

json Playlist::status() {
    // The sources' own news (a folder's new pictures), unless one is busy making a picture:
    // then what they told last.
    std::shared_ptr<Programme> programme;
    {
        const std::lock_guard lock(mutex_);
        programme = programme_;
    }
    if (std::unique_lock turn(sources_mutex_, std::try_to_lock); turn.owns_lock()) {
        std::vector<std::vector<json>> told;
        for (auto& entries : programme->sources) {
            told.emplace_back();
            for (auto& source : entries) {
                told.back().push_back(described(source->status()));
            }
        }
        const std::lock_guard lock(mutex_);
        if (programme == programme_) {
            source_status_ = std::move(told);
        }
    }
    json out = summary();
    const std::lock_guard lock(mutex_);
    const Config& c = programme_->config;
    out["quiet"] = c.quiet ? json(c.quiet->describe()) : json(nullptr);
    out["hold_minutes"] = c.hold.count();
    out["daily_refresh"] = c.daily_refresh;
    out["playlists"] = json::array();
    for (std::size_t i = 0; i < running_.size(); ++i) {
        out["playlists"].push_back({{"name", c.playlists[i].name},
                                    {"schedule", c.playlists[i].schedule.describe()},
                                    {"next_at", time_or_null(running_[i].next_at)},
                                    {"next_entry", running_[i].entry + 1},
                                    {"entries", source_status_[i]}});
    }
    return out;
}

}  // namespace epdserve
