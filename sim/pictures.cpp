// The pictures of what the simulated panel shows, written to the picture folder after each
// refresh.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "board_state.h"
#include "frame_writer.h"

namespace epdsim::detail {

namespace fs = std::filesystem;

// Pictures of an earlier run would pass for this run's: the folder is cleared of them when a
// program takes hold of the panel, so that what is left afterwards is this run's alone.
void prepare_pictures(BoardState& b) {
    if (b.config.picture_dir.empty() || b.pictures_ready || b.pictures_failed) {
        return;
    }
    const fs::path dir = b.config.picture_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "epd-sim: cannot create %s: %s; no pictures will be written\n",
                     dir.c_str(), ec.message().c_str());
        b.pictures_failed = true;
        return;
    }
    static const std::regex earlier(R"(frame-[0-9]{2,}\.(png|bin))");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (std::regex_match(entry.path().filename().string(), earlier)) {
            fs::remove(entry.path(), ec);
        }
    }
    b.pictures_ready = true;
}

void write_pictures(BoardState& b, const FrameMemory& shown, int number) {
    prepare_pictures(b);
    if (b.config.picture_dir.empty() || b.pictures_failed) {
        return;
    }
    const fs::path dir = b.config.picture_dir;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%02d", number);
    std::string error;
    if (!write_frame_png(dir / (std::string(name) + ".png"), shown, b.config.rotate, error) ||
        !write_frame_bin(dir / (std::string(name) + ".bin"), shown, error)) {
        std::fprintf(stderr, "epd-sim: cannot write %s\n", error.c_str());
    }
}

}  // namespace epdsim::detail
