// Shapes and text on the panel, drawn with the C++ layer. Run it on a Raspberry Pi with the
// panel wired up, or anywhere on the simulated board, which leaves epd-sim/frame-01.png.
#include <epaper29/epaper29.hpp>

#include <cstdio>

using epaper29::Colour;
using epaper29::Font16;
using epaper29::Font24;

int main() {
    try {
        epaper29::Panel panel;

        // Landscape: 384 x 168, upright with the panel's top edge to the left.
        epaper29::Frame frame(epaper29::Rotation::Landscape);
        // A border two pixels wide, two in from each edge: corners are pixels, both included.
        frame.rectangle(2, 2, frame.width() - 3, frame.height() - 3, Colour::Black, false, 2);
        frame.text(16, 14, "Hello, panel", Font24, Colour::Black);
        frame.text(16, 48, "four inks, one refresh", Font16, Colour::Red);

        // One swatch of each ink but the paper's.
        frame.rectangle(16, 80, 75, 139, Colour::Black, true);
        frame.rectangle(86, 80, 145, 139, Colour::Yellow, true);
        frame.rectangle(156, 80, 215, 139, Colour::Red, true);
        // Centred where asked, 40 pixels each way.
        frame.circle(300, 110, 40, Colour::Red, true);
        frame.circle(300, 110, 24, Colour::Yellow, false, 3);
        frame.line(16, 152, 215, 152, Colour::Black);

        panel.show(frame);
    } catch (const epaper29::Error& e) {  // every failure of the layer, bad input included
        std::fprintf(stderr, "hello: %s\n", e.what());
        if (!e.cause().empty()) {
            std::fprintf(stderr, "hint: %s\n", e.cause().c_str());
        }
        return 1;
    }
    return 0;
}
