// epd-serve: the panel as a small service. It owns the panel while it runs, shows the pictures
// and texts sent to its API or its page one at a time, no sooner than --min-interval after the
// refresh before, and keeps what is shown in --state-dir across restarts. With --config it
// also shows the playlists of that file on their schedules. With --mqtt it takes pictures and
// commands from an MQTT broker too, and keeps the broker told of the state (mqtt.h).
//
// Exit status: 2 bad usage (one line; the panel is not touched), 1 the board, the panel or the
// address to listen on failed. SIGTERM, SIGINT or SIGHUP finishes the refresh under way, puts
// the panel to sleep and ends the program by that signal; with --config, SIGHUP reads the
// configuration again instead.
#include <arpa/inet.h>
#include <pthread.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command_messages.h"
#include "config.h"
#include "epaper29.hpp"
#include "epd_convert.h"
#include "http.h"
#include "mqtt.h"
#include "mqtt_options.h"
#include "panel_hints.h"
#include "pipeline.h"
#include "playlist.h"
#include "playlist_http.h"
#include "server.h"
#include "service.h"
#include "stop_signals.h"

namespace {

// The interval between refreshes that makers of such panels advise.
constexpr double kDefaultInterval = 180;

void usage(FILE* to) {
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
                 "  --state-dir DIR       keep what is shown there, across restarts\n"
                 "  --allow-host NAME     answer requests made to this name too (besides the\n"
                 "                        address listened on and localhost); repeatable\n"
                 "  --palette-dir DIR     palettes a request may name: DIR/NAME.json\n"
                 "  --config FILE         playlists and their schedules (TOML, or JSON when\n"
                 "                        FILE ends in .json); SIGHUP reads it again\n"
                 "  --browser PROGRAM     the headless browser for web pages (default:\n"
                 "                        chromium-headless-shell or chromium on PATH)\n"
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
    epdserve::MqttOptions mqtt;
    std::string mqtt_credentials;
    bool mqtt_asked = false;  // an --mqtt-... option beside --mqtt
};

// Shorter tokens are guessed too soon by a client that asks fast: 16 characters of base64
// are 96 bits.
constexpr std::size_t kMinToken = 16;

void parse_listen(const std::string& v, Args& a) {
    const std::size_t colon = v.rfind(':');
    const std::string bad = "--listen " + v + ": ADDR:PORT, as 127.0.0.1:8029 or [::1]:8029";
    if (colon == std::string::npos || colon == 0) {
        throw epdconv::BadInput(bad);
    }
    std::string host = v.substr(0, colon);
    const std::string port = v.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            throw epdconv::BadInput(bad);
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw epdconv::BadInput(bad);
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw epdconv::BadInput("--listen " + v + ": a port from 0 to 65535");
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
        throw epdconv::BadInput("--min-interval " + v + ": seconds, from 0 to 86400");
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
        const bool mqtt = arg == "--mqtt" || arg == "--mqtt-credentials" || arg == "--mqtt-ca" ||
                          arg == "--mqtt-node";
        const bool takes_value = mqtt || arg == "--listen" || arg == "--token-file" ||
                                 arg == "--min-interval" || arg == "--state-dir" ||
                                 arg == "--allow-host" || arg == "--palette-dir" ||
                                 arg == "--config" || arg == "--browser";
        if (!takes_value) {
            throw epdconv::BadInput(arg.rfind('-', 0) == 0 ? "unknown option " + arg
                                                           : "takes no argument " + arg);
        }
        if (i + 1 >= argc) {
            throw epdconv::BadInput(arg + " needs a value");
        }
        const std::string v = argv[++i];
        if (arg == "--listen") {
            parse_listen(v, a);
        } else if (arg == "--token-file") {
            a.token_file = v;
        } else if (arg == "--min-interval") {
            a.min_interval = parse_seconds(v);
        } else if (arg == "--mqtt") {
            epdserve::parse_mqtt_url(v, a.mqtt);
        } else if (mqtt) {
            a.mqtt_asked = true;
            (arg == "--mqtt-credentials" ? a.mqtt_credentials
             : arg == "--mqtt-ca"        ? a.mqtt.ca_file
                                         : a.mqtt.node) = v;
        } else if (arg == "--config") {
            a.config = v;
        } else if (arg == "--browser") {
            a.browser = v;
        } else if (arg == "--allow-host") {
            if (v.empty() || v.find_first_of("/:@ ") != std::string::npos) {
                throw epdconv::BadInput("--allow-host " + v + ": a host name, as pi.local");
            }
            a.allow_hosts.push_back(v);
        } else if (arg == "--palette-dir") {
            std::error_code ec;
            if (!std::filesystem::is_directory(v, ec)) {
                throw epdconv::BadInput("--palette-dir " + v + ": not a folder");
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
    } catch (const epdconv::BadInput& e) {
        throw epdconv::BadInput("--token-file " + path + ": " + e.what());
    }
    std::string token(bytes.begin(), bytes.end());
    token = token.substr(0, token.find('\n'));
    const std::size_t first = token.find_first_not_of(" \t\r");
    const std::size_t last = token.find_last_not_of(" \t\r");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    if (token.empty()) {
        throw epdconv::BadInput("--token-file " + path + ": holds no token");
    }
    if (token.size() < kMinToken) {
        throw epdconv::BadInput("--token-file " + path + ": a token of at least " +
                                std::to_string(kMinToken) +
                                " characters (head -c 24 /dev/urandom | base64)");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        throw epdconv::BadInput("--token-file " + path +
                                ": every user may read it; chmod o-rw it first");
    }
    return token;
}

// The MQTT options together: each needs --mqtt, the CA a TLS broker, and the node an id.
void check_mqtt(Args& a) {
    epdserve::MqttOptions& m = a.mqtt;
    if (!m.enabled) {
        if (a.mqtt_asked) {
            throw epdconv::BadInput("the --mqtt-... options need --mqtt URL");
        }
        return;
    }
    if (!m.ca_file.empty()) {
        if (!m.tls) {
            throw epdconv::BadInput("--mqtt-ca needs an mqtts:// broker");
        }
        if (access(m.ca_file.c_str(), R_OK) != 0) {
            throw epdconv::BadInput("--mqtt-ca " + m.ca_file + ": " + std::strerror(errno));
        }
    }
    if (!a.mqtt_credentials.empty()) {
        epdserve::read_mqtt_credentials(a.mqtt_credentials, m);
    }
    if (m.node.empty()) {
        m.node = epdserve::default_node_id();
        try {
            epdserve::check_node_id(m.node);
        } catch (const epdconv::BadInput& e) {
            throw epdconv::BadInput("the host name gives no " + std::string(e.what()) +
                                    ": give --mqtt-node ID");
        }
    }
    epdserve::check_node_id(m.node);
}

// The playlist's commands as the MQTT side gives them.
class PlaylistCommands : public epdserve::PlaylistControl {
   public:
    explicit PlaylistCommands(epdserve::Playlist& playlist) : playlist_(playlist) {}
    void next() override { playlist_.next(); }
    void pause() override { playlist_.pause(); }
    void resume() override { playlist_.resume(); }
    Summary summary() override {
        const nlohmann::json s = playlist_.summary();
        const auto text = [&s](const char* key) {
            return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : "";
        };
        return {text("next_change"), text("last_error")};
    }

   private:
    epdserve::Playlist& playlist_;
};

// ---- Playlists ----------------------------------------------------------------------------

// The headless browser for web pages: --browser, else the first on PATH.
std::string find_browser(const std::string& given) {
    if (!given.empty()) {
        return given;
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (const char* name : {"chromium-headless-shell", "chromium"}) {
        for (std::size_t start = 0; start <= dirs.size();) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            start = end + 1;
        }
    }
    return "";
}

// A folder of the service's own for the browser's profile and pictures, made once, removed at
// the end. Its name holds the process's id: one that a service which died by a second signal
// or a crash left behind is removed when the next one starts.
class WorkDir {
   public:
    static std::string parent() {
        const char* tmp = std::getenv("TMPDIR");
        return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    // Removes this user's folders of services no longer running.
    static void sweep() {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(parent(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            unsigned long pid = 0;
            int used = 0;
            struct stat st {};
            if (std::sscanf(name.c_str(), "epd-serve-%lu-%n", &pid, &used) == 1 && used > 0 &&
                pid > 0 && lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == geteuid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::error_code gone;
                std::filesystem::remove_all(it->path(), gone);
            }
        }
    }

    const std::string& path() {
        if (path_.empty()) {
            std::string pattern = parent() + "/epd-serve-" + std::to_string(getpid()) + "-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) {
                throw epdconv::BadInput("cannot make a working folder: " +
                                        std::string(std::strerror(errno)));
            }
            path_ = pattern;
        }
        return path_;
    }
    // Also before the program dies of a signal, which runs no destructors.
    void remove() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
            path_.clear();
        }
    }
    ~WorkDir() { remove(); }

   private:
    std::string path_;
};
WorkDir g_work_dir;

// The service whose converter the playlists' conversions wait for; set once it is made (the
// configuration is read before, to refuse a bad one before the panel is touched).
std::atomic<epdserve::Service*> g_service = nullptr;

void with_converter(const std::function<void()>& work) {
    if (epdserve::Service* service = g_service.load(); service != nullptr) {
        const epdserve::Service::Converting turn(*service);
        work();
    } else {
        work();
    }
}

// Each configuration read has a number; its sources give way once another is in place, or
// once the service stops.
std::atomic<unsigned> g_generation = 0;
std::atomic<bool> g_stopping = false;
std::mutex g_reloading;  // one reload at a time

epdserve::SourceSettings source_settings(const Args& args, std::size_t max_upload,
                                         unsigned generation = 0) {
    epdserve::SourceSettings s;
    s.give_way = [generation] { return g_stopping.load() || g_generation.load() != generation; };
    s.max_bytes = max_upload;
    s.browser = find_browser(args.browser);
    s.work_dir = g_work_dir.path();
    s.palette_dir = args.palette_dir;
    s.with_converter = with_converter;
    return s;
}

// ---- Stopping -----------------------------------------------------------------------------
// SIGTERM, SIGINT and SIGHUP only note the signal and wake the stopper, which ends the server
// and the worker: the refresh under way is finished, and destroying the Panel puts the panel to
// sleep. main() then ends the program by the same signal (epdcli::die_of_signal, which gives
// the simulated board's report first). With a configuration file SIGHUP asks the stopper to
// read it again instead, as daemons do.

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_hup_reloads = 0;
int g_stop_pipe[2] = {-1, -1};
constexpr char kStopByte = 1;
constexpr char kReloadByte = 2;

void on_stop_signal(int sig) {
    const bool reload = sig == SIGHUP && g_hup_reloads != 0 && g_stop_signal == 0;
    if (!reload && sig != 0 && g_stop_signal != 0) {
        epdcli::quit_at_once(sig);
    }
    if (!reload && sig != 0) {
        g_stop_signal = sig;
        epdcli::announce_stop(sig);
    }
    const char byte = reload ? kReloadByte : kStopByte;
    [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], &byte, 1);
}

