// Reading pictures: files opened only when they are what a picture can be, PNG and JPEG decoded
// row by row through libpng and libjpeg, and straight into the resampler, so that what a
// conversion holds is a few rows of the picture rather than all of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "pipeline.h"
#include "turns.h"

namespace epdconv {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::string megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

std::string size_problem(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) {
        return "picture has no pixels";
    }
    if (width > static_cast<std::uint64_t>(kMaxSide) ||
        height > static_cast<std::uint64_t>(kMaxSide)) {
        return "picture too large: " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels, more than " + std::to_string(kMaxSide) + " a side";
    }
    if (width * height > kMaxPixels) {
        return "picture too large: " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels, more than the " + std::to_string(kMaxPixels >> 20) +
               " megapixels a conversion decodes";
    }
    return {};
}

void check_memory(std::uint64_t bytes) {
    if (bytes > kMemoryBound) {
        throw BadInput("picture too large to decode: it needs " + megabytes(bytes) +
                       ", more than the " + megabytes(kMemoryBound) + " a conversion may use");
    }
}

}  // namespace

// --- where the bytes come from ----------------------------------------------------------------

Input::Input(const std::vector<std::uint8_t>& bytes)
    : mem_(bytes.data()), left_(bytes.size()), size_(bytes.size()) {}

FileError::FileError(const std::string& path, int error_number, const std::string& problem)
    : BadInput(path + ": " + problem), path_(path), error_number_(error_number) {}

Input::Input(const std::string& path) {
    // Non-blocking, so that opening a named pipe with no writer returns at once; it is then
    // refused for what it is.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int e = errno;
        throw FileError(path, e, std::string("cannot read: ") + std::strerror(e));
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        const int e = errno;
        close(fd_);
        throw FileError(path, e, std::string("cannot read: ") + std::strerror(e));
    }
    const char* kind = S_ISDIR(st.st_mode)    ? "it is a directory"
                       : S_ISFIFO(st.st_mode) ? "it is a named pipe, not a file"
                       : S_ISSOCK(st.st_mode) ? "it is a socket, not a file"
                       : !S_ISREG(st.st_mode) ? "it is a device, not a file"
                                              : nullptr;
    if (kind != nullptr) {
        close(fd_);
        throw FileError(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                        std::string("cannot read: ") + kind);
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        close(fd_);
        throw BadInput("file too large: " + megabytes(static_cast<std::uint64_t>(st.st_size)) +
                       ", more than the " + megabytes(kMaxFileBytes) + " a picture may have");
    }
    // Read by the size it has now: a file that grows meanwhile is read no further.
    left_ = size_ = static_cast<std::uint64_t>(st.st_size);
    buffer_.resize(1u << 16);
}

Input::~Input() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::size_t Input::next(const std::uint8_t*& data) {
    if (mem_ != nullptr) {
        data = mem_;
        const std::size_t n = static_cast<std::size_t>(left_);
        mem_ += n;
        left_ = 0;
        return n;
    }
    while (left_ > 0) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(buffer_.size())));
        const ssize_t n = read(fd_, buffer_.data(), want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            error_ = std::string("cannot read: ") + std::strerror(errno);
        }
        if (n <= 0) {
            left_ = 0;  // shrunk meanwhile, or unreadable: an end either way
            break;
        }
        left_ -= static_cast<std::uint64_t>(n);
        data = buffer_.data();
        return static_cast<std::size_t>(n);
    }
    return 0;
}

std::size_t Input::read_into(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (held_ == 0) {
            held_ = next(held_data_);
            if (held_ == 0) {
                break;
            }
        }
        const std::size_t n = std::min(held_, count - done);
        std::memcpy(out + done, held_data_, n);
        held_data_ += n;
        held_ -= n;
        done += n;
    }
    return done;
}

std::size_t Input::peek(const std::uint8_t*& data) {
    if (held_ == 0) {
        held_ = next(held_data_);
    }
    data = held_data_;
    return held_;
}

std::size_t Input::next_held(const std::uint8_t*& data) {
    if (held_ > 0) {
        data = held_data_;
        const std::size_t n = held_;
        held_ = 0;
        return n;
    }
    return next(data);
}

// --- the decoders -----------------------------------------------------------------------------

