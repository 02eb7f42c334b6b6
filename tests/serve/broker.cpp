#include "broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "serve_process.h"

namespace servetest {

namespace {

// A port nobody listens on now; the broker takes it a moment later.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

std::string mosquitto_program() {
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return "";
}

std::string mosquitto_missing() {
    if (mosquitto_program().empty()) {
        return "the broker (Debian's mosquitto)";
    }
    if (access("/usr/bin/mosquitto_pub", X_OK) != 0) {
        return "mosquitto_pub (Debian's mosquitto-clients)";
    }
    return "";
}

Broker::Broker(const fs::path& dir, const std::string& user, const std::string& password, bool tls)
    : dir_(dir / "broker") {
    fs::create_directories(dir_);
    port_ = free_port();
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n";
    // Run as root it would change to the user "mosquitto", which cannot read this folder.
    if (const passwd* pw = getpwuid(getuid())) {
        conf << "user " << pw->pw_name << "\n";
    }
    if (tls) {
        // A CA of the test's own, and the broker's certificate for localhost signed by it.
        const std::string make =
            "cd '" + dir_.string() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 1 -subj /CN=epd-test-ca && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout server.key -out server.csr -subj /CN=localhost && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 1 -extfile san.ext 2>/dev/null >/dev/null";
        if (std::system((make + " 2>/dev/null >/dev/null").c_str()) != 0) {
            return;
        }
        conf << "cafile " << ca_file() << "\ncertfile " << (dir_ / "server.pem").string()
             << "\nkeyfile " << (dir_ / "server.key").string() << "\n";
    }
    if (user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        const std::string file = (dir_ / "passwords").string();
        const std::string command =
            "mosquitto_passwd -c -b '" + file + "' '" + user + "' '" + password + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            return;
        }
        conf << "allow_anonymous false\npassword_file " << file << "\n";
    }
    conf.close();
    start();
}

Broker::~Broker() {
    stop();
}

bool Broker::start() {
    pid_ = spawn(dir_, "mosquitto", {mosquitto_program(), "-c", (dir_ / "mosquitto.conf").string()},
                 {});
    for (int i = 0; i < 500; ++i) {
        if (accepts(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void Broker::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

Watcher::Watcher(int port, const std::string& user, const std::string& password) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!user.empty()) {
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    }
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
        auto& w = *static_cast<Watcher*>(self);
        const std::lock_guard lock(w.mutex_);
        w.subscribed_ = true;
        w.changed_.notify_all();
    });
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
        if (rc == 0) {
            const char* const topics[] = {"epaper29/#", "homeassistant/#"};
            mosquitto_subscribe_multiple(m, nullptr, 2, const_cast<char* const*>(topics), 1, 0,
                                         nullptr);
        }
    });
    mosquitto_loop_start(mosq_);
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
}

Watcher::~Watcher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

bool Watcher::connected() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
}

void Watcher::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto& w = *static_cast<Watcher*>(self);
    const std::lock_guard lock(w.mutex_);
    w.messages_[m->topic].push_back(
        {std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
         m->retain});
    w.changed_.notify_all();
}

std::vector<Message> Watcher::on(const std::string& topic) {
    const std::lock_guard lock(mutex_);
    const auto it = messages_.find(topic);
    return it == messages_.end() ? std::vector<Message>() : it->second;
}

bool Watcher::wait_for(const std::string& topic, const std::function<bool(const Message&)>& done,
                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        const auto it = messages_.find(topic);
        return it != messages_.end() && !it->second.empty() && done(it->second.back());
    });
}

bool Watcher::wait_for_payload(const std::string& topic, const std::string& payload,
                               std::chrono::milliseconds limit) {
    return wait_for(
        topic, [&](const Message& m) { return m.payload == payload; }, limit);
}

void Watcher::publish(const std::string& topic, const std::string& payload, bool retain,
                      const std::map<std::string, std::string>& options) {
    mosquitto_property* props = nullptr;
    for (const auto& [name, value] : options) {
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                           value.c_str());
    }
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, retain, props);
    mosquitto_property_free_all(&props);
}

}  // namespace servetest
