#include "frame_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "epd_colors.h"
#include "panel_inks.h"
#include "turns.h"

namespace epdsim {
namespace {

namespace fs = std::filesystem;

// Writes through a temporary file in the same folder and renames it into place, so a reader
// never sees half a picture.
class AtomicFile {
   public:
    explicit AtomicFile(const fs::path& path) : path_(path), temp_(path) {
        temp_ += ".tmp";
        file_ = std::fopen(temp_.c_str(), "wb");
    }
    ~AtomicFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
            std::remove(temp_.c_str());
        }
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    FILE* get() const { return file_; }

    bool commit(std::string& error) {
        const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!written || !closed || std::rename(temp_.c_str(), path_.c_str()) != 0) {
            error = path_.string() + ": " + std::strerror(errno);
            std::remove(temp_.c_str());
            return false;
        }
        return true;
    }

   private:
    fs::path path_;
    fs::path temp_;
    FILE* file_ = nullptr;
};

bool open_failed(const fs::path& path, std::string& error) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool write_frame_bin(const fs::path& path, const FrameMemory& frame, std::string& error) {
    AtomicFile out(path);
    if (out.get() == nullptr) {
        return open_failed(path, error);
    }
    FrameMemory stored;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        stored[i] = Epd_Recode_Byte(frame[i], EPD_STORED_OF_PANEL);
    }
    std::fwrite(stored.data(), 1, stored.size(), out.get());
    return out.commit(error);
}

namespace {

// The panel's pixels as the picture shows them, turned `rotate` degrees clockwise.
struct Turned {
    int cols = 0;
    int rows = 0;
    std::vector<png_byte> pixels;
};

// Out of line: inlined into write_frame_png, whose setjmp for libpng's errors then takes its
// loop counters for variables a longjmp could clobber.
[[gnu::noinline]] Turned turned(const FrameMemory& frame, int rotate) {
    const int turn = rotate == 90    ? epd::kQuarterClockwise
                     : rotate == 180 ? epd::kHalfTurn
                     : rotate == 270 ? epd::kQuarterAnticlockwise
                                     : epd::kAsStored;
    Turned t;
    t.cols = epd::turn_swaps(turn) ? kPanelHeight : kPanelWidth;
    t.rows = epd::turn_swaps(turn) ? kPanelWidth : kPanelHeight;
    t.pixels.resize(static_cast<std::size_t>(t.cols * t.rows));
    // Picture pixel (u, v) comes from panel pixel (x, y).
    for (int v = 0; v < t.rows; ++v) {
        for (int u = 0; u < t.cols; ++u) {
            int x = 0, y = 0;
            epd::turned_from(turn, kPanelWidth, kPanelHeight, u, v, x, y);
            t.pixels[static_cast<std::size_t>(v * t.cols + u)] =
                static_cast<png_byte>(frame_pixel(frame, x, y));
        }
    }
    return t;
}

}  // namespace

bool write_frame_png(const fs::path& path, const FrameMemory& frame, int rotate,
                     std::string& error) {
    const Turned picture = turned(frame, rotate);
    const int cols = picture.cols;
    const int rows = picture.rows;
    const std::vector<png_byte>& pixels = picture.pixels;

    AtomicFile out(path);
    if (out.get() == nullptr) {
        return open_failed(path, error);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = path.string() + ": out of memory";
        return false;
    }
    std::vector<png_byte> row(static_cast<std::size_t>(cols * kPictureScale));
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = path.string() + ": PNG encoding failed";
        return false;
    }
    png_init_io(png, out.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(cols * kPictureScale),
                 static_cast<png_uint_32>(rows * kPictureScale), 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[4];
    for (int i = 0; i < 4; ++i) {
        palette[i] = {epd::kPanelInks[i].r, epd::kPanelInks[i].g, epd::kPanelInks[i].b};
    }
    png_set_PLTE(png, info, palette, 4);
    png_write_info(png, info);
    for (int v = 0; v < rows; ++v) {
        for (int u = 0; u < cols; ++u) {
            for (int k = 0; k < kPictureScale; ++k) {
                row[static_cast<std::size_t>(u * kPictureScale + k)] =
                    pixels[static_cast<std::size_t>(v * cols + u)];
            }
        }
        for (int k = 0; k < kPictureScale; ++k) {
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.commit(error);
}

}  // namespace epdsim