namespace {

// libpng and libjpeg report errors by longjmp. Each call into them sits alone behind its own
// setjmp, with nothing that has a destructor in between, and the error is thrown in C++ once
// back; what they leave is released by the decoder's destructor.
class PngDecoder final : public Decoder {
   public:
    explicit PngDecoder(Input& in) : in_(in) {}
    ~PngDecoder() override { png_destroy_read_struct(&png_, &info_, nullptr); }

    void open() override {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
        info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
        if (info_ == nullptr) {
            throw std::bad_alloc();
        }
        png_set_read_fn(png_, this, read_bytes);
        // The sides are checked below, with a message of our own.
        png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
        // Text and colour profiles are not needed, and a small compressed one can inflate to
        // megabytes: they are skipped unread. What else is kept is bounded in size and number.
        static constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf";
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kSkipped, 6);
        png_set_chunk_malloc_max(png_, 1u << 20);
        png_set_chunk_cache_max(png_, 64);
        if (setjmp(png_jmpbuf(png_))) {
            fail();
        }
        png_read_info(png_, info_);
        const std::string problem =
            size_problem(png_get_image_width(png_, info_), png_get_image_height(png_, info_));
        if (!problem.empty()) {
            throw BadInput(problem);
        }
        width = static_cast<int>(png_get_image_width(png_, info_));
        height = static_cast<int>(png_get_image_height(png_, info_));
        interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        raw_row_ = png_get_rowbytes(png_, info_);
    }

    std::uint64_t working_memory() const override {
        // libpng keeps the row before and the row being unfiltered, plus one transformed; an
        // interlaced picture comes in seven passes over the whole of it.
        const std::uint64_t rows = 3 * (raw_row_ + static_cast<std::uint64_t>(width) * 4);
        return rows + (interlaced_ ? static_cast<std::uint64_t>(width) * height * 4 : 0);
    }

    void start() override {
        if (setjmp(png_jmpbuf(png_))) {
            fail();
        }
        // Everything becomes 8-bit RGBA.
        png_set_expand(png_);
        png_set_scale_16(png_);
        png_set_gray_to_rgb(png_);
        png_set_add_alpha(png_, 0xFF, PNG_FILLER_AFTER);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
    }

    void row(std::uint8_t* rgba) override {
        const std::size_t bytes = static_cast<std::size_t>(width) * 4;
        if (interlaced_ && whole_.empty()) {
            whole_.resize(bytes * static_cast<std::size_t>(height));
            read_interlaced();
        }
        if (interlaced_) {
            std::memcpy(rgba, &whole_[bytes * static_cast<std::size_t>(next_row_++)], bytes);
            return;
        }
        if (setjmp(png_jmpbuf(png_))) {
            fail();
        }
        png_read_row(png_, rgba, nullptr);
    }

    void finish() override {
        if (setjmp(png_jmpbuf(png_))) {
            fail();
        }
        // Reading on to the end chunk is what notices a file cut short after its pixels.
        png_read_end(png_, nullptr);
    }

   private:
    void read_interlaced() {
        if (setjmp(png_jmpbuf(png_))) {
            fail();
        }
        for (int pass = 0; pass < passes_; ++pass) {
            for (int y = 0; y < height; ++y) {
                png_read_row(png_, &whole_[static_cast<std::size_t>(width) * 4 * y], nullptr);
            }
        }
    }

    [[noreturn]] void fail() {
        if (!in_.error().empty()) {
            throw BadInput(in_.error());
        }
        if (truncated_) {
            throw BadInput("truncated PNG: the file ends before the picture does");
        }
        if (error_ == "Out of Memory" || error_ == "Insufficient memory") {
            throw std::bad_alloc();
        }
        throw BadInput("corrupt PNG: " + error_);
    }

    static void read_bytes(png_structp png, png_bytep out, png_size_t count) {
        auto* self = static_cast<PngDecoder*>(png_get_io_ptr(png));
        if (self->in_.read_into(out, count) < count) {
            self->truncated_ = true;
            png_error(png, "unexpected end of file");
        }
    }
    static void on_error(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngDecoder*>(png_get_error_ptr(png));
        self->error_ = message;
        png_longjmp(png, 1);
    }
    static void on_warning(png_structp, png_const_charp) {}

