// The pictures of what the simulated panel shows, written to the picture folder after each
// refresh.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "board_state.h"
#include "frame_writer.h"

namespace epdsim::detail {

namespace fs = std::filesystem;

namespace {

// frame-NN.png or frame-NN.bin, NN two digits or more: a picture of an earlier run.
bool is_earlier_frame(const std::string& name) {
    constexpr std::string_view kStart = "frame-";
    if (name.compare(0, kStart.size(), kStart) != 0 || name.size() < kStart.size() + 6) {
        return false;
    }
    const std::string tail = name.substr(name.size() - 4);
    if (tail != ".png" && tail != ".bin") {
        return false;
    }
    const std::string digits = name.substr(kStart.size(), name.size() - kStart.size() - 4);
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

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
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (is_earlier_frame(entry.path().filename().string())) {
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
