// The five bitmap fonts as named test cases, for suites that run over all of them.
#ifndef EPD_TESTS_GUI_FONT_CASES_H
#define EPD_TESTS_GUI_FONT_CASES_H

#include <ostream>

#include "fonts.h"

struct FontCase {
    const char* name;
    const GuiFont* font;
};

inline void PrintTo(const FontCase& c, std::ostream* os) {
    *os << c.name;
}

inline constexpr FontCase kFonts[] = {{"Font8", &Font8},
                                      {"Font12", &Font12},
                                      {"Font16", &Font16},
                                      {"Font20", &Font20},
                                      {"Font24", &Font24}};

#endif