// Finds the points of every gamut table requests are likely to need, on a thread of its own,
// so that the first conversion with each waits on no search: the built-in palettes' for error
// diffusion (the search's are built in), and the palette folder's for both. A palette file
// that cannot be read is left to the request that names it to report.
void fill_gamut_tables(const std::string& palette_dir) {
    std::vector<std::array<epdconv::Vec3, 4>> palettes = {
        epdconv::palette(epdconv::PaletteKind::Inks), epdconv::palette(epdconv::PaletteKind::Pure)};
    std::vector<std::string> files;
    if (!palette_dir.empty()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(palette_dir, ec)) {
            if (entry.path().extension() == ".json") {
                files.push_back(entry.path().string());
            }
        }
    }
    std::thread([palettes, files]() mutable {
        // The stop signals are for the service's own threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (const auto& p : palettes) {
            epdconv::fill_gamut_table(p, epdconv::Closeness::OkLab);
        }
        for (const std::string& file : files) {
            try {
                const auto p = epdconv::palette(epdconv::load_inks(file));
                epdconv::fill_gamut_table(p, epdconv::Closeness::Ciede2000);
                epdconv::fill_gamut_table(p, epdconv::Closeness::OkLab);
            } catch (const std::exception&) {
            }
        }
    }).detach();
}