    Input& in_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::string error_;
    bool truncated_ = false;
    bool interlaced_ = false;
    int passes_ = 1;
    std::uint64_t raw_row_ = 0;
    std::vector<std::uint8_t> whole_;
    int next_row_ = 0;
};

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
        if (entry + 12 > n) {
            break;
        }
        if (u16(entry) == kOrientation && u16(entry + 2) == kShort) {
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

class JpegDecoder final : public Decoder {
   public:
    explicit JpegDecoder(Input& in) : in_(in) {}
    ~JpegDecoder() override {
        if (created_) {
            jpeg_destroy_decompress(&cinfo_);
        }
    }

    void open() override {
        cinfo_.err = jpeg_std_error(&err_);
        err_.error_exit = on_error;
        err_.emit_message = on_message;
        cinfo_.client_data = this;
        if (setjmp(jump_)) {
            fail();
        }
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        // A backstop for the estimate below: past this libjpeg gives up, as it has nowhere
        // to spill to.
        cinfo_.mem->max_memory_to_use = static_cast<long>(kMemoryBound);
        src_.init_source = [](j_decompress_ptr) {};
        src_.fill_input_buffer = fill;
        src_.skip_input_data = skip;
        src_.resync_to_restart = jpeg_resync_to_restart;
        src_.term_source = [](j_decompress_ptr) {};
        cinfo_.src = &src_;
        // libjpeg keeps each marker it is asked to save in a list it walks for every new one:
        // a file of many markers would cost time as the square of their number, and memory as
        // their size. Only the first EXIF block is read, for the orientation; every other
        // marker is skipped unsaved, as libjpeg skips those it is not asked about.
        jpeg_set_marker_processor(&cinfo_, JPEG_APP0 + 1, read_app1);
        jpeg_read_header(&cinfo_, TRUE);
        const std::string problem = size_problem(cinfo_.image_width, cinfo_.image_height);
        if (!problem.empty()) {
            throw BadInput(problem);
        }
        cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
        cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
        multi_scan_ = jpeg_has_multiple_scans(&cinfo_);
        jpeg_calc_output_dimensions(&cinfo_);
        width = static_cast<int>(cinfo_.output_width);
        height = static_cast<int>(cinfo_.output_height);
    }

    bool scales() const override { return true; }
    void scale_down(int denominator) override {
        if (setjmp(jump_)) {
            fail();
        }
        cinfo_.scale_num = 1;
        cinfo_.scale_denom = static_cast<unsigned>(denominator);
        jpeg_calc_output_dimensions(&cinfo_);
        width = static_cast<int>(cinfo_.output_width);
        height = static_cast<int>(cinfo_.output_height);
    }

    std::uint64_t working_memory() const override {
        // A file of several scans (progressive ones) is held whole as DCT coefficients, two
        // bytes each, at the full size whatever the scale; one scan is decoded a band of
        // blocks at a time. Either way a few rows of output besides.
        std::uint64_t bytes = static_cast<std::uint64_t>(cinfo_.output_width) * 4 * 16 * 2;
        if (multi_scan_) {
            int hmax = 1, vmax = 1;
            for (int c = 0; c < cinfo_.num_components; ++c) {
                hmax = std::max(hmax, cinfo_.comp_info[c].h_samp_factor);
                vmax = std::max(vmax, cinfo_.comp_info[c].v_samp_factor);
            }
            for (int c = 0; c < cinfo_.num_components; ++c) {
                const jpeg_component_info& comp = cinfo_.comp_info[c];
                const std::uint64_t bw =
                    (static_cast<std::uint64_t>(cinfo_.image_width) * comp.h_samp_factor +
                     8 * hmax - 1) /
                    (8 * hmax);
                const std::uint64_t bh =
                    (static_cast<std::uint64_t>(cinfo_.image_height) * comp.v_samp_factor +
                     8 * vmax - 1) /
                    (8 * vmax);
                bytes += bw * bh * 64 * 2;
            }
        }
        return bytes;
    }

    void start() override {
        row_.resize(static_cast<std::size_t>(width) * 4);
        if (setjmp(jump_)) {
            fail();
        }
        jpeg_start_decompress(&cinfo_);
    }

    void row(std::uint8_t* rgba) override {
        if (setjmp(jump_)) {
            fail();
        }
        JSAMPROW rows[1] = {row_.data()};
        jpeg_read_scanlines(&cinfo_, rows, 1);
        // Adobe's CMYK JPEGs store the inks inverted.
        const bool inverted = cinfo_.saw_Adobe_marker;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* dst = rgba + static_cast<std::size_t>(x) * 4;
            if (cmyk_) {
                const JSAMPLE* p = &row_[static_cast<std::size_t>(x) * 4];
                const int key = inverted ? 255 - p[3] : p[3];
                for (int c = 0; c < 3; ++c) {
                    const int ink = inverted ? 255 - p[c] : p[c];
                    dst[c] = static_cast<std::uint8_t>((255 - ink) * (255 - key) / 255);
                }
            } else {
                std::memcpy(dst, &row_[static_cast<std::size_t>(x) * 3], 3);
            }
            dst[3] = 0xFF;
        }
    }

    void finish() override {
        if (setjmp(jump_)) {
            fail();
        }
        jpeg_finish_decompress(&cinfo_);
    }

   private:
    [[noreturn]] void fail() {
        if (!in_.error().empty()) {
            throw BadInput(in_.error());
        }
        if (truncated_) {
            throw BadInput("truncated JPEG: the file ends before the picture does");
        }
        if (err_.msg_code == JERR_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        if (err_.msg_code == JERR_NO_BACKING_STORE) {
            check_memory(kMemoryBound + 1);
        }
        throw BadInput(std::string("corrupt JPEG: ") + message_);
    }

    static JpegDecoder* self(j_common_ptr cinfo) {
        return static_cast<JpegDecoder*>(cinfo->client_data);
    }
    static void on_error(j_common_ptr cinfo) {
        (*cinfo->err->format_message)(cinfo, self(cinfo)->message_);
        std::longjmp(self(cinfo)->jump_, 1);
    }
    static void on_message(j_common_ptr cinfo, int level) {
        // A file cut short, or whose pixel data stops at a marker before the picture is
        // whole, is only a warning to libjpeg, which would pad it out with grey to the size
        // it declares, however large: it ends here instead.
        const int code = cinfo->err->msg_code;
        if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
            self(cinfo)->truncated_ = true;
            std::longjmp(self(cinfo)->jump_, 1);
        }
    }
    static boolean fill(j_decompress_ptr cinfo) {
        JpegDecoder* d = self(reinterpret_cast<j_common_ptr>(cinfo));
        const std::uint8_t* data = nullptr;
        const std::size_t n = d->in_.next_held(data);
        if (n == 0) {
            WARNMS(cinfo, JWRN_JPEG_EOF);  // ends in on_message
            return FALSE;
        }
        d->src_.next_input_byte = data;
        d->src_.bytes_in_buffer = n;
        return TRUE;
    }
    // One byte of the file; at its end, fill() leaves through on_message.
    std::uint8_t next_byte(j_decompress_ptr cinfo) {
        if (src_.bytes_in_buffer == 0) {
            fill(cinfo);
        }
        --src_.bytes_in_buffer;
        return *src_.next_input_byte++;
    }
    static boolean read_app1(j_decompress_ptr cinfo) {
        JpegDecoder* d = self(reinterpret_cast<j_common_ptr>(cinfo));
        const unsigned high = d->next_byte(cinfo);
        long left = static_cast<long>((high << 8) | d->next_byte(cinfo)) - 2;
        if (!d->exif_seen_ && left > 0) {
            // At most 65,533 bytes, the most a marker holds.
            d->exif_.resize(static_cast<std::size_t>(left));
            for (std::uint8_t& b : d->exif_) {
                b = d->next_byte(cinfo);
            }
            static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
            if (d->exif_.size() >= 6 && std::memcmp(d->exif_.data(), kExif, 6) == 0) {
                d->exif_seen_ = true;
                d->orientation = exif_orientation(d->exif_.data(), d->exif_.size());
            }
            return TRUE;
        }
        skip(cinfo, left);
        return TRUE;
    }
    static void skip(j_decompress_ptr cinfo, long count) {
        JpegDecoder* d = self(reinterpret_cast<j_common_ptr>(cinfo));
        if (count <= 0) {
            return;
        }
        while (count > static_cast<long>(d->src_.bytes_in_buffer)) {
            count -= static_cast<long>(d->src_.bytes_in_buffer);
            fill(cinfo);
        }
        d->src_.next_input_byte += count;
        d->src_.bytes_in_buffer -= static_cast<std::size_t>(count);
    }

    Input& in_;
    jpeg_decompress_struct cinfo_{};
    jpeg_error_mgr err_{};
    jpeg_source_mgr src_{};
    std::jmp_buf jump_{};
    bool created_ = false;
    bool truncated_ = false;
    bool cmyk_ = false;
    bool multi_scan_ = false;
    bool exif_seen_ = false;
    std::vector<std::uint8_t> exif_;
    char message_[JMSG_LENGTH_MAX] = {};
    std::vector<JSAMPLE> row_;
};

