/*
 * Ties HTTP requests to the playlist: each handler calls it on the server's thread and answers
 * with its state as JSON. A GET gives the full status, while a POST that succeeds acts first and
 * then sends the short summary, which so shows the new state. The handlers keep a reference to the
 * playlist, which must outlive the server's use of them.
 */
#include "playlist_http.h"

#include <httplib.h>

#include "http.h"

namespace epdserve {

void add_playlist_routes(httplib::Server& server, Playlist& playlist,
                         std::function<std::optional<std::string>()> reload) {
    server.Get("/api/playlist", [&playlist](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, playlist.status());
    });
    // `act` is captured by value, since the handler is called long after this function has
    // returned.
    const auto action = [&server, &playlist](const char* path, std::function<void()> act) {
        // The reader form: these take no body, and httplib would otherwise wait for one that
        // has no length until the client gave up (curl -X POST sends none).
        server.Post(path, [&playlist, act](const httplib::Request&, httplib::Response& res,
                                           const httplib::ContentReader&) {
            act();
            send_json(res, 200, playlist.summary());
        });
    };
    action("/api/playlist/next", [&playlist] { playlist.next(); });
    action("/api/playlist/pause", [&playlist] { playlist.pause(); });
    action("/api/playlist/resume", [&playlist] { playlist.resume(); });
    server.Post("/api/playlist/reload",
                [&playlist, reload](const httplib::Request&, httplib::Response& res,
                                    const httplib::ContentReader&) {
                    const std::optional<std::string> error = reload();
                    // Tested before the text is looked at: a nullopt has no text to read, and an
                    // empty text means success.
                    if (!error) {
                        res.set_header("Retry-After", "1");
                        send_json(res, 503, {{"error", "another reload is under way: try again"}});
                        return;
                    }
                    if (!error->empty()) {
                        send_json(res, 400, {{"error", *error}});
                        return;
                    }
                    send_json(res, 200, playlist.summary());
                });
}

}  // namespace epdserve
