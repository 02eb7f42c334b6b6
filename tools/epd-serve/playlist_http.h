// The playlists' part of the API: GET /api/playlist, POST /api/playlist/next, /pause, /resume
// and /reload.
#ifndef EPD_SERVE_PLAYLIST_HTTP_H
#define EPD_SERVE_PLAYLIST_HTTP_H

#include <functional>
#include <string>

#include "playlist.h"

namespace httplib {
class Server;
}

namespace epdserve {

// `reload` reads the configuration file again and puts it in place; it returns an empty text,
// or why the file was refused (the playlists then go on as they were).
void add_playlist_routes(httplib::Server& server, Playlist& playlist,
                         std::function<std::string()> reload);

}  // namespace epdserve

#endif
