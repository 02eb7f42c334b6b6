// An image fetched over HTTP or HTTPS with libcurl, asked for again only if it changed.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "epaper29_version.h"
#include "epd_convert.h"
#include "requests.h"
#include "sources.h"

namespace epdserve {

namespace {

using nlohmann::json;

// A picture server on the local network answers in moments; a slow one is not waited for all
// night. Overridden by an entry's timeout = SECONDS.
constexpr int kDefaultTimeout = 30;
constexpr int kLongestTimeout = kLongestSourceTimeout;
// Redirects followed, as a browser would some.
constexpr long kMostRedirects = 5;

// libcurl's global set-up has to be done before the first easy handle is made. call_once runs it a
// single time even if two sources fetch at once, and the second waits until it is finished.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer to one request; fetch() starts each hop with a fresh one, so a redirect's body and
// headers never mix with the picture's. status stays 0 until a server has answered, and etag and
// last_modified stay empty when it sends none.
struct Fetched {
    long status = 0;
    std::vector<std::uint8_t> body;
    std::string etag;
    std::string last_modified;
    bool too_large = false;
};

// libcurl's write callback, given the answer and the byte limit as a pair. It compares with the
// room left rather than adding up sizes: with a limit of 10 and 8 bytes held, a piece of 3 is more
// than the 2 left and is refused whole. The body therefore never grows past the limit, and the
// subtraction cannot go below zero.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* to) {
    auto* f = static_cast<std::pair<Fetched*, std::size_t>*>(to);
    const std::size_t bytes = size * n;
    if (bytes > f->second - f->first->body.size()) {
        f->first->too_large = true;
        return 0;  // ends the transfer
    }
    f->first->body.insert(f->first->body.end(), data, data + bytes);
    return bytes;
}

// libcurl calls this once for each header line, line end included and without a terminating zero,
// hence the string built from the length. Header names are compared in lower case because HTTP
// ignores their case. For example, `ETag: "abc"` with its line end gives the name etag and the
// value "abc", quotes kept, as If-None-Match must send them back.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* to) {
    auto* f = static_cast<Fetched*>(to);
    const std::string line(data, size * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        // A value of nothing but blanks and the line end becomes empty, which perform() takes as
        // no validator at all.
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        if (name == "etag") {
            f->etag = value;
        } else if (name == "last-modified") {
            f->last_modified = value;
        }
    } else if (line.rfind("HTTP/", 0) == 0) {
        // A redirect's headers are not the picture's.
        f->etag.clear();
        f->last_modified.clear();
    }
    return size * n;
}

// The scheme, host and port of an address, as libcurl reads it; empty when it reads none.
std::string origin_of(const std::string& url) {
    std::string out;
    CURLU* u = curl_url();
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
            char* text = nullptr;
            if (curl_url_get(u, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
                out += std::string(text) + " ";
                curl_free(text);
            }
        }
    }
    curl_url_cleanup(u);
    return out;
}

// An address libcurl cannot read has an empty origin and matches nothing, not even itself, so in
// doubt the entry's own headers are held back.
bool same_origin(const std::string& a, const std::string& b) {
    const std::string origin = origin_of(a);
    return !origin.empty() && origin == origin_of(b);
}

// libcurl's progress callback: any value but 0 ends the transfer with CURLE_ABORTED_BY_CALLBACK,
// which perform() reports as given up.
int on_progress(void* settings, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return giving_way(*static_cast<const SourceSettings*>(settings)) ? 1 : 0;
}

// Keeps the last converted picture together with the bytes it came from and the validators the
// server sent with them. next() fetches, compares with these, and converts only what is new;
// fetch() walks the redirects and perform() makes each single request.
class UrlSource : public Source {
   public:
    UrlSource(std::string url, epdconv::Options options, std::vector<std::string> headers,
              int timeout, const SourceSettings& settings)
        : url_(std::move(url)),
          options_(std::move(options)),
          headers_(std::move(headers)),
          timeout_(timeout),
          max_bytes_(settings.max_bytes),
          with_converter_(settings.with_converter),
          settings_(settings) {}

