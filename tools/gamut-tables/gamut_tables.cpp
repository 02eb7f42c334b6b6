// Writes the built-in palettes' gamut tables under CIEDE2000, the panel's inks' and then pure
// RGB's, each point's three floats as little-endian IEEE singles, to the file named.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: gamut-tables FILE\n");
        return argc == 2 ? 0 : 2;
    }
    std::vector<std::uint8_t> bytes;
    for (const auto kind : {epdconv::PaletteKind::Inks, epdconv::PaletteKind::Pure}) {
        for (const epdconv::Vec3& p :
             epdconv::gamut_table(epdconv::palette(kind), epdconv::Closeness::Ciede2000)) {
            for (const float v : p) {
                const auto bits = std::bit_cast<std::uint32_t>(v);
                for (int k = 0; k < 4; ++k) {
                    bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
                }
            }
        }
    }
    const std::string temporary = std::string(argv[1]) + ".part";
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0 || std::rename(temporary.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
