// Outline fonts for tests: opened or the test fails, saying why, and closed when they go.
#ifndef TESTS_GUI_OUTLINE_FONT_H
#define TESTS_GUI_OUTLINE_FONT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "epd_text.h"

namespace epdtest {

using Font = std::unique_ptr<GuiOutlineFont, GuiFontCloser>;

inline Font open_font(const char* name, uint16_t size, uint8_t render = TEXT_CRISP) {
    Font f(Gui_Open_Font(name, size, render));
    EXPECT_NE(f, nullptr) << name << ": " << Gui_Font_Error();
    return f;
}

}  // namespace epdtest

#endif
