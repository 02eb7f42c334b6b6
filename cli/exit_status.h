// The exit statuses every command gives. A command stopped by SIGINT, SIGTERM or SIGHUP gives
// none: it ends killed by that signal (stop_signals.h).
#ifndef EPD_CLI_EXIT_STATUS_H
#define EPD_CLI_EXIT_STATUS_H

namespace epdcli {

inline constexpr int kExitOk = 0;
// The board or the panel failed, or an output could not be written.
inline constexpr int kExitFailed = 1;
// Bad input or usage: nothing was written and the panel was not touched.
inline constexpr int kExitUsage = 2;

}  // namespace epdcli

#endif
