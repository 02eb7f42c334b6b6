// epaper29.Panel: the panel from Python, a context manager that leaves it asleep with its lines
// released however the block ends. Waits on the panel run without the GIL, and Ctrl-C during
// one stops the panel at its next safe point, puts it to sleep and then raises
// KeyboardInterrupt.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "binding.h"

namespace epaper29py {

namespace {

using namespace std::chrono_literals;

// The driver keeps its state in globals: one call at a time, whichever Python thread it
// comes from. Taken only with the GIL released, since work under it takes the GIL to look
// for signals.
std::mutex driver;

// Set while a thread runs panel work and looks for signals: a Python signal handler that it
// runs then must not wait for the lock that the same thread holds.
thread_local bool looking_for_signals = false;

std::unique_lock<std::mutex> take_driver() {
    if (looking_for_signals) {
        throw epaper29::Error(epaper29::ErrorKind::PanelInUse, "the panel is busy",
                              "a signal handler cannot use the panel while the call it "
                              "interrupted goes on");
    }
    return std::unique_lock(driver);
}

// How often a panel operation under way looks for a signal that Python has noted.
constexpr auto kSignalPoll = 20ms;

// Asks the panel operation under way to stop at its next safe point: no new frame started, a
// frame half sent not refreshed, a refresh under way waited out. Withdrawn once the panel is
// asleep, so that a program that catches KeyboardInterrupt can go on using the panel.
void ask_driver_to_stop() {
    epaper29::request_stop(SIGINT);
}

// After the first signal: one warning on the logger (on standard error when logging is not set
// up) saying what the program waits for, and the stop signals' default action meanwhile, so that
// a second one quits at once. Put back as it was when the panel is safe.
class SecondSignalQuits {
   public:
    explicit SecondSignalQuits(const epaper29::Panel& panel) {
        const auto bound_s = (2 * panel.busy_timeout().count() + 999) / 1000;
        tell_the_user("stopping: waiting for the panel to finish and go to sleep (at most " +
                      std::to_string(bound_s) +
                      " s); a second signal quits at once and may leave the panel powered");
        struct sigaction quit {};
        quit.sa_handler = SIG_DFL;
        sigemptyset(&quit.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], nullptr, &was_[i]);
            if (was_[i].sa_handler != SIG_IGN) {
                sigaction(kSignals[i], &quit, nullptr);
            }
        }
    }
    ~SecondSignalQuits() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &was_[i], nullptr);
        }
    }
    SecondSignalQuits(const SecondSignalQuits&) = delete;
    SecondSignalQuits& operator=(const SecondSignalQuits&) = delete;

   private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction was_[3]{};
};

// Runs the Python handlers of the signals that came since the last look (from a thread that
// does not hold the GIL). True when one raised, KeyboardInterrupt for Ctrl-C: that exception
// is then pending.
bool python_signalled() {
    const py::gil_scoped_acquire locked;
    looking_for_signals = true;
    const bool raised = PyErr_CheckSignals() != 0;
    looking_for_signals = false;
    return raised;
}

class PyPanel {
   public:
    explicit PyPanel(const epaper29::Panel::Options& options) {
        py::gil_scoped_release unlocked;
        const auto lock = take_driver();
        panel_.emplace(options);
    }
    ~PyPanel() {
        // Taken with the GIL held: the only work that takes the GIL under the lock is this
        // panel's own, and no thread is in it now, as each call holds a reference to it.
        if (panel_) {
            const std::lock_guard lock(driver);
            panel_.reset();
        }
    }

