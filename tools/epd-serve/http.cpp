#include "http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <memory>
#include <new>
#include <optional>

#include "epd_convert.h"
#include "page.h"
#include "playlist.h"
#include "requests.h"
#include "schedule.h"
#include "server.h"

namespace epdserve {

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // A client's bytes quoted back (an unknown option's name) need not be UTF-8.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                    "application/json");
}

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, {{"error", message}});
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Compares in time that depends on the length alone, so that the answer's timing tells
// nothing of how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Authorization: the scheme in any case, as HTTP has it, then the token.
bool has_token(const std::string& header, const std::string& token) {
    const std::size_t space = header.find(' ');
    if (space == std::string::npos || lower(header.substr(0, space)) != "bearer") {
        return false;
    }
    const std::size_t start = header.find_first_not_of(' ', space);
    return start != std::string::npos && same_secret(header.substr(start), token);
}

// ---- The query and forms ----------------------------------------------------------------------

int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

std::string url_decoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// name=value&name=value, as a query or a form body has them.
Query url_encoded(const std::string& text) {
    Query out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            out.emplace(url_decoded(pair.substr(0, eq)),
                        eq == std::string::npos ? "" : url_decoded(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

// The parameters of the request's own query. Not req.params: the server adds the fields of a
// form body to those.
Query query_of(const httplib::Request& req) {
    const std::size_t mark = req.target.find('?');
    return mark == std::string::npos ? Query{} : url_encoded(req.target.substr(mark + 1));
}

// ---- Where a request comes from ---------------------------------------------------------------

// The name in a Host header, without its port: "[::1]" for an IPv6 address.
std::string host_name(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        return lower(host.substr(0, host.find(']') + 1));
    }
    return lower(host.substr(0, host.find(':')));
}

bool ip_literal(const std::string& name) {
    unsigned char buf[sizeof(in6_addr)];
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buf) == 1;
    }
    return inet_pton(AF_INET, name.c_str(), buf) == 1;
}

// The names a request's Host may give: a page of another site reached through a name that
// resolves here (DNS rebinding) gives its own name, and is refused.
struct Hosts {
    std::vector<std::string> names;
    bool any_address = false;  // listening on every address: any IP address names this one

    explicit Hosts(const HttpOptions& o) {
        names = {"localhost", "127.0.0.1", "[::1]"};
        const std::string listen = lower(o.listen_host);
        names.push_back(listen.find(':') != std::string::npos ? "[" + listen + "]" : listen);
        for (const std::string& h : o.allow_hosts) {
            names.push_back(host_name(h));
        }
        any_address = listen == "0.0.0.0" || listen == "::";
    }

    bool allowed(const std::string& host) const {
        const std::string name = host_name(host);
        return std::find(names.begin(), names.end(), name) != names.end() ||
               (any_address && ip_literal(name));
    }
};

// Why a request is refused as another site's, or empty. Browsers send Origin with every
// cross-origin POST (forms and no-cors fetches included) and Sec-Fetch-Site with every
// request; clients that are not browsers send neither.
std::string foreign(const httplib::Request& req, const Hosts& hosts) {
    const std::string host = req.get_header_value("Host");
    if (req.has_header("Host") && !hosts.allowed(host)) {
        return "this service does not answer to the name " + host_name(host) +
               " (epd-serve --allow-host NAME lets it)";
    }
    if (req.has_header("Origin") &&
        lower(req.get_header_value("Origin")) != "http://" + lower(host)) {
        return "requests from other web pages are refused";
    }
    const bool navigation = req.method == "GET" && req.path == "/" &&
                            req.get_header_value("Sec-Fetch-Mode") == "navigate";
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site" && !navigation) {
        return "requests from other web sites are refused";
    }
    return "";
}

void secure_headers(httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
                   "script-src 'self' 'unsafe-inline'; frame-ancestors 'none'; form-action "
                   "'self'; base-uri 'none'");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
}

// ---- Bodies -----------------------------------------------------------------------------------

