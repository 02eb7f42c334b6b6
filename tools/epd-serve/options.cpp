#include "options.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "command_messages.h"
#include "epd_convert.h"

namespace epdserve {

namespace {

// The interval between refreshes that makers of such panels advise.
constexpr double kDefaultInterval = 180;

void usage_text(FILE* to) {
    std::fprintf(to,
                 "usage: epd-serve [OPTIONS]\n"
                 "Shows the pictures and texts sent to it on the panel, one at a time, with a\n"
                 "web page at / and a JSON API under /api/.\n"
                 "options:\n"
                 "  --listen ADDR:PORT    where to listen (default 127.0.0.1:8029; [::1]:PORT\n"
                 "                        for IPv6, port 0 for any free one)\n"
                 "  --token-file FILE     every request must then carry\n"
                 "                        'Authorization: Bearer TOKEN', TOKEN the file's first\n"
                 "                        line; needed for any address but the loopback's\n"
                 "  --min-interval SECONDS  the least time between refreshes (default %g)\n"
                 "  --state-dir DIR       keep what is shown there, and the playlists' place,\n"
                 "                        across restarts\n"
                 "  --allow-host NAME     answer requests made to this name too (besides the\n"
                 "                        address listened on and localhost); repeatable\n"
                 "  --palette-dir DIR     palettes a request may name: DIR/NAME.json\n"
                 "  --config FILE         playlists and their schedules (TOML, or JSON when\n"
                 "                        FILE ends in .json); SIGHUP reads it again\n"
                 "  --browser PROGRAM     the headless browser for web pages (default:\n"
                 "                        chromium-headless-shell or chromium on PATH)\n"
                 "  --once                with --config: show what its playlists have due now\n"
                 "                        (nothing in quiet hours or when it is shown already)\n"
                 "                        and end, listening nowhere: for a timer or a board\n"
                 "                        that wakes to refresh\n"
                 "  --mqtt URL            take commands from an MQTT broker and tell it the\n"
                 "                        state: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]\n"
                 "  --mqtt-credentials FILE  the broker's user name (first line) and password\n"
                 "                        (second line), in a file others cannot read\n"
                 "  --mqtt-ca FILE        the CA certificate that signed an mqtts broker's\n"
                 "                        (default: the system's certificates)\n"
                 "  --mqtt-node ID        this panel's topics, epaper29/ID/ (default: the host\n"
                 "                        name up to its first dot)\n"
                 "  --mqtt-forget         remove this node's Home Assistant device and retained\n"
                 "                        state from the broker, and end\n"
                 "  --mqtt-area NAME      the room Home Assistant suggests for the panel\n"
                 "  --mqtt-page-url URL   the page's address for Home Assistant's device page\n"
                 "                        (default: the --listen address, unless it is the\n"
                 "                        loopback's or every address's)\n"
                 "%s"
                 "  -h, --help            this text\n"
                 "  --version             the version\n",
                 kDefaultInterval, epdcli::kVerboseHelp);
}

struct Args {
    std::string host = "127.0.0.1";
    int port = 8029;
    std::string token_file;
    double min_interval = kDefaultInterval;
    std::string state_dir;
    std::string config;
    std::string browser;
    std::vector<std::string> allow_hosts;
    std::string palette_dir;
    MqttOptions mqtt;
    std::string mqtt_credentials;
    bool mqtt_asked = false;  // an --mqtt-... option beside --mqtt
    bool once = false;
};

// Shorter tokens are guessed too soon by a client that asks fast: 16 characters of base64
// are 96 bits.
constexpr std::size_t kMinToken = 16;

void parse_listen(const std::string& v, Args& a) {
    const std::size_t colon = v.rfind(':');
    const std::string bad = "--listen " + v + ": ADDR:PORT, as 127.0.0.1:8029 or [::1]:8029";
    if (colon == std::string::npos || colon == 0) {
        throw epd::BadInput(bad);
    }
    std::string host = v.substr(0, colon);
    const std::string port = v.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            throw epd::BadInput(bad);
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw epd::BadInput(bad);
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw epd::BadInput("--listen " + v + ": a port from 0 to 65535");
    }
    a.host = host;
    a.port = std::stoi(port);
}

double parse_seconds(const std::string& v) {
    std::size_t used = 0;
    double s = -1;
    try {
        s = std::stod(v, &used);
    } catch (const std::exception&) {
    }
    // A day at most: more is surely a slip, and keeps the sums of times far from overflowing.
    if (used != v.size() || !std::isfinite(s) || s < 0 || s > 86400) {
        throw epd::BadInput("--min-interval " + v + ": seconds, from 0 to 86400");
    }
    return s;
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mqtt-forget") {
            a.mqtt.forget = a.mqtt_asked = true;
            continue;
        }
        if (arg == "--once") {
            a.once = true;
            continue;
        }
        const bool mqtt = arg == "--mqtt" || arg == "--mqtt-credentials" || arg == "--mqtt-ca" ||
                          arg == "--mqtt-node" || arg == "--mqtt-area" || arg == "--mqtt-page-url";
        const bool takes_value = mqtt || arg == "--listen" || arg == "--token-file" ||
                                 arg == "--min-interval" || arg == "--state-dir" ||
                                 arg == "--allow-host" || arg == "--palette-dir" ||
                                 arg == "--config" || arg == "--browser";
        if (!takes_value) {
            throw epd::BadInput(arg.rfind('-', 0) == 0 ? "unknown option " + arg
                                                       : "takes no argument " + arg);
        }
        if (i + 1 >= argc) {
            throw epd::BadInput(arg + " needs a value");
        }
        const std::string v = argv[++i];
        if (arg == "--listen") {
            parse_listen(v, a);
        } else if (arg == "--token-file") {
            a.token_file = v;
        } else if (arg == "--min-interval") {
            a.min_interval = parse_seconds(v);
        } else if (arg == "--mqtt") {
            parse_mqtt_url(v, a.mqtt);
        } else if (mqtt) {
            a.mqtt_asked = true;
            (arg == "--mqtt-credentials" ? a.mqtt_credentials
             : arg == "--mqtt-ca"        ? a.mqtt.ca_file
             : arg == "--mqtt-area"      ? a.mqtt.area
             : arg == "--mqtt-page-url"  ? a.mqtt.page_url
                                         : a.mqtt.node) = v;
        } else if (arg == "--config") {
            a.config = v;
        } else if (arg == "--browser") {
            a.browser = v;
        } else if (arg == "--allow-host") {
            if (v.empty() || v.find_first_of("/:@ ") != std::string::npos) {
                throw epd::BadInput("--allow-host " + v + ": a host name, as pi.local");
            }
            a.allow_hosts.push_back(v);
        } else if (arg == "--palette-dir") {
            std::error_code ec;
            if (!std::filesystem::is_directory(v, ec)) {
                throw epd::BadInput("--palette-dir " + v + ": not a folder");
            }
            a.palette_dir = v;
        } else {
            a.state_dir = v;
        }
    }
    return a;
}

