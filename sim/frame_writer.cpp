#include "frame_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "panel_inks.h"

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
    std::fwrite(frame.data(), 1, frame.size(), out.get());
    return out.commit(error);
}

bool write_frame_png(const fs::path& path, const FrameMemory& frame, int rotate,
                     std::string& error) {
    const bool sideways = rotate == 90 || rotate == 270;
    const int cols = sideways ? kPanelHeight : kPanelWidth;
    const int rows = sideways ? kPanelWidth : kPanelHeight;

    // Picture pixel (u, v) of the turned picture comes from panel pixel (x, y).
    std::vector<png_byte> pixels(static_cast<std::size_t>(cols * rows));
    for (int v = 0; v < rows; ++v) {
        for (int u = 0; u < cols; ++u) {
            int x = u;
            int y = v;
            switch (rotate) {
                case 90:
                    x = v;
                    y = kPanelHeight - 1 - u;
                    break;
                case 180:
                    x = kPanelWidth - 1 - u;
                    y = kPanelHeight - 1 - v;
                    break;
                case 270:
                    x = kPanelWidth - 1 - v;
                    y = u;
                    break;
                default:
                    break;
            }
            pixels[static_cast<std::size_t>(v * cols + u)] =
                static_cast<png_byte>(frame_pixel(frame, x, y));
        }
    }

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
