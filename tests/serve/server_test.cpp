// epd-serve's server in-process, with limits small enough to see: a request that trickles in
// is cut off at its deadline however steadily its bytes come, and a stop closes what is open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server.h"

namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection (its end closed: EOF, or a reset).
bool ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    char sink[512];
    return recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0 || (p.revents & POLLHUP) != 0;
}

class ServerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        epdserve::ConnectionLimits limits;
        limits.headers = 300ms;
        limits.idle = 5s;
        limits.threads = 4;
        server_ = std::make_unique<epdserve::Server>(limits);
        server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        port_ = server_->listen_on("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        server_->shut_down();
        if (serving_.joinable()) {
            serving_.join();
        }
    }

    std::unique_ptr<epdserve::Server> server_;
    int port_ = 0;
    std::thread serving_;
};

TEST_F(ServerTest, AHeaderThatTricklesInIsCutOffAtItsDeadline) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // A byte every 50 ms, well inside the idle time: only the whole request's deadline ends it.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
    std::size_t sent = 0;
    for (; sent < request.size() && !ended(fd); ++sent) {
        if (send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(sent, request.size()) << "the request was let trickle in whole";
    close(fd);

    // Another, sent at once, is answered.
    httplib::Client c("127.0.0.1", port_);
    const auto res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "ok");
}

TEST_F(ServerTest, AStopClosesTheConnectionsStillOpen) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
    std::this_thread::sleep_for(50ms);
    server_->shut_down();
    serving_.join();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "the connection was left open";
    EXPECT_TRUE(ended(fd));
    close(fd);
}

}  // namespace
