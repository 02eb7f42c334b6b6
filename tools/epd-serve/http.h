// The service's HTTP face: the API under /api/ and the page at /.
#ifndef EPD_SERVE_HTTP_H
#define EPD_SERVE_HTTP_H

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service.h"
#include "verbs.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace epdserve {

// What the HTTP side alone is set with; what it shares with MQTT is the Intake.
struct HttpOptions {
    // Empty: no token asked for.
    std::string token;
    std::chrono::milliseconds min_interval{0};  // for the page's and the status's sake
    // The address listened on, as given (127.0.0.1, ::1, 0.0.0.0, a name), and the other names
    // a request's Host may give (--allow-host); localhost, 127.0.0.1 and [::1] always may.
    std::string listen_host = "127.0.0.1";
    std::vector<std::string> allow_hosts;
    // How long a request waits for the converter before it is told to come back (503), and
    // how many may wait at once.
    std::chrono::milliseconds converter_wait{20'000};
    int converter_waiting = 16;
};

// Routes every request of `server`: each verb of the table at its path, the status, what is
// shown, the playlists' status when there are playlists, and the page. The page itself
// carries no secret and a browser cannot send a token with the request for it, so it is the
// one answer given without the token; the page asks for it and sends it with each of its
// requests. Requests from other web sites (by their Host, Origin or Sec-Fetch-Site) are
// refused, token or not. `controls` outlives the server.
void add_routes(httplib::Server& server, Controls& controls, const Intake& intake,
                const HttpOptions& options);

// GET /api/status's answer: the service's status, with the playlists' summary when there are
// playlists.
nlohmann::json status_json(const Status& s, const HttpOptions& options, Playlist* playlist);

// An answer in JSON, never cached.
void send_json(httplib::Response& res, int status, const nlohmann::json& body);

}  // namespace epdserve

#endif
