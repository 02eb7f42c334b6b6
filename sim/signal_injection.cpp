// The signal the board sends the program at a chosen point of its panel cycle
// (EPD_SIM_SIGNAL), to show how the program stops.
#include <csignal>

#include "board_state.h"

namespace epdsim::detail {

void signal_at(BoardState& b, Config::Phase phase) {
    if (b.config.signal != 0 && !b.signal_sent && b.config.signal_at == phase) {
        b.signal_sent = true;
        std::raise(b.config.signal);
    }
}

}  // namespace epdsim::detail
