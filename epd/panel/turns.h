// The eight ways a picture can lie on its grid: the quarter turns, each with or without a
// mirror. They are numbered as a camera's orientation tag numbers them, which is how the
// converter reads them from a JPEG; the panel's own turns are among them.
#ifndef EPD_TURNS_H
#define EPD_TURNS_H

#include <array>

namespace epd {

// How the pixel at (x, y) of the turned picture is found in the picture as it is stored,
// w x h: `swap` takes its column from y and its row from x, then `flip_x` and `flip_y` count
// that column from the right and that row from the bottom.
struct Turn {
    bool swap;
    bool flip_x;
    bool flip_y;
};

// Indexed by orientation tag; 0, which no tag has, is left as it is, as is any number past 8.
inline constexpr std::array<Turn, 9> kTurns{{
    {false, false, false},  // 0: as stored
    {false, false, false},  // 1: as stored
    {false, true, false},   // 2: mirrored left to right
    {false, true, true},    // 3: half a turn
    {false, false, true},   // 4: mirrored top to bottom
    {true, false, false},   // 5: mirrored along the diagonal from the top left
    {true, false, true},    // 6: a quarter turn clockwise
    {true, true, true},     // 7: mirrored along the other diagonal
    {true, true, false},    // 8: a quarter turn anticlockwise
}};

inline constexpr int kAsStored = 1;
inline constexpr int kHalfTurn = 3;
inline constexpr int kQuarterClockwise = 6;
inline constexpr int kQuarterAnticlockwise = 8;

// The drawing library's rotations, in degrees, as turns: logical pixel (x, y) of an image
// rotated so lies at turned_from(turn, buffer width, buffer height, x, y) in its buffer. The
// panel's landscape, 270, is the converter's quarter turn clockwise.
struct Rotation {
    unsigned degrees;
    int turn;
};
inline constexpr std::array<Rotation, 4> kRotations{{
    {0, kAsStored},
    {90, kQuarterAnticlockwise},
    {180, kHalfTurn},
    {270, kQuarterClockwise},
}};

// The turn of a rotation in degrees, or -1 for one that is none of the four.
inline constexpr int turn_of_rotation(unsigned degrees) {
    for (const Rotation& r : kRotations) {
        if (r.degrees == degrees) {
            return r.turn;
        }
    }
    return -1;
}

// Whether the turned picture is h x w rather than w x h.
inline constexpr bool turn_swaps(int orientation) {
    return orientation >= 0 && orientation < static_cast<int>(kTurns.size()) &&
           kTurns[orientation].swap;
}

// The position (sx, sy) in the stored w x h picture of pixel (x, y) of the turned one.
inline constexpr void turned_from(int orientation, int w, int h, int x, int y, int& sx, int& sy) {
    const Turn t = orientation >= 0 && orientation < static_cast<int>(kTurns.size())
                       ? kTurns[orientation]
                       : kTurns[kAsStored];
    sx = t.swap ? y : x;
    sy = t.swap ? x : y;
    if (t.flip_x) {
        sx = w - 1 - sx;
    }
    if (t.flip_y) {
        sy = h - 1 - sy;
    }
}

}  // namespace epd

#endif
