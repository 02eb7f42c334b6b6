#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "2in9_epd.h"
#ifdef EPD_CLI_SIMULATED
#include "epd_sim.h"
#endif

namespace epdcli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set before the handlers are installed, read in them.
constexpr int kMaxCleanups = 4;
void (*cleanups[kMaxCleanups])() = {};

void run_cleanups() {
    for (auto* cleanup : cleanups) {
        if (cleanup != nullptr) {
            cleanup();
        }
    }
}

// Appends `text` to the line being built in `line` (of `size` bytes) at `*at`; async-signal-safe.
void append(char* line, std::size_t size, std::size_t* at, const char* text) {
    for (; *text != '\0' && *at + 1 < size; ++text) {
        line[(*at)++] = *text;
    }
}

void append(char* line, std::size_t size, std::size_t* at, unsigned long number) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (n > 0 && *at + 1 < size) {
        line[(*at)++] = digits[--n];
    }
}

// Everything below runs in a signal handler too: only async-signal-safe calls.
[[noreturn]] void raise_with_default_action(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    // In a handler the signal is blocked until it returns; it must act now.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Not reached: the default action of the stop signals ends the program.
    _exit(128 + sig);
}

extern "C" void die_at_once(int sig) {
    quit_at_once(sig);
}

extern "C" void stop_at_safe_point(int sig) {
    if (EPD_StopSignal() != 0) {
        // A second signal while the panel is being put to sleep: the user insists.
        quit_at_once(sig);
    }
    EPD_RequestStop(sig);
    announce_stop(sig);
}

}  // namespace

void on_stop(void (*cleanup)()) {
    for (auto*& slot : cleanups) {
        if (slot == cleanup) {
            return;
        }
        if (slot == nullptr) {
            slot = cleanup;
            return;
        }
    }
}

void announce_stop(int sig) {
    const int saved_errno = errno;
    // Whole seconds, rounded up: the refresh under way, then the wait before deep sleep.
    const unsigned long bound_s = (2UL * EPD_GetBusyTimeout() + 999) / 1000;
    char line[256];
    std::size_t at = 0;
    append(line, sizeof line, &at, program_invocation_short_name);
    append(line, sizeof line, &at, ": ");
    append(line, sizeof line, &at, signal_name(sig));
    append(line, sizeof line, &at, ": waiting for the panel to finish and go to sleep (at most ");
    append(line, sizeof line, &at, bound_s);
    append(line, sizeof line, &at,
           " s); a second signal quits at once and may leave the panel powered");
    line[at++] = '\n';
    // One write, so that the line is not split by others on the way.
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line, at);
    errno = saved_errno;
}

void quit_at_once(int sig) {
    run_cleanups();
    raise_with_default_action(sig);
}

void catch_stop_signals(StopMode mode) {
    catch_stop_signals(mode == StopMode::AtOnce ? die_at_once : stop_at_safe_point);
}

void catch_stop_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    // No SA_RESTART: a pause cut short by the signal returns at once.
    action.sa_flags = 0;
    for (int sig : kStopSignals) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &action, nullptr);
    }
}

void die_of_signal(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    run_cleanups();
#ifdef EPD_CLI_SIMULATED
    epdsim::report_now();
#endif
    raise_with_default_action(sig);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace epdcli
