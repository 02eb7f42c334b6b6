// The service's HTTP face: the API under /api/ and the page at /.
#ifndef EPD_SERVE_HTTP_H
#define EPD_SERVE_HTTP_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace epdserve {

struct HttpOptions {
    // Empty: no token asked for.
    std::string token;
    // The largest body taken. A phone's photo is some megabytes; bodies are read one at a time,
    // once the converter is free for them.
    std::size_t max_upload = 32u << 20;
    std::chrono::milliseconds min_interval{0};  // for the page's and the status's sake
    // The playlists' part of the status, when there are playlists.
    std::function<nlohmann::json()> playlist_status;
    // The address listened on, as given (127.0.0.1, ::1, 0.0.0.0, a name), and the other names
    // a request's Host may give (--allow-host); localhost, 127.0.0.1 and [::1] always may.
    std::string listen_host = "127.0.0.1";
    std::vector<std::string> allow_hosts;
    // Where palettes named by requests are (--palette-dir); empty: only inks and pure.
    std::string palette_dir;
    // How long a request waits for the converter before it is told to come back (503), and
    // how many may wait at once.
    std::chrono::milliseconds converter_wait{20'000};
    int converter_waiting = 16;
};

// Routes every request of `server` to `service`. The page itself carries no secret and a
// browser cannot send a token with the request for it, so it is the one answer given without
// the token; the page asks for it and sends it with each of its requests. Requests from other
// web sites (by their Host, Origin or Sec-Fetch-Site) are refused, token or not.
void add_routes(httplib::Server& server, Service& service, const HttpOptions& options);

// An answer in JSON, never cached.
void send_json(httplib::Response& res, int status, const nlohmann::json& body);

}  // namespace epdserve

#endif