// Turns and mirrors `pixels` (w x h, `n` elements a pixel) as the orientation says.
template <typename T>
std::vector<T> oriented(const std::vector<T>& pixels, int w, int h, int orientation,
                        std::size_t n) {
    const bool swap = epd::turn_swaps(orientation);
    const int ow = swap ? h : w, oh = swap ? w : h;
    std::vector<T> out(pixels.size());
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            int sx = 0, sy = 0;
            epd::turned_from(orientation, w, h, x, y, sx, sy);
            std::copy_n(&pixels[(static_cast<std::size_t>(sy) * w + sx) * n], n,
                        &out[(static_cast<std::size_t>(y) * ow + x) * n]);
        }
    }
    return out;
}

Picture decode_whole(Input& in) {
    std::unique_ptr<Decoder> d = open_decoder(in);
    const std::uint64_t pixels = static_cast<std::uint64_t>(d->width) * d->height * 4;
    check_memory(d->working_memory() + pixels * (d->orientation == 1 ? 1 : 2));
    Picture out{d->width, d->height, {}};
    out.rgba.resize(pixels);
    d->start();
    for (int y = 0; y < out.height; ++y) {
        d->row(&out.rgba[static_cast<std::size_t>(y) * out.width * 4]);
    }
    d->finish();
    if (d->orientation != 1) {
        out.rgba = oriented(out.rgba, out.width, out.height, d->orientation, 4);
        if (epd::turn_swaps(d->orientation)) {
            std::swap(out.width, out.height);
        }
    }
    return out;
}