bool catch_stop_signals() {
    if (pipe(g_stop_pipe) != 0) {
        return false;
    }
    epdcli::catch_stop_signals(on_stop_signal);
    // A client that goes away mid-answer is the server's to notice, not a reason to stop.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Waits for a stop signal (or for main to let it go) and stops the worker and the server, which
// closes every client's connection.
std::thread stopper(epdserve::Server& server, epdserve::Service& service,
                    const std::function<void()>& reload) {
    return std::thread([&server, &service, &reload] {
        char byte = 0;
        for (;;) {
            const ssize_t n = read(g_stop_pipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 1 && byte == kReloadByte) {
                reload();
                continue;
            }
            break;
        }
        g_stopping = true;
        service.request_stop();
        server.shut_down();
    });
}

void release_stopper(std::thread& thread) {
    on_stop_signal(0);
    thread.join();
}

// ---- The panel ----------------------------------------------------------------------------

class PanelDisplay : public epdserve::Display {
   public:
    explicit PanelDisplay(epaper29::Panel& panel) : panel_(panel) {}
    void show(const std::vector<std::uint8_t>& stored) override {
        // It ends asleep between refreshes: the panel keeps its picture and draws no power.
        panel_.show_stored(epaper29::Stored(stored));
    }

   private:
    epaper29::Panel& panel_;
};

}  // namespace

