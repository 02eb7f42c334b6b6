// epd-serve put together: from its options, the service on the panel, the playlists of its
// configuration, the HTTP server and the MQTT bridge, and the controls the verbs act on. The
// one owner of them all; the signals that stop it are main's.
#ifndef EPD_SERVE_APPLICATION_H
#define EPD_SERVE_APPLICATION_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mqtt.h"
#include "options.h"
#include "playlist.h"
#include "server.h"
#include "service.h"
#include "verbs.h"
#include "work_dir.h"

namespace epdserve {

class Application {
   public:
    explicit Application(Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const Options& options() const { return options_; }

    // The configuration file read and its sources made, before the panel is touched:
    // epd::BadInput naming its mistake. Nothing without --config.
    void load_configuration();
    bool has_configuration() const { return programme_.has_value() || playlist_ != nullptr; }

    // The service on `display` (which outlives it), the playlists, the server and the bridge
    // made, and the server listening: its port, or -1 with errno saying why not.
    int open(Display& display);
    // --once: the service on `display` (which outlives it) and the playlists made, without
    // the worker, the server or the bridge.
    void open_alone(Display& display);
    // Then what the playlists have due now shown, and a line on standard error saying what
    // was done: the exit status, 0 shown or nothing due, 1 the refresh or the entry failed.
    int once();
    // The worker and the bridge started.
    void start();
    // Answers requests until stop(): false when a request's thread outlived the stop.
    bool serve();
    // From another thread: the worker and the server asked to stop; the refresh under way ends.
    void stop();
    // The bridge stopped and the worker joined: false when a thread of theirs or of the server
    // is still busy (a conversion), and this object must then be left to the process's end.
    bool finish(bool served);

    // The configuration read again and put in place, the source under way giving way to it:
    // an empty text, why it was refused (the playlists go on as they were), or nullopt while
    // another reload is under way.
    std::optional<std::string> reload();

    // Also before the program dies of a signal, which runs no destructors.
    void remove_work_dir() { work_dir_.remove(); }

   private:
    SourceSettings source_settings(unsigned generation);
    void with_converter(const std::function<void()>& work);

    const Options options_;
    WorkDir work_dir_;
    std::optional<Programme> programme_;  // read, until the playlists take it

    // Each configuration read has a number; its sources give way once another is in place,
    // or once the service stops.
    std::atomic<unsigned> generation_ = 0;
    std::atomic<bool> stopping_ = false;
    std::mutex reloading_;  // one reload at a time
    // The service whose converter the playlists' conversions wait for, once it is made.
    std::atomic<Service*> converter_ = nullptr;

    std::unique_ptr<Playlist> playlist_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Controls> controls_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<MqttBridge> mqtt_;
};

}  // namespace epdserve

#endif