// By the address itself, not its text: 127.0.0.1.example.org is a name anywhere.
bool loopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return host == "localhost";
}

// The file's first line, without the white space around it.
std::string read_token(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = epdconv::read_file(path);
    } catch (const epd::BadInput& e) {
        throw epd::BadInput("--token-file " + path + ": " + e.what());
    }
    std::string token(bytes.begin(), bytes.end());
    token = token.substr(0, token.find('\n'));
    const std::size_t first = token.find_first_not_of(" \t\r");
    const std::size_t last = token.find_last_not_of(" \t\r");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    if (token.empty()) {
        throw epd::BadInput("--token-file " + path + ": holds no token");
    }
    if (token.size() < kMinToken) {
        throw epd::BadInput("--token-file " + path + ": a token of at least " +
                            std::to_string(kMinToken) +
                            " characters (head -c 24 /dev/urandom | base64)");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        throw epd::BadInput("--token-file " + path +
                            ": every user may read it; chmod o-rw it first");
    }
    return token;
}

// The MQTT options together: each needs --mqtt, the CA a TLS broker, and the node an id.
void check_mqtt(Args& a) {
    MqttOptions& m = a.mqtt;
    if (!m.enabled) {
        if (a.mqtt_asked) {
            throw epd::BadInput("the --mqtt-... options need --mqtt URL");
        }
        return;
    }
    if (!m.ca_file.empty()) {
        if (!m.tls) {
            throw epd::BadInput("--mqtt-ca needs an mqtts:// broker");
        }
        if (access(m.ca_file.c_str(), R_OK) != 0) {
            throw epd::BadInput("--mqtt-ca " + m.ca_file + ": " + std::strerror(errno));
        }
    }
    if (!a.mqtt_credentials.empty()) {
        read_mqtt_credentials(a.mqtt_credentials, m);
    }
    if (m.node.empty()) {
        m.node = default_node_id();
        try {
            check_node_id(m.node);
        } catch (const epd::BadInput& e) {
            throw epd::BadInput("the host name gives no " + std::string(e.what()) +
                                ": give --mqtt-node ID");
        }
    }
    check_node_id(m.node);
    if (!m.area.empty()) {
        check_area(m.area);
    }
    if (!m.page_url.empty()) {
        check_page_url(m.page_url);
    } else {
        m.page_url = page_url_of(a.host, a.port);
    }
}

}  // namespace

void print_usage(FILE* to) {
    usage_text(to);
}

Options read_options(int argc, char** argv) {
    Args args = parse(argc, argv);
    Options o;
    if (!args.token_file.empty()) {
        o.http.token = read_token(args.token_file);
    } else if (!loopback(args.host)) {
        throw epd::BadInput("listening on " + args.host +
                            " needs --token-file: any other computer could use the panel");
    }
    if (!args.state_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(args.state_dir, ec);
        if (ec || !std::filesystem::is_directory(args.state_dir)) {
            throw epd::BadInput("--state-dir " + args.state_dir + ": " +
                                (ec ? ec.message() : "not a folder"));
        }
    }
    if (args.once) {
        if (args.config.empty()) {
            throw epd::BadInput("--once needs --config FILE: without playlists nothing is due");
        }
        if (args.mqtt.enabled || args.mqtt_asked) {
            throw epd::BadInput("--once connects to no MQTT broker: leave out the --mqtt options");
        }
    }
    check_mqtt(args);
    o.once = args.once;
    o.host = args.host;
    o.port = args.port;
    o.state_dir = args.state_dir;
    o.config = args.config;
    o.browser = args.browser;
    o.http.min_interval = std::chrono::milliseconds(std::llround(args.min_interval * 1000));
    o.http.listen_host = args.host;
    o.http.allow_hosts = args.allow_hosts;
    o.intake.palette_dir = args.palette_dir;
    o.mqtt = args.mqtt;
    return o;
}

}  // namespace epdserve
