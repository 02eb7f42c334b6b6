/*
 * Turns the entries of a playlist into sources of pictures and says in words what each one holds.
 * An entry's kind is looked up in one table, whose maker checks the entry and builds the source,
 * so that a bad entry is refused with its place in the configuration. A folder goes round by
 * round: it lists its files, tracks which were shown, and skips those that cannot be read. A text
 * fills in its time fields and is drawn again only when the result differs. Both convert through
 * in_turn(), and a folder's place can be saved and resumed.
 */
#include "sources.h"

#include <libexif/exif-data.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "epd_convert.h"
#include "requests.h"

namespace epdserve {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The newest few pictures a folder could not show, for the status.
constexpr std::size_t kSkippedKept = 5;
// strftime's output for one field; a format longer than a clock's or a date's is a slip.
constexpr std::size_t kFieldMax = 128;

bool is_picture_name(const std::string& name) {
    if (name.empty() || name.front() == '.') {
        return false;  // hidden files, and the temporaries of programs writing into the folder
    }
    std::string ext = fs::path(name).extension().string();
    // Lower-cased so that "A.JPG" matches too; the cast to unsigned char matters because tolower()
    // is undefined for negative values, which bytes beyond ASCII can be.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// When a photo was taken, from its EXIF data (a JPEG's "2024:06:01 18:30:00", local time as
// the camera had it), else the file's time of change.
std::time_t date_taken(const fs::path& path) {
    std::time_t when = 0;
    if (ExifData* data = exif_data_new_from_file(path.c_str()); data != nullptr) {
        // The moment of the shot is tried first, then the file's general date; the first that
        // parses wins.
        for (const ExifTag tag : {EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_TAG_DATE_TIME}) {
            ExifEntry* entry = exif_data_get_entry(data, tag);
            char text[32] = {};
            std::tm tm{};
            // All six numbers must be there, and a year above 1900: a camera whose clock was never
            // set may write zeros, which fail here and leave the next tag or the file's time to
            // decide.
            if (entry != nullptr && exif_entry_get_value(entry, text, sizeof text) != nullptr &&
                std::sscanf(text, "%d:%d:%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                            &tm.tm_hour, &tm.tm_min, &tm.tm_sec) == 6 &&
                tm.tm_year > 1900) {
                // tm counts years from 1900 and months from 0, so "2024:06:01" becomes 124 and 5;
                // -1 for tm_isdst lets mktime() work out summer time for that day.
                tm.tm_year -= 1900;
                tm.tm_mon -= 1;
                tm.tm_isdst = -1;
                when = std::mktime(&tm);
                break;
            }
        }
        exif_data_unref(data);
    }
    // Covers no date found, mktime() failing with -1, and dates before 1970, which come out
    // negative.
    if (when <= 0) {
        std::error_code ec;
        const auto t = fs::last_write_time(path, ec);
        if (!ec) {
            when = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
        }
    }
    return when;
}

enum class Order { Name, Date, Shuffle };

// Where a picture comes in the folder's order: the date taken (0 in name order), then the name.
using Key = std::pair<std::time_t, std::string>;

// A round shows each picture at most once. files_ is the sorted listing, shown_ the names already
// had in this round; name and date order move cursor_ along files_, while shuffle draws from
// left_. Public calls that depend on the listing go through look() first, so the private helpers
// can take it as current.
class FolderSource : public Source {
   public:
    FolderSource(fs::path folder, Order order, epdconv::Options options,
                 const SourceSettings& settings)
        : folder_(std::move(folder)),
          order_(order),
          options_(std::move(options)),
          max_bytes_(settings.max_bytes),
          with_converter_(settings.with_converter),
          settings_(settings),
          random_(std::random_device{}()) {
        // Non-blocking, so that look() can empty the queue and return at once when nothing has
        // happened; close-on-exec keeps the descriptor from child programs.
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 &&
            inotify_add_watch(watch_, folder_.c_str(),
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            close(watch_);
            watch_ = -1;  // read again at each picture instead
        }
    }
    ~FolderSource() override {
        if (watch_ >= 0) {
            close(watch_);
        }
    }
    FolderSource(const FolderSource&) = delete;
    FolderSource& operator=(const FolderSource&) = delete;

    // Gives the next picture that converts, opening a new round when the present one is used up.
    // nullopt means that only the rest of a round was unreadable; an empty folder, a round with
    // nothing readable from its start, or giving way throws SourceError.
    std::optional<Picture> next(Clock::time_point) override {
        look();
        if (files_.empty()) {
            throw SourceError("folder " + folder_.string() + ": no pictures in it");
        }
        if (!ahead_any()) {
            new_round();
        }
        // Taken before the loop adds names to shown_: afterwards it tells a round that failed from
        // its start from one that had already shown something.
        const bool fresh = shown_.empty();
        // What could not be read is said in one line for all, after the round's part is done.
        Skipped skipped;
        const auto tell = [&] { skipped.say(folder_); };
        while (ahead_any()) {
            // Asked before each picture and before it is picked, so that a long run of unreadable
            // files can be left midway and the picture not yet tried stays in the round.
            if (giving_way(settings_)) {
                tell();
                throw SourceError("folder " + folder_.string() + ": " + kGivenUp);
            }
            const Key key = pick();
            const std::string& name = key.second;
            // Marked before reading, so that a picture that fails also counts as done: otherwise
            // upcoming() would return it again and the loop would not end.
            shown_.insert(name);
            cursor_ = key;
            last_ = name;
            const fs::path path = folder_ / name;
            std::error_code ec;
            const auto changed = fs::last_write_time(path, ec);
            if (const auto bad = bad_.find(name); bad != bad_.end() && bad->second == changed) {
                continue;  // said once already; tried again when the file changes
            }
            try {
                Picture p = read(path, name);
                // Said before returning, so that files skipped on the way to this picture are
                // reported with it.
                tell();
                return p;
            } catch (const epd::BadInput& e) {
                // Only BadInput means a picture to pass over; any other exception reaches the
                // caller, with the name already counted in this round.
                skip(name, e.what(), skipped);
                bad_[name] = changed;
            }
        }
        tell();
        if (fresh) {
            throw SourceError("folder " + folder_.string() + ": none of its " +
                              std::to_string(files_.size()) + " pictures can be read");
        }
        return std::nullopt;  // the rest of the round could not be read: the playlist goes on
    }

    // Whether this round still has a picture to try; it does not open a new round, which is left
    // to next().
    bool more() override {
        look();
        return ahead_any();
    }

    json status() override {
        look();
        json out = {{"kind", "folder"},
                    {"folder", folder_.string()},
                    {"order", order_name()},
                    {"pictures", files_.size()},
                    {"shown_in_round", shown_.size()}};
        // In shuffle nothing is named as next. In the other orders the end of a round wraps to the
        // first file, as new_round() will start there.
        if (order_ != Order::Shuffle && !files_.empty()) {
            const auto it = upcoming();
            out["next"] = it != files_.end() ? it->second : files_.front().second;
        }
        out["skipped"] = json(std::vector<std::string>(skipped_.begin(), skipped_.end()));
        return out;
    }

    // What resume() needs to go on in the same round. The cursor is a pair, such as [0, "b.png"]
    // in name order, and is left out when nothing has been picked since the round began.
    json place() override {
        json out = {{"order", order_name()},
                    {"shown", json(std::vector<std::string>(shown_.begin(), shown_.end()))},
                    {"last", last_}};
        if (cursor_) {
            out["cursor"] = {cursor_->first, cursor_->second};
        }
        return out;
    }

    void resume(const json& place) override {
        if (place.at("order").get<std::string>() != order_name()) {
            return;  // the entry's order changed since: a new round
        }
        // Everything is parsed into locals first: a missing or mistyped field throws from here,
        // and the round in hand stays as it was.
        std::set<std::string> shown;
        for (const json& name : place.at("shown")) {
            shown.insert(name.get<std::string>());
        }
        std::optional<Key> cursor;
        if (const auto at = place.find("cursor"); at != place.end()) {
            cursor = Key(at->at(0).get<std::time_t>(), at->at(1).get<std::string>());
        }
        std::string last = place.at("last").get<std::string>();
        shown_ = std::move(shown);
        cursor_ = std::move(cursor);
        last_ = std::move(last);
        listed_ = false;  // read again: pictures gone leave the round, new ones join
    }

   private:
    // These words are written by place() and compared by resume(), and make_folder_source() reads
    // the same ones: changing one here makes saved places of that order be ignored.
    const char* order_name() const {
        return order_ == Order::Name ? "name" : order_ == Order::Date ? "date" : "shuffle";
    }

    // Reads the folder again when it changed, or when it cannot be watched.
    void look() {
        // Without a watch each call lists the folder again; with one, the first call does, and
        // after that only events or resume() bring it about.
        bool changed = watch_ < 0 || !listed_;
        if (watch_ >= 0) {
            // Aligned because the bytes are read in place as inotify_event.
            alignas(inotify_event) char buffer[4096];
            ssize_t n = 0;
            // Reads until the queue is empty, so that many events, such as a batch of files copied
            // in, cost one listing and not one each.
            while ((n = ::read(watch_, buffer, sizeof buffer)) > 0) {
                changed = true;
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                        close(watch_);  // the folder itself went: read it each time from now
                        watch_ = -1;
                        break;
                    }
                    // Events vary in length: a fixed header, then `len` bytes of name, so the next
                    // one starts after both.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                // The descriptor is closed by now, so the outer loop must not read it again.
                if (watch_ < 0) {
                    break;
                }
            }
        }
        if (!changed) {
            return;
        }
        listed_ = true;
        std::vector<Key> found;
        std::error_code ec;
        // An error ends the listing; it is printed below, and what was found up to then becomes
        // the list.
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Kept apart from `ec`, so that one file whose type cannot be told is left out without
            // ending the listing.
            std::error_code type_ec;
            if (is_picture_name(name) && it->is_regular_file(type_ec)) {
                // With 0 for every file outside date order, the pairs compare by name alone.
                found.emplace_back(order_ == Order::Date ? dated(it->path(), name) : 0, name);
            }
        }
        if (ec) {
            std::fprintf(stderr, "epd-serve: folder %s: %s\n", folder_.c_str(),
                         ec.message().c_str());
        }
        // upcoming() searches by halves and depends on this order.
        std::sort(found.begin(), found.end());
        files_ = std::move(found);
        // Pictures removed meanwhile leave the round.
        std::set<std::string> still;
        // Matched by name and not by the whole key, so a picture whose date changed still counts
        // as shown.
        for (const Key& f : files_) {
            if (shown_.count(f.second) != 0) {
                still.insert(f.second);
            }
        }
        shown_ = std::move(still);
        // The draw is made anew from the new listing: added pictures can come anywhere in what is
        // left of the round, and removed ones are gone from it.
        shuffle_left();
    }

    // The date taken, read again only when the file changed: a rescan after each change to
    // the folder does not read every photo again.
    std::time_t dated(const fs::path& path, const std::string& name) {
        std::error_code ec;
        const auto changed = fs::last_write_time(path, ec);
        const auto known = dates_.find(name);
        if (known != dates_.end() && known->second.first == changed) {
            return known->second.second;
        }
        const std::time_t when = date_taken(path);
        dates_[name] = {changed, when};
        return when;
    }

    // The next in order not yet shown in this round, after the one shown last (a picture added
    // behind it waits for the next round), or files_.end(). Every picture shown in a round is
    // at or before the last, unless its date changed meanwhile: the search starts there, and a
    // round costs a search per picture, not a pass over the folder.
    std::vector<Key>::const_iterator upcoming() const {
        // The cursor need not be in the list any more. With a, b and d listed and the cursor at b,
        // an added c comes next and an added aa is behind; if b is deleted, the search still lands
        // on c.
        auto it =
            cursor_ ? std::upper_bound(files_.begin(), files_.end(), *cursor_) : files_.begin();
        // Steps over a picture already shown that a changed date has moved ahead of the cursor.
        while (it != files_.end() && shown_.count(it->second) != 0) {
            ++it;
        }
        return it;
    }

    // Has to be true before pick(). In shuffle it also drops shown pictures from the back of
    // left_, so that the one pick() takes there is still to come.
    bool ahead_any() {
        if (order_ != Order::Shuffle) {
            return upcoming() != files_.end();
        }
        while (!left_.empty() && shown_.count(left_.back().second) != 0) {
            left_.pop_back();
        }
        return !left_.empty();
    }

    void new_round() {
        // Cleared first, since shuffle_left() leaves out whatever is in shown_.
        shown_.clear();
        cursor_.reset();
        shuffle_left();
        // The last of a round does not open the next one.
        if (left_.size() > 1 && left_.back().second == last_) {
            // The back is drawn first: with c, a, b left and b shown last, the swap gives b, a, c,
            // and c opens the round. A folder of one picture has nothing to swap and repeats it.
            std::swap(left_.back(), left_.front());
        }
    }

    // The pictures of the round not yet shown, in a random order: drawn from the back.
    void shuffle_left() {
        left_.clear();
        if (order_ != Order::Shuffle) {
            return;
        }
        for (const Key& f : files_) {
            if (shown_.count(f.second) == 0) {
                left_.push_back(f);
            }
        }
        std::shuffle(left_.begin(), left_.end(), random_);
    }

    // Needs ahead_any() to have said true: with nothing ahead, this would read past the end of
    // files_ or the back of an empty left_.
    Key pick() {
        if (order_ != Order::Shuffle) {
            return *upcoming();
        }
        Key k = left_.back();
        left_.pop_back();
        return k;
    }

    Picture read(const fs::path& path, const std::string& name) {
        std::error_code ec;
        // The size is checked before the file is loaded, so that a huge one never takes up memory;
        // when the size cannot be read, the load goes ahead and decides.
        const auto size = fs::file_size(path, ec);
        if (!ec && size > max_bytes_) {
            throw epd::BadInput(larger_than(max_bytes_));
        }
        const std::vector<std::uint8_t> bytes = epdconv::read_file(path.string());
        Picture p;
        // Only the conversion takes the converter's turn, not the reading of the file. The work
        // must have run by the time in_turn() returns, as `p` is used right after.
        in_turn(with_converter_, [&] { p = convert_picture(bytes, options_); });
        p.what = "folder: " + name;
        return p;
    }

    // The pictures of one call that could not be read: the first of them, and how many.
    struct Skipped {
        std::string first;
        std::size_t count = 0;
        void say(const fs::path& folder) {
            if (count == 1) {
                std::fprintf(stderr, "epd-serve: skipped %s\n", first.c_str());
            } else if (count > 1) {
                std::fprintf(
                    stderr,
                    "epd-serve: folder %s: skipped %zu pictures that cannot be read, as %s\n",
                    folder.c_str(), count, first.c_str());
            }
            // Makes a second call print nothing until something more is skipped.
            count = 0;
        }
    };

    // Each failure goes two ways: into the call's own tally for standard error, and into the short
    // list for the status, which drops its oldest line once it holds more than kSkippedKept.
    void skip(const std::string& name, const std::string& why, Skipped& skipped) {
        const std::string line = (folder_ / name).string() + ": " + why;
        if (skipped.count++ == 0) {
            skipped.first = line;
        }
        skipped_.push_back(line);
        if (skipped_.size() > kSkippedKept) {
            skipped_.pop_front();
        }
    }

    const fs::path folder_;
    const Order order_;
    const epdconv::Options options_;
    const std::size_t max_bytes_;
    const std::function<void(const std::function<void()>&)> with_converter_;
    const SourceSettings settings_;
    std::mt19937 random_;
    int watch_ = -1;
    bool listed_ = false;
    std::vector<Key> files_;       // in the order they are shown
    std::set<std::string> shown_;  // this round
    std::optional<Key> cursor_;    // the one shown last in this round
    std::vector<Key> left_;        // in shuffle order: this round's not yet shown
    // Kept across rounds, unlike cursor_, so that new_round() can avoid showing the same picture
    // twice running.
    std::string last_;
    std::deque<std::string> skipped_;
    std::map<std::string, fs::file_time_type> bad_;  // unreadable, as the file was then
    // By name: the file's time of change when its date was read, and that date.
    std::map<std::string, std::pair<fs::file_time_type, std::time_t>> dates_;
};

// Holds the text with its fields unfilled, and the last picture drawn together with the lines it
// was drawn from. A text without time fields is thus drawn once; one with the hour and minute is
// drawn again when a call finds that the minute has changed.
class TextSource : public Source {
   public:
    TextSource(epdtext::Text text, const SourceSettings& settings)
        : text_(std::move(text)), with_converter_(settings.with_converter) {}

