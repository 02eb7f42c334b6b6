// What epd-serve's MQTT side is told on its command line: the broker, the credentials, the CA
// and the node id, each checked before anything connects. epd::BadInput with one line for
// the user when something makes no sense.
#ifndef EPD_SERVE_MQTT_OPTIONS_H
#define EPD_SERVE_MQTT_OPTIONS_H

#include <string>

namespace epdserve {

struct MqttOptions {
    bool enabled = false;  // --mqtt was given
    bool tls = false;      // mqtts://
    std::string host;
    int port = 0;
    std::string ca_file;  // empty: the system's certificates
    std::string user;     // empty: none sent
    std::string password;
    std::string node;  // the topics' node level and Home Assistant's object id
    bool forget = false;
    // For Home Assistant's device: the room it suggests (empty: none), and the address of the
    // service's page (empty: unknown, none said).
    std::string area;
    std::string page_url;
};

// The default ports of the two schemes.
inline constexpr int kMqttPort = 1883;
inline constexpr int kMqttsPort = 8883;

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], HOST a name, an IPv4 address or [IPv6]. A user
// name or password in the address is refused: it would show in the process's arguments.
void parse_mqtt_url(const std::string& url, MqttOptions& options);

// The user name on the file's first line, the password on its second (each without the line
// end). A file that others may read or write is refused, as the token file is.
void read_mqtt_credentials(const std::string& path, MqttOptions& options);

// A node id goes into topics and into Home Assistant's object id: letters, digits, '-' and
// '_' only, so that it cannot add topic levels or wildcards, and not "all", which every panel
// listens to.
void check_node_id(const std::string& node);
// --mqtt-area: a name of one line, as Home Assistant's areas have.
void check_area(const std::string& area);
// --mqtt-page-url: an http:// or https:// address of one line.
void check_page_url(const std::string& url);
// The page's address when the service listens on `host` (an address, not a name) at `port`
// and others can reach it there: empty for the loopback, for every address (0.0.0.0, ::),
// whose own is not known, and for port 0.
std::string page_url_of(const std::string& host, int port);

// The host name up to its first dot, when that is a node id.
std::string default_node_id();

}  // namespace epdserve

#endif
