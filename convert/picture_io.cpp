// Reading and writing files: PNG and JPEG through libpng and libjpeg, stored pictures, and
// outputs that appear whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "epd_convert.h"

namespace epdconv {
namespace {

// Beyond this a picture is taken for a hostile or broken file rather than allocated: 64 Mpx
// is a large camera's worth, far more than a 168 x 384 panel will ever need.
constexpr std::uint64_t kMaxPixels = 64u << 20;

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Empty when a picture of this size can be decoded, else what is wrong with it.
std::string size_problem(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) {
        return "picture has no pixels";
    }
    if (width * height > kMaxPixels) {
        return "picture too large: " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels";
    }
    return {};
}

// libpng reports errors by longjmp; the message is kept here and thrown once back in C++.
struct PngSource {
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::size_t pos = 0;
    bool truncated = false;
    bool bad_size = false;
    std::string error;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (src->bytes->size() - src->pos < count) {
        src->truncated = true;
        png_error(png, "unexpected end of file");
    }
    std::memcpy(out, src->bytes->data() + src->pos, count);
    src->pos += count;
}

void png_on_error(png_structp png, png_const_charp message) {
    auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
    src->error = message;
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Everything between setjmp and a longjmp lives in `src` and `out`, in the caller's frame.
bool png_decode(PngSource& src, Picture& out) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_on_error, png_on_warning);
    if (png == nullptr) {
        src.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Declared before setjmp: a longjmp must not skip a destructor.
    std::vector<png_bytep> rows;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, png_read_bytes);
    png_read_info(png, info);
    src.error = size_problem(png_get_image_width(png, info), png_get_image_height(png, info));
    if (!src.error.empty()) {
        src.bad_size = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Everything becomes 8-bit RGBA.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    rows.resize(static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        rows[static_cast<std::size_t>(y)] =
            out.rgba.data() + static_cast<std::size_t>(y) * out.width * 4;
    }
    png_read_image(png, rows.data());
    // Reading on to the end chunk is what notices a file cut short after its pixels.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

Picture decode_png(const std::vector<std::uint8_t>& bytes) {
    PngSource src;
    src.bytes = &bytes;
    Picture out;
    if (!png_decode(src, out)) {
        if (src.bad_size) {
            throw BadInput(src.error);
        }
        if (src.truncated) {
            throw BadInput("truncated PNG: the file ends before the picture does");
        }
        throw BadInput("corrupt PNG: " + src.error);
    }
    return out;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool truncated = false;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
    // A file cut short is only a warning to libjpeg, which pads it out with grey.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        reinterpret_cast<JpegError*>(cinfo->err)->truncated = true;
    }
}

// The orientation a camera recorded in the EXIF block of an APP1 marker (1 to 8, 1 as
// stored), or 1 when there is none. `data` starts after the marker's length.
int exif_orientation(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < 14 || std::memcmp(data, kExif, 6) != 0) {
        return 1;
    }
    const std::uint8_t* tiff = data + 6;
    const std::size_t n = size - 6;
    const bool big = tiff[0] == 'M';
    auto u16 = [&](std::size_t at) {
        return at + 2 > n ? 0u
               : big      ? (tiff[at] << 8u) | tiff[at + 1]
                          : tiff[at] | (tiff[at + 1] << 8u);
    };
    auto u32 = [&](std::size_t at) {
        return at + 4 > n ? 0u
               : big      ? (u16(at) << 16u) | u16(at + 2)
                          : u16(at) | (u16(at + 2) << 16u);
    };
    if ((tiff[0] != 'M' && tiff[0] != 'I') || tiff[1] != tiff[0] || u16(2) != 42) {
        return 1;
    }
    const std::size_t ifd = u32(4);
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        constexpr unsigned kOrientation = 0x0112, kShort = 3;
        if (entry + 12 <= n && u16(entry) == kOrientation && u16(entry + 2) == kShort) {
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

// Turns and mirrors a picture as its EXIF orientation says it is to be seen.
Picture orient(const Picture& in, int orientation) {
    if (orientation == 1) {
        return in;
    }
    const bool swap = orientation >= 5;
    const int w = in.width, h = in.height;
    Picture out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(in.rgba.size())};
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;  // the stored pixel shown at (x, y)
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default:
                    break;
            }
            std::memcpy(&out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4],
                        &in.rgba[(static_cast<std::size_t>(sy) * w + sx) * 4], 4);
        }
    }
    return out;
}

