// A small HTTP server on loopback, on a thread of its own, for the length of a test: the
// pictures and pages the playlists fetch.
#ifndef TESTS_SERVE_PICTURE_SERVER_H
#define TESTS_SERVE_PICTURE_SERVER_H

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace servetest {

class PictureServer {
   public:
    PictureServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~PictureServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    httplib::Server& server() { return server_; }

   private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace servetest

#endif