    std::optional<Picture> next(Clock::time_point now) override {
        // A copy is filled in, as the fields in text_ are needed again the next time.
        epdtext::Text t = text_;
        for (std::string& line : t.lines) {
            line = fill_fields(line, now);
        }
        // The same text draws the same picture: laid out once.
        if (!last_ || t.lines != last_lines_) {
            try {
                in_turn(with_converter_, [&] { last_ = render_text(t); });
            } catch (const epd::BadInput& e) {
                throw SourceError(std::string("text: ") + e.what());
            }
            // Set only after the drawing succeeded: after a failure the lines still differ, so the
            // next call tries again.
            last_lines_ = t.lines;
        }
        return last_;
    }

    json status() override { return {{"kind", "text"}, {"text", text_.lines}}; }

   private:
    const epdtext::Text text_;
    const std::function<void(const std::function<void()>&)> with_converter_;
    std::vector<std::string> last_lines_;
    std::optional<Picture> last_;
};

}  // namespace

// Replaces "{time}" with the hour and minute, and "{time:...}" with what strftime() makes of the
// part after the colon, in local time. At 9:05, "Now {time}!" becomes "Now 09:05!". Anything else
// in braces is kept as written.
std::string fill_fields(const std::string& text, Clock::time_point now) {
    const std::time_t s = Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&s, &tm);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find("{time", at);
        const std::size_t close = open == std::string::npos ? open : text.find('}', open);
        // "{time" is five characters, so a plain field closes at open + 5 and a format starts
        // after a colon there. "{timer}" has an r in that place and is no field.
        const bool field =
            close != std::string::npos && (close == open + 5 || text[open + 5] == ':');
        if (!field) {
            // Copies up to and including the brace, then searches on from behind it, so that in
            // "{timer {time}" the second one is still found. With no further "{time", npos takes
            // the whole rest.
            out += text.substr(at, open == std::string::npos ? open : open + 1 - at);
            if (open == std::string::npos) {
                return out;
            }
            at = open + 1;
            continue;
        }
        out += text.substr(at, open - at);
        // For "{time:%d.%m.}" at the start of a text, the brace closes at 12, so the format is the
        // 12 - 6 = 6 characters from position 6.
        const std::string format =
            close == open + 5 ? "%H:%M" : text.substr(open + 6, close - open - 6);
        char buffer[kFieldMax];
        // Returns 0 when the output does not fit, and the buffer's contents are then unspecified;
        // appending by count adds nothing in that case.
        const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
        out.append(buffer, n);
        at = close + 1;
    }
}

