// The board's settings, from the environment.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "epd_sim.h"

namespace epdsim {
namespace {

std::optional<int> env_int(const char* name, const char* value) {
    int parsed = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, parsed);
    if (ec != std::errc() || ptr != end || parsed < 0) {
        std::fprintf(stderr, "epd-sim: ignoring %s=%s: not a whole number of 0 or more\n", name,
                     value);
        return std::nullopt;
    }
    return parsed;
}

// A setting that names one of `choices`: stored in `value`, or, when it names none of them,
// named on standard error with the choices there are ("use a, b or c"), `value` kept.
template <typename T>
void env_choice(const char* name, std::initializer_list<std::pair<std::string_view, T>> choices,
                T& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return;
    }
    std::string names;
    std::size_t i = 0;
    for (const auto& [word, choice] : choices) {
        if (word == text) {
            value = choice;
            return;
        }
        names += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(word);
        ++i;
    }
    std::fprintf(stderr, "epd-sim: ignoring %s=%s: use %s\n", name, text, names.c_str());
}

}  // namespace

std::string default_run_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/epd-sim";
    }
    return "/tmp/epd-sim-" + std::to_string(::geteuid());
}

std::string program_name() {
    return program_invocation_short_name;
}

Config config_from_environment() {
    Config c;
    env_choice("EPD_SIM_BOARD",
               {{"pi3", Board::Pi3},
                {"pi4", Board::Pi4},
                {"pi5-old", Board::Pi5Old},
                {"pi5", Board::Pi5},
                {"pi5-link", Board::Pi5Link}},
               c.board);
    env_choice("EPD_SIM_FAULT",
               {{"no-gpiochip", Fault::NoGpiochip},
                {"no-spi", Fault::NoSpi},
                {"busy-stuck", Fault::BusyStuck},
                {"lines-busy", Fault::LinesBusy},
                {"no-access", Fault::NoAccess}},
               c.fault);
    if (const char* v = std::getenv("EPD_SIM_REFRESH_MS"); v != nullptr && *v != '\0') {
        if (auto ms = env_int("EPD_SIM_REFRESH_MS", v)) {
            c.timings.refresh = std::chrono::milliseconds(*ms);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_DIR"); v != nullptr) {
        c.picture_dir = v;
    }
    if (const char* v = std::getenv("EPD_SIM_ROTATE"); v != nullptr && *v != '\0') {
        if (auto deg = env_int("EPD_SIM_ROTATE", v)) {
            if (*deg % 90 == 0 && *deg < 360) {
                c.rotate = *deg;
            } else {
                std::fprintf(stderr, "epd-sim: ignoring EPD_SIM_ROTATE=%s: use 0, 90, 180 or 270\n",
                             v);
            }
        }
    }
    if (const char* v = std::getenv("EPD_SIM_SIGNAL"); v != nullptr && *v != '\0') {
        static const std::map<std::string_view, int> kSignals = {
            {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"KILL", SIGKILL}};
        static const std::map<std::string_view, Config::Phase> kPhases = {
            {"bring-up", Config::Phase::BringUp},
            {"upload", Config::Phase::Upload},
            {"refresh", Config::Phase::Refresh},
            {"pause", Config::Phase::Pause}};
        const std::string_view text(v);
        const auto at = text.find('@');
        const auto sig = kSignals.find(text.substr(0, at));
        const auto phase =
            at == std::string_view::npos ? kPhases.end() : kPhases.find(text.substr(at + 1));
        if (sig != kSignals.end() && phase != kPhases.end()) {
            c.signal = sig->second;
            c.signal_at = phase->second;
        } else {
            std::fprintf(
                stderr,
                "epd-sim: ignoring EPD_SIM_SIGNAL=%s: use INT, TERM, HUP or KILL, then @ and "
                "bring-up, upload, refresh or pause\n",
                v);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_RESET_MIN_US"); v != nullptr && *v != '\0') {
        if (auto us = env_int("EPD_SIM_RESET_MIN_US", v)) {
            c.timings.reset_min = std::chrono::microseconds(*us);
        }
    }
    if (const char* v = std::getenv("EPD_SIM_SPI_BUFSIZ"); v != nullptr && *v != '\0') {
        if (auto bytes = env_int("EPD_SIM_SPI_BUFSIZ", v); bytes && *bytes > 0) {
            c.spi_bufsiz = static_cast<std::size_t>(*bytes);
        } else if (bytes) {
            std::fprintf(stderr, "epd-sim: ignoring EPD_SIM_SPI_BUFSIZ=%s: use 1 or more\n", v);
        }
    }
    const char* run = std::getenv("EPD_SIM_RUN_DIR");
    c.run_dir = run != nullptr && *run != '\0' ? run : default_run_dir();
    return c;
}

}  // namespace epdsim
