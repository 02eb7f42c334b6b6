// The HTTP server beneath the API: cpp-httplib's request handling over connections this server
// takes itself, so that each is bounded. A connection is one request (no keep-alive); its
// headers must come whole within a deadline, and its body within another that starts when the
// handler starts reading it; no byte may take longer than the idle time either way. Each
// source (an IPv4 address, an IPv6 /64) has a number of connections open at once, and all
// together another; once all are open, the source holding the most gives up its oldest that
// is still sending its head to one that holds fewer. Past them a connection is answered 503
// and its bytes read and dropped for a while, never reset. A request's head is read by the
// server's own loop, and only a whole one takes a thread of a pool, the source with the
// fewest requests under way first, so that status and page are answered while uploads are.
#ifndef EPD_SERVE_SERVER_H
#define EPD_SERVE_SERVER_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace epdserve {

struct ConnectionLimits {
    // A request's line and headers are a few hundred bytes, sent at once by every client.
    std::chrono::milliseconds headers{10'000};
    // The largest upload (32 MiB) at 1 MB/s, a slow wireless link, with room to spare.
    std::chrono::milliseconds body{60'000};
    std::chrono::milliseconds idle{10'000};
    std::size_t header_bytes = 64u << 10;  // all a request may send before its body
    // Every byte after the headers, whatever its framing (chunks, a form's parts, their
    // headers and names), as the largest upload the API takes.
    std::size_t body_bytes = 32u << 20;
    // The bytes of all bodies being read or held at once: two of the largest. With the
    // converter's working memory (256 MB at most) and the service's own (some 20 MB) this
    // stays under the unit's MemoryMax=448M.
    std::size_t bodies_bytes = 64u << 20;
    int threads = 32;
    int per_client = 16;  // a source's
    int connections = 64;
};

class Server : public httplib::Server {
   public:
    explicit Server(ConnectionLimits limits = {});
    ~Server() override;

    // Listens on host:port (port 0: any free one), without sharing the port: a second service
    // on the same address and port fails here. The port, or -1 with errno set (0: no such
    // address).
    int listen_on(const std::string& host, int port);
    // Takes connections until shut_down(). After it, the requests still under way have a
    // second to end; false when some did not (their threads are left to the process's end).
    bool serve();
    // From any thread: ends serve() and closes every open connection.
    void shut_down();

    // For a handler, about its own request's connection (on the request's thread):
    // the body's deadline runs from now, and the `declared` length (0 for chunks) is taken
    // from the bodies' memory at once. false when the bodies under way leave no room for it:
    // the client is told to come back.
    static bool body_begins(std::size_t declared);
    // Why reading the body failed: the request's own limit, the bodies' memory, or neither
    // (the client went or was too slow).
    enum class Refused { No, TooLarge, Busy };
    static Refused body_refused();
    // The client has closed or reset its end.
    static bool client_gone();
    // shut_down() was called.
    bool stopping() const;

    struct Connection;  // one client's, for this server's own use

   private:
    using Steady = std::chrono::steady_clock;
    // A connection answered 503, its bytes read and dropped until `until`.
    struct Refusing {
        int fd;
        Steady::time_point until;
        std::size_t dropped;
    };
    enum class Head { Coming, Whole, Gone };

    void work();
    void finish(Connection& c);
    bool take(std::vector<std::unique_ptr<Connection>>& heads, std::vector<Refusing>& refusing);
    Head read_head(Connection& c, short events, Steady::time_point now);
    void hand_over(std::unique_ptr<Connection> c);
    void release(Connection& c);
    void forget_locked(Connection& c);
    void refuse(int fd, std::vector<Refusing>& refusing);
    static bool drop_some(Refusing& r, short events, Steady::time_point now);

    const ConnectionLimits limits_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    bool stopping_ = false;
    int busy_ = 0;
    std::vector<std::unique_ptr<Connection>> queue_;
    std::map<int, Connection*> open_;        // queued or under way, by descriptor
    std::map<std::string, int> per_source_;  // open connections, heads read here included
    std::map<std::string, int> busy_by_source_;
    int open_count_ = 0;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> bodies_held_{0};  // bytes, by the requests under way
};

}  // namespace epdserve

#endif
