// A clock: shows the time and date, redraws them at the start of every minute and puts the
// panel into deep sleep between refreshes. Ctrl-C stops it, with the panel asleep.
//
//   clock            runs until stopped
//   clock --count N  stops after N refreshes
#include <epaper29/epaper29.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using epaper29::Colour;
using epaper29::Font16;
using epaper29::Font20;
using epaper29::Font24;

namespace {

void draw(epaper29::Frame& frame, const std::tm& now) {
    char date[32];
    std::strftime(date, sizeof date, "%A %d %B %Y", &now);
    frame.clear(Colour::White);
    frame.rectangle(0, 0, frame.width() - 1, 35, Colour::Black, true);
    frame.text(12, 8, "epaper29 clock", Font20, Colour::Yellow, Colour::Black);
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", now.tm_hour, now.tm_min);
    frame.text(40, 70, time, Font24, Colour::Black);
    frame.text(40, 120, date, Font16, Colour::Red);
}

// Sleeps until the next minute starts, waking every fifth of a second to see whether a signal
// came: the panel is already asleep, so stopping here loses nothing.
void wait_for_next_minute() {
    const std::time_t start = std::time(nullptr);
    const std::time_t next = start - start % 60 + 60;
    while (epaper29::stop_signal() == 0 && std::time(nullptr) < next) {
        usleep(200 * 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long count = -1;
    if (argc == 3 && std::string(argv[1]) == "--count") {
        char* end = nullptr;
        count = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || count < 1) {
            count = 0;
        }
    }
    if (argc != 1 && count <= 0) {
        std::fprintf(stderr, "usage: clock [--count N]\n");
        return 2;
    }

    epaper29::catch_signals();
    try {
        epaper29::Panel panel;
        epaper29::Frame frame(epaper29::Rotation::Landscape);
        for (long shown = 0; epaper29::stop_signal() == 0 && shown != count; ++shown) {
            if (shown > 0) {
                wait_for_next_minute();
                if (epaper29::stop_signal() != 0) {
                    break;
                }
            }
            const std::time_t now = std::time(nullptr);
            draw(frame, *std::localtime(&now));
            // Ends in deep sleep; a signal during the refresh is seen once the panel sleeps.
            panel.show(frame);
        }
    } catch (const epaper29::Error& e) {
        if (epaper29::stop_signal() == 0) {
            std::fprintf(stderr, "clock: %s\nhint: %s\n", e.what(), e.cause().c_str());
            return 1;
        }
    }
    if (epaper29::stop_signal() != 0) {
        std::fprintf(stderr, "clock: stopped; the panel is asleep\n");
        epaper29::die_of_stop_signal();
    }
    return 0;
}