    std::optional<Picture> next(Clock::time_point) override {
        Fetched f = fetch();
        // Not modified, or the same bytes: the same picture, not converted again.
        if (last_ && (f.status == 304 || f.body == last_body_)) {
            // A 200 with the same bytes may carry new validators, so they are taken over. A 304
            // need not repeat them, and the ones held are still right.
            if (f.status != 304) {
                remember(f);
            }
            return last_;
        }
        // Without a picture of its own there is nothing for a 304 to refer to, and its body would
        // be no picture either.
        if (f.status == 304) {
            throw SourceError("url " + shown_address(url_) + ": 304 for a picture never sent");
        }
        Picture p;
        try {
            in_turn(with_converter_, [&] { p = convert_picture(f.body, options_); });
        } catch (const epd::BadInput& e) {
            // The playlist expects SourceError from a source that fails this time, so the
            // converter's refusal is turned into one that names the address.
            throw SourceError("url " + shown_address(url_) + ": " + e.what());
        }
        p.what = "url: " + shown_address(url_);
        // Remembered only once the conversion has succeeded. After a failure the validators, bytes
        // and picture of the last good answer stay together, so a later 304 still means the
        // picture in last_.
        remember(f);
        last_body_ = std::move(f.body);
        last_ = p;
        return p;
    }

    json status() override {
        json out = {{"kind", "url"}, {"url", shown_address(url_)}};
        if (!etag_.empty()) {
            out["etag"] = etag_;
        }
        return out;
    }

   private:
    // Both are replaced, even by nothing: a server that stops sending an ETag is no longer asked
    // with the old one.
    void remember(const Fetched& f) {
        etag_ = f.etag;
        last_modified_ = f.last_modified;
    }

    // Follows redirects itself, as a browser would some, so that the entry's own headers (an
    // API key) go only to the host of its address: libcurl keeps back only its own
    // Authorization and cookies from another host.
    Fetched fetch() {
        init_curl();
        const std::string where = "url " + shown_address(url_) + ": ";
        // One deadline for all hops together. With a timeout of 30 s and 12 s spent on a redirect,
        // the next request has 18 s left.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
        std::string url = url_;
        for (long hop = 0;; ++hop) {
            Fetched f;
            std::string next;
            // Each hop is compared with the entry's address, not with the hop before, so a chain
            // that leaves the host and comes back gets the headers again only on its return.
            perform(url, same_origin(url, url_), until, f, next);
            if (next.empty() || f.status < 300 || f.status > 399) {
                return f;
            }
            // hop counts the redirects already followed: requests 0 to 5 may be made, and a
            // redirect in answer to the last of them is refused.
            if (hop == kMostRedirects) {
                throw SourceError(where + "more than " + std::to_string(kMostRedirects) +
                                  " redirects");
            }
            url = next;
        }
    }

