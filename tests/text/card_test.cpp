// A text card fitted to the image it is drawn on, and cards made from two threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "epd_convert.h"
#include "epd_gui.h"
#include "text_card.h"

namespace {

struct Ink {
    int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;  // of all but the paper
};

// The logical pixel (x, y) of an upright image.
int pixel(const GuiImage& im, int x, int y) {
    return (im.Data[x / 4 + y * im.RowBytes] >> (6 - 2 * (x % 4))) & 3;
}

Ink ink_of(const GuiImage& im, int paper) {
    Ink k;
    for (int y = 0; y < im.Height; ++y) {
        for (int x = 0; x < im.Width; ++x) {
            if (pixel(im, x, y) != paper) {
                k.left = std::min(k.left, x), k.right = std::max(k.right, x);
                k.top = std::min(k.top, y), k.bottom = std::max(k.bottom, y);
            }
        }
    }
    return k;
}

epdtext::Text card(std::vector<std::string> lines, uint16_t margin = 4) {
    epdtext::Text t;
    t.lines = std::move(lines);
    t.margin = margin;
    t.min_size = 1;
    t.background = EPD_YELLOW;
    return t;
}

// The text takes the largest size the image's own room allows, and stays within its margins.
TEST(TextCard, FitsTheImageItIsGiven) {
    const struct {
        uint16_t width, height;
        uint16_t margin;
    } kImages[] = {{168, 384, 4}, {384, 168, 4}, {64, 40, 3}, {200, 60, 10}};
    uint16_t last_size = 0;
    for (const auto& c : kImages) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<uint8_t> bytes(size_t{(c.width + 3u) / 4u} * c.height);
        GuiImage im{};
        Image_Init(im, bytes.data(), c.width, c.height, ROTATE_0, EPD_WHITE);
        const epdtext::Fitted f = epdtext::fit(im, card({"Fit", "me"}, c.margin));
        const Ink k = ink_of(im, EPD_YELLOW);
        ASSERT_GE(k.right, 0) << "no text drawn";
        EXPECT_GE(k.left, c.margin);
        EXPECT_GE(k.top, c.margin);
        EXPECT_LT(k.right, c.width - c.margin);
        EXPECT_LT(k.bottom, c.height - c.margin);
        EXPECT_NE(f.size, last_size) << "each image has a size of its own";
        last_size = f.size;
    }
}

TEST(TextCard, AMarginThatLeavesTheImageNoRoomIsRefused) {
    std::vector<uint8_t> bytes(10 * 30, 0x55);
    GuiImage im{};
    Image_Init(im, bytes.data(), 40, 30, ROTATE_0, EPD_WHITE);
    try {
        epdtext::fit(im, card({"x"}, 15));
        ADD_FAILURE() << "a margin of 15 px on a 30 px high image was taken";
    } catch (const epdconv::BadInput& e) {
        EXPECT_STREQ(e.what(), "a margin of 15 px leaves no room for text");
    }
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0x55; }))
        << "a refused card drew";
}

// Cards made in two threads at once are byte for byte the cards made one after the other.
TEST(TextCard, CardsMadeAtOnceAreTheCardsMadeOneAfterTheOther) {
    epdtext::Text cards[2] = {card({"Grüße, 23 °C", "€ 4,50"}), card({"مرحبا بالعالم"})};
    cards[1].landscape = true;
    cards[1].align = epdtext::Align::Center;
    std::vector<uint8_t> expected[2], got[2];
    for (int i = 0; i < 2; ++i) {
        expected[i] = epdtext::render(cards[i]).stored;
    }
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            for (int round = 0; round < 3; ++round) {
                got[i] = epdtext::render(cards[i]).stored;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(got[i] == expected[i]) << "card " << i << " differs";
    }
}

}  // namespace