// A caller that sets no give_way is never asked to stop.
bool giving_way(const SourceSettings& settings) {
    return settings.give_way && settings.give_way();
}

// Without a converter to share, the work runs directly on the calling thread.
void in_turn(const std::function<void(const std::function<void()>&)>& with_converter,
             const std::function<void()>& work) {
    if (with_converter) {
        with_converter(work);
    } else {
        work();
    }
}

// Whole MiB, rounded down, from 1 MiB up; below that the exact count, so 1048576 gives "1 MiB" and
// 1048575 gives "1048575 bytes".
std::string larger_than(std::size_t bytes) {
    return "larger than " + (bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                                                 : std::to_string(bytes) + " bytes");
}

// An address fit for messages and the status: the query, the fragment and any user and password
// are cut out, as these can carry secrets.
std::string shown_address(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = out.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = out.find('@', host);
    // Only an @ before the first slash after the scheme ends a user part; one further on belongs
    // to the path and stays. With no slash, find() gives npos, which is larger than any position.
    if (at != std::string::npos && at < out.find('/', host)) {
        out.erase(host, at + 1 - host);
    }
    return out;
}

// Turns an entry's options into the query a request would carry, so that both are read by the same
// picture_options(). The keys in `own` belong to the source itself and are passed over; errors are
// given `where` in front.
epdconv::Options entry_picture_options(const json& options, std::initializer_list<const char*> own,
                                       const SourceSettings& settings, const std::string& where) {
    Query query;
    for (const auto& [key, value] : options.items()) {
        if (std::find_if(own.begin(), own.end(), [&](const char* k) { return key == k; }) !=
            own.end()) {
            continue;
        }
        if (value.is_boolean()) {
            // true becomes a key with an empty value; false is the same as leaving the key out.
            if (value.get<bool>()) {
                query.emplace(key, "");
            }
        } else if (value.is_string()) {
            query.emplace(key, value.get<std::string>());
        } else if (value.is_number()) {
            query.emplace(key, value.dump());
        } else {
            // Lists, objects and null end up here.
            throw epd::BadInput(where + "." + key + ": a string, a number or true");
        }
    }
    try {
        epdconv::Options o = picture_options(query, settings.palette_dir);
        // Checked while the entry is being set up, so that a bad combination is refused then and
        // not at each picture.
        epdconv::check_options(o);
        return o;
    } catch (const epd::BadInput& e) {
        throw epd::BadInput(where + ": " + e.what());
    }
}

