// What the benchmarks that time whole commands share.
//
// A phone-like photo, made when they start and nothing fetched: the
// project's own docs/photo-original.jpg scaled up bilinearly to the size asked, with a camera's
// grain of -8 to 8 levels a channel (which is what makes a photo's file large), written as a
// JPEG at quality 92 by the converter's own writer.
#ifndef EPD_BENCH_COMMON_H
#define EPD_BENCH_COMMON_H

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pipeline.h"

namespace epdbench {

// The source photo, decoded whole.
inline std::vector<std::uint8_t> read_source(int& w, int& h) {
    FILE* f = std::fopen(EPD_SOURCE_DIR "/docs/photo-original.jpg", "rb");
    if (f == nullptr) {
        std::perror(EPD_SOURCE_DIR "/docs/photo-original.jpg");
        std::exit(1);
    }
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    w = static_cast<int>(cinfo.output_width);
    h = static_cast<int>(cinfo.output_height);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return rgb;
}

// The JPEG file's bytes, `width` x `height`.
inline std::vector<std::uint8_t> photo_jpeg(int width, int height) {
    int sw = 0, sh = 0;
    const std::vector<std::uint8_t> src = read_source(sw, sh);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t grain = 2463534242u;
    for (int y = 0; y < height; ++y) {
        const float fy = (static_cast<float>(y) + 0.5f) * sh / height - 0.5f;
        const int y0 = std::clamp(static_cast<int>(fy), 0, sh - 1);
        const int y1 = std::min(y0 + 1, sh - 1);
        const float ty = std::clamp(fy - static_cast<float>(y0), 0.0f, 1.0f);
        for (int x = 0; x < width; ++x) {
            const float fx = (static_cast<float>(x) + 0.5f) * sw / width - 0.5f;
            const int x0 = std::clamp(static_cast<int>(fx), 0, sw - 1);
            const int x1 = std::min(x0 + 1, sw - 1);
            const float tx = std::clamp(fx - static_cast<float>(x0), 0.0f, 1.0f);
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](int u, int v) {
                    return static_cast<float>(src[(static_cast<std::size_t>(v) * sw + u) * 3 + c]);
                };
                const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * tx;
                const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * tx;
                grain ^= grain << 13;
                grain ^= grain >> 17;
                grain ^= grain << 5;
                const float v = top + (bottom - top) * ty + static_cast<float>(grain % 17) - 8;
                rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
            }
        }
    }
    return epdconv::encode_jpeg_rgb(width, height, rgb, 92);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace epdbench

#endif
