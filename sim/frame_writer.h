// Pictures of what the simulated panel shows: a PNG in the panel's ink colours, and the frame
// memory as a stored picture, which epd-show and PIC_display show as the same picture.
#ifndef EPD_SIM_FRAME_WRITER_H
#define EPD_SIM_FRAME_WRITER_H

#include <filesystem>
#include <string>

#include "panel_model.h"

namespace epdsim {

// Each panel pixel becomes a square of this many picture pixels, so the picture is big
// enough to read on a screen.
inline constexpr int kPictureScale = 2;

// Writes `frame` as an indexed PNG, turned `rotate` degrees clockwise (0, 90, 180 or 270).
// On failure returns false and says why in `error`. The file appears whole or not at all.
bool write_frame_png(const std::filesystem::path& path, const FrameMemory& frame, int rotate,
                     std::string& error);

// Writes the 16,128 bytes of `frame` in the stored picture format: the same layout, each
// pixel's panel code turned into the stored code for its colour.
bool write_frame_bin(const std::filesystem::path& path, const FrameMemory& frame,
                     std::string& error);

// The panel colour code of panel pixel (x, y) of a packed frame.
inline int frame_pixel(const FrameMemory& frame, int x, int y) {
    const int byte = frame[static_cast<std::size_t>(y * (kPanelWidth / 4) + x / 4)];
    return (byte >> (6 - 2 * (x % 4))) & 3;
}

}  // namespace epdsim

#endif