std::string entry_address(const EntryConfig& entry, const std::string& where, bool files) {
    const std::string url = entry.value.get<std::string>();
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 &&
        !(files && url.rfind("file://", 0) == 0)) {
        throw epd::BadInput(where + ": " + entry.kind + " " + shown_address(url) +
                            ": an http:// or https:// address");
    }
    return url;
}

namespace {

std::unique_ptr<Source> make_folder_source(const EntryConfig& entry, const SourceSettings& settings,
                                           const std::string& where) {
    const fs::path folder = entry.value.get<std::string>();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw epd::BadInput(where + ": folder " + folder.string() + ": not a folder");
    }
    Order order = Order::Name;
    if (entry.options.contains("order")) {
        const json& o = entry.options["order"];
        // Any other value becomes Shuffle for the moment; the check below throws before it can be
        // used.
        order = o == "name" ? Order::Name : o == "date" ? Order::Date : Order::Shuffle;
        if (!o.is_string() || (o != "name" && o != "date" && o != "shuffle")) {
            throw epd::BadInput(where + ".order: name, date or shuffle");
        }
    }
    // "order" is named as the source's own, or it would be handed on as a picture option.
    return std::make_unique<FolderSource>(
        folder, order, entry_picture_options(entry.options, {"order"}, settings, where), settings);
}

