#include "mqtt_options.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "epd_convert.h"
#include "requests.h"

namespace epdserve {

namespace {

// Home Assistant's object ids take no more; a topic level has room for far more.
constexpr std::size_t kLongestNode = 64;
// Room for any room's name, and for any address a page is reached at.
constexpr std::size_t kLongestArea = 100;
constexpr std::size_t kLongestUrl = 2000;

std::string without_line_end(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

void parse_mqtt_url(const std::string& url, MqttOptions& options) {
    const std::string bad = "--mqtt " + url + ": mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        options.tls = false;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        options.tls = true;
        rest = url.substr(8);
    } else {
        throw epd::BadInput(bad);
    }
    if (rest.find('@') != std::string::npos) {
        throw epd::BadInput("--mqtt " + url.substr(0, url.find("://") + 3) +
                            "...: no user name or password in the address (the process's "
                            "arguments are public): give them with --mqtt-credentials FILE");
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string host = rest;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close < 2) {
            throw epd::BadInput(bad);
        }
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                throw epd::BadInput(bad);
            }
            port = after.substr(1);
            if (port.empty()) {
                throw epd::BadInput(bad);
            }
        }
    } else if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            throw epd::BadInput(bad);
        }
    }
    if (host.empty() || host.find_first_of("/?#") != std::string::npos) {
        throw epd::BadInput(bad);
    }
    int number = options.tls ? kMqttsPort : kMqttPort;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            throw epd::BadInput("--mqtt " + url + ": a port from 1 to 65535");
        }
        number = std::stoi(port);
    }
    options.enabled = true;
    options.host = host;
    options.port = number;
}

void read_mqtt_credentials(const std::string& path, MqttOptions& options) {
    const std::string what = "--mqtt-credentials " + path + ": ";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw epd::BadInput(what + "cannot be read");
    }
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        throw epd::BadInput(what + "others may read or change it: chmod o-rw it (a password)");
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = epdconv::read_file(path);
    } catch (const epd::BadInput& e) {
        throw epd::BadInput(what + e.what());
    }
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t first_end = text.find('\n');
    options.user = without_line_end(text.substr(0, first_end));
    options.password.clear();
    if (first_end != std::string::npos) {
        const std::string rest = text.substr(first_end + 1);
        options.password = without_line_end(rest.substr(0, rest.find('\n')));
    }
    if (options.user.empty()) {
        throw epd::BadInput(what + "holds no user name on its first line");
    }
}

void check_node_id(const std::string& node) {
    const bool fits = !node.empty() && node.size() <= kLongestNode &&
                      node.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyz"
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
    if (!fits) {
        throw epd::BadInput("node id \"" + node.substr(0, kLongestNode) +
                            "\": letters, digits, '-' and '_' only, up to " +
                            std::to_string(kLongestNode));
    }
    if (node == "all") {
        throw epd::BadInput("node id \"all\": every panel listens to epaper29/all/");
    }
}

void check_area(const std::string& area) {
    const bool fits = !area.empty() && area.size() <= kLongestArea && valid_utf8(area) &&
                      std::none_of(area.begin(), area.end(), [](char c) {
                          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                      });
    if (!fits) {
        throw epd::BadInput("--mqtt-area: a name of one line, up to " +
                            std::to_string(kLongestArea) + " bytes of UTF-8");
    }
}

void check_page_url(const std::string& url) {
    const bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
    if (!scheme || !clean || url.size() > kLongestUrl || url.find("://") + 3 >= url.size()) {
        throw epd::BadInput("--mqtt-page-url " + url.substr(0, kLongestUrl) +
                            ": an http:// or https:// address");
    }
}

std::string page_url_of(const std::string& host, int port) {
    in_addr v4{};
    in6_addr v6{};
    if (port == 0) {
        return "";
    }
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        return a == INADDR_ANY || (a >> 24) == 127
                   ? ""
                   : "http://" + host + ":" + std::to_string(port) + "/";
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)
                   ? ""
                   : "http://[" + host + "]:" + std::to_string(port) + "/";
    }
    return "";  // a name: whether others reach it by that name is not known here
}

std::string default_node_id() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    std::string node = name;
    return node.substr(0, node.find('.'));
}

}  // namespace epdserve
