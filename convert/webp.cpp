// Reading WebP pictures through libwebp, fed a block at a time. libwebp gives no rows until
// it has decoded them, so a WebP is decoded whole into one RGBA buffer, within the same
// memory bound as any other picture.
#include <webp/decode.h>

#include <cstring>
#include <new>
#include <string>

#include "pipeline.h"

namespace epdconv {
namespace {

class WebpDecoder final : public Decoder {
   public:
    explicit WebpDecoder(Input& in) : in_(in) {}
    ~WebpDecoder() override {
        if (idec_ != nullptr) {
            WebPIDelete(idec_);
        }
    }

    void open() override {
        const std::uint8_t* head = nullptr;
        const std::size_t n = in_.peek(head);
        WebPBitstreamFeatures features;
        const VP8StatusCode status = WebPGetFeatures(head, n, &features);
        if (status == VP8_STATUS_NOT_ENOUGH_DATA) {
            throw BadInput("truncated WebP: the file ends before its header does");
        }
        if (status != VP8_STATUS_OK) {
            fail(status);
        }
        if (features.has_animation) {
            throw BadInput("animated WebP: only still pictures can be shown");
        }
        if (features.width <= 0 || features.height <= 0) {
            throw BadInput("picture has no pixels");
        }
        width = features.width;
        height = features.height;
        // When the picture's chunk lies beyond what was read (after a large colour profile),
        // its kind is not known yet: then it is taken as lossless, which needs the more memory.
        lossless_ = features.format != 1;
        alpha_ = features.has_alpha != 0;
    }

    std::uint64_t working_memory() const override {
        // An estimate from how libwebp works: the RGBA it decodes into; a lossless picture is
        // decoded into a whole ARGB picture of its own first, a lossy one keeps a band of
        // macroblock rows, and its alpha a plane of a byte a pixel; and the file's bytes,
        // which libwebp copies as they are appended.
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
        return pixels * 4 + (lossless_ ? pixels * 4 : static_cast<std::uint64_t>(width) * 64) +
               (alpha_ ? pixels : 0) + in_.size();
    }

    void start() override {
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        rgba_.resize(stride * static_cast<std::size_t>(height));
        WebPDecBuffer buffer;
        if (!WebPInitDecBuffer(&buffer)) {
            throw std::runtime_error("libwebp is not the version built against");
        }
        buffer.colorspace = MODE_RGBA;
        buffer.is_external_memory = 1;
        buffer.u.RGBA.rgba = rgba_.data();
        buffer.u.RGBA.stride = static_cast<int>(stride);
        buffer.u.RGBA.size = rgba_.size();
        idec_ = WebPINewDecoder(&buffer);
        if (idec_ == nullptr) {
            throw std::bad_alloc();
        }
        VP8StatusCode status = VP8_STATUS_SUSPENDED;
        const std::uint8_t* data = nullptr;
        for (std::size_t n = in_.next_held(data); n > 0 && status == VP8_STATUS_SUSPENDED;
             n = in_.next_held(data)) {
            status = WebPIAppend(idec_, data, n);
        }
        if (!in_.error().empty()) {
            throw BadInput(in_.error());
        }
        if (status == VP8_STATUS_SUSPENDED) {
            throw BadInput("truncated WebP: the file ends before the picture does");
        }
        if (status != VP8_STATUS_OK) {
            fail(status);
        }
    }

    void row(std::uint8_t* rgba) override {
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        std::memcpy(rgba, &rgba_[stride * static_cast<std::size_t>(next_row_++)], stride);
    }

    void finish() override {}

   private:
    [[noreturn]] static void fail(VP8StatusCode status) {
        switch (status) {
            case VP8_STATUS_OUT_OF_MEMORY:
                throw std::bad_alloc();
            case VP8_STATUS_UNSUPPORTED_FEATURE:
                throw BadInput("WebP with a feature libwebp cannot decode");
            case VP8_STATUS_NOT_ENOUGH_DATA:
                throw BadInput("truncated WebP: the file ends before the picture does");
            default:
                throw BadInput("corrupt WebP");
        }
    }

    Input& in_;
    WebPIDecoder* idec_ = nullptr;
    bool lossless_ = false;
    bool alpha_ = false;
    std::vector<std::uint8_t> rgba_;
    int next_row_ = 0;
};

}  // namespace

bool is_webp(const std::uint8_t* head, std::size_t n) {
    return n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

std::unique_ptr<Decoder> make_webp_decoder(Input& in) {
    return std::make_unique<WebpDecoder>(in);
}

}  // namespace epdconv