// The length a request declares for its body, or 0.
std::uint64_t declared_length(const httplib::Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// One part of a multipart form, or the whole of a plain body (no name).
struct Part {
    std::string name;
    std::string filename;
    std::vector<std::uint8_t> data;
};

// A form is a file and some options: a few fields, not the many thousands a client could
// send in 32 MiB of empty parts, each of which would cost more held than sent.
constexpr std::size_t kMostParts = 64;

// The whole body, read here rather than by the server. The server refuses a body that
// declares more than the limit before reading any of it, and counts every byte of one sent in
// chunks or as a form as it comes. A multipart form comes as its parts.
enum class Body { Whole, TooLarge, TooManyParts, Broken };
Body read_body(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
               std::vector<Part>& parts) {
    // A request with neither a length nor chunks has no body (HTTP/1.1's message framing);
    // httplib would read one until the client closed, and the client waits for the answer.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        parts.emplace_back();
        return Body::Whole;
    }
    bool too_large = false;
    bool too_many = false;
    std::size_t total = 0;
    const auto take = [&](const char* data, std::size_t size) {
        if (size > limit - total) {
            too_large = true;
            return false;
        }
        total += size;
        parts.back().data.insert(parts.back().data.end(), data, data + size);
        return true;
    };
    bool whole;
    if (req.is_multipart_form_data()) {
        whole = reader(
            [&](const httplib::MultipartFormData& f) {
                if (parts.size() >= kMostParts) {
                    too_many = true;
                    return false;
                }
                parts.push_back({f.name, f.filename, {}});
                return true;
            },
            take);
    } else {
        parts.emplace_back();
        // Grown once, not by doubling: a body's copy and its next size are never held at once.
        parts.back().data.reserve(std::min<std::uint64_t>(declared_length(req), limit));
        whole = reader(take);
    }
    if (whole) {
        return Body::Whole;
    }
    if (too_many) {
        return Body::TooManyParts;
    }
    return too_large || declared_length(req) > limit ? Body::TooLarge : Body::Broken;
}

std::string text_of(const Part& p) {
    return {p.data.begin(), p.data.end()};
}

std::string too_large(std::size_t max_upload) {
    return "the body is larger than " + std::to_string(max_upload >> 20) + " MiB";
}

// ---- Answers ----------------------------------------------------------------------------------

void send_png(httplib::Response& res, const Picture& p) {
    const std::vector<std::uint8_t> png = epdconv::preview_png(p.stored, p.landscape);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(png.begin(), png.end()), "image/png");
}

// What a kind of request makes its picture from: the body's parts and the query.
// `decoding` is called as a picture's decoding begins, once what it declares is found sound.
using Decoding = std::function<void()>;
using MakePicture = std::function<Picture(const httplib::Request&, std::vector<Part>&,
                                          const Intake&, const Decoding&)>;

Picture picture_of(const httplib::Request& req, std::vector<Part>& parts, const Intake& intake,
                   const Decoding& decoding) {
    Query query = query_of(req);
    std::vector<std::uint8_t>* file = nullptr;
    if (req.is_multipart_form_data()) {
        // The file is the form's one part with a file name, whatever its field is called; the
        // other fields are options, as in the query.
        for (Part& p : parts) {
            if (!p.filename.empty() && file == nullptr) {
                file = &p.data;
            } else if (p.filename.empty()) {
                query.emplace(p.name, text_of(p));
            }
        }
        if (file == nullptr) {
            throw epd::BadInput(
                "the form has no file: send the picture as a file field (curl -F "
                "file=@photo.jpg) or as the body itself");
        }
    } else {
        file = &parts.front().data;
    }
    return convert_picture(*file, picture_options(query, intake.palette_dir), decoding);
}

// A body of a type a request cannot take: answered 415, with what it takes.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool json_type(const std::string& type) {
    return type.empty() || type == "application/json" || type == "text/plain" ||
           (type.size() > 5 && type.substr(type.size() - 5) == "+json");
}

Picture text_picture(const httplib::Request& req, std::vector<Part>& parts, const Intake&,
                     const Decoding&) {
    const std::string type = lower(req.get_header_value("Content-Type")
                                       .substr(0, req.get_header_value("Content-Type").find(';')));
    if (req.is_multipart_form_data()) {
        Query fields;
        for (const Part& p : parts) {
            fields.emplace(p.name, text_of(p));
        }
        return render_text(text_form(fields));
    }
    const std::string body = text_of(parts.front());
    if (type == "application/x-www-form-urlencoded") {
        // curl -d sends JSON under this type too.
        const std::size_t first = body.find_first_not_of(" \t\r\n");
        if (first != std::string::npos && body[first] == '{') {
            return render_text(text_request(body));
        }
        if (body.size() > kMaxTextBody) {
            throw epd::BadInput("the text's request is larger than " +
                                std::to_string(kMaxTextBody >> 10) + " KiB");
        }
        return render_text(text_form(url_encoded(body)));
    }
    if (!json_type(type)) {
        throw Unsupported("a text is sent as JSON or as form fields, not as " + type);
    }
    return render_text(text_request(body));
}

