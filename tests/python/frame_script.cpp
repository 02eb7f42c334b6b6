// Draws a frame with the C++ layer from a script on standard input, one call a line, and
// writes its 16,128 bytes to the file named first, so that the Python module's frames can be
// compared with it. A line is the call's name and its arguments, as the Python call takes
// them; inks are black, white, yellow or red, and a paper of `none` leaves the background:
//   frame landscape red          (first: the rotation and the paper)
//   mirror left-right
//   line 1 2 30 40 red 2
//   text 4 4 Font16 red none Hello, panel
//   outline 4 40 20 black white Grüße       (DejaVu Sans at 20 px, epaper29::Font)
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "epaper29.hpp"
#include "epd_text.h"

namespace {

using epaper29::Colour;

template <typename T>
T named(const std::map<std::string, T>& names, const std::string& name) {
    const auto found = names.find(name);
    if (found == names.end()) {
        throw std::runtime_error("unknown name " + name);
    }
    return found->second;
}

Colour ink(const std::string& name) {
    return named<Colour>({{"black", Colour::Black},
                          {"white", Colour::White},
                          {"yellow", Colour::Yellow},
                          {"red", Colour::Red}},
                         name);
}

std::optional<Colour> paper(const std::string& name) {
    return name == "none" ? std::nullopt : std::optional<Colour>(ink(name));
}

const epaper29::BitmapFont& font(const std::string& name) {
    return *named<const epaper29::BitmapFont*>({{"Font8", &epaper29::Font8},
                                                {"Font12", &epaper29::Font12},
                                                {"Font16", &epaper29::Font16},
                                                {"Font20", &epaper29::Font20},
                                                {"Font24", &epaper29::Font24}},
                                               name);
}

// The rest of the line after one space.
std::string rest(std::istringstream& in) {
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: frame_script OUTPUT < SCRIPT\n");
        return 2;
    }
    std::optional<epaper29::Frame> frame;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string call, a, b, c;
        int x = 0, y = 0, x1 = 0, y1 = 0, n = 0, flag = 0;
        in >> call;
        if (call == "frame") {
            in >> a >> b;
            frame.emplace(named<epaper29::Rotation>(
                              {{"portrait", epaper29::Rotation::Portrait},
                               {"landscape-flipped", epaper29::Rotation::LandscapeFlipped},
                               {"portrait-flipped", epaper29::Rotation::PortraitFlipped},
                               {"landscape", epaper29::Rotation::Landscape}},
                              a),
                          ink(b));
        } else if (call == "mirror") {
            in >> a;
            frame->set_mirror(named<epaper29::Mirror>({{"off", epaper29::Mirror::Off},
                                                       {"left-right", epaper29::Mirror::LeftRight},
                                                       {"top-bottom", epaper29::Mirror::TopBottom},
                                                       {"both", epaper29::Mirror::Both}},
                                                      a));
        } else if (call == "clear") {
            in >> a;
            frame->clear(ink(a));
        } else if (call == "point") {
            in >> x >> y >> a;
            frame->point(x, y, ink(a));
        } else if (call == "line") {
            in >> x >> y >> x1 >> y1 >> a >> n;
            frame->line(x, y, x1, y1, ink(a), n);
        } else if (call == "rectangle" || call == "circle") {
            in >> x >> y >> x1;
            if (call == "rectangle") {
                in >> y1;
            }
            in >> a >> b >> n;
            if (call == "rectangle") {
                frame->rectangle(x, y, x1, y1, ink(a), b == "filled", n);
            } else {
                frame->circle(x, y, x1, ink(a), b == "filled", n);
            }
        } else if (call == "text" || call == "number") {
            in >> x >> y >> a >> b >> c;
            if (call == "text") {
                frame->text(x, y, rest(in), font(a), ink(b), paper(c));
            } else {
                in >> n;
                frame->number(x, y, n, font(a), ink(b), paper(c));
            }
        } else if (call == "time") {
            in >> x >> y >> x1 >> y1 >> flag >> a >> b >> c;
            frame->time(x, y, x1, y1, flag, font(a), ink(b), paper(c));
        } else if (call == "outline") {
            in >> x >> y >> n >> a >> b;
            const epaper29::Font outline("DejaVu Sans", n);
            frame->text(x, y, rest(in), outline, ink(a), paper(b));
        } else if (!call.empty()) {
            std::fprintf(stderr, "frame_script: unknown call %s\n", call.c_str());
            return 2;
        }
    }
    const auto bytes = frame->bytes();
    FILE* out = std::fopen(argv[1], "wb");
    const bool written =
        out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return written && out != nullptr && std::fclose(out) == 0 ? 0 : 1;
}
