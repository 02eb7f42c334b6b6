// The converter's fuzz target: any bytes through the decoding path a file takes (PNG, JPEG or
// WebP decoding, EXIF orientation, fitting, gamut mapping and error diffusion), with the options
// chosen by the input's last byte. Bad input may only ever end in BadInput.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::uint8_t choice = data[size - 1];
    epdconv::Options options;
    constexpr epdconv::Orientation kOrientations[] = {epdconv::Orientation::Auto,
                                                      epdconv::Orientation::Portrait,
                                                      epdconv::Orientation::Landscape};
    options.orientation = kOrientations[(choice & 1) + ((choice >> 5) & 1)];
    options.fit = (choice & 2) != 0 ? epdconv::Fit::Crop : epdconv::Fit::Pad;
    options.palette = (choice & 4) != 0 ? epdconv::PaletteKind::Pure : epdconv::PaletteKind::Inks;
    // Not the search: it depends on no byte of the file, and would take most of each run (the
    // tests cover it).
    constexpr epdconv::Dither kDithers[] = {epdconv::Dither::FloydSteinberg,
                                            epdconv::Dither::Atkinson, epdconv::Dither::None};
    options.dither = kDithers[(choice >> 3) % 3];
    try {
        // Pictures of some megapixels are sound but slow to fuzz; their decoding is the same.
        epdconv::Input probe(bytes);
        const auto decoder = epdconv::open_decoder(probe);
        if (static_cast<std::uint64_t>(decoder->width) * decoder->height > (1u << 20)) {
            return 0;
        }
        if (epdconv::convert_bytes(bytes, options).size() != epdconv::kStoredBytes) {
            __builtin_trap();
        }
        epdconv::decode_picture(bytes);
    } catch (const epdconv::BadInput&) {
    }
    return 0;
}
