// epd-serve as an MQTT client (libmosquitto): it takes pictures, texts and the playlist's
// commands from the broker, under the same rules as the HTTP API, and keeps the broker told of
// what the panel shows, the state and the last error, with Home Assistant's discovery config.
//
// A thread of its own talks to the broker and reconnects after it goes away, waiting longer
// each time; another converts what comes in. Neither holds the service's lock for longer than
// status() and submit() do, so the panel's worker and the HTTP side never wait on the broker.
#ifndef EPD_SERVE_MQTT_H
#define EPD_SERVE_MQTT_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery.h"
#include "mqtt_options.h"
#include "requests.h"
#include "service.h"
#include "verbs.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace epdserve {

class MqttBridge {
   public:
    // Every verb of the table that MQTT takes, on `controls`, within the limits and with the
    // palettes of `intake`, as the HTTP side. `controls` outlives the bridge.
    MqttBridge(Controls& controls, MqttOptions options, const Intake& intake);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void start();
    // Says "offline", leaves the broker and waits for the threads, a second or so at most:
    // false when one is still busy then (a conversion under way, a connection being made),
    // and the bridge and the service must be left to the process's end.
    bool stop();

    // Removes what this node left on the broker: Home Assistant's device config and the
    // retained state. An error message, or empty when done.
    static std::string forget(const MqttOptions& options);

   private:
    struct Command {
        const VerbInfo* verb;
        std::string topic;
        std::vector<std::uint8_t> payload;
        Query options;  // a picture's converter options, from the message's user properties
    };

    static void on_connect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message,
                           const mosquitto_property* props);

    void run();
    void intake();
    bool connect();
    void wait_before_retry(const std::string& why);
    void take(const mosquitto_message& message, const mosquitto_property* props);
    void convert(Command command);
    void control(const VerbInfo& verb, const std::string& topic, const std::string& word);
    Picture fetch(const Command& command);
    void publish_discovery();
    void report(const std::string& topic, const std::string& message);
    void publish_changes();
    void publish(const std::string& topic, const std::string& payload);
    void publish(const std::string& topic, const std::vector<std::uint8_t>& payload);
    void say_goodbye();

    Controls& controls_;
    Service& service_;
    const MqttOptions options_;
    const std::size_t max_payload_;
    const std::string palette_dir_;
    const Topics topics_;
    mosquitto* mosq_ = nullptr;

    // Only the network thread's.
    bool linked_ = false;                                 // a socket to the broker
    bool connected_ = false;                              // and the broker took us
    std::chrono::steady_clock::time_point connected_at_;  // when the broker took the connection
    int short_lived_ = 0;             // connections in a row that ended soon after
    bool said_twin_ = false;          // that another service has our node id
    bool earlier_looked_at_ = false;  // the earlier releases' config topic subscribed to
    std::chrono::milliseconds retry_;
    std::string last_trouble_;   // said once until it changes
    std::string refusal_;        // the broker's reason for refusing the connection just made
    std::string library_error_;  // libmosquitto's own word on the last failure (TLS's reason)
    std::optional<std::chrono::steady_clock::time_point> discovery_due_;
    std::vector<std::string> discovery_names_;  // the playlists the last config offered
    struct Published {
        std::string state, last_refresh, next_refresh, error;
        std::string shown_about;       // the shown topic's JSON
        std::string paused, playlist;  // the switch's and the select's states
        std::uint64_t shown_id = 0;
        bool shown = false;
    };
    std::optional<Published> published_;  // none: all to be published again
    std::string service_error_;           // the service's last_error, as last seen
    std::string playlist_error_;          // and the playlist's

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int running_ = 0;  // threads not yet at their end
    bool stopped_ = false;
    std::optional<Command> pending_;  // the newest picture or text not yet converted
    std::string last_error_;          // the error topic's payload

    std::thread network_;
    std::thread converter_;
};

}  // namespace epdserve

#endif
