// How a command stops on SIGINT, SIGTERM and SIGHUP: it cleans up, then ends killed by that
// very signal, as well-behaved Unix tools do. A shell takes an exit with a status of its own as
// "the program handled it" and carries on: `for f in *.png; do epd-show "$f"; done` would go on
// to the next picture after Ctrl-C. A signal the program was started with ignored (nohup, a
// job started with signals ignored) stays ignored.
#ifndef EPD_CLI_STOP_SIGNALS_H
#define EPD_CLI_STOP_SIGNALS_H

namespace epdcli {

enum class StopMode {
    // The temporary files of unfinished outputs are removed and the program dies at once.
    AtOnce,
    // The signal asks the driver to stop at its next safe point (EPD_RequestStop); the program
    // then leaves the panel safe (EPD_Shutdown), says so and calls die_of_signal. A second
    // signal acts at once, as AtOnce does.
    AtSafePoint,
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP, leaving alone any of them that is
// ignored. Called again, it changes the mode.
void catch_stop_signals(StopMode mode);
// The same with a handler of the program's own (a service that must wake a thread of its
// own), installed by the same rules: ignored signals stay ignored, and the three are blocked
// while it runs.
void catch_stop_signals(void (*handler)(int));

// Ends a program stopped by `sig`: standard output and error flushed, unfinished outputs
// removed, the simulated board's report given (a signal's death runs no exit handlers), then
// killed by `sig` with its default action.
[[noreturn]] void die_of_signal(int sig);

// "SIGINT", "SIGTERM", "SIGHUP"; "a signal" for any other.
const char* signal_name(int sig);

}  // namespace epdcli

#endif
