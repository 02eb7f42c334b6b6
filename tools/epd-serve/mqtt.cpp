#include "mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <random>

#include "epd_convert.h"
#include "playlist.h"
#include "schedule.h"
#include "sources.h"

namespace epdserve {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The broker hears from the client at least this often (seconds), and publishes its last will
// when it has not for one and a half times as long.
constexpr int kKeepAlive = 30;
// Waits between tries to reach the broker: doubled after each failure up to the longest, with
// up to a quarter more at random so that many panels do not all come back at once.
constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLongestRetry{60000};
// Two services with one node id (Pis cloned from one SD card, the host name their default id)
// share one client id, and the broker ends the older one's connection each time the other
// connects. A connection that ends sooner than kSteady after the broker took it, kShortLived
// times in a row, is taken for that: said once, and the wait before trying again is
// kTakenOverWait, so that the other keeps the node with a short break every few minutes
// instead of the two taking it from each other several times a second.
constexpr milliseconds kSteady{30000};
constexpr int kShortLived = 2;
constexpr milliseconds kTakenOverWait{5 * 60 * 1000};
// How long the broker keeps this client's subscriptions and its QoS 1 commands while the client
// is away (a restart, the network gone for a while): seconds.
constexpr int kSessionExpiry = 3600;
// The CONNACK's flag that says the broker still had this client's session.
constexpr int kSessionPresent = 1;
// The broker sends no packet larger than this: a payload the size of the upload limit, with
// room for its topic and properties. A larger one the broker drops without telling.
constexpr std::size_t kPacketRoom = 64u << 10;
// How often the state is looked at for changes to publish, and how long a loop waits on the
// network at most, so that stopping is noticed soon.
constexpr milliseconds kStatePoll{200};
constexpr int kLoopWaitMs = 100;
// Home Assistant's birth is answered after a short while at random (as its documentation
// advises), so that a restart of it does not get every panel's config at the same moment.
constexpr milliseconds kDiscoveryDelayLeast{300};
constexpr milliseconds kDiscoveryDelaySpread{2000};
// Leaving: the time given for "offline" and the last messages to reach the broker.
constexpr milliseconds kGoodbyeTime{500};
constexpr milliseconds kStopRoom{300};
constexpr milliseconds kForgetTime{10000};
constexpr int kQos = 1;
// What Home Assistant's sensors read as "unknown": the payload of a value that went away.
constexpr const char* kUnknown = "None";
// A word that sets a state (ON, a playlist's name) and a picture's address: longer is no such
// thing. Playlists' names are a configuration's strings; browsers take addresses of 2,000.
constexpr std::size_t kLongestWord = 1024;
constexpr std::size_t kLongestAddress = 2000;
// Commands: a retained one is not sent again at each connection, and one published with
// retain keeps the flag, so that it can be refused (it would be carried out again later).
constexpr int kCommandSubscription =
    MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;

std::once_flag g_library;

std::string too_large(std::size_t limit) {
    return "the message is larger than " + std::to_string(limit >> 20) + " MiB";
}

// What libmosquitto's code means, with the system's reason for a system error.
std::string error_text(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();  // it goes inside a line of ours
    }
    return text;
}

