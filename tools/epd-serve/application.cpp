/*
 * Builds the service, playlists, server and bridge in order of dependence and takes them down
 * again. load_configuration() comes first, then either open_alone() and once() for a single turn,
 * or open(), start() and serve() for a lasting run, which stop() ends and finish() winds up. The
 * sources hold callbacks into this object, through which they learn that they should give way and
 * take turns at converting. Two atomics, a generation number and a stop flag, carry that news
 * between threads.
 */
#include "application.h"

#include <cstdio>

#include "http.h"

namespace epdserve {

Application::Application(Options options) : options_(std::move(options)) {}

// Also runs when no worker was started, as after open_alone(), and when finish() has already
// stopped and joined it, so both calls have to bear that.
Application::~Application() {
    if (service_) {
        service_->request_stop();
        service_->join();
    }
}

SourceSettings Application::source_settings(unsigned generation) {
    SourceSettings s;
    // True once the service stops or another generation is in place: a source made under 0 gives
    // way when generation_ becomes 1. The callbacks capture this object, so the settings must not
    // outlive it.
    s.give_way = [this, generation] {
        return stopping_.load() || generation_.load() != generation;
    };
    s.max_bytes = options_.intake.max_upload;
    s.browser = find_browser(options_.browser);
    s.work_dir = work_dir_.path();
    s.palette_dir = options_.intake.palette_dir;
    s.with_converter = [this](const std::function<void()>& work) { with_converter(work); };
    return s;
}

void Application::with_converter(const std::function<void()>& work) {
    // The turn lasts as long as the work, ending with the scope even if the work throws. Without a
    // service, as while the first configuration is loaded, there is nothing to take turns with.
    if (Service* service = converter_.load(); service != nullptr) {
        const Service::Converting turn(*service);
        work();
    } else {
        work();
    }
}

void Application::load_configuration() {
    WorkDir::sweep();
    if (!options_.config.empty()) {
        // Number 0 matches the initial generation_, so these sources are current from the start.
        programme_ = load_programme(options_.config, source_settings(0));
    }
}

std::optional<std::string> Application::reload() {
    if (!playlist_) {
        return std::string();
    }
    // Tried, not waited for, so a second caller gets its answer at once. The next number is worked
    // out under this lock, so two reloads cannot pick the same one.
    const std::unique_lock one(reloading_, std::try_to_lock);
    if (!one.owns_lock()) {
        return std::nullopt;
    }
    try {
        const unsigned next = generation_.load() + 1;
        Programme fresh = load_programme(options_.config, source_settings(next));
        // Raised only after the load has succeeded. A file that fails to load leaves the number
        // alone, and the source under way carries on.
        generation_ = next;  // the source under way gives way
        playlist_->replace(std::move(fresh));
        std::fprintf(stderr, "epd-serve: %s read again\n", options_.config.c_str());
        return "";
    } catch (const std::exception& e) {
        std::fprintf(stderr, "epd-serve: %s; the playlists go on as they were\n", e.what());
        return e.what();
    }
}

void Application::open_alone(Display& display) {
    service_ = std::make_unique<Service>(display, options_.http.min_interval, options_.state_dir);
    if (programme_) {
        playlist_ =
            std::make_unique<Playlist>(std::move(*programme_), system_time(), options_.state_dir);
        // Moving out of an optional leaves it engaged, so it is emptied by hand.
        programme_.reset();
        converter_ = service_.get();
        playlist_->attach(*service_);
        // The service keeps a plain pointer here; playlist_ is declared before service_ and so is
        // destroyed after it.
        service_->set_feed(playlist_.get());
    }
}

int Application::once() {
    // Takes the turn on the calling thread, and reads the status afterwards so that it describes
    // this turn's outcome.
    const Service::Turn turn = service_->turn();
    const Status s = service_->status();
    // An empty object stands in when there are no playlists, because value() throws on JSON that
    // is not an object.
    const nlohmann::json planned = playlist_ ? playlist_->summary() : nlohmann::json::object();
    const auto next = [&planned] {
        const auto& at = planned.value("next_change", nlohmann::json());
        return at.is_string() ? "; the next change is at " + at.get<std::string>() : std::string();
    };
    switch (turn) {
        case Service::Turn::Shown:
            std::fprintf(stderr, "epd-serve: shown: %s%s\n", s.shown->what.c_str(), next().c_str());
            return 0;
        case Service::Turn::Same:
            std::fprintf(stderr, "epd-serve: the panel shows it already: %s%s\n",
                         s.shown->what.c_str(), next().c_str());
            return 0;
        case Service::Turn::Unmade:
            // Unmade is a failure only if the playlists recorded an error; otherwise it counts as
            // nothing due.
            if (planned.contains("last_error")) {
                return 1;  // the playlist said why
            }
            [[fallthrough]];
        case Service::Turn::NotDue:
            std::fprintf(stderr, "epd-serve: nothing is due%s\n", next().c_str());
            return 0;
        case Service::Turn::Failed:
            return 1;  // the service said why
    }
    return 1;
}

int Application::open(Display& display) {
    open_alone(display);
    // The controls hold a reference to the service and a pointer to the playlists, null without a
    // configuration, so open_alone() has to come first.
    controls_ = std::make_unique<Controls>(
        Controls{*service_, playlist_.get(), [this] { return reload(); }});
    ConnectionLimits limits;
    limits.body_bytes = options_.intake.max_upload;
    server_ = std::make_unique<Server>(limits);
    add_routes(*server_, *controls_, options_.intake, options_.http);
    if (options_.mqtt.enabled) {
        mqtt_ = std::make_unique<MqttBridge>(*controls_, options_.mqtt, options_.intake);
    }
    return server_->listen_on(options_.host, options_.port);
}

void Application::start() {
    service_->start();
    if (mqtt_) {
        mqtt_->start();
    }
}

bool Application::serve() {
    return server_->serve();
}

void Application::stop() {
    // Set before the service is asked to stop, so that a source under way already sees it and
    // gives way.
    stopping_ = true;
    if (service_) {
        service_->request_stop();
    }
    if (server_) {
        server_->shut_down();
    }
}

bool Application::finish(bool served) {
    bool ended = served;
    // A bridge that will not stop does not cut this short: the worker is still joined, and only
    // the result tells the caller.
    if (mqtt_ && !mqtt_->stop()) {
        ended = false;  // its conversion under way still uses the service and the playlists
    }
    if (service_) {
        service_->request_stop();
        service_->join();
    }
    converter_ = nullptr;
    return ended;
}

}  // namespace epdserve
