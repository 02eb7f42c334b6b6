// How a command stops on SIGINT, SIGTERM and SIGHUP: it cleans up, then ends killed by that
// very signal, as well-behaved Unix tools do. A shell takes an exit with a status of its own as
// "the program handled it" and carries on: `for f in *.png; do epd-show "$f"; done` would go on
// to the next picture after Ctrl-C. A signal the program was started with ignored (nohup, a
// job started with signals ignored) stays ignored.
#ifndef EPD_CLI_STOP_SIGNALS_H
#define EPD_CLI_STOP_SIGNALS_H

namespace epdcli {

enum class StopMode {
    // The cleanups (on_stop) run and the program dies at once.
    AtOnce,
    // The signal asks the driver to stop at its next safe point (EPD_RequestStop) and one line
    // on standard error says what the program waits for, for how long at most, and that a
    // second signal quits at once; the program then leaves the panel safe (EPD_Shutdown), says
    // so and calls die_of_signal. A second signal acts at once, as AtOnce does.
    AtSafePoint,
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP, leaving alone any of them that is
// ignored. Called again, it changes the mode.
void catch_stop_signals(StopMode mode);
// The same with a handler of the program's own (a service that must wake a thread of its
// own), installed by the same rules: ignored signals stay ignored, and the three are blocked
// while it runs.
void catch_stop_signals(void (*handler)(int));

// Adds work to do before the program dies of a stop signal, such as removing the temporary
// files of unfinished outputs (epdconv::remove_temporaries, for a program that converts). It
// runs in a signal handler, so it must be async-signal-safe. Up to 4; added twice, it runs once.
void on_stop(void (*cleanup)());

// The line for a first stop signal, on standard error: "epd-show: SIGINT: waiting for the panel
// to finish and go to sleep (at most 120 s); a second signal quits at once and may leave the
// panel powered". The bound is twice the driver's busy timeout: the refresh under way, then the
// power-off before deep sleep. Async-signal-safe, for a handler of the program's own.
void announce_stop(int sig);
// What a second stop signal does: the cleanups, then death by `sig`. Async-signal-safe.
[[noreturn]] void quit_at_once(int sig);

// Ends a program stopped by `sig`: standard output and error flushed, the cleanups run, the
// simulated board's report given (a signal's death runs no exit handlers), then
// killed by `sig` with its default action.
[[noreturn]] void die_of_signal(int sig);

// "SIGINT", "SIGTERM", "SIGHUP"; "a signal" for any other.
const char* signal_name(int sig);

}  // namespace epdcli

#endif