// Rows decoded ahead of the resampler, when the two run on threads of their own.
constexpr int kRingRows = 16;
// Fewer rows are not worth a thread.
constexpr int kTwoThreadRows = 64;

// The picture's rows decoded on a thread of its own while this one takes each into linear light
// and through the resampler, as they come and in order: decoding (inflating a PNG, or libjpeg's
// work) and the rest of each row overlap. What the decoder throws is thrown here.
void feed_rows_beside(Decoder& d, Resampler& resampler) {
    const auto w = static_cast<std::size_t>(d.width);
    const int h = d.height;
    std::vector<std::uint8_t> ring(kRingRows * w * 4);
    std::mutex lock;
    std::condition_variable changed;
    int decoded = 0, taken = 0;  // rows
    bool given_up = false;       // by this thread, on an error of its own
    std::exception_ptr failed;
    std::thread decoding([&] {
        try {
            for (int y = 0; y < h; ++y) {
                {
                    std::unique_lock hold(lock);
                    changed.wait(hold, [&] { return y - taken < kRingRows || given_up; });
                    if (given_up) {
                        return;
                    }
                }
                d.row(&ring[static_cast<std::size_t>(y % kRingRows) * w * 4]);
                {
                    const std::lock_guard hold(lock);
                    decoded = y + 1;
                }
                changed.notify_all();
            }
        } catch (...) {
            const std::lock_guard hold(lock);
            failed = std::current_exception();
        }
        changed.notify_all();
    });
    std::vector<Vec3> linear(w);
    try {
        for (int y = 0; y < h; ++y) {
            {
                std::unique_lock hold(lock);
                changed.wait(hold, [&] { return decoded > y || failed != nullptr; });
                if (decoded <= y) {
                    break;  // the decoder failed first
                }
            }
            if (resampler.wants(y)) {
                to_linear_row(&ring[static_cast<std::size_t>(y % kRingRows) * w * 4], d.width,
                              linear.data());
            }
            resampler.push(linear.data());
            {
                const std::lock_guard hold(lock);
                taken = y + 1;
            }
            changed.notify_all();
        }
    } catch (...) {
        {
            const std::lock_guard hold(lock);
            given_up = true;
        }
        changed.notify_all();
        decoding.join();
        throw;
    }
    decoding.join();
    if (failed != nullptr) {
        std::rethrow_exception(failed);
    }
}

