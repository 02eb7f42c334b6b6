// The service's HTTP face: the API under /api/ and the page at /.
#ifndef EPD_SERVE_HTTP_H
#define EPD_SERVE_HTTP_H

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "service.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace epdserve {

struct HttpOptions {
    // Empty: no token asked for.
    std::string token;
    // The largest body taken. A phone's photo is some megabytes; the converter reads it from
    // memory, and each of the server's threads may hold one.
    std::size_t max_upload = 32u << 20;
    std::chrono::milliseconds min_interval{0};  // for the page's and the status's sake
    // The playlists' part of the status, when there are playlists.
    std::function<nlohmann::json()> playlist_status;
};

// Routes every request of `server` to `service`. The page itself carries no secret and a
// browser cannot send a token with the request for it, so it is the one answer given without
// the token; the page asks for it and sends it with each of its requests.
void add_routes(httplib::Server& server, Service& service, const HttpOptions& options);

// An answer in JSON, never cached.
void send_json(httplib::Response& res, int status, const nlohmann::json& body);

}  // namespace epdserve

#endif
