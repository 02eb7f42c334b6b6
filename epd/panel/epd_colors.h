// Panel colour codes: the 2-bit pixel values the panel takes, and how they map to the stored
// picture format's codes.
#ifndef EPD_COLORS_H
#define EPD_COLORS_H

#include "epaper29_export.h"

#include <cstdint>

inline constexpr uint8_t EPD_BLACK = 0;
inline constexpr uint8_t EPD_WHITE = 1;
inline constexpr uint8_t EPD_YELLOW = 2;
inline constexpr uint8_t EPD_RED = 3;

// The stored picture format numbers the same colours 0 white, 1 yellow, 2 red, 3 black. The
// panel's code for each stored code, and the stored code for each panel code:
inline constexpr uint8_t EPD_PANEL_OF_STORED[4] = {EPD_WHITE, EPD_YELLOW, EPD_RED, EPD_BLACK};
inline constexpr uint8_t EPD_STORED_OF_PANEL[4] = {3, 0, 1, 2};

// A packed byte of four pixels with each pixel's code looked up in `codes`, one of the two
// tables above.
inline constexpr uint8_t Epd_Recode_Byte(uint8_t byte, const uint8_t (&codes)[4]) {
    uint8_t out = 0;
    for (int shift = 6; shift >= 0; shift -= 2) {
        out |= static_cast<uint8_t>(codes[(byte >> shift) & 3] << shift);
    }
    return out;
}

static_assert(Epd_Recode_Byte(Epd_Recode_Byte(0x1B, EPD_PANEL_OF_STORED), EPD_STORED_OF_PANEL) ==
              0x1B);

#endif
