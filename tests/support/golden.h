// Whole pictures compared exactly with golden files kept as text: '#' black, '.' white,
// 'y' yellow, 'r' red, one line a row. Four indexed colours leave no room for tolerance, and a
// missing golden fails. EPD_GOLDEN_UPDATE=1 writes the goldens afresh instead; look at every
// one so written before committing it.
#ifndef EPD_TESTS_GOLDEN_H
#define EPD_TESTS_GOLDEN_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace epdtest {

inline constexpr char kInkChar[4] = {'#', '.', 'y', 'r'};

inline void expect_golden(const std::string& path, const std::string& actual) {
    const char* update = std::getenv("EPD_GOLDEN_UPDATE");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "missing golden picture " << path;
        return;
    }
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(actual, want.str()) << "differs from " << path;
}

}  // namespace epdtest

#endif