// The error topic's payload. The message may quote a client's bytes, which need not be UTF-8.
std::string error_payload(const std::string& message, const std::string& source) {
    return json{{"error", message}, {"source", source}, {"at", iso_time(Clock::now())}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

// A text message as /api/text takes it: a JSON object as it is, anything else as plain
// UTF-8 lines (Home Assistant's text entity sends those), without the line end a shell adds.
std::string text_request_body(const std::vector<std::uint8_t>& payload) {
    std::string text(payload.begin(), payload.end());
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') {
        // Said here in a message's words; the API's own checks follow.
        if (valid_utf8(text) && text.size() <= kMaxTextBody &&
            !json::accept(text.begin(), text.end())) {
            throw epd::BadInput(
                "the message starts with { but is not JSON: send {\"text\": ...} as JSON, or "
                "plain text that does not start with {");
        }
        return text;
    }
    if (text.size() > kMaxTextBody) {
        throw epd::BadInput("the text is larger than " + std::to_string(kMaxTextBody >> 10) +
                            " KiB");
    }
    if (!valid_utf8(text)) {
        throw epd::BadInput(kNotUtf8);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return json{{"text", text}}.dump();
}

// A message's payload as one word or address: without the white space around it (a shell's
// line end), within `longest` bytes, UTF-8.
std::string word_of(const std::vector<std::uint8_t>& payload, std::size_t longest,
                    const char* what) {
    std::string word(payload.begin(), payload.end());
    const std::size_t first = word.find_first_not_of(" \t\r\n");
    const std::size_t last = word.find_last_not_of(" \t\r\n");
    word = first == std::string::npos ? "" : word.substr(first, last - first + 1);
    if (word.size() > longest) {
        throw epd::BadInput(std::string(what) + " longer than " + std::to_string(longest) +
                            " bytes");
    }
    if (!valid_utf8(word)) {
        throw epd::BadInput(kNotUtf8);
    }
    return word;
}

// A client with what every connection of this node shares: the protocol, the credentials and
// TLS. Null when libmosquitto cannot make one.
mosquitto* new_client(const MqttOptions& o, const std::string& id, bool keep_session, void* self,
                      std::string& error) {
    std::call_once(g_library, [] { mosquitto_lib_init(); });
    mosquitto* mosq = mosquitto_new(id.c_str(), !keep_session, self);
    if (mosq == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // This program runs the network loop on its own thread and publishes from others.
    mosquitto_threaded_set(mosq, true);
    int rc = MOSQ_ERR_SUCCESS;
    if (!o.user.empty()) {
        rc = mosquitto_username_pw_set(mosq, o.user.c_str(),
                                       o.password.empty() ? nullptr : o.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && o.tls) {
        rc = o.ca_file.empty()
                 ? mosquitto_tls_set(mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                 : mosquitto_tls_set(mosq, o.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "TLS or credentials not taken: " + error_text(rc);
        mosquitto_destroy(mosq);
        return nullptr;
    }
    return mosq;
}

std::string broker_url(const MqttOptions& o) {
    const bool v6 = o.host.find(':') != std::string::npos;
    return std::string(o.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + o.host +
           (v6 ? "]" : "") + ":" + std::to_string(o.port);
}

void say(const std::string& line) {
    std::fprintf(stderr, "epd-serve: mqtt: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

MqttBridge::MqttBridge(Controls& controls, MqttOptions options, const Intake& intake)
    : controls_(controls),
      service_(controls.service),
      options_(std::move(options)),
      max_payload_(intake.max_upload),
      palette_dir_(intake.palette_dir),
      topics_(options_.node),
      retry_(kFirstRetry) {}

MqttBridge::~MqttBridge() {
    if (stop() && mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

void MqttBridge::start() {
    std::string error;
    mosq_ = new_client(options_, "epd-serve-" + options_.node, true, this, error);
    if (mosq_ == nullptr) {
        say(error + "; the service runs without MQTT");
        return;
    }
    const std::string offline = "offline";
    mosquitto_will_set_v5(mosq_, topics_.availability.c_str(), static_cast<int>(offline.size()),
                          offline.data(), kQos, true, nullptr);
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_message_v5_callback_set(mosq_, on_message);
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
        if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
            static_cast<MqttBridge*>(self)->library_error_ = text;
        }
    });
    running_ = 2;
    const auto ending = [this] {
        const std::lock_guard lock(mutex_);
        --running_;
        wake_.notify_all();
    };
    network_ = std::thread([this, ending] {
        run();
        ending();
    });
    converter_ = std::thread([this, ending] {
        intake();
        ending();
    });
}

bool MqttBridge::stop() {
    std::unique_lock lock(mutex_);
    if (!stopped_) {
        stop_ = true;
        wake_.notify_all();
        stopped_ = wake_.wait_for(lock, kGoodbyeTime + kStopRoom, [this] { return running_ == 0; });
        lock.unlock();
        for (std::thread* t : {&network_, &converter_}) {
            if (t->joinable()) {
                stopped_ ? t->join() : t->detach();
            }
        }
        return stopped_;
    }
    return true;
}

// ---- The network thread -------------------------------------------------------------------

bool MqttBridge::connect() {
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpiry);
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                 static_cast<std::uint32_t>(max_payload_ + kPacketRoom));
    const int rc = mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), options_.port,
                                             kKeepAlive, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        wait_before_retry("cannot reach " + broker_url(options_) + ": " + error_text(rc));
        return false;
    }
    return true;
}

void MqttBridge::wait_before_retry(const std::string& reason) {
    if (short_lived_ >= kShortLived) {
        short_lived_ = 0;
        const std::string why =
            "the broker ends each connection soon after taking it: is another "
            "service using node id " +
            options_.node + "? give each its own --mqtt-node";
        if (!said_twin_) {
            say(why + "; trying again every " + std::to_string(kTakenOverWait.count() / 60000) +
                " min");
            said_twin_ = true;
        }
        {
            const std::lock_guard lock(mutex_);
            last_error_ = error_payload(why, "mqtt");
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kTakenOverWait, [this] { return stop_; });
        return;
    }
    const std::string why =
        reason + (library_error_.empty() ? "" : " (" + std::exchange(library_error_, "") + ")");
    if (why != last_trouble_) {
        say(why + "; trying again, at intervals growing to " +
            std::to_string(kLongestRetry.count() / 1000) + " s");
        last_trouble_ = why;
    }
    static thread_local std::minstd_rand random{std::random_device{}()};
    const milliseconds wait = retry_ + milliseconds(random() % (retry_.count() / 4 + 1));
    retry_ = std::min(retry_ * 2, kLongestRetry);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [this] { return stop_; });
}

void MqttBridge::run() {
    auto polled = SteadyClock::now() - kStatePoll;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_) {
                break;
            }
        }
        if (!linked_) {
            linked_ = connect();
            continue;
        }
        const int rc = mosquitto_loop(mosq_, kLoopWaitMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            linked_ = false;
            const bool was = std::exchange(connected_, false);
            if (was && SteadyClock::now() - connected_at_ < kSteady) {
                ++short_lived_;
            } else if (was) {
                short_lived_ = 0;
                retry_ = kFirstRetry;
            }
            wait_before_retry(!refusal_.empty() ? std::exchange(refusal_, "")
                              : was             ? "lost the broker: " + error_text(rc)
                                    : "the broker closed the connection: " + error_text(rc));
            continue;
        }
        const auto now = SteadyClock::now();
        if (connected_ && (!published_ || now - polled >= kStatePoll)) {
            polled = now;
            try {
                publish_changes();
            } catch (const std::exception& e) {
                say(std::string("the state is not published: ") + e.what());
            }
        }
    }
    say_goodbye();
}