bool jpeg_decode(const std::vector<std::uint8_t>& bytes, JpegError& err, Picture& out,
                 std::string& size_error, int& orientation) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_on_error;
    err.mgr.emit_message = jpeg_on_message;
    // Declared before setjmp: a longjmp must not skip a destructor.
    std::vector<JSAMPLE> row;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && orientation == 1) {
            orientation = exif_orientation(m->data, m->data_length);
        }
    }
    if (err.truncated) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    size_error = size_problem(cinfo.image_width, cinfo.image_height);
    if (!size_error.empty()) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    row.resize(static_cast<std::size_t>(out.width) * cinfo.output_components);
    // Adobe's CMYK JPEGs store the inks inverted.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        const std::size_t y = cinfo.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        std::uint8_t* dst = out.rgba.data() + y * out.width * 4;
        for (int x = 0; x < out.width; ++x) {
            if (cmyk) {
                const JSAMPLE* p = &row[static_cast<std::size_t>(x) * 4];
                for (int c = 0; c < 3; ++c) {
                    const int ink = inverted ? 255 - p[c] : p[c];
                    const int key = inverted ? 255 - p[3] : p[3];
                    dst[x * 4 + c] = static_cast<std::uint8_t>((255 - ink) * (255 - key) / 255);
                }
            } else {
                std::memcpy(&dst[x * 4], &row[static_cast<std::size_t>(x) * 3], 3);
            }
            dst[x * 4 + 3] = 0xFF;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return !err.truncated;
}

Picture decode_jpeg(const std::vector<std::uint8_t>& bytes) {
    JpegError err;
    Picture out;
    std::string size_error;
    int orientation = 1;
    if (!jpeg_decode(bytes, err, out, size_error, orientation)) {
        if (err.truncated) {
            throw BadInput("truncated JPEG: the file ends before the picture does");
        }
        if (!size_error.empty()) {
            throw BadInput(size_error);
        }
        throw BadInput(std::string("corrupt JPEG: ") + err.message);
    }
    return orient(out, orientation);
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    if (!in || stat(path.c_str(), &st) != 0) {
        throw BadInput("cannot read: " + errno_text());
    }
    if (S_ISDIR(st.st_mode)) {
        throw BadInput("cannot read: it is a directory");
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw BadInput("cannot read: " + errno_text());
    }
    return bytes;
}

Picture decode_picture(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() >= sizeof kPngSignature &&
        std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
        return decode_png(bytes);
    }
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
        return decode_jpeg(bytes);
    }
    if (bytes.empty()) {
        throw BadInput("empty file, not a picture");
    }
    throw BadInput("not a PNG or JPEG picture");
}

Picture load_picture(const std::string& path) {
    return decode_picture(read_file(path));
}

std::vector<std::uint8_t> load_stored(const std::string& path) {
    std::vector<std::uint8_t> bytes = read_file(path);
    if (bytes.size() != kStoredBytes) {
        throw BadInput("wrong size for a stored picture: " + std::to_string(bytes.size()) +
                       " bytes, not " + std::to_string(kStoredBytes));
    }
    return bytes;
}

namespace {

void png_write_bytes(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

void png_flush_nothing(png_structp) {}

// Encodes rows of `channels` bytes a pixel; a palette when `plte` is given.
std::vector<std::uint8_t> encode_png(int width, int height, const std::uint8_t* pixels,
                                     int channels, const png_color* plte, int plte_size) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(png, &out, png_write_bytes, png_flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 plte != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (plte != nullptr) {
        png_set_PLTE(png, info, plte, plte_size);
    }
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, pixels + static_cast<std::size_t>(y) * width * channels);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_png_rgb(int width, int height,
                                         const std::vector<std::uint8_t>& rgb) {
    return encode_png(width, height, rgb.data(), 3, nullptr, 0);
}

std::vector<std::uint8_t> preview_png(const std::vector<std::uint8_t>& stored, bool landscape) {
    const int width = landscape ? kPanelHeight : kPanelWidth;
    const int height = landscape ? kPanelWidth : kPanelHeight;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            codes[static_cast<std::size_t>(y) * width + x] = stored_code(stored, x, y, landscape);
        }
    }
    png_color plte[4];
    const auto inks = ink_rgb();
    for (int i = 0; i < 4; ++i) {
        plte[i] = {inks[i][0], inks[i][1], inks[i][2]};
    }
    return encode_png(width, height, codes.data(), 1, plte, 4);
}

std::vector<std::uint8_t> encode_jpeg_rgb(int width, int height,
                                          const std::vector<std::uint8_t>& rgb, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);  // errors here are ours, and libjpeg exits on them
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(rgb.data()) +
                           static_cast<std::size_t>(cinfo.next_scanline) * width * 3};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

OutputSet::~OutputSet() {
    for (const Staged& s : staged_) {
        std::remove(s.temp.c_str());
    }
}

bool OutputSet::stage(const std::string& path, const void* bytes, std::size_t size,
                      std::string& error) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot write: " + errno_text();
        return false;
    }
    staged_.push_back({path, temp});
    // mkstemp makes the file private; the result should be as any new file would be.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "cannot write: " + errno_text();
            close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) {
        error = "cannot write: " + errno_text();
        return false;
    }
    return true;
}

bool OutputSet::commit(std::string& error) {
    while (!staged_.empty()) {
        const Staged s = staged_.front();
        if (std::rename(s.temp.c_str(), s.path.c_str()) != 0) {
            error = s.path + ": cannot write: " + errno_text();
            return false;  // the rest are removed with the set
        }
        staged_.erase(staged_.begin());
    }
    return true;
}

}  // namespace epdconv
