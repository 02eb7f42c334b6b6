// Turns a picture into the panel's four inks: fitting it to the panel, resampling it in linear
// light, mapping it to the inks by error diffusion, and packing it in the stored picture format
// (picture colour codes 0 white, 1 yellow, 2 red, 3 black; 42 bytes a row, 384 rows, leftmost
// pixel in bits 7-6).
//
// A program gets a frame for the panel from a file with convert_file(), or from pixels it holds
// with convert_rgb(), with the same options as epd-convert's command line (parse_option reads
// them from one). The pipeline beneath, each step callable on its own:
//   load_picture -> to_linear -> fit -> map_to_gamut -> diffuse -> pack -> write_*
// convert() runs the middle of it.
#ifndef EPD_CONVERT_H
#define EPD_CONVERT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace epdconv {

// What the panel takes.
inline constexpr int kPanelWidth = 168;
inline constexpr int kPanelHeight = 384;
inline constexpr std::size_t kStoredBytes = kPanelWidth / 4 * kPanelHeight;  // 16,128

// Picture colour codes of the stored format.
enum Code : std::uint8_t { White = 0, Yellow = 1, Red = 2, Black = 3 };

// A problem with what the user gave: a file that cannot be read or is not a picture, an
// option that makes no sense. The message names the problem, not the file.
class BadInput : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// A decoded picture, 8 bits a channel, RGBA.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

using Vec3 = std::array<float, 3>;

