// The frame's shapes cover the pixels Pillow's ImageDraw covers for the same calls: the table
// and Pillow's answers are in pillow-shapes.txt, written by pillow_shapes.py.
#include "epaper29.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using epaper29::Colour;
using epaper29::Frame;

struct Shape {
    std::string call;
    std::string pixels;  // as the script writes them
};

std::vector<Shape> table() {
    std::ifstream in(EPD_PILLOW_SHAPES);
    std::vector<Shape> shapes;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find(" = ");
        if (eq != std::string::npos) {
            shapes.push_back({line.substr(0, eq), line.substr(eq + 3)});
        }
    }
    return shapes;
}

void draw(Frame& frame, const std::string& call) {
    std::istringstream in(call);
    std::string name, style;
    int a = 0, b = 0, c = 0, d = 0, width = 1;
    in >> name >> a >> b;
    if (name == "point") {
        frame.point(a, b, Colour::Black);
    } else if (name == "line") {
        in >> c >> d;
        frame.line(a, b, c, d, Colour::Black);
    } else if (name == "rectangle") {
        in >> c >> d >> style >> width;
        frame.rectangle(a, b, c, d, Colour::Black, style == "filled", width);
    } else if (name == "circle") {
        in >> c >> style;
        frame.circle(a, b, c, Colour::Black, style == "filled");
    } else {
        ADD_FAILURE() << "unknown call " << call;
    }
}

// The black pixels, in the script's spans.
std::string spans(const Frame& frame) {
    std::string out;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            if (frame.at(x, y) != Colour::Black) {
                continue;
            }
            const int start = x;
            while (x + 1 < frame.width() && frame.at(x + 1, y) == Colour::Black) {
                ++x;
            }
            out += (out.empty() ? "" : " ") + std::to_string(y) + ":" + std::to_string(start) +
                   "-" + std::to_string(x);
        }
    }
    return out.empty() ? "-" : out;
}

TEST(Shapes, CoverThePixelsPillowCovers) {
    const std::vector<Shape> shapes = table();
    ASSERT_FALSE(shapes.empty()) << "no shapes in " << EPD_PILLOW_SHAPES;
    for (const Shape& shape : shapes) {
        Frame frame(epaper29::Rotation::Landscape);
        draw(frame, shape.call);
        EXPECT_EQ(spans(frame), shape.pixels) << shape.call;
    }
}

// The same shapes, whichever way the frame lies, cover the same logical pixels.
TEST(Shapes, AreTheSameInEveryRotationAndMirror) {
    for (const auto& [rotation, mirror] :
         {std::pair{epaper29::Rotation::Portrait, epaper29::Mirror::Off},
          std::pair{epaper29::Rotation::LandscapeFlipped, epaper29::Mirror::LeftRight},
          std::pair{epaper29::Rotation::PortraitFlipped, epaper29::Mirror::Both}}) {
        Frame frame(rotation);
        frame.set_mirror(mirror);
        frame.rectangle(-3, 5, 30, 12, Colour::Black);
        frame.circle(frame.width() - 1, 40, 9, Colour::Black, true);
        frame.line(0, frame.height() - 1, 20, frame.height() - 30, Colour::Black);
        Frame upright(frame.width() > frame.height() ? epaper29::Rotation::Landscape
                                                     : epaper29::Rotation::Portrait);
        upright.rectangle(-3, 5, 30, 12, Colour::Black);
        upright.circle(upright.width() - 1, 40, 9, Colour::Black, true);
        upright.line(0, upright.height() - 1, 20, upright.height() - 30, Colour::Black);
        EXPECT_EQ(spans(frame), spans(upright)) << static_cast<int>(rotation);
    }
}

// Where this layer departs from Pillow 9.4, and what a wider pen covers.
TEST(Shapes, DrawThePlainShapeWherePillowDoesNot) {
    struct Case {
        const char* name;
        void (*draw)(Frame&);
        const char* pixels;
    };
    const Case cases[] = {
        {"one-pixel rectangle", [](Frame& f) { f.rectangle(10, 10, 10, 10, Colour::Black); },
         "10:10-10"},
        {"corners either way round",
         [](Frame& f) { f.rectangle(12, 11, 10, 10, Colour::Black, true); }, "10:10-12 11:10-12"},
        {"filled circle of radius 0", [](Frame& f) { f.circle(5, 5, 0, Colour::Black, true); },
         "5:5-5"},
        {"ring of width 2: radius 3 less radius 1",
         [](Frame& f) { f.circle(5, 5, 3, Colour::Black, false, 2); },
         "2:4-6 3:3-7 4:2-4 4:6-8 5:2-3 5:7-8 6:2-4 6:6-8 7:3-7 8:4-6"},
        {"line of width 3: a 3-pixel pen",
         [](Frame& f) { f.line(10, 10, 13, 10, Colour::Black, 3); }, "9:9-14 10:9-14 11:9-14"},
        {"line of width 2: the pen one more right and down",
         [](Frame& f) { f.line(10, 10, 10, 11, Colour::Black, 2); }, "10:10-11 11:10-11 12:10-11"},
    };
    for (const Case& c : cases) {
        Frame frame(epaper29::Rotation::Landscape);
        c.draw(frame);
        EXPECT_EQ(spans(frame), c.pixels) << c.name;
    }
}

TEST(Shapes, RefuseWhatTheyCannotDraw) {
    Frame frame;
    const Frame blank;
    EXPECT_THROW(frame.line(0, 0, 40000, 0, Colour::Black), epaper29::BadInput);
    EXPECT_THROW(frame.rectangle(0, 0, 5, 5, Colour::Black, false, 0), epaper29::BadInput);
    EXPECT_THROW(frame.circle(5, 5, -1, Colour::Black), epaper29::BadInput);
    EXPECT_THROW(frame.point(-40000, 0, Colour::Black), epaper29::BadInput);
    EXPECT_THROW((void)frame.at(168, 0), epaper29::BadInput);
    EXPECT_TRUE(frame == blank) << "a refused call draws nothing";
}

}  // namespace
