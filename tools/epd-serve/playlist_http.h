// The playlists' part of the API: GET /api/playlist, POST /api/playlist/next, /pause, /resume
// and /reload.
#ifndef EPD_SERVE_PLAYLIST_HTTP_H
#define EPD_SERVE_PLAYLIST_HTTP_H

#include <functional>
#include <optional>
#include <string>

#include "playlist.h"

namespace httplib {
class Server;
}

namespace epdserve {

// `reload` reads the configuration file again and puts it in place without waiting for the
// source under way (which gives way to it); it returns an empty text, why the file was
// refused (the playlists then go on as they were), or nullopt while another reload is under
// way (answered 503, to come back).
void add_playlist_routes(httplib::Server& server, Playlist& playlist,
                         std::function<std::optional<std::string>()> reload);

}  // namespace epdserve

#endif
