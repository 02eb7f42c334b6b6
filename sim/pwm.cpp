// Software PWM on a line of a GPIO chip, with lgpio's ranges and queue.
#include <lgpio.h>

#include "board_state.h"

namespace {

// The limits lgpio puts on a call before it looks at the handle.
constexpr float kPwmMinHz = 0.1f;
constexpr float kPwmMaxHz = 10000.0f;
constexpr float kPwmMaxDuty = 100.0f;
// lgpio queues up to ten pulse trains per line; a call answers with the entries left free.
constexpr int kTxQueueEntries = 10;

}  // namespace

using namespace epdsim::detail;

extern "C" {

int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset,
            int pwmCycles) {
    // Frequency 0 stops the line's PWM; the ranges are checked before the handle is looked at.
    if (pwmFrequency != 0.0f && (pwmFrequency < kPwmMinHz || pwmFrequency > kPwmMaxHz)) {
        return LG_BAD_PWM_FREQ;
    }
    if (pwmDutyCycle < 0.0f || pwmDutyCycle > kPwmMaxDuty) {
        return LG_BAD_PWM_DUTY;
    }
    BoardState& b = board();
    if (int rc = claim_for_pwm(b, handle, gpio); rc < 0) {
        return rc;
    }
    b.pwm.push_back({gpio, pwmFrequency, pwmDutyCycle, pwmOffset, pwmCycles});
    // The board starts each entry at once, so the queue never holds more than the one just put.
    return kTxQueueEntries - 1;
}

}  // extern "C"
