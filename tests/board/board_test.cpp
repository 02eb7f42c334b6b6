// The table of lgpio cases against the library the project is built with, on a Raspberry Pi:
//   ctest --test-dir build -L board
// Built against the simulated board, or run on anything but a Pi, every case is skipped rather
// than passed: the table's run against the simulated board is sim_test's. EPD_BOARD_TEST=anywhere
// runs the cases off a Pi all the same, against whatever lgpio the program is linked with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "lgpio_cases.h"

namespace {

std::string read_text(const char* path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Why the cases cannot run here, or "".
std::string not_here() {
#ifdef EPD_BOARD_TEST_SIMULATED
    return "built against the simulated board; build with EPD_BACKEND=lgpio on a Raspberry Pi";
#else
    const char* anywhere = std::getenv("EPD_BOARD_TEST");
    if (anywhere != nullptr && std::string(anywhere) == "anywhere") {
        return "";
    }
    // The device tree names the board: "Raspberry Pi 5 Model B Rev 1.0".
    if (read_text("/proc/device-tree/model").find("Raspberry Pi") == std::string::npos) {
        return "not a Raspberry Pi (/proc/device-tree/model); EPD_BOARD_TEST=anywhere runs the "
               "cases against the linked lgpio all the same";
    }
    return "";
#endif
}

// The spidev module's buffer, as the kernel has it.
int spidev_bufsiz() {
    const std::string text = read_text("/sys/module/spidev/parameters/bufsiz");
    const int bytes = std::atoi(text.c_str());
    return bytes > 0 ? bytes : 4096;
}

class OnTheBoard : public testing::TestWithParam<lgcases::Case> {};

TEST_P(OnTheBoard, AnswersAsTheTableSays) {
    if (const std::string why = not_here(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const lgcases::Case& c = GetParam();
    struct stat st {};
    if (*c.needs != '\0' && stat(c.needs, &st) != 0) {
        GTEST_SKIP() << "needs " << c.needs;
    }
    lgcases::Board board;
    board.spi_bufsiz = spidev_bufsiz();
    EXPECT_EQ(lgcases::play(c, board), "");
}

INSTANTIATE_TEST_SUITE_P(Lgpio, OnTheBoard, testing::ValuesIn(lgcases::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
