// Debian's Mosquitto broker, started by a test on a free loopback port in the test's folder,
// and a small client that watches topics and publishes, for the tests of epd-serve's MQTT side.
#ifndef TESTS_SERVE_BROKER_H
#define TESTS_SERVE_BROKER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace servetest {

namespace fs = std::filesystem;

// The broker's program, or empty when it is not installed.
std::string mosquitto_program();
// What of Mosquitto's the tests need and this machine lacks (the broker, mosquitto_pub), or
// empty.
std::string mosquitto_missing();

class Broker {
   public:
    // With `user` given, the broker takes only that user with that password; with `tls`, it
    // speaks TLS only, with a certificate for localhost that ca_file() signed.
    explicit Broker(const fs::path& dir, const std::string& user = "",
                    const std::string& password = "", bool tls = false);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    // Stops it (SIGTERM), and starts it again on the same port, with nothing retained.
    void stop();
    bool start();

   private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct Message {
    std::string payload;
    bool retained = false;
};

// Subscribes to epaper29/# and homeassistant/# and keeps every message that comes.
class Watcher {
   public:
    explicit Watcher(int port, const std::string& user = "", const std::string& password = "");
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool connected();
    // The messages on `topic` so far, oldest first.
    std::vector<Message> on(const std::string& topic);
    // Waits until the newest message on `topic` satisfies `done`; false after `limit`.
    bool wait_for(const std::string& topic, const std::function<bool(const Message&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool wait_for_payload(const std::string& topic, const std::string& payload,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
    // QoS 1; `options` go as MQTT 5 user properties.
    void publish(const std::string& topic, const std::string& payload, bool retain = false,
                 const std::map<std::string, std::string>& options = {});

   private:
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::map<std::string, std::vector<Message>> messages_;
};

}  // namespace servetest

#endif