    // One request: its answer in `f`, and in `next` where it redirects to (else empty).
    void perform(const std::string& url, bool own_headers,
                 std::chrono::steady_clock::time_point until, Fetched& f, std::string& next) {
        const std::string where = "url " + shown_address(url_) + ": ";
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Checked before the option is set, because libcurl takes a timeout of 0 as no limit at
        // all.
        if (left.count() <= 0) {
            throw SourceError(where + "no answer within " + std::to_string(timeout_) + " s");
        }
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            throw SourceError("url: cannot start a transfer");
        }
        curl_slist* headers = nullptr;
        std::vector<std::string> lines;
        if (own_headers) {
            lines = headers_;
        }
        // The picture server can make it to measure.
        const bool landscape = options_.orientation == epdconv::Orientation::Landscape;
        // The panel's constants are for portrait, so landscape swaps them. These lines go to every
        // hop, unlike the entry's own headers.
        lines.push_back("Width: " +
                        std::to_string(landscape ? epdconv::kPanelHeight : epdconv::kPanelWidth));
        lines.push_back("Height: " +
                        std::to_string(landscape ? epdconv::kPanelWidth : epdconv::kPanelHeight));
        lines.push_back(std::string("Orientation: ") + (landscape ? "landscape" : "portrait"));
        // These allow the server to answer 304 without a body. They are empty until a first
        // picture was converted; given both, an HTTP server goes by If-None-Match.
        if (!etag_.empty()) {
            lines.push_back("If-None-Match: " + etag_);
        }
        if (!last_modified_.empty()) {
            lines.push_back("If-Modified-Since: " + last_modified_);
        }
        for (const std::string& l : lines) {
            // libcurl copies the line into the list, but the list itself is not copied by
            // CURLOPT_HTTPHEADER and must live until the transfer is over.
            headers = curl_slist_append(headers, l.c_str());
        }
        std::pair<Fetched*, std::size_t> sink{&f, max_bytes_};
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Keeps libcurl from using signals for its timeouts, which would not do in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Refuses at once when the server announces too large a length; on_body catches the bodies
        // that come without one.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes_));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const std::string agent = std::string("epd-serve/") + EPAPER29_VERSION;
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // Called as bytes come and at least once a second while none do.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &settings_);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
        char* redirect = nullptr;
        if (code == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
            redirect != nullptr) {
            // The text belongs to the handle, so it is copied before curl_easy_cleanup frees it.
            next = redirect;
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // Asked first because on_body ends the transfer by returning 0, which libcurl reports only
        // as a failed write.
        if (f.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            throw SourceError(where + larger_than(max_bytes_));
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            throw SourceError(where + kGivenUp);
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw SourceError(where + "no answer within " + std::to_string(timeout_) + " s");
        }
        if (code != CURLE_OK) {
            throw SourceError(where + (error[0] != '\0' ? error : curl_easy_strerror(code)));
        }
        // Returns before the status check below, which would refuse a 3xx. One without a Location
        // leaves `next` empty and is reported there by its number.
        if (!next.empty() && f.status >= 300 && f.status <= 399) {
            if (next.rfind("http://", 0) != 0 && next.rfind("https://", 0) != 0) {
                throw SourceError(where + "a redirect to " + shown_address(next) +
                                  ", not an http:// or https:// address");
            }
            return;
        }
        // Anything else, such as a 404 with an HTML page, is reported by its number instead of
        // being handed to the converter.
        if (f.status != 200 && f.status != 304) {
            throw SourceError(where + "the server answered " + std::to_string(f.status));
        }
    }

    const std::string url_;
    const epdconv::Options options_;
    const std::vector<std::string> headers_;
    const int timeout_;
    const std::size_t max_bytes_;
    const std::function<void(const std::function<void()>&)> with_converter_;
    // A copy of the source's own, since on_progress is given its address during each transfer.
    const SourceSettings settings_;
    std::string etag_;
    std::string last_modified_;
    // The bytes as fetched, before conversion: they tell an unchanged picture from a server that
    // sends no validators.
    std::vector<std::uint8_t> last_body_;
    std::optional<Picture> last_;
};

}  // namespace

std::unique_ptr<Source> make_url_source(const EntryConfig& entry, const SourceSettings& settings,
                                        const std::string& where) {
    const std::string url = entry_address(entry, where, false);
    const json& options = entry.options;
    int timeout = kDefaultTimeout;
    if (options.contains("timeout")) {
        const json& t = options["timeout"];
        // Read as long long so that the range is checked before narrowing: 4294967297 is refused
        // here, where a 32-bit int could have turned it into 1. A fraction such as 2.5 is refused
        // as no integer.
        if (!t.is_number_integer() || t.get<long long>() < 1 ||
            t.get<long long>() > kLongestTimeout) {
            throw epd::BadInput(where + ".timeout: seconds, from 1 to " +
                                std::to_string(kLongestTimeout));
        }
        timeout = t.get<int>();
    }
    std::vector<std::string> headers;
    if (options.contains("headers")) {
        const json& h = options["headers"];
        if (!h.is_object()) {
            throw epd::BadInput(where + ".headers: a table of names and values");
        }
        for (const auto& [name, value] : h.items()) {
            // A line break would let one entry add further header lines, and a colon in the name
            // would move where the value starts. The string test comes first because get would
            // throw for another type.
            const bool clean = value.is_string() &&
                               name.find_first_of(":\r\n") == std::string::npos &&
                               value.get<std::string>().find_first_of("\r\n") == std::string::npos;
            if (!clean || name.empty()) {
                throw epd::BadInput(where + ".headers." + name + ": a one-line string");
            }
            headers.push_back(name + ": " + value.get<std::string>());
        }
    }
    return std::make_unique<UrlSource>(
        url, entry_picture_options(options, {"timeout", "headers"}, settings, where),
        std::move(headers), timeout, settings);
}

}  // namespace epdserve