void MqttBridge::on_connect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*) {
    auto& b = *static_cast<MqttBridge*>(self);
    if (rc != 0) {
        // The broker closes the connection next; the loop then tries again later.
        b.refusal_ =
            "the broker refused the connection: " + std::string(mosquitto_reason_string(rc));
        return;
    }
    b.connected_ = true;
    b.connected_at_ = SteadyClock::now();
    b.last_trouble_.clear();
    for (const bool all : {false, true}) {
        for (const VerbInfo& v : kVerbs) {
            if (v.no_mqtt == nullptr) {
                mosquitto_subscribe_v5(b.mosq_, nullptr, b.topics_.command(v, all).c_str(), kQos,
                                       kCommandSubscription, nullptr);
            }
        }
    }
    mosquitto_subscribe_v5(b.mosq_, nullptr, kHomeAssistantStatus, kQos, 0, nullptr);
    if (!std::exchange(b.earlier_looked_at_, true)) {
        mosquitto_subscribe_v5(b.mosq_, nullptr, b.topics_.earlier_discovery.c_str(), kQos, 0,
                               nullptr);
    }
    // The broker takes these after the subscriptions: who sees "online" may send at once.
    b.publish_discovery();
    b.publish(b.topics_.availability, std::string("online"));
    // A broker that kept this client's session kept its retained state too; one that did not
    // (restarted without persistence) is told all of it again, at the loop's next turn.
    if ((flags & kSessionPresent) == 0) {
        b.published_.reset();
    }
    say("connected to " + broker_url(b.options_) + " as " + b.topics_.base);
}

