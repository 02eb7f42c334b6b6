#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "2in9_epd.h"
#include "epd_convert.h"
#ifdef EPD_CLI_SIMULATED
#include "epd_sim.h"
#endif

namespace epdcli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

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
    epdconv::remove_temporaries();
    raise_with_default_action(sig);
}

extern "C" void stop_at_safe_point(int sig) {
    if (EPD_StopSignal() != 0) {
        // A second signal while the panel is being put to sleep: the user insists.
        die_at_once(sig);
    }
    EPD_RequestStop(sig);
}

}  // namespace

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
    epdconv::remove_temporaries();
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