    // Runs `operation` on the panel without the GIL, on a thread of its own, while this one
    // looks for signals. After a signal the panel is left asleep and Python's exception for it
    // (KeyboardInterrupt for Ctrl-C) is raised.
    template <typename Operation>
    void run(Operation operation) {
        std::exception_ptr failure;
        bool signalled = false;
        {
            py::gil_scoped_release unlocked;
            const auto lock = take_driver();
            // Looked up under the lock: another thread may have closed it meanwhile.
            epaper29::Panel& panel = open_panel();
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            std::optional<SecondSignalQuits> quits;
            std::thread worker([&] {
                try {
                    operation(panel);
                } catch (...) {
                    failure = std::current_exception();
                }
                const std::lock_guard finished(m);
                done = true;
                cv.notify_one();
            });
            std::unique_lock wait(m);
            while (!cv.wait_for(wait, kSignalPoll, [&] { return done; })) {
                if (signalled) {
                    continue;
                }
                wait.unlock();
                signalled = python_signalled();
                if (signalled) {
                    ask_driver_to_stop();
                    quits.emplace(panel);
                }
                wait.lock();
            }
            wait.unlock();
            worker.join();
            // A signal may have come after the last look, as late as the operation's end.
            if (!signalled) {
                signalled = python_signalled();
            }
            if (signalled) {
                if (!quits) {
                    quits.emplace(panel);
                }
                try {
                    panel.sleep();
                } catch (const epaper29::Error&) {
                    // A wait that failed has left the panel held in reset, which is safe too.
                }
                epaper29::clear_stop();
            }
        }
        if (signalled) {
            throw py::error_already_set();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void sleep() {
        py::gil_scoped_release unlocked;
        const auto lock = take_driver();
        open_panel().sleep();
    }

    void close() {
        py::gil_scoped_release unlocked;
        const auto lock = take_driver();
        panel_.reset();
    }

    bool asleep() const {
        py::gil_scoped_release unlocked;
        const auto lock = take_driver();
        return !panel_ || panel_->asleep();
    }
    bool closed() const {
        py::gil_scoped_release unlocked;
        const auto lock = take_driver();
        return !panel_;
    }

   private:
    epaper29::Panel& open_panel() {
        if (!panel_) {
            throw epaper29::Error(epaper29::ErrorKind::Moved, "the panel is closed",
                                  "open a new epaper29.Panel() to use the panel again");
        }
        return *panel_;
    }

    std::optional<epaper29::Panel> panel_;
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts up a Frame, a picture to convert with the keyword options (as epd-show does) or a
// stored picture's file (.bin). Bytes are refused: whether they are a picture file or a stored
// picture is said by Frame.from_stored() or convert().
void show(PyPanel& self, py::handle picture, bool stay_awake, const ConvertKeywords& options) {
    const epaper29::After after = stay_awake ? epaper29::After::StayAwake : epaper29::After::Sleep;
    if (py::isinstance<epaper29::Frame>(picture)) {
        if (options.any_given()) {
            throw epaper29::BadInput("options for converting a picture do not apply to a Frame");
        }
        // A copy, so that no other thread draws on it while it goes up.
        const epaper29::Frame frame = picture.cast<const epaper29::Frame&>();
        self.run([&frame, after](epaper29::Panel& panel) { panel.show(frame, after); });
        return;
    }
    const PictureKind kind = kind_of_picture(picture);
    const std::string takes =
        "Panel.show takes a Frame, a Pillow image, an array of pixels or a path, not " +
        type_name(picture);
    if (kind == PictureKind::Bytes) {
        throw py::type_error(takes +
                             ": for a stored picture's 16,128 bytes, show "
                             "Frame.from_stored(data, rotation); for a picture file's bytes, "
                             "Frame.from_image(PIL.Image.open(io.BytesIO(data)))");
    }
    if (kind == PictureKind::Other) {
        throw py::type_error(takes);
    }
    const bool stored_file = kind == PictureKind::Path && ends_with(file_path(picture), ".bin");
    if (stored_file) {
        if (options.any_given()) {
            throw epaper29::BadInput(
                "options for converting a picture do not apply to a stored picture");
        }
    }
    // Read, and checked, before the panel is touched.
    const epaper29::Stored stored = stored_file ? epaper29::Stored::load(file_path(picture))
                                                : stored_from_picture(picture, options);
    self.run([&stored, after](epaper29::Panel& panel) { panel.show_stored(stored, after); });
}

// A line number, SPI device or speed as the C++ layer takes it (an unsigned 32-bit number; one
// the board does not have fails as the board brings it up).
std::uint32_t wiring_number(long long value, const char* name) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        throw epaper29::BadInput(std::string(name) + " " + std::to_string(value) +
                                 " is out of range: 0 or more");
    }
    return static_cast<std::uint32_t>(value);
}

std::unique_ptr<PyPanel> open_panel(long long reset_line, long long dc_line, long long busy_line,
                                    long long spi_device, long long spi_channel,
                                    long long spi_speed_hz, std::optional<double> busy_timeout) {
    epaper29::Panel::Options options;
    options.reset_line = wiring_number(reset_line, "reset_line");
    options.dc_line = wiring_number(dc_line, "dc_line");
    options.busy_line = wiring_number(busy_line, "busy_line");
    options.spi_device = wiring_number(spi_device, "spi_device");
    options.spi_channel = wiring_number(spi_channel, "spi_channel");
    options.spi_speed_hz = wiring_number(spi_speed_hz, "spi_speed_hz");
    if (busy_timeout) {
        // The driver counts the wait in 32-bit milliseconds.
        constexpr double kMostSeconds = std::numeric_limits<std::uint32_t>::max() / 1000.0;
        if (!(*busy_timeout >= 0.001 && *busy_timeout <= kMostSeconds)) {
            throw epaper29::BadInput("busy_timeout " +
                                     py::repr(py::float_(*busy_timeout)).cast<std::string>() +
                                     " is out of range: 0.001 s or more");
        }
        options.busy_timeout = std::chrono::milliseconds(std::llround(*busy_timeout * 1000));
    }
    return std::make_unique<PyPanel>(options);
}

}  // namespace

