// Where a command puts the board layer's and the driver's messages: on standard error, so that
// standard output holds only what the command is for and a log that keeps standard error
// records what failed. Failures and warnings are always shown; the bring-up lines ("open pi
// gpiochip", "Init gpio for lgpio") only with --verbose.
#ifndef EPD_CLI_COMMAND_MESSAGES_H
#define EPD_CLI_COMMAND_MESSAGES_H

namespace epdcli {

// Takes --verbose out of the arguments, before any "--", so that the command's own parsing
// never sees it: true when it was there.
bool take_verbose(int& argc, char** argv);

// Sends the messages to standard error, each line flushed as it is written; bring-up lines only
// when `verbose`. A command that drives the panel through the C++ layer, whose errors carry the
// driver's failure line, passes `failures_in_errors` so that the line is said once, in its own
// report of the error.
void messages_on_stderr(bool verbose, bool failures_in_errors = false);

// The line for --help.
inline constexpr const char* kVerboseHelp =
    "  --verbose             also show the board's bring-up lines\n";

}  // namespace epdcli

#endif
