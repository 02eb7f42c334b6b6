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
#include <string_view>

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

// Whose a connection is, for its share of them: its IPv4 address, or the /64 network of its
// IPv6 address (one host on a network commonly has a whole /64 to take addresses from).
std::string source_of(const sockaddr_storage& addr, const std::string& numeric) {
    if (addr.ss_family != AF_INET6) {
        return numeric;
    }
    in6_addr net = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    std::memset(net.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &net, text, sizeof text);
    return std::string(text) + "/64";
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
    std::string source;  // what its share is counted by (source_of)
    int port = 0;
    std::string local_address;
    int local_port = 0;
    Steady::time_point deadline;
    std::size_t read = 0;  // bytes read before the body began
    bool in_body = false;
    std::size_t body_read = 0;
    std::size_t charged = 0;  // of the bodies' memory, given back when the connection ends
    Server::Refused refused = Server::Refused::No;
    const ConnectionLimits* limits = nullptr;
    std::atomic<std::size_t>* bodies_held = nullptr;
    // What came from the socket and is not yet handed on: the request's reader asks for a
    // byte at a time (its lines, a chunk's size), which would otherwise be a call each.
    char buffer[16384];
    std::size_t buffer_at = 0;
    std::size_t buffer_end = 0;

    // Takes `bytes` more of the bodies' memory; false when that would pass the limit.
    bool charge(std::size_t bytes) {
        std::size_t held = bodies_held->load();
        do {
            if (bytes > limits->bodies_bytes - std::min(held, limits->bodies_bytes)) {
                return false;
            }
        } while (!bodies_held->compare_exchange_weak(held, held + bytes));
        charged += bytes;
        return true;
    }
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

    bool is_readable() const override { return c_.buffer_at < c_.buffer_end || wait(POLLIN, true); }
    bool is_writable() const override { return wait(POLLOUT, false); }

    ssize_t read(char* ptr, size_t size) override {
        if (!c_.in_body) {
            if (c_.read >= c_.limits->header_bytes) {
                return -1;
            }
            size = std::min(size, c_.limits->header_bytes - c_.read);
        } else {
            // The body's bytes as they come on the wire: a chunk's size line and a form's
            // boundaries and part headers count as its content does.
            if (c_.body_read >= c_.limits->body_bytes) {
                c_.refused = Server::Refused::TooLarge;
                return -1;
            }
            size = std::min(size, c_.limits->body_bytes - c_.body_read);
        }
        if (c_.buffer_at == c_.buffer_end) {
            if (!is_readable()) {
                return -1;
            }
            ssize_t got;
            do {
                got = recv(c_.fd, c_.buffer, sizeof c_.buffer, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                return got;
            }
            c_.buffer_at = 0;
            c_.buffer_end = static_cast<std::size_t>(got);
        }
        const ssize_t n = static_cast<ssize_t>(std::min(size, c_.buffer_end - c_.buffer_at));
        std::memcpy(ptr, c_.buffer + c_.buffer_at, static_cast<std::size_t>(n));
        c_.buffer_at += static_cast<std::size_t>(n);
        if (n > 0 && !c_.in_body) {
            c_.read += static_cast<std::size_t>(n);
        } else if (n > 0) {
            c_.body_read += static_cast<std::size_t>(n);
            if (c_.body_read > c_.charged && !c_.charge(c_.body_read - c_.charged)) {
                c_.refused = Server::Refused::Busy;
                return -1;
            }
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

Server::Head Server::read_head(Connection& c, short events, Steady::time_point now) {
    if (events != 0) {
        const ssize_t n = recv(c.fd, c.buffer + c.buffer_end, sizeof c.buffer - c.buffer_end, 0);
        if (n <= 0) {
            return n < 0 && (errno == EINTR || errno == EAGAIN) ? Head::Coming : Head::Gone;
        }
        const std::size_t from = c.buffer_end >= 3 ? c.buffer_end - 3 : 0;
        c.buffer_end += static_cast<std::size_t>(n);
        // A head past the buffer goes on on a thread, within the same deadline and size.
        if (c.buffer_end == sizeof c.buffer ||
            std::string_view(c.buffer + from, c.buffer_end - from).find("\r\n\r\n") !=
                std::string_view::npos) {
            return Head::Whole;
        }
    }
    return now >= c.deadline ? Head::Gone : Head::Coming;
}

void Server::hand_over(std::unique_ptr<Connection> c) {
    const std::lock_guard lock(mutex_);
    open_[c->fd] = c.get();
    queue_.push_back(std::move(c));
    ready_.notify_one();
}

void Server::release(Connection& c) {
    {
        const std::lock_guard lock(mutex_);
        forget_locked(c);
    }
    close(c.fd);
}

void Server::forget_locked(Connection& c) {
    --open_count_;
    if (--per_source_[c.source] <= 0) {
        per_source_.erase(c.source);
    }
}

void Server::refuse(int fd, std::vector<Refusing>& refusing) {
    [[maybe_unused]] const ssize_t n =
        send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (refusing.size() >= static_cast<std::size_t>(limits_.connections)) {
        close(fd);  // a flood of them: these few may see a reset
        return;
    }
    refusing.push_back({fd, Steady::now() + kDrain, 0});
}

bool Server::drop_some(Refusing& r, short events, Steady::time_point now) {
    if (events != 0) {
        char sink[16384];
        const ssize_t n = recv(r.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return false;
        }
        r.dropped += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return now < r.until && r.dropped < kDrainBytes;
}

bool Server::take(std::vector<std::unique_ptr<Connection>>& heads,
                  std::vector<Refusing>& refusing) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->address = numeric_host(addr, c->port);
    c->source = source_of(addr, c->address);
    sockaddr_storage local{};
    len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    c->local_address = numeric_host(local, c->local_port);
    c->deadline = Steady::now() + limits_.headers;
    c->limits = &limits_;
    c->bodies_held = &bodies_held_;
    std::unique_lock lock(mutex_);
    if (stopping_) {
        close(fd);
        return false;
    }
    const auto held = [this](const std::string& source) {
        const auto found = per_source_.find(source);
        return found == per_source_.end() ? 0 : found->second;
    };
    const int mine = held(c->source);
    bool room = mine < limits_.per_client;
    if (room && open_count_ >= limits_.connections) {
        // All are taken: the source that holds the most, when that is more than this one
        // would, gives up its oldest connection still sending its head, so that many
        // connections of one source (idle ones cost it nothing) cannot keep the others out.
        auto most = heads.end();
        for (auto it = heads.begin(); it != heads.end(); ++it) {
            if (most == heads.end() || held((*it)->source) > held((*most)->source)) {
                most = it;
            }
        }
        room = most != heads.end() && held((*most)->source) > mine + 1;
        if (room) {
            forget_locked(**most);
            refuse((*most)->fd, refusing);
            heads.erase(most);
        }
    }
    if (!room) {
        lock.unlock();
        refuse(fd, refusing);
        return true;
    }
    ++per_source_[c->source];
    ++open_count_;
    lock.unlock();
    heads.push_back(std::move(c));
    return true;
}

bool Server::serve() {
    for (int i = 0; i < limits_.threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
    // Connections still sending their request's head are read here, not on a thread of the
    // pool: a client that opens many and sends nothing holds no thread. Those refused are
    // answered and their bytes read and dropped here for a while, so that the client reads
    // the answer rather than a reset.
    std::vector<std::unique_ptr<Connection>> heads;  // the oldest first
    std::vector<Refusing> refusing;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        auto soonest = Steady::time_point::max();
        for (const auto& c : heads) {
            fds.push_back({c->fd, POLLIN, 0});
            soonest = std::min(soonest, c->deadline);
        }
        for (const Refusing& r : refusing) {
            fds.push_back({r.fd, POLLIN, 0});
            soonest = std::min(soonest, r.until);
        }
        const int wait =
            soonest == Steady::time_point::max()
                ? -1
                : static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Steady::now())
                              .count() +
                          1,
                      0));
        if (poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        const auto now = Steady::now();
        std::size_t at = 2;
        std::vector<std::unique_ptr<Connection>> waiting;
        for (auto& c : heads) {
            switch (read_head(*c, fds[at++].revents, now)) {
                case Head::Whole:
                    hand_over(std::move(c));
                    break;
                case Head::Gone:
                    release(*c);
                    break;
                case Head::Coming:
                    waiting.push_back(std::move(c));
                    break;
            }
        }
        heads = std::move(waiting);
        std::vector<Refusing> still;
        for (Refusing& r : refusing) {
            if (drop_some(r, fds[at++].revents, now)) {
                still.push_back(r);
            } else {
                close(r.fd);
            }
        }
        refusing = std::move(still);
        if ((fds[0].revents & POLLIN) != 0 && !take(heads, refusing)) {
            break;
        }
    }
    for (const auto& c : heads) {
        release(*c);
    }
    for (const Refusing& r : refusing) {
        close(r.fd);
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
        forget_locked(*c);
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
            // The source with the fewest requests under way goes first: one whose requests
            // keep their threads long does not keep the others waiting behind it.
            const auto busy = [this](const std::string& source) {
                const auto found = busy_by_source_.find(source);
                return found == busy_by_source_.end() ? 0 : found->second;
            };
            auto next = queue_.begin();
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (busy((*it)->source) < busy((*next)->source)) {
                    next = it;
                }
            }
            c = std::move(*next);
            queue_.erase(next);
            ++busy_;
            ++busy_by_source_[c->source];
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
        if (--busy_by_source_[c->source] <= 0) {
            busy_by_source_.erase(c->source);
        }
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
    bodies_held_ -= c.charged;
    c.charged = 0;
    const std::lock_guard lock(mutex_);
    open_.erase(c.fd);
    forget_locked(c);
    close(c.fd);
}

bool Server::body_begins(std::size_t declared) {
    if (t_current == nullptr) {
        return true;
    }
    t_current->in_body = true;
    t_current->deadline = Steady::now() + t_current->limits->body;
    return t_current->charge(std::min(declared, t_current->limits->body_bytes));
}

Server::Refused Server::body_refused() {
    return t_current != nullptr ? t_current->refused : Refused::No;
}

bool Server::client_gone() {
    if (t_current == nullptr) {
        return false;
    }
    return (poll_one(t_current->fd, POLLRDHUP, std::chrono::milliseconds(0)) &
            (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace epdserve
