#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace epdserve {

namespace {

using Steady = std::chrono::steady_clock;

// What a connection past the limits is told before it is closed.
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "Content-Length: 44\r\n"
    "\r\n"
    "{\"error\": \"too many connections: try later\"}";
static_assert(sizeof "{\"error\": \"too many connections: try later\"}" - 1 == 44);

// After the answer, what a client still sends (a body refused unread) is read and dropped for
// this long and up to this much, so that it reads the answer rather than a reset: a refused
// upload of the largest size on a local network.
constexpr auto kDrain = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainBytes = 64u << 20;
// The time the requests under way get once the server is told to stop.
constexpr auto kStopGrace = std::chrono::seconds(1);

std::string numeric_host(const sockaddr_storage& addr, int& port) {
    char host[INET6_ADDRSTRLEN] = "";
    char serv[8] = "";
    getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, serv,
                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    port = std::atoi(serv);
    return host;
}

int poll_one(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1,
                 static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)));
    } while (r < 0 && errno == EINTR);
    return r > 0 ? p.revents : 0;
}

}  // namespace

struct Server::Connection {
    int fd = -1;
    std::string address;
    int port = 0;
    std::string local_address;
    int local_port = 0;
    Steady::time_point deadline;
    std::size_t read = 0;  // bytes read before the body began
    bool in_body = false;
    const ConnectionLimits* limits = nullptr;
};

namespace {

thread_local Server::Connection* t_current = nullptr;

}  // namespace

namespace {

// A connection as cpp-httplib reads and writes it: every wait for a byte bounded by the idle
// time and, while reading, by the request's deadline.
class Stream final : public httplib::Stream {
   public:
    explicit Stream(Server::Connection& c) : c_(c) {}

    bool is_readable() const override { return wait(POLLIN, true); }
    bool is_writable() const override { return wait(POLLOUT, false); }

    ssize_t read(char* ptr, size_t size) override {
        if (!c_.in_body) {
            if (c_.read >= c_.limits->header_bytes) {
                return -1;
            }
            size = std::min(size, c_.limits->header_bytes - c_.read);
        }
        if (!is_readable()) {
            return -1;
        }
        ssize_t n;
        do {
            n = recv(c_.fd, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0 && !c_.in_body) {
            c_.read += static_cast<std::size_t>(n);
        }
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        ssize_t n;
        do {
            n = send(c_.fd, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local_address;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

   private:
    bool wait(short events, bool reading) const {
        auto limit = c_.limits->idle;
        if (reading) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(c_.deadline - Steady::now());
            if (left.count() <= 0) {
                return false;
            }
            limit = std::min(limit, left);
        }
        return poll_one(c_.fd, events, limit) != 0;
    }

    Server::Connection& c_;
};

}  // namespace

Server::Server(ConnectionLimits limits) : limits_(limits) {
    // Each connection is one request: its deadline is the request's.
    set_keep_alive_max_count(1);
    set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle));
    set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle));
}

Server::~Server() {
    shut_down();
    for (std::thread& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    for (const int fd : {listen_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int Server::listen_on(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        errno = 0;
        return -1;
    }
    int fd = -1;
    int error = 0;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        // SO_REUSEADDR lets a restart listen while the last run's connections time out; it does
        // not let two services listen on one port (SO_REUSEPORT would, and is not set).
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            error = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    listen_fd_ = fd;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int bound = 0;
    numeric_host(addr, bound);
    return bound;
}

bool Server::serve() {
    for (int i = 0; i < limits_.threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->address = numeric_host(addr, c->port);
        sockaddr_storage local{};
        len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        c->local_address = numeric_host(local, c->local_port);
        c->deadline = Steady::now() + limits_.headers;
        c->limits = &limits_;
        std::unique_lock lock(mutex_);
        if (stopping_) {
            close(fd);
            break;
        }
        int& mine = per_address_[c->address];
        if (mine >= limits_.per_client || static_cast<int>(open_.size()) >= limits_.connections) {
            if (mine == 0) {
                per_address_.erase(c->address);
            }
            lock.unlock();
            [[maybe_unused]] const ssize_t n =
                send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        ++mine;
        open_[fd] = c.get();
        queue_.push_back(std::move(c));
        ready_.notify_one();
    }
    shut_down();
    std::unique_lock lock(mutex_);
    const bool ended =
        idle_.wait_for(lock, kStopGrace, [this] { return busy_ == 0 && queue_.empty(); });
    lock.unlock();
    if (ended) {
        for (std::thread& t : threads_) {
            t.join();
        }
    } else {
        for (std::thread& t : threads_) {
            t.detach();
        }
    }
    threads_.clear();
    return ended;
}

void Server::shut_down() {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
    }
    // Every read and write on them now fails at once, and their requests end.
    for (const auto& [fd, c] : open_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (const auto& c : queue_) {
        --per_address_[c->address];
        open_.erase(c->fd);
        close(c->fd);
    }
    queue_.clear();
    ready_.notify_all();
}

bool Server::stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void Server::work() {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            c = std::move(queue_.front());
            queue_.erase(queue_.begin());
            ++busy_;
        }
        t_current = c.get();
        Stream stream(*c);
        bool closed = false;
        // cpp-httplib reads and answers a request from a stream of ours only through its
        // protected process_request, whose arguments differ between the releases Debian ships:
        // 0.11 asks the stream for the two addresses, 0.18 is given them as well. The one that
        // compiles is called; any other form stops the build here.
        const auto process = [&](auto& server) {
            if constexpr (requires { server.process_request(stream, true, closed, nullptr); }) {
                server.process_request(stream, true, closed, nullptr);
            } else {
                server.process_request(stream, c->address, c->port, c->local_address, c->local_port,
                                       true, closed, nullptr);
            }
        };
        try {
            process(*this);
        } catch (...) {
            // The handlers answer their own errors; nothing else of a request may end the
            // service.
        }
        t_current = nullptr;
        finish(*c);
        const std::lock_guard lock(mutex_);
        --busy_;
        idle_.notify_all();
    }
}

void Server::finish(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    const auto until = Steady::now() + kDrain;
    char sink[16384];
    std::size_t dropped = 0;
    while (dropped < kDrainBytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        if (left.count() <= 0 || poll_one(c.fd, POLLIN, left) == 0) {
            break;
        }
        const ssize_t n = recv(c.fd, sink, sizeof sink, 0);
        if (n <= 0) {
            break;
        }
        dropped += static_cast<std::size_t>(n);
    }
    const std::lock_guard lock(mutex_);
    open_.erase(c.fd);
    if (--per_address_[c.address] <= 0) {
        per_address_.erase(c.address);
    }
    close(c.fd);
}

void Server::body_begins() {
    if (t_current != nullptr) {
        t_current->in_body = true;
        t_current->deadline = Steady::now() + t_current->limits->body;
    }
}

bool Server::client_gone() {
    if (t_current == nullptr) {
        return false;
    }
    return (poll_one(t_current->fd, POLLRDHUP, std::chrono::milliseconds(0)) &
            (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace epdserve