std::unique_ptr<Source> make_text_source(const EntryConfig& entry, const SourceSettings& settings,
                                         const std::string& where) {
    // The entry is rebuilt as the body of a text request, its lines under "text" beside the
    // options, so that text_request() applies the same rules to both.
    json request = entry.options;
    request["text"] = entry.value;
    try {
        epdtext::Text text = text_request(request.dump());
        // Refused now rather than each time it would be shown.
        check_text_size(text);
        return std::make_unique<TextSource>(std::move(text), settings);
    } catch (const epd::BadInput& e) {
        throw epd::BadInput(where + ": " + e.what());
    }
}

// Gives, for example, "folder /photos (12 pictures, name order, next a.jpg)", with the skipped
// ones after it when there are any.
std::string describe_folder(const json& s) {
    std::string t = "folder " + s.value("folder", "") + " (" +
                    std::to_string(s.value("pictures", 0)) + " pictures, " + s.value("order", "") +
                    " order";
    if (s.contains("next")) {
        t += ", next " + s["next"].get<std::string>();
    }
    t += ")";
    if (s.contains("skipped") && !s["skipped"].empty()) {
        t += "; skipped: ";
        for (std::size_t i = 0; i < s["skipped"].size(); ++i) {
            t += (i == 0 ? "" : "; ") + s["skipped"][i].get<std::string>();
        }
    }
    return t;
}