void MqttBridge::on_message(mosquitto*, void* self, const mosquitto_message* message,
                            const mosquitto_property* props) {
    auto& b = *static_cast<MqttBridge*>(self);
    // Nothing may leave a callback of the C library's; nothing a message does is fatal.
    try {
        b.take(*message, props);
    } catch (const std::bad_alloc&) {
        b.report(message->topic, "out of memory for this message");
    } catch (const std::exception& e) {
        b.report(message->topic, e.what());
    }
}

void MqttBridge::take(const mosquitto_message& message, const mosquitto_property* props) {
    const std::string topic = message.topic;
    if (topic == kHomeAssistantStatus) {
        const std::string said(static_cast<const char*>(message.payload),
                               static_cast<std::size_t>(message.payloadlen));
        if (said == "online") {
            static thread_local std::minstd_rand random{std::random_device{}()};
            discovery_due_ = SteadyClock::now() + kDiscoveryDelayLeast +
                             milliseconds(random() % kDiscoveryDelaySpread.count());
        }
        return;
    }
    if (topic == topics_.earlier_discovery) {
        const std::string said(static_cast<const char*>(message.payload),
                               static_cast<std::size_t>(message.payloadlen));
        if (message.retain && is_our_earlier_config(topics_, said)) {
            publish(topic, std::vector<std::uint8_t>());
            mosquitto_unsubscribe_v5(mosq_, nullptr, topic.c_str(), nullptr);
        }
        return;
    }
    const VerbInfo* verb = nullptr;
    for (const bool all : {false, true}) {
        for (const VerbInfo& v : kVerbs) {
            if (v.no_mqtt == nullptr && topic == topics_.command(v, all)) {
                verb = &v;
            }
        }
    }
    if (verb == nullptr) {
        return;
    }
    if (message.retain) {
        // A retained command would be carried out again by every panel that subscribes later.
        // An empty one is someone clearing it.
        if (message.payloadlen > 0) {
            report(topic, "a retained command is not taken: publish it without retain");
        }
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(message.payload);
    const auto size = static_cast<std::size_t>(message.payloadlen);
    // A word and an address are short; what is longer is none, and is not copied.
    const std::size_t longest = verb->takes == Takes::Word      ? kLongestWord
                                : verb->takes == Takes::Address ? kLongestAddress
                                                                : max_payload_;
    if (verb->takes != Takes::Nothing && size > longest) {
        report(topic, verb->takes == Takes::Word || verb->takes == Takes::Address
                          ? "the message is longer than " + std::to_string(longest) + " bytes"
                          : too_large(max_payload_));
        return;
    }
    if (verb->takes == Takes::Nothing || verb->takes == Takes::Word) {
        const std::string word =
            verb->takes == Takes::Word
                ? word_of(std::vector<std::uint8_t>(bytes, bytes + size), kLongestWord, "a word")
                : "";
        control(*verb, topic, word);
        return;
    }
    Command command{verb, topic, {}, {}};
    command.payload.assign(bytes, bytes + size);
    // A picture's converter options come as user properties, as the HTTP side's query.
    char* name = nullptr;
    char* value = nullptr;
    for (const mosquitto_property* p = mosquitto_property_read_string_pair(
             props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         p != nullptr;
         p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
        command.options.emplace(name, value);
        std::free(name);
        std::free(value);
    }
    {
        const std::lock_guard lock(mutex_);
        // The service shows the newest picture too: an older one not yet converted goes.
        pending_ = std::move(command);
    }
    wake_.notify_all();
}

void MqttBridge::control(const VerbInfo& verb, const std::string& topic, const std::string& word) {
    try {
        if (verb.takes == Takes::Word) {
            verb.set(controls_, word);
        } else {
            verb.act(controls_);
        }
    } catch (const epd::BadInput& e) {
        report(topic, e.what());
    } catch (const NothingToDo& e) {
        report(topic, e.what());
    } catch (const TryAgain& e) {
        report(topic, e.what());
    }
}

void MqttBridge::report(const std::string& topic, const std::string& message) {
    say(topic + ": " + message);
    const std::string payload = error_payload(message, topic);
    const std::lock_guard lock(mutex_);
    last_error_ = payload;
}

void MqttBridge::publish_changes() {
    const Status s = service_.status();
    if (s.last_error != service_error_) {
        service_error_ = s.last_error;
        if (!s.last_error.empty()) {
            // The service has said it on standard error already.
            const std::lock_guard lock(mutex_);
            last_error_ = error_payload(s.last_error, "refresh");
        }
    }
    Published now;
    now.state = state_name(s.state);
    now.shown = s.shown.has_value();
    now.shown_id = s.shown_id;
    now.last_refresh = s.shown ? iso_time(s.shown_since) : "";
    if (s.shown) {
        now.shown_about =
            json{{"what", s.shown->what}, {"text", s.shown->text}, {"since", now.last_refresh}}
                .dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // A picture that waits out the interval, else the playlist's next change. Only a time
    // still to come: once the interval is over, or while a refresh is under way (its end
    // unknown), the soonest is "now", which says nothing and changes every second.
    const json planned =
        controls_.playlist != nullptr ? controls_.playlist->summary() : json::object();
    const auto said = [&planned](const char* key) {
        return planned.contains(key) && planned[key].is_string() ? planned[key].get<std::string>()
                                                                 : "";
    };
    if (s.state == State::Waiting && s.next_refresh && *s.next_refresh > Clock::now()) {
        now.next_refresh = iso_time(*s.next_refresh);
    } else {
        now.next_refresh = said("next_change");
    }
    if (controls_.playlist != nullptr) {
        now.paused = planned.value("paused", false) ? "ON" : "OFF";
        // Only an option of the select's: a playlist a new configuration no longer has is
        // unknown.
        const std::string current = said("playlist");
        const std::vector<std::string> names = controls_.playlist->names();
        if (std::find(names.begin(), names.end(), current) != names.end()) {
            now.playlist = current;
        }
    }
    if (const std::string error = said("last_error"); error != playlist_error_) {
        playlist_error_ = error;
        if (!error.empty()) {
            const std::lock_guard lock(mutex_);
            last_error_ = error_payload(error, "playlist");
        }
    }
    {
        const std::lock_guard lock(mutex_);
        now.error = last_error_;
    }
    // Retained messages stay on the broker across this client's reconnections: each is sent
    // when its value changes, all of them again only to a broker that kept no session of ours
    // (it restarted and lost what it held). None is sent before it has a value: an empty
    // message is what a timestamp sensor logs as an invalid state and an image entity takes for
    // its picture. A value that goes away is "None", which Home Assistant reads as unknown.
    const bool all = !published_;
    const Published before = published_.value_or(Published{});
    const auto changed = [&](const std::string& topic, const std::string& value,
                             const std::string& was) {
        if (value.empty()) {
            if (!was.empty()) {
                publish(topic, std::string(kUnknown));
            }
        } else if (all || value != was) {
            publish(topic, value);
        }
    };
    if (s.shown && (all || !before.shown || now.shown_id != before.shown_id)) {
        publish(topics_.frame, epdconv::preview_png(s.shown->stored, s.shown->landscape));
    }
    changed(topics_.shown, now.shown_about, before.shown_about);
    changed(topics_.last_refresh, now.last_refresh, before.last_refresh);
    changed(topics_.state_of(verb_info(Verb::Paused)), now.paused, before.paused);
    changed(topics_.state_of(verb_info(Verb::Playlist)), now.playlist, before.playlist);
    changed(topics_.next_refresh, now.next_refresh, before.next_refresh);
    changed(topics_.error, now.error, before.error);
    // The state last, so that who sees "idle" finds the frame and the times already there.
    if (all || now.state != before.state) {
        publish(topics_.state, now.state);
    }
    published_ = now;

    // A configuration read again may name other playlists: the select's options change.
    if ((discovery_due_ && SteadyClock::now() >= *discovery_due_) ||
        (controls_.playlist != nullptr && controls_.playlist->names() != discovery_names_)) {
        publish_discovery();
    }
}

void MqttBridge::publish_discovery() {
    discovery_due_.reset();
    DeviceInfo device;
    device.playlists = controls_.playlist != nullptr;
    if (device.playlists) {
        device.playlist_names = controls_.playlist->names();
    }
    device.area = options_.area;
    device.page_url = options_.page_url;
    publish(topics_.discovery, discovery_config(topics_, device));
    discovery_names_ = device.playlist_names;
}

void MqttBridge::publish(const std::string& topic, const std::string& payload) {
    publish(topic, std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

// Every message of this node's state is retained, so that a client that comes later (Home
// Assistant after a restart) finds it; an empty one clears what was there.
void MqttBridge::publish(const std::string& topic, const std::vector<std::uint8_t>& payload) {
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.empty() ? nullptr : payload.data(), kQos, true, nullptr);
}

void MqttBridge::say_goodbye() {
    if (!connected_) {
        return;
    }
    // A disconnection the client asks for sends no last will: "offline" is said here.
    publish(topics_.availability, std::string("offline"));
    const auto until = SteadyClock::now() + kGoodbyeTime;
    while (SteadyClock::now() < until && mosquitto_want_write(mosq_)) {
        if (mosquitto_loop(mosq_, kLoopWaitMs, 1) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    mosquitto_loop(mosq_, kLoopWaitMs, 1);
}

// ---- The converter thread -----------------------------------------------------------------

void MqttBridge::intake() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
        if (stop_) {
            return;
        }
        Command command = std::move(*pending_);
        pending_.reset();
        lock.unlock();
        convert(std::move(command));
        lock.lock();
    }
}

void MqttBridge::convert(Command c) {
    try {
        std::optional<Picture> picture;
        if (c.verb->takes == Takes::Address) {
            service_.submit(fetch(c));
            return;
        }
        std::optional<Service::Coming> coming;  // the panel comes up while it converts
        {
            const Service::Converting turn(service_);
            picture = c.verb->takes == Takes::Picture
                          ? convert_picture(c.payload, picture_options(c.options, palette_dir_),
                                            [&] { coming.emplace(service_); })
                          : render_text(text_request(text_request_body(c.payload)));
        }
        service_.submit(std::move(*picture));
    } catch (const epd::BadInput& e) {
        report(c.topic, e.what());
    } catch (const std::bad_alloc&) {
        report(c.topic, "out of memory for this picture");
    } catch (const std::exception& e) {
        report(c.topic, e.what());
    }
}

// Fetched as a playlist's url entry fetches: http:// and https:// only, within the size limit
// and the entry's time, the converter's options from the message's user properties.
Picture MqttBridge::fetch(const Command& c) {
    // User properties are strings: a whole number is the entry's number (its timeout), which
    // the converter's options take as they take its digits.
    json options = json::object();
    for (const auto& [name, value] : c.options) {
        const bool whole = !value.empty() && value.size() <= 9 &&
                           value.find_first_not_of("0123456789") == std::string::npos;
        options[name] = whole ? json(std::stoi(value)) : json(value);
    }
    const EntryConfig entry{"url", word_of(c.payload, kLongestAddress, "an address"), options};
    SourceSettings settings;
    settings.max_bytes = max_payload_;
    settings.palette_dir = palette_dir_;
    settings.with_converter = [this](const std::function<void()>& work) {
        const Service::Converting turn(service_);
        work();
    };
    settings.give_way = [this] {
        const std::lock_guard lock(mutex_);
        return stop_;
    };
    const std::unique_ptr<Source> source = make_source(entry, settings, c.verb->name);
    std::optional<Picture> picture = source->next(Clock::now());
    if (!picture) {
        throw epd::BadInput("the address gave no picture");
    }
    return std::move(*picture);
}

// ---- Forgetting ---------------------------------------------------------------------------

std::string MqttBridge::forget(const MqttOptions& options) {
    struct Outcome {
        int connack = -1;
        int acked = 0;
    } outcome;
    std::string error;
    mosquitto* mosq =
        new_client(options, "epd-serve-" + options.node + "-forget", false, &outcome, error);
    if (mosq == nullptr) {
        return error;
    }
    mosquitto_connect_v5_callback_set(
        mosq, [](mosquitto*, void* o, int rc, int, const mosquitto_property*) {
            static_cast<Outcome*>(o)->connack = rc;
        });
    mosquitto_publish_v5_callback_set(mosq, [](mosquitto*, void* o, int, int, const auto*) {
        ++static_cast<Outcome*>(o)->acked;
    });
    int rc = mosquitto_connect_bind_v5(mosq, options.host.c_str(), options.port, kKeepAlive,
                                       nullptr, nullptr);
    const auto until = SteadyClock::now() + kForgetTime;
    while (rc == MOSQ_ERR_SUCCESS && outcome.connack < 0 && SteadyClock::now() < until) {
        rc = mosquitto_loop(mosq, kLoopWaitMs, 1);
    }
    if (rc != MOSQ_ERR_SUCCESS || outcome.connack != 0) {
        error = rc != MOSQ_ERR_SUCCESS
                    ? "cannot reach " + broker_url(options) + ": " + error_text(rc)
                : outcome.connack > 0 ? "the broker refused the connection: " +
                                            std::string(mosquitto_reason_string(outcome.connack))
                                      : "the broker did not answer";
        mosquitto_destroy(mosq);
        return error;
    }
    const Topics t(options.node);
    const std::string cleared[] = {t.discovery,
                                   t.availability,
                                   t.frame,
                                   t.shown,
                                   t.state,
                                   t.last_refresh,
                                   t.next_refresh,
                                   t.error,
                                   t.state_of(verb_info(Verb::Paused)),
                                   t.state_of(verb_info(Verb::Playlist))};
    for (const std::string& topic : cleared) {
        mosquitto_publish_v5(mosq, nullptr, topic.c_str(), 0, nullptr, kQos, true, nullptr);
    }
    const int sent = static_cast<int>(std::size(cleared));
    while (rc == MOSQ_ERR_SUCCESS && outcome.acked < sent && SteadyClock::now() < until) {
        rc = mosquitto_loop(mosq, kLoopWaitMs, 1);
    }
    if (outcome.acked < sent) {
        error = "the broker did not take every message: " + error_text(rc);
    }
    mosquitto_disconnect_v5(mosq, 0, nullptr);
    mosquitto_loop(mosq, kLoopWaitMs, 1);
    mosquitto_destroy(mosq);
    return error;
}

}  // namespace epdserve