// With `check_only`, stops once the picture is known to be one that can be decoded: what it
// declares read, and the memory it needs within the limit.
Fitted decode_fitted(Input& in, const Options& options, bool check_only = false) {
    std::unique_ptr<Decoder> d = open_decoder(in);
    const int orientation = d->orientation;
    const bool swap = epd::turn_swaps(orientation);
    Fitted out;
    out.landscape =
        goes_landscape(options, swap ? d->height : d->width, swap ? d->width : d->height);
    const int width = out.landscape ? kPanelHeight : kPanelWidth;
    const int height = out.landscape ? kPanelWidth : kPanelHeight;
    // What the picture is fitted to, in its stored orientation.
    const int target_w = swap ? height : width;
    const int target_h = swap ? width : height;
    if (d->scales()) {
        // The smallest of libjpeg's scales at which the picture still shrinks to the panel.
        for (int denominator : {8, 4, 2}) {
            const double w = std::ceil(static_cast<double>(d->width) / denominator);
            const double h = std::ceil(static_cast<double>(d->height) / denominator);
            const double sx = target_w / w, sy = target_h / h;
            if ((options.fit == Fit::Crop ? std::max(sx, sy) : std::min(sx, sy)) <= 1.0) {
                d->scale_down(denominator);
                break;
            }
        }
    }
    Resampler resampler(d->width, d->height, target_w, target_h, options.fit);
    const bool two_threads = parts() > 1 && d->height >= kTwoThreadRows;
    const std::uint64_t rows =
        static_cast<std::uint64_t>(d->width) * (4 * (two_threads ? kRingRows : 1) + sizeof(Vec3));
    check_memory(d->working_memory() + rows + resampler.working_memory());
    if (check_only) {
        return out;
    }
    d->start();
    if (two_threads) {
        feed_rows_beside(*d, resampler);
    } else {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(d->width) * 4);
        std::vector<Vec3> linear(static_cast<std::size_t>(d->width));
        for (int y = 0; y < d->height; ++y) {
            d->row(rgba.data());
            if (resampler.wants(y)) {
                to_linear_row(rgba.data(), d->width, linear.data());
            }
            resampler.push(linear.data());
        }
    }
    d->finish();
    out.image = resampler.take();
    if (options.auto_tone) {
        stretch_tones(out.image, resampler.shown());
    }
    if (orientation != 1) {
        out.image.px = oriented(out.image.px, out.image.width, out.image.height, orientation, 1);
        if (swap) {
            std::swap(out.image.width, out.image.height);
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<Decoder> open_decoder(Input& in) {
    const std::uint8_t* head = nullptr;
    const std::size_t n = in.peek(head);
    if (!in.error().empty()) {
        throw BadInput(in.error());
    }
    std::unique_ptr<Decoder> d;
    if (n >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) {
        d = std::make_unique<PngDecoder>(in);
    } else if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        d = std::make_unique<JpegDecoder>(in);
    } else if (is_webp(head, n)) {
        d = make_webp_decoder(in);
    }
    if (d != nullptr) {
        d->open();
        return d;
    }
    if (n == 0) {
        throw BadInput("empty file, not a picture");
    }
    throw BadInput("not a PNG, JPEG or WebP picture");
}

Picture decode_picture(const std::vector<std::uint8_t>& bytes) {
    Input in(bytes);
    return decode_whole(in);
}

Picture load_picture(const std::string& path) {
    Input in(path);
    return decode_whole(in);
}

Fitted fit_bytes(const std::vector<std::uint8_t>& bytes, const Options& options) {
    Input in(bytes);
    return decode_fitted(in, options);
}

Fitted fit_file(const std::string& path, const Options& options) {
    Input in(path);
    return decode_fitted(in, options);
}

void check_file(const std::string& path, const Options& options) {
    check_options(options);
    Input in(path);
    decode_fitted(in, options, true);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    Input in(path);
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* data = nullptr;
    for (std::size_t n = in.next_held(data); n > 0; n = in.next_held(data)) {
        bytes.insert(bytes.end(), data, data + n);
    }
    if (!in.error().empty()) {
        throw BadInput(in.error());
    }
    return bytes;
}

std::vector<std::uint8_t> load_stored(const std::string& path) {
    Input in(path);
    if (in.size() != kStoredBytes) {
        throw BadInput("wrong size for a stored picture: " + std::to_string(in.size()) +
                       " bytes, not " + std::to_string(kStoredBytes));
    }
    std::vector<std::uint8_t> bytes(kStoredBytes);
    if (in.read_into(bytes.data(), bytes.size()) != bytes.size()) {
        throw BadInput(in.error().empty() ? "the file shrank while it was read" : in.error());
    }
    return bytes;
}

}  // namespace epdconv
