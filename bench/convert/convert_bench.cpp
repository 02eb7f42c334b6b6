// The converter's stages on a picture four times the panel's size each way, as a photo shrunk
// to the panel would be: where the time of a conversion goes.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

#include "pipeline.h"

namespace {

using namespace epdconv;

// Smooth colour everywhere, with some of it out of the inks' reach.
Picture photo_like(int w, int h) {
    Picture p{w, h, {}};
    p.rgba.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            p.rgba.push_back(static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(9 * u + 2 * v)));
            p.rgba.push_back(static_cast<std::uint8_t>(255 * v));
            p.rgba.push_back(static_cast<std::uint8_t>(127.5 + 127.5 * std::cos(7 * v * u)));
            p.rgba.push_back(255);
        }
    }
    return p;
}

const Picture& picture() {
    static const Picture p = photo_like(kPanelWidth * 4, kPanelHeight * 4);
    return p;
}

void BM_ToLinear(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(to_linear(picture()));
    }
}
BENCHMARK(BM_ToLinear)->Unit(benchmark::kMillisecond);

void BM_Fit(benchmark::State& state) {
    const LinearImage lin = to_linear(picture());
    for (auto _ : state) {
        benchmark::DoNotOptimize(fit(lin, kPanelWidth, kPanelHeight, Fit::Pad));
    }
}
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

void BM_MapToGamut(benchmark::State& state) {
    const LinearImage fitted = fit(to_linear(picture()), kPanelWidth, kPanelHeight, Fit::Pad);
    const auto inks = palette(PaletteKind::Inks);
    for (auto _ : state) {
        LinearImage image = fitted;
        map_to_gamut(image, inks);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_MapToGamut)->Unit(benchmark::kMillisecond);

void BM_Diffuse(benchmark::State& state) {
    LinearImage image = fit(to_linear(picture()), kPanelWidth, kPanelHeight, Fit::Pad);
    const auto inks = palette(PaletteKind::Inks);
    map_to_gamut(image, inks);
    for (auto _ : state) {
        benchmark::DoNotOptimize(diffuse(image, inks, Dither::FloydSteinberg));
    }
}
BENCHMARK(BM_Diffuse)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    LinearImage image = fit(to_linear(picture()), kPanelWidth, kPanelHeight, Fit::Pad);
    const auto inks = palette(PaletteKind::Inks);
    map_to_gamut(image, inks, Closeness::Ciede2000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(diffuse(image, inks, Dither::Search));
    }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(picture(), {}));
    }
}
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond);

// --- pictures of 100 megapixels, from a file ---------------------------------------------------

// 11,547 x 8,660: a 100-megapixel camera's 4:3.
constexpr int kBigWidth = 11547, kBigHeight = 8660;

// A photo-like row: smooth colour with a grain of a few levels, as a camera's sensor leaves,
// which is what makes a photo's file large. Made as it is written, so that making the file
// holds one row.
void big_row(int y, std::vector<std::uint8_t>& rgb) {
    std::uint32_t grain = 2463534242u ^ static_cast<std::uint32_t>(y);
    for (int x = 0; x < kBigWidth; ++x) {
        const double u = static_cast<double>(x) / kBigWidth,
                     v = static_cast<double>(y) / kBigHeight;
        const double base[3] = {127.5 + 120 * std::sin(9 * u + 2 * v), 8 + 240 * v,
                                127.5 + 120 * std::cos(7 * v * u)};
        for (int c = 0; c < 3; ++c) {
            grain ^= grain << 13;
            grain ^= grain >> 17;
            grain ^= grain << 5;
            const double noisy = base[c] + static_cast<double>(grain % 9) - 4;
            rgb[static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(c)] =
                static_cast<std::uint8_t>(std::clamp(noisy, 0.0, 255.0));
        }
    }
}

std::string big_path(const char* ext) {
    return (std::filesystem::temp_directory_path() /
            ("epd-bench-100mpx-" + std::to_string(getpid()) + ext))
        .string();
}

const std::string& big_jpeg() {
    static const std::string path = [] {
        const std::string p = big_path(".jpg");
        FILE* f = std::fopen(p.c_str(), "wb");
        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        jpeg_stdio_dest(&cinfo, f);
        cinfo.image_width = kBigWidth;
        cinfo.image_height = kBigHeight;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 90, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(kBigWidth) * 3);
        for (int y = 0; y < kBigHeight; ++y) {
            big_row(y, row);
            JSAMPROW rows[1] = {row.data()};
            jpeg_write_scanlines(&cinfo, rows, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        std::fclose(f);
        return p;
    }();
    return path;
}

const std::string& big_png() {
    static const std::string path = [] {
        const std::string p = big_path(".png");
        FILE* f = std::fopen(p.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, kBigWidth, kBigHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(kBigWidth) * 3);
        for (int y = 0; y < kBigHeight; ++y) {
            big_row(y, row);
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return p;
    }();
    return path;
}

// The whole conversion of a file, as epd-convert runs it, and the process's peak resident
// memory afterwards (making the file holds a row, so the peak is the conversion's).
void convert_big(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert_file(path, {}));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
    state.counters["file_MB"] =
        static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024);
}

void BM_Jpeg100Megapixels(benchmark::State& state) {
    convert_big(state, big_jpeg());
}
BENCHMARK(BM_Jpeg100Megapixels)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Png100Megapixels(benchmark::State& state) {
    convert_big(state, big_png());
}
BENCHMARK(BM_Png100Megapixels)->Unit(benchmark::kMillisecond)->Iterations(1);

// The files go when the benchmarks are done.
struct RemoveBigFiles {
    ~RemoveBigFiles() {
        std::filesystem::remove(big_path(".jpg"));
        std::filesystem::remove(big_path(".png"));
    }
} remove_big_files;

}  // namespace
