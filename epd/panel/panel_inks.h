// The colours the panel's four inks show in daylight, for pictures of what the panel shows and
// for the converter to match against. They are estimates, not measurements: no panel has been
// measured for them. They follow what such panels are generally like (the white a warm paper
// grey, the black never quite black, the red and yellow duller than pure RGB). To match one's
// own panel, measure its four inks and give them to the converter as a palette file
// (epd-convert --palette FILE.json; docs/pictures.md says how), or change them here.
#ifndef EPD_PANEL_INKS_H
#define EPD_PANEL_INKS_H

#include <array>
#include <cstdint>

namespace epd {

struct Rgb {
    std::uint8_t r, g, b;
};

// Indexed by panel colour code: 0 black, 1 white, 2 yellow, 3 red.
inline constexpr std::array<Rgb, 4> kPanelInks{{
    {0x1C, 0x1C, 0x1E},  // black
    {0xE8, 0xE6, 0xDE},  // white
    {0xEC, 0xC4, 0x12},  // yellow
    {0xB8, 0x20, 0x24},  // red
}};

}  // namespace epd

#endif
