// The panel's raw geometry, as the controller scans it: 168 pixels across, 384 rows, four 2-bit
// pixels to a byte with the leftmost in bits 7-6. The one place these numbers are set; the
// driver, the drawing library's users, the converter and the layers above take them from here.
#ifndef EPD_PANEL_H
#define EPD_PANEL_H

#include "epaper29_export.h"

inline constexpr unsigned EPD_WIDTH = 168;
inline constexpr unsigned EPD_HEIGHT = 384;
inline constexpr unsigned EPD_ROW_BYTES = EPD_WIDTH / 4;
inline constexpr unsigned EPD_FRAME_BYTES = EPD_ROW_BYTES * EPD_HEIGHT;  // 16,128

#endif