// Waits for the converter while the client is still there, at most options.converter_wait;
// false when it is not free by then, or too many wait already.
bool wait_for_converter(Service& service, const HttpOptions& options, std::atomic<int>& waiting,
                        std::optional<Service::Converting>& turn) {
    if (waiting.fetch_add(1) >= options.converter_waiting) {
        --waiting;
        return false;
    }
    const auto until = Steady::now() + options.converter_wait;
    while (Steady::now() < until && !Server::client_gone()) {
        turn.emplace(service, std::chrono::milliseconds(200));
        if (turn->held()) {
            break;
        }
        turn.reset();
    }
    --waiting;
    return turn.has_value();
}

bool verb_path(const std::string& path) {
    return std::any_of(kVerbs.begin(), kVerbs.end(), [&path](const VerbInfo& v) {
        return (v.http.path != nullptr && path == v.http.path) ||
               (v.http.preview != nullptr && path == v.http.preview);
    });
}

}  // namespace

nlohmann::json status_json(const Status& s, const HttpOptions& options, Playlist* playlist) {
    using nlohmann::json;
    json out = {{"state", state_name(s.state)},
                {"min_interval", std::chrono::duration<double>(options.min_interval).count()}};
    if (s.shown) {
        out["shown"] = {{"id", s.shown_id},
                        {"what", s.shown->what},
                        {"landscape", s.shown->landscape},
                        {"since", iso_time(s.shown_since)}};
    } else {
        out["shown"] = nullptr;
    }
    out["next_refresh"] = s.next_refresh ? json(iso_time(*s.next_refresh)) : json(nullptr);
    if (playlist != nullptr) {
        out["playlist"] = playlist->summary();
        // Nothing waiting: the next refresh is the playlists' next change, when there is one.
        if (s.waiting_id == 0 && out["playlist"]["next_change"].is_string()) {
            out["next_refresh"] = out["playlist"]["next_change"];
        }
    }
    if (s.waiting_id != 0) {
        out["waiting"] = {{"id", s.waiting_id}, {"what", s.waiting_what}};
    } else {
        out["waiting"] = nullptr;
    }
    if (!s.last_error.empty()) {
        out["last_error"] = s.last_error;
    }
    if (!s.state_error.empty()) {
        out["state_error"] = s.state_error;
    }
    return out;
}

