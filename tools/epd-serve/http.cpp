#include "http.h"

#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <new>

#include "epd_convert.h"
#include "page.h"
#include "requests.h"
#include "schedule.h"

namespace epdserve {

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump() + "\n", "application/json");
}

namespace {

using nlohmann::json;

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, {{"error", message}});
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

// The parameters of the request's own query. Not req.params: the server adds the fields of a
// form body to those, and curl sends a file as a form unless told otherwise.
Query query_of(const httplib::Request& req) {
    const std::size_t mark = req.target.find('?');
    httplib::Params params;
    if (mark != std::string::npos) {
        httplib::detail::parse_query_text(req.target.substr(mark + 1), params);
    }
    return Query(params.begin(), params.end());
}

// The whole body, read here rather than by the server, which would take a form body apart
// (and refuse one larger than a form). The server still holds it to the upload limit.
using Make = std::function<Picture(const httplib::Request&, const std::vector<std::uint8_t>&)>;

// False when the body did not come whole: larger than the limit, or the client went away.
// The length a request declares for its body, or 0.
std::uint64_t declared_length(const httplib::Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// The server refuses a body that declares more than the limit before reading any of it, and
// one sent in chunks is counted here.
enum class Body { Whole, TooLarge, Broken };
Body read_body(const httplib::ContentReader& reader, std::size_t limit,
               std::vector<std::uint8_t>& body) {
    bool too_large = false;
    const bool whole = reader([&](const char* data, std::size_t size) {
        if (size > limit - body.size()) {
            too_large = true;
            return false;
        }
        body.insert(body.end(), data, data + size);
        return true;
    });
    if (whole) {
        return Body::Whole;
    }
    return too_large ? Body::TooLarge : Body::Broken;
}

std::string too_large(std::size_t max_upload) {
    return "the body is larger than " + std::to_string(max_upload >> 20) + " MiB";
}

// A picture taken: its id, the soonest its refresh may start, and the waiting one it replaced.
json queued_json(const Queued& q) {
    json out = {{"id", q.id}, {"starts_at", iso_time(q.starts_at)}};
    if (q.dropped != 0) {
        out["dropped"] = q.dropped;
    }
    return out;
}

json status_json(const Status& s, const HttpOptions& options) {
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
    if (s.waiting_id != 0) {
        out["waiting"] = {{"id", s.waiting_id}, {"what", s.waiting_what}};
    } else {
        out["waiting"] = nullptr;
    }
    if (!s.last_error.empty()) {
        out["last_error"] = s.last_error;
    }
    if (options.playlist_status) {
        out["playlist"] = options.playlist_status();
    }
    return out;
}

// A picture from a request, made while this request has the converter: BadInput answers 400.
template <typename Make>
void with_picture(Service& service, httplib::Response& res, Make make,
                  const std::function<void(Picture&&)>& use) {
    try {
        std::optional<Picture> picture;
        {
            const Service::Converting turn(service);
            picture = make();
        }
        use(std::move(*picture));
    } catch (const epdconv::BadInput& e) {
        send_error(res, 400, e.what());
    } catch (const std::bad_alloc&) {
        send_error(res, 413, "out of memory for this picture");
    }
}

void send_png(httplib::Response& res, const Picture& p) {
    const std::vector<std::uint8_t> png = epdconv::preview_png(p.stored, p.landscape);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(png.begin(), png.end()), "image/png");
}

}  // namespace

void add_routes(httplib::Server& server, Service& service, const HttpOptions& options) {
    server.set_payload_max_length(options.max_upload);

    server.set_pre_routing_handler([options](const httplib::Request& req, httplib::Response& res) {
        if (options.token.empty() || (req.method == "GET" && req.path == "/")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (!same_secret(req.get_header_value("Authorization"), "Bearer " + options.token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            send_error(res, 401, "this service wants its token: Authorization: Bearer TOKEN");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Errors the server answers by itself (no such path, a body too large) in the same form.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [options](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            switch (res.status) {
                case 404:
                    send_error(res, 404, "no such page");
                    break;
                case 413:
                    send_error(res, 413,
                               "the body is larger than " +
                                   std::to_string(options.max_upload >> 20) + " MiB");
                    break;
                default:
                    send_error(res, res.status,
                               "the request failed (" + std::to_string(res.status) + ")");
                    break;
            }
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPage, "text/html; charset=utf-8");
    });

    server.Get("/api/status", [&service, options](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, status_json(service.status(), options));
    });

    server.Get("/api/frame.png", [&service](const httplib::Request&, httplib::Response& res) {
        const Status s = service.status();
        if (!s.shown) {
            send_error(res, 404, "nothing has been shown yet");
            return;
        }
        send_png(res, *s.shown);
    });

    const auto picture = [](const httplib::Request& req, const std::vector<std::uint8_t>& body) {
        return convert_picture(body, picture_options(query_of(req)));
    };
    const auto text = [](const httplib::Request&, const std::vector<std::uint8_t>& body) {
        return render_text(text_request(std::string(body.begin(), body.end())));
    };

    // Each kind of picture is queued for the panel, or answered with its preview.
    const auto route = [&server, &service, &options](const char* path, Make make, bool queue) {
        server.Post(path, [&service, make, queue, max_upload = options.max_upload](
                              const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
            std::vector<std::uint8_t> body;
            const Body got = read_body(reader, max_upload, body);
            if (got == Body::TooLarge ||
                (got == Body::Broken && declared_length(req) > max_upload)) {
                send_error(res, 413, too_large(max_upload));
                return;
            }
            if (got == Body::Broken) {
                send_error(res, 400, "the body did not come whole");
                return;
            }
            with_picture(
                service, res, [&] { return make(req, body); },
                [&](Picture&& p) {
                    if (queue) {
                        send_json(res, 202, queued_json(service.submit(std::move(p))));
                    } else {
                        send_png(res, p);
                    }
                });
        });
    };
    route("/api/picture", picture, true);
    route("/api/preview", picture, false);
    route("/api/text", text, true);
    route("/api/text/preview", text, false);
}

}  // namespace epdserve
