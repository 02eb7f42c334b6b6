#include "playlist_http.h"

#include <httplib.h>

#include "http.h"

namespace epdserve {

void add_playlist_routes(httplib::Server& server, Playlist& playlist,
                         std::function<std::string()> reload) {
    server.Get("/api/playlist", [&playlist](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, playlist.status());
    });
    const auto action = [&server, &playlist](const char* path, std::function<void()> act) {
        server.Post(path, [&playlist, act](const httplib::Request&, httplib::Response& res) {
            act();
            send_json(res, 200, playlist.summary());
        });
    };
    action("/api/playlist/next", [&playlist] { playlist.next(); });
    action("/api/playlist/pause", [&playlist] { playlist.pause(); });
    action("/api/playlist/resume", [&playlist] { playlist.resume(); });
    server.Post("/api/playlist/reload",
                [&playlist, reload](const httplib::Request&, httplib::Response& res) {
                    const std::string error = reload();
                    if (!error.empty()) {
                        send_json(res, 400, {{"error", error}});
                        return;
                    }
                    send_json(res, 200, playlist.summary());
                });
}

}  // namespace epdserve