void add_routes(httplib::Server& server, Controls& controls, const Intake& intake,
                const HttpOptions& options) {
    Service& service = controls.service;
    server.set_payload_max_length(intake.max_upload);

    server.set_pre_routing_handler(
        [options, hosts = Hosts(options)](const httplib::Request& req, httplib::Response& res) {
            if (const std::string why = foreign(req, hosts); !why.empty()) {
                send_error(res, 403, why);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!options.token.empty() && !(req.method == "GET" && req.path == "/") &&
                !has_token(req.get_header_value("Authorization"), options.token)) {
                res.set_header("WWW-Authenticate", "Bearer");
                send_error(res, 401, "this service wants its token: Authorization: Bearer TOKEN");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Every path that takes a body is a verb's. httplib would read the body of any
            // other before it found no route, and answer one without a length 400.
            if (req.method != "GET" && req.method != "HEAD" && !verb_path(req.path)) {
                send_error(res, 404, "no such page");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    server.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { secure_headers(res); });

    // Errors the server answers by itself (no such path, a body too large) in the same form.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [max_upload = intake.max_upload](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            switch (res.status) {
                case 404:
                    send_error(res, 404, "no such page");
                    break;
                case 413:
                    send_error(res, 413, too_large(max_upload));
                    break;
                default:
                    send_error(res, res.status,
                               "the request failed (" + std::to_string(res.status) + ")");
                    break;
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    // A fault of the service's own: said on standard error, not to the client.
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                    std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::fprintf(stderr, "epd-serve: %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                         x.what());
        } catch (...) {
            std::fprintf(stderr, "epd-serve: %s %s failed\n", req.method.c_str(), req.path.c_str());
        }
        send_error(res, 500, "the service failed; its log says why");
    });

    server.Get("/", [page = page_html()](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/html; charset=utf-8");
    });

    server.Get(
        "/api/status", [&controls, options](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200, status_json(controls.service.status(), options, controls.playlist));
        });
    if (controls.playlist != nullptr) {
        server.Get("/api/playlist", [&controls](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200, controls.playlist->status());
        });
    }

    server.Get("/api/frame.png", [&service](const httplib::Request&, httplib::Response& res) {
        const Status s = service.status();
        if (!s.shown) {
            send_error(res, 404, "nothing has been shown yet");
            return;
        }
        send_png(res, *s.shown);
    });

    // Each kind of picture is queued for the panel, or answered with its preview. Its body is
    // read whole first, within the bodies' memory, and only then does it wait for the
    // converter: a slow client holds its own thread, never the converter.
    // How many requests of this server wait for the converter.
    const auto waiting = std::make_shared<std::atomic<int>>(0);
    const auto route = [&server, &service, &intake, &options, waiting](
                           const char* path, MakePicture make, int answered) {
        server.Post(path, [&service, make, answered, intake, options, waiting](
                              const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
            if (declared_length(req) > intake.max_upload) {
                send_error(res, 413, too_large(intake.max_upload));
                return;
            }
            const auto busy = [&res](const std::string& why) {
                res.set_header("Retry-After", "10");
                send_error(res, 503, why + ": try again in a few seconds");
            };
            // Kept till the picture is queued: the panel comes up while it converts.
            std::optional<Service::Coming> coming;
            std::optional<Picture> picture;
            {
                std::vector<Part> parts;
                if (!Server::body_begins(declared_length(req))) {
                    busy("the service is reading other uploads");
                    return;
                }
                const Body got = read_body(req, reader, intake.max_upload, parts);
                if (got != Body::Whole) {
                    const Server::Refused why = Server::body_refused();
                    if (why == Server::Refused::Busy) {
                        busy("the service is reading other uploads");
                    } else if (got == Body::TooLarge || why == Server::Refused::TooLarge) {
                        send_error(res, 413, too_large(intake.max_upload));
                    } else if (got == Body::TooManyParts) {
                        send_error(
                            res, 413,
                            "the form has more than " + std::to_string(kMostParts) + " fields");
                    } else {
                        send_error(res, 400, "the body did not come whole");
                    }
                    return;
                }
                std::optional<Service::Converting> turn;
                if (!wait_for_converter(service, options, *waiting, turn)) {
                    busy("the converter is busy");
                    return;
                }
                try {
                    picture = make(req, parts, intake, [&] {
                        if (answered != 0) {
                            coming.emplace(service);  // a preview leaves the panel alone
                        }
                    });
                } catch (const epd::BadInput& e) {
                    send_error(res, 400, e.what());
                } catch (const Unsupported& e) {
                    send_error(res, 415, e.what());
                } catch (const std::bad_alloc&) {
                    send_error(res, 413, "out of memory for this picture");
                }
            }
            // The body and the converter's working memory are freed: hand them back to the
            // system rather than keep them for the next picture.
            malloc_trim(0);
            if (!picture) {
                return;
            }
            if (Server::client_gone()) {
                return;  // no one to answer: the picture is not queued either
            }
            if (answered == 0) {
                send_png(res, *picture);
            } else {
                send_json(res, answered, queued_json(service.submit(std::move(*picture))));
            }
        });
    };
    // The verbs that take nothing. The reader form: they take no body, and httplib would
    // otherwise wait for one that has no length until the client gave up (curl -X POST sends
    // none).
    const auto act = [&server, &controls](const VerbInfo& v) {
        server.Post(v.http.path, [&controls, &v](const httplib::Request&, httplib::Response& res,
                                                 const httplib::ContentReader&) {
            try {
                send_json(res, v.http.answered, v.act(controls));
            } catch (const epd::BadInput& e) {
                send_error(res, 400, e.what());
            } catch (const NothingToDo& e) {
                send_error(res, 404, e.what());
            } catch (const TryAgain& e) {
                res.set_header("Retry-After", "1");
                send_error(res, 503, e.what());
            }
        });
    };
    for (const VerbInfo& v : kVerbs) {
        switch (v.takes) {
            case Takes::Picture:
            case Takes::Text: {
                const MakePicture make = v.takes == Takes::Picture ? picture_of : text_picture;
                route(v.http.path, make, v.http.answered);
                route(v.http.preview, make, 0);
                break;
            }
            case Takes::Nothing:
                act(v);
                break;
            case Takes::Address:
            case Takes::Word:
                break;  // no path: the row says why
        }
    }
}

}  // namespace epdserve