int main(int argc, char** argv) {
    epdcli::messages_on_stderr(epdcli::take_verbose(argc, argv), /*failures_in_errors=*/true);
    epdcli::on_stop(epdconv::remove_temporaries);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("epd-serve %s\n", epdconv::kVersion);
            return 0;
        }
    }
    Args args;
    epdserve::HttpOptions http;
    std::optional<epdserve::Programme> programme;
    try {
        args = parse(argc, argv);
        WorkDir::sweep();
        if (!args.token_file.empty()) {
            http.token = read_token(args.token_file);
        } else if (!loopback(args.host)) {
            throw epdconv::BadInput("listening on " + args.host +
                                    " needs --token-file: any other computer could use the "
                                    "panel");
        }
        if (!args.config.empty()) {
            programme =
                epdserve::load_programme(args.config, source_settings(args, http.max_upload));
        }
        if (!args.state_dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(args.state_dir, ec);
            if (ec || !std::filesystem::is_directory(args.state_dir)) {
                throw epdconv::BadInput("--state-dir " + args.state_dir + ": " +
                                        (ec ? ec.message() : "not a folder"));
            }
        }
        check_mqtt(args);
    } catch (const epdconv::BadInput& e) {
        std::fprintf(stderr, "epd-serve: %s (see epd-serve --help)\n", e.what());
        return 2;
    }
    http.min_interval = std::chrono::milliseconds(std::llround(args.min_interval * 1000));
    http.listen_host = args.host;
    http.allow_hosts = args.allow_hosts;
    http.palette_dir = args.palette_dir;
    if (args.mqtt.forget) {
        // Nothing of the panel is needed to tidy the broker.
        const std::string error = epdserve::MqttBridge::forget(args.mqtt);
        if (!error.empty()) {
            std::fprintf(stderr, "epd-serve: mqtt: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "epd-serve: mqtt: %s removed from the broker\n",
                     epdserve::Topics(args.mqtt.node).base.c_str());
        return 0;
    }
    // Each of the server's threads would keep an arena of its own, and the memory a large
    // upload took would stay with it: the bodies and pictures (a megabyte and more) are mapped
    // for themselves and given back when freed. Left to itself, the allocator raises that
    // threshold to the largest block freed, and a thread's arena then keeps its last upload.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    // Started with SIGHUP ignored (nohup), it stays ignored, and cannot read the file again.
    struct sigaction hup {};
    const bool hup_ignored = sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
    if (!catch_stop_signals()) {
        std::fprintf(stderr, "epd-serve: %s\n", std::strerror(errno));
        return 1;
    }
    fill_gamut_tables(args.palette_dir);
    int status = 0;
    {
        std::optional<epaper29::Panel> panel;
        try {
            panel.emplace();
        } catch (const epaper29::Error& e) {
            std::fprintf(stderr, "epd-serve: %s\nhint: %s\n", e.what(), e.cause().c_str());
            return 1;
        }
        PanelDisplay display(*panel);
        // These are left to the process's end when a request's thread outlives the stop (a
        // conversion under way), since that thread still uses them.
        std::unique_ptr<epdserve::Playlist> playlist;
        std::function<std::optional<std::string>()> reload = [] { return std::string(); };
        if (programme) {
            playlist = std::make_unique<epdserve::Playlist>(std::move(*programme),
                                                            epdserve::system_time());
            reload = [&playlist, &args, &http]() -> std::optional<std::string> {
                const std::unique_lock one(g_reloading, std::try_to_lock);
                if (!one.owns_lock()) {
                    return std::nullopt;
                }
                try {
                    const unsigned next = g_generation.load() + 1;
                    epdserve::Programme fresh = epdserve::load_programme(
                        args.config, source_settings(args, http.max_upload, next));
                    g_generation = next;  // the source under way gives way
                    playlist->replace(std::move(fresh));
                    std::fprintf(stderr, "epd-serve: %s read again\n", args.config.c_str());
                    return "";
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "epd-serve: %s; the playlists go on as they were\n",
                                 e.what());
                    return e.what();
                }
            };
            http.playlist_status = [&playlist] { return playlist->summary(); };
            g_hup_reloads = 1;
        }
        auto service =
            std::make_unique<epdserve::Service>(display, http.min_interval, args.state_dir);
        epdserve::ConnectionLimits limits;
        limits.body_bytes = http.max_upload;
        auto server = std::make_unique<epdserve::Server>(limits);
        epdserve::add_routes(*server, *service, http);
        if (playlist) {
            g_service = service.get();
            playlist->attach(*service);
            service->set_feed(playlist.get());
            epdserve::add_playlist_routes(*server, *playlist, reload);
        }
        const std::function<void()> reload_on_hup = [&reload] {
            [[maybe_unused]] const auto said = reload();
        };
        std::optional<PlaylistCommands> commands;
        if (playlist) {
            commands.emplace(*playlist);
        }
        std::unique_ptr<epdserve::MqttBridge> mqtt;
        if (args.mqtt.enabled) {
            mqtt = std::make_unique<epdserve::MqttBridge>(*service, commands ? &*commands : nullptr,
                                                          args.mqtt, http);
        }

        const int port = server->listen_on(args.host, args.port);
        if (port < 0) {
            std::fprintf(stderr, "epd-serve: cannot listen on %s:%d: %s\n", args.host.c_str(),
                         args.port,
                         errno == EADDRINUSE ? "another program (another epd-serve?) listens there"
                         : errno != 0        ? std::strerror(errno)
                                             : "no such address");
            status = 1;
        } else if (g_stop_signal == 0) {
            if (playlist && hup_ignored) {
                std::fprintf(stderr,
                             "epd-serve: SIGHUP is ignored (nohup?): %s is read again by the "
                             "page's button or POST /api/playlist/reload\n",
                             args.config.c_str());
            }
            const bool v6 = args.host.find(':') != std::string::npos;
            std::fprintf(stderr, "epd-serve: listening on http://%s%s%s:%d/\n", v6 ? "[" : "",
                         args.host.c_str(), v6 ? "]" : "", port);
            std::fflush(stderr);
            service->start();
            if (mqtt) {
                mqtt->start();
            }
            std::thread stop = stopper(*server, *service, reload_on_hup);
            bool ended = server->serve();
            release_stopper(stop);
            if (mqtt && !mqtt->stop()) {
                // Its conversion under way still uses it, the service and the playlist.
                [[maybe_unused]] epdserve::MqttBridge* left_mqtt = mqtt.release();
                ended = false;
            }
            if (!ended) {
                [[maybe_unused]] epdserve::Server* left_server = server.release();
                service->request_stop();
                service->join();
                [[maybe_unused]] epdserve::Service* left_service = service.release();
                [[maybe_unused]] epdserve::Playlist* left_playlist = playlist.release();
            }
        }
        if (service) {
            service->request_stop();
            service->join();
        }
        g_hup_reloads = 0;
        g_service = nullptr;
    }  // the Panel goes: the panel is put to sleep and its lines released
    g_work_dir.remove();
    if (const int sig = g_stop_signal; sig != 0) {
        std::fprintf(stderr, "epd-serve: stopped by %s; %s and its lines are released\n",
                     epdcli::signal_name(sig), panel_state_text());
        epdcli::die_of_signal(sig);
    }
    return status;
}
