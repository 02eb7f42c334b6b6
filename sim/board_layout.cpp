// The chips of each board the simulator plays, as `gpiodetect` and `gpioinfo` show them on the
// real boards, and who outside the program holds a header line.
#include <map>
#include <string>
#include <vector>

#include "board_state.h"

namespace epdsim::detail {

// Labels and line counts as real boards report them.
constexpr const char* kBrcmstb[] = {"gpio-brcmstb@107d508500", "gpio-brcmstb@107d508520",
                                    "gpio-brcmstb@107d517c00", "gpio-brcmstb@107d517c20"};
constexpr int kBrcmstbLines[] = {32, 4, 17, 6};

std::vector<ChipDef> layout(Board board) {
    switch (board) {
        case Board::Pi3:
            return {{0, "pinctrl-bcm2835", 54}, {1, "raspberrypi-exp-gpio", 8}};
        case Board::Pi4:
            return {{0, "pinctrl-bcm2711", 58}, {1, "raspberrypi-exp-gpio", 8}};
        case Board::Pi5Old: {
            std::vector<ChipDef> chips;
            for (int i = 0; i < 4; ++i) {
                chips.push_back({i, kBrcmstb[i], kBrcmstbLines[i]});
            }
            chips.push_back({4, "pinctrl-rp1", 54});
            return chips;
        }
        case Board::Pi5:
        case Board::Pi5Link: {
            std::vector<ChipDef> chips{{0, "pinctrl-rp1", 54}};
            for (int i = 0; i < 4; ++i) {
                chips.push_back({10 + i, kBrcmstb[i], kBrcmstbLines[i]});
            }
            if (board == Board::Pi5Link) {
                chips.push_back({4, "pinctrl-rp1", 54, 0});
            }
            return chips;
        }
        case Board::Foreign:
            return {{0, "INT344B:00", 152}};
    }
    return {};
}

// The chip that carries the header's lines, or -1.
int header_chip(Board board) {
    switch (board) {
        case Board::Pi5Old:
            return 4;
        case Board::Foreign:
            return -1;
        default:
            return 0;
    }
}

// The names the header chip gives its lines: "GPIOn", except where the board names a line by
// its function.
std::string line_name(Board board, int chip, int gpio) {
    if (chip != header_chip(board)) {
        return "";
    }
    static const std::map<int, const char*> kEarlier = {
        {0, "ID_SDA"},    {1, "ID_SCL"},    {2, "SDA1"},      {3, "SCL1"},
        {4, "GPIO_GCLK"}, {7, "SPI_CE1_N"}, {8, "SPI_CE0_N"}, {9, "SPI_MISO"},
        {10, "SPI_MOSI"}, {11, "SPI_SCLK"}, {14, "TXD1"},     {15, "RXD1"}};
    static const std::map<int, const char*> kRp1 = {{0, "ID_SDA"}, {1, "ID_SCL"}};
    const auto& names = board == Board::Pi3 || board == Board::Pi4 ? kEarlier : kRp1;
    if (auto found = names.find(gpio); found != names.end()) {
        return found->second;
    }
    return gpio < 28 ? "GPIO" + std::to_string(gpio) : "";
}

// Who else holds a line on the header chip: the kernel's SPI driver holds the SPI pins while
// SPI is on, and the lines-busy fault plays another program holding the panel's three lines.
std::string held_outside(const Config& config, int gpio) {
    if (config.fault != Fault::NoSpi) {
        switch (gpio) {
            case 7:
                return "spi0 CS1";
            case 8:
                return "spi0 CS0";
            case 9:
            case 10:
            case 11:
                return "spi0";
            default:
                break;
        }
    }
    if (config.fault == Fault::LinesBusy &&
        (gpio == kResetLine || gpio == kBusyLine || gpio == kDcLine)) {
        return "python3";
    }
    return "";
}

}  // namespace epdsim::detail
