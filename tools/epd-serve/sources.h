// Where a playlist's pictures come from: the pictures in a folder, an image at an address, a
// web page drawn by a headless browser, or a text with the time in it. Each entry of a
// playlist is one source.
#ifndef EPD_SERVE_SOURCES_H
#define EPD_SERVE_SOURCES_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "epd_convert.h"
#include "service.h"

namespace epdserve {

// What every source shares, from the command line.
struct SourceSettings {
    std::size_t max_bytes = 32u << 20;  // the largest picture taken, as the API's upload limit
    std::string browser;                // the headless browser for pages; empty: none found
    std::string work_dir;               // a folder of the service's own, for the browser
    std::string palette_dir;            // where palettes named by entries are, as the API's
    // Runs a conversion while the service's converter is this source's alone (the drawing
    // library has one image, a board's memory one large decoding), so that fetching a page or
    // an image does not keep the API's requests from it. Empty: at once.
    std::function<void(const std::function<void()>&)> with_converter;
    // True once what a source waits on (an address, the browser, a folder's files) is to be
    // given up: the service stops, or a new configuration took this one's place. Each source
    // asks at least once a second while it waits. Empty: never.
    std::function<bool()> give_way;
};

// `settings.give_way()`, false when there is none.
bool giving_way(const SourceSettings& settings);
// Why a source that gave way gave none.
inline constexpr char kGivenUp[] = "given up: the service stops or reads its configuration again";

// The longest an entry may wait for its address or its page, in seconds: well inside the
// service's stop time, which a source under way never holds up anyway (give_way).
inline constexpr int kLongestSourceTimeout = 60;

// `work` run as `with_converter` says.
void in_turn(const std::function<void(const std::function<void()>&)>& with_converter,
             const std::function<void()>& work);

// A source that failed this time (cannot be fetched, not a picture): the playlist keeps what
// is shown and reports it.
class SourceError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

class Source {
   public:
    virtual ~Source() = default;
    // The picture to show now (the one it gave last time when unchanged at its address: the
    // service then spends no refresh on it); nullopt when a folder's round ended in pictures
    // that could not be read, and the playlist goes on to its next entry. SourceError when it
    // cannot give one.
    virtual std::optional<Picture> next(Clock::time_point now) = 0;
    // True while a folder has pictures not yet shown in this round: the playlist stays on it.
    virtual bool more() { return false; }
    // What it is and what comes next, for the status and the page.
    virtual nlohmann::json status() = 0;
    // Where it is in its round (a folder's pictures shown so far), kept in the state folder so
    // that the next run carries on from there; null for a source that has no round.
    virtual nlohmann::json place() { return nullptr; }
    // Carries on from what place() gave in an earlier run, before the first next(): pictures
    // gone since are left out of the round and new ones join it as they would while running.
    // Throws, leaving the source as it was, for a place that makes no sense.
    virtual void resume(const nlohmann::json& place) { (void)place; }
};

// A kind of source: the key an entry names it by, how it is made and how it is told.
struct SourceKind {
    const char* name;
    // The key's value may be a list of lines (a text's), not only a string.
    bool lines;
    // The source made from an entry of this kind; epd::BadInput naming `where` for options
    // that make no sense.
    std::unique_ptr<Source> (*make)(const EntryConfig& entry, const SourceSettings& settings,
                                    const std::string& where);
    // One line for people, from what a source of this kind tells in its status().
    std::string (*describe)(const nlohmann::json& status);
};

// Every kind of source, the one list the configuration's checks, the factory and the status
// read: a new kind is a line here and its file.
const std::vector<SourceKind>& source_kinds();
// The kind of that name, or null.
const SourceKind* source_kind(const std::string& name);
// "folder, url, page or text".
std::string source_kind_names();

// The source of an entry, as its kind makes it; epd::BadInput naming `where` for options
// that make no sense.
std::unique_ptr<Source> make_source(const EntryConfig& entry, const SourceSettings& settings,
                                    const std::string& where);

// A source's status with its kind's line for people in it, as "about".
nlohmann::json described(nlohmann::json status);

// {time:%H:%M}-style fields filled in with local time `now`; {time} is {time:%H:%M}.
std::string fill_fields(const std::string& text, Clock::time_point now);

// "larger than 32 MiB" (or "than 1000 bytes" for a limit under a MiB).
std::string larger_than(std::size_t bytes);

// An address as it may be shown: without a user, password or query, which may hold secrets.
std::string shown_address(const std::string& url);

// Kinds made elsewhere: url_source.cpp and page_source.cpp.
std::unique_ptr<Source> make_url_source(const EntryConfig& entry, const SourceSettings& settings,
                                        const std::string& where);
std::unique_ptr<Source> make_page_source(const EntryConfig& entry, const SourceSettings& settings,
                                         const std::string& where);

// An entry's address, refused naming `where` unless it is http:// or https:// (or, when
// `files`, file://).
std::string entry_address(const EntryConfig& entry, const std::string& where, bool files);

// The converter's options from an entry's keys (fit = "crop", landscape = true, ...), less the
// keys the source itself takes.
epdconv::Options entry_picture_options(const nlohmann::json& options,
                                       std::initializer_list<const char*> own,
                                       const SourceSettings& settings, const std::string& where);

}  // namespace epdserve

#endif
