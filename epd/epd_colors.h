// Panel colour codes: the 2-bit pixel values the panel takes.
#ifndef EPD_COLORS_H
#define EPD_COLORS_H

#include <cstdint>

inline constexpr uint8_t EPD_BLACK = 0;
inline constexpr uint8_t EPD_WHITE = 1;
inline constexpr uint8_t EPD_YELLOW = 2;
inline constexpr uint8_t EPD_RED = 3;

#endif