// Linear-light RGB, 0..1 a channel (filters may overshoot a little).
struct LinearImage {
    int width = 0;
    int height = 0;
    std::vector<Vec3> px;
    Vec3& at(int x, int y) { return px[static_cast<std::size_t>(y) * width + x]; }
    const Vec3& at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

enum class Fit { Crop, Pad };
enum class Dither { FloydSteinberg, Atkinson, None };
enum class PaletteKind { Inks, Pure };

struct Options {
    // Landscape pictures are 384 x 168 and land on the panel turned as the demo's scene does:
    // logical (x, y) on panel pixel (y, 383 - x).
    bool landscape = false;
    Fit fit = Fit::Pad;
    Dither dither = Dither::FloydSteinberg;
    PaletteKind palette = PaletteKind::Inks;
};

// Reads `option` (and takes its value from argv[i + 1] when it needs one, advancing i) into
// `options`. False when `option` is not a conversion option; BadInput for a bad value.
bool parse_option(int argc, char** argv, int& i, Options& options);
// One line a conversion option, for usage texts.
extern const char* const kOptionsHelp;

// --- decoding ---------------------------------------------------------------------------------

// Decodes a PNG or JPEG file, told apart by their signatures; a JPEG is turned the way its
// camera's EXIF orientation says. BadInput for a file that is missing, unreadable, not a PNG
// or JPEG, truncated or corrupt.
Picture load_picture(const std::string& path);
Picture decode_picture(const std::vector<std::uint8_t>& bytes);
// The whole of a file. BadInput when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);
// A stored picture: exactly 16,128 bytes. BadInput otherwise.
std::vector<std::uint8_t> load_stored(const std::string& path);

// --- colour -----------------------------------------------------------------------------------

float srgb_to_linear(float v);
float linear_to_srgb(float v);
Vec3 linear_to_oklab(const Vec3& rgb);
Vec3 oklab_to_linear(const Vec3& lab);

// The four colours, indexed by picture colour code, in linear light: the panel's inks as they
// look, or pure RGB white, yellow, red and black.
std::array<Vec3, 4> palette(PaletteKind kind);
// The inks as 8-bit sRGB, indexed by picture colour code: what the panel shows.
std::array<std::array<std::uint8_t, 3>, 4> ink_rgb();

// Composites any transparency over white and converts to linear light.
LinearImage to_linear(const Picture& picture);

// --- fitting ----------------------------------------------------------------------------------

// Resamples `src` to width x height with a Mitchell-Netravali filter in linear light, widened
// by the shrink factor so that every source pixel counts. Crop fills the whole target and cuts
// what overhangs, centred; pad shows the whole picture, centred on white.
LinearImage fit(const LinearImage& src, int width, int height, Fit how);

// --- mapping to the inks ----------------------------------------------------------------------

// Brings every colour inside what the four colours can mix (their tetrahedron in linear light)
// by the smallest change seen: a colour outside moves to the point of the tetrahedron nearest
// to it in OKLab (a table over the sRGB cube, interpolated). Colours inside are left alone.
void map_to_gamut(LinearImage& image, const std::array<Vec3, 4>& colours);

// Error diffusion over linear-light values, which keeps the average light of an area: each
// pixel takes the colour that its value plus the error carried to it holds the most of, as a
// mix of the four (its largest weight in their tetrahedron; the lowest index on a tie), and
// passes the difference on. So a grey is dithered from black and white alone, an orange from
// red and yellow. Floyd-Steinberg and Atkinson run serpentine (rows alternately left to right
// and right to left, the kernel mirrored); none takes the colour of each value as it is.
// Returns one colour index a pixel, row by row.
std::vector<std::uint8_t> diffuse(const LinearImage& image, const std::array<Vec3, 4>& colours,
                                  Dither how);

// --- the stored format ------------------------------------------------------------------------

// Packs a logical picture of picture colour codes (168 x 384, or 384 x 168 when `landscape`)
// into the stored format, turning a landscape one onto the panel.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& codes, bool landscape);
// The picture colour code of logical pixel (x, y) of a stored picture.
std::uint8_t stored_code(const std::vector<std::uint8_t>& stored, int x, int y, bool landscape);

// The whole conversion from a decoded picture to a stored picture.
std::vector<std::uint8_t> convert(const Picture& picture, const Options& options);

// A frame for the panel (a stored picture, 16,128 bytes, as PIC_display takes it) from a PNG
// or JPEG file. BadInput as load_picture.
std::vector<std::uint8_t> convert_file(const std::string& path, const Options& options);
// A frame from a picture the caller holds: width x height pixels of 8-bit sRGB, three bytes a
// pixel, each row `stride` bytes after the one before (0: rows packed, width * 3). BadInput
// for no pixels or a stride shorter than a row.
std::vector<std::uint8_t> convert_rgb(const std::uint8_t* rgb, int width, int height,
                                      const Options& options, std::size_t stride = 0);

// --- writing ----------------------------------------------------------------------------------

// The bytes of each output. C++ source defines `const uint8_t NAME[16128]`.
std::string cpp_source(const std::vector<std::uint8_t>& stored, const std::string& name);
// What the panel will show, one pixel a panel pixel, in the inks' colours and the picture's
// orientation; an indexed PNG.
std::vector<std::uint8_t> preview_png(const std::vector<std::uint8_t>& stored, bool landscape);
// An 8-bit RGB PNG.
std::vector<std::uint8_t> encode_png_rgb(int width, int height,
                                         const std::vector<std::uint8_t>& rgb);
// An 8-bit RGB JPEG, quality 0-100.
std::vector<std::uint8_t> encode_jpeg_rgb(int width, int height,
                                          const std::vector<std::uint8_t>& rgb, int quality);

// A C identifier, usable as --name.
bool valid_name(const std::string& name);

// Files written whole or not at all: each goes to a temporary file beside its target, and
// only commit() renames them into place, after every one was written. Whatever has not been
// committed is removed when the set goes.
class OutputSet {
   public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();

    // Writes `bytes` to a temporary file for `path`. False, with the reason in `error`, when
    // it cannot.
    bool stage(const std::string& path, const void* bytes, std::size_t size, std::string& error);
    bool commit(std::string& error);

   private:
    struct Staged {
        std::string path;
        std::string temp;
    };
    std::vector<Staged> staged_;
};

}  // namespace epdconv

#endif