void define_panel(py::module_& m) {
    py::class_<PyPanel>(
        m, "Panel",
        "The panel. Opening it opens the GPIO chip, claims the panel's lines and opens SPI, or "
        "raises Error. Use it in a with block: however the block ends, the panel is put into "
        "deep sleep and the lines and SPI are released. One Panel is open at a time.")
        .def(py::init(&open_panel), py::kw_only(), py::arg("reset_line") = 17,
             py::arg("dc_line") = 25, py::arg("busy_line") = 24, py::arg("spi_device") = 0,
             py::arg("spi_channel") = 0, py::arg("spi_speed_hz") = 8'000'000,
             py::arg("busy_timeout") = py::none(),
             "__init__(self, /, *, reset_line=17, dc_line=25, busy_line=24, spi_device=0, "
             "spi_channel=0, spi_speed_hz=8000000, busy_timeout=None)\n--\n\n"
             "The panel wired as given: by default, as it usually is (GPIO 17, 25 and 24, SPI "
             "0.0 at 8 MHz). busy_timeout is how long, in seconds, the panel may stay busy (a "
             "refresh takes 20-30 s, longer in the cold); None: 60 s, or EPD_BUSY_TIMEOUT_MS "
             "from the environment.")
        .def(
            "__enter__", [](PyPanel& self) -> PyPanel& { return self; },
            py::return_value_policy::reference, "__enter__(self, /)\n--\n\n")
        .def(
            "__exit__",
            [](PyPanel& self, py::handle, py::handle, py::handle) {
                self.close();
                return false;
            },
            py::arg("type"), py::arg("value"), py::arg("traceback"),
            "__exit__(self, /, type, value, traceback)\n--\n\n")
        .def(
            "show",
            [](PyPanel& self, py::object picture, bool stay_awake, py::object orientation,
               py::object fit, py::object dither, py::object palette, py::object exposure,
               py::object contrast, py::object saturation, py::object tone, py::object auto_tone) {
                show(self, picture, stay_awake,
                     {orientation, fit, dither, palette, exposure, contrast, saturation, tone,
                      auto_tone});
            },
            py::arg("picture"), py::kw_only(), py::arg("stay_awake") = false, EPD_CONVERT_KEYWORDS,
            "show(self, /, picture, *, stay_awake=False, orientation=None, fit=None, "
            "dither=None, palette=None, exposure=None, contrast=None, saturation=None, "
            "tone=None, auto_tone=None)\n--\n\n"
            "Wakes the panel, puts up a Frame, a Pillow image, an array of pixels or a picture "
            "file (those converted with convert()'s options) or a stored picture's .bin file, "
            "refreshes it (20-30 s on the panel) and puts it into deep sleep, unless stay_awake "
            "keeps it powered for a quick next picture.")
        .def(
            "fill",
            [](PyPanel& self, py::handle ink, bool stay_awake) {
                const epaper29::Colour colour = colour_of(ink, "colour");
                const epaper29::After after =
                    stay_awake ? epaper29::After::StayAwake : epaper29::After::Sleep;
                self.run([colour, after](epaper29::Panel& panel) { panel.fill(colour, after); });
            },
            py::arg("colour"), py::arg("stay_awake") = false,
            "fill(self, /, colour, stay_awake=False)\n--\n\n"
            "Wakes the panel, shows one ink all over and puts it to sleep, unless stay_awake.")
        .def("sleep", &PyPanel::sleep,
             "sleep(self, /)\n--\n\nDeep sleep: the panel keeps its picture and draws no power. "
             "The next show wakes "
             "it.")
        .def_property_readonly("asleep", &PyPanel::asleep)
        .def_property_readonly("closed", &PyPanel::closed)
        // The panel's pixels as it stands (portrait), as Pillow sizes an image; a landscape
        // Frame or canvas() is 384 x 168.
        .def_property_readonly(
            "width", [](const PyPanel&) { return epaper29::panel_width; },
            "The panel's width in pixels as it stands: 168.")
        .def_property_readonly(
            "height", [](const PyPanel&) { return epaper29::panel_height; },
            "The panel's height in pixels as it stands: 384.")
        .def_property_readonly(
            "size",
            [](const PyPanel&) {
                return py::make_tuple(epaper29::panel_width, epaper29::panel_height);
            },
            "(width, height), as Pillow's Image.size: (168, 384).")
        .def("close", &PyPanel::close,
             "close(self, /)\n--\n\nPuts the panel into deep sleep and releases its lines and SPI; "
             "the Panel can no "
             "longer be used. Closing again does nothing.");
}

}  // namespace epaper29py