std::string describe_text(const json& s) {
    std::string t = "text: ";
    for (std::size_t i = 0; i < s["text"].size(); ++i) {
        t += (i == 0 ? "" : " / ") + s["text"][i].get<std::string>();
    }
    return t;
}

std::string describe_url(const json& s) {
    return "url " + s.value("url", "");
}

std::string describe_page(const json& s) {
    return "page " + s.value("page", "");
}

}  // namespace

// The one place that ties a kind's name to its maker and its describer; lookup, the error for an
// unknown kind and the status text all read it. It is static, so the pointers source_kind()
// returns stay valid.
const std::vector<SourceKind>& source_kinds() {
    static const std::vector<SourceKind> kinds = {
        {"folder", false, make_folder_source, describe_folder},
        {"url", false, make_url_source, describe_url},
        {"page", false, make_page_source, describe_page},
        {"text", true, make_text_source, describe_text},
    };
    return kinds;
}

const SourceKind* source_kind(const std::string& name) {
    for (const SourceKind& k : source_kinds()) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

std::string source_kind_names() {
    const auto& kinds = source_kinds();
    std::string out;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Gives "folder, url, page or text": a comma before each name but the first and the last,
        // which gets "or".
        out += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + std::string(kinds[i].name);
    }
    return out;
}

std::unique_ptr<Source> make_source(const EntryConfig& entry, const SourceSettings& settings,
                                    const std::string& where) {
    const SourceKind* kind = source_kind(entry.kind);
    if (kind == nullptr) {
        throw epd::BadInput(where + ": no source: " + source_kind_names());
    }
    return kind->make(entry, settings, where);
}

// Adds the line for people under "about"; a status with no kind, or one not in the table, comes
// back unchanged.
json described(json status) {
    if (const SourceKind* kind = source_kind(status.value("kind", "")); kind != nullptr) {
        status["about"] = kind->describe(status);
    }
    return status;
}

}  // namespace epdserve
