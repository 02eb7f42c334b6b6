// Turns a picture into the panel's four inks and packs it in the stored picture format
// (picture colour codes 0 white, 1 yellow, 2 red, 3 black; 42 bytes a row, 384 rows, leftmost
// pixel in bits 7-6).
//
// A program gets a frame for the panel from a PNG, JPEG or WebP file with convert_file(), or
// from pixels it holds with convert_rgb(), with the same options as epd-convert's command line
// (parse_option reads them from one). The stages beneath are in pipeline.h, which is the
// converter's own and not installed.
#ifndef EPD_CONVERT_H
#define EPD_CONVERT_H

#include "epaper29_export.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bad_input.h"
#include "epd_panel.h"

namespace epdconv {

// The project's version, as the commands give it for --version.
EPAPER29_API extern const char* const kVersion;

// What the panel takes (epd_panel.h), as the converter counts.
inline constexpr int kPanelWidth = EPD_WIDTH;
inline constexpr int kPanelHeight = EPD_HEIGHT;
inline constexpr std::size_t kStoredBytes = EPD_FRAME_BYTES;  // 16,128

// Picture colour codes of the stored format.
enum Code : std::uint8_t { White = 0, Yellow = 1, Red = 2, Black = 3 };

// A problem with what the user gave (bad_input.h), as the converter has always named it: a file
// that cannot be read or is not a picture, an option that makes no sense. The message names the
// problem; only FileError's names the file.
using BadInput = epd::BadInput;

// A file that cannot be opened or is not a file: "/nope.jpg: cannot read: No such file or
// directory". error_number() is the system's errno for it (EISDIR for a directory, EINVAL for
// a pipe, socket or device), path() the file as given.
class EPAPER29_API FileError : public BadInput {
   public:
    FileError(const std::string& path, int error_number, const std::string& problem);
    const std::string& path() const { return path_; }
    int error_number() const { return error_number_; }

   private:
    std::string path_;
    int error_number_;
};

// A decoded picture, 8 bits a channel, RGBA.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The colours of the four inks as 8-bit sRGB, indexed by picture colour code.
using Inks = std::array<std::array<std::uint8_t, 3>, 4>;

enum class Fit { Crop, Pad };
enum class Dither { Search, FloydSteinberg, Atkinson, None };
enum class PaletteKind { Inks, Pure };
// How the picture's tones meet the inks'. Fit maps the picture's black and white onto the
// black and white inks, scaling the lightness between and keeping hue and chroma, as a print
// is made on paper that is neither black nor white: every tone of the picture stays a tone of
// its own. Absolute matches each colour as it is, and everything darker than the black ink or
// lighter than the white one comes out the same (for proofs, and for measuring the halftone
// against the picture itself).
enum class Tone { Fit, Absolute };

// Which way a picture goes on the panel. A landscape picture is made 384 x 168 and lands on
// the panel turned as the demo's scene does: logical (x, y) on panel pixel (y, 383 - x), so its
// top runs along the panel's left edge and it reads with the panel turned a quarter clockwise.
// Auto turns a picture wider than it is high (as it is seen, after its EXIF orientation), so
// that it fills more of the panel.
enum class Orientation { Auto, Portrait, Landscape };

struct Options {
    Orientation orientation = Orientation::Auto;
    Fit fit = Fit::Pad;
    Dither dither = Dither::Search;
    // What the picture is matched against: the panel's inks as they look, or pure RGB.
    PaletteKind palette = PaletteKind::Inks;
    // A palette file with the measured inks of one's own panel (see load_inks). When set, its
    // colours are the inks: matched against, and shown in previews.
    std::string palette_file;
    // Tone controls, in linear light before halftoning, in this order. Exposure multiplies the
    // light (0.01-100); contrast steepens (above 1) or flattens (below) the tones about middle
    // grey (0.1-10); saturation scales each colour's distance from the grey of its luminance:
    // 0 gives black and white only, 1 leaves colours as they are (0-4).
    float exposure = 1;
    float contrast = 1;
    float saturation = 1;
    Tone tone = Tone::Fit;
    // Stretches the picture's own range first, before the tone controls: its darkest few per
    // mille become black and its lightest few white (a dusk photo, a washed-out scan).
    bool auto_tone = false;
};

// Reads `option` (and takes its value from argv[i + 1] when it needs one, advancing i) into
// `options`. False when `option` is not a conversion option; BadInput for a bad value, or a
// palette file that load_inks refuses.
EPAPER29_API bool parse_option(int argc, char** argv, int& i, Options& options);
// One line a conversion option, for usage texts.
EPAPER29_API extern const char* const kOptionsHelp;

// The inks of a palette file: a JSON object of four colours,
//   {"black": "#RRGGBB", "white": "#RRGGBB", "yellow": "#RRGGBB", "red": "#RRGGBB"}
// (other keys with string values are allowed, and ignored). BadInput when the file is not a
// regular file, larger than 64 KB, not such an object, lacks a key, holds a bad colour, or
// its colours are too alike to mix a picture from (white not lighter than black, or the four
// in one plane).
EPAPER29_API Inks load_inks(const std::string& path);
// The panel's inks for these options: the palette file's, or the built-in estimates.
EPAPER29_API Inks inks_of(const Options& options);
// BadInput when a tone control is outside its range, or the palette file is refused.
EPAPER29_API void check_options(const Options& options);

// --- limits -----------------------------------------------------------------------------------

// A file is read only when it is a regular file no larger than this: ten times a 100-megapixel
// camera's PNG, and still far from what a board's memory is asked to hold, since files are
// read a block at a time.
inline constexpr std::uint64_t kMaxFileBytes = 512ull << 20;
// The largest side a picture may declare, which keeps every size and offset well inside 32
// bits; JPEG's own limit is 65,500, WebP's 16,383.
inline constexpr int kMaxSide = 65535;
// The most pixels a picture may declare. Decoding takes time by the pixel whatever the file's
// size (a PNG of half a megabyte can declare 65,535 x 65,535 pixels of one colour, some forty
// seconds of work), so a picture past this is refused before any of it is decoded. 1,024
// megapixels: well past the largest stitched panoramas, a quarter of what kMaxSide allows.
inline constexpr std::uint64_t kMaxPixels = 1ull << 30;
// The working memory a decoding may take, worked out from what the picture declares before
// any pixel is decoded: half of a 512 MB board. Decoded row by row, a PNG or JPEG of any size
// within kMaxSide fits; what does not is a progressive JPEG or an interlaced PNG of some
// hundred megapixels, which are held whole, a WebP of more than some 60 megapixels (always
// held whole), and whole-picture decoding (load_picture).
inline constexpr std::uint64_t kMemoryBound = 256ull << 20;

// --- reading ----------------------------------------------------------------------------------

// Decodes a PNG, JPEG or WebP file whole, told apart by their signatures; a JPEG is turned
// the way its camera's EXIF orientation says. BadInput for a file that is missing, not a
// regular file, unreadable, not such a picture, truncated or corrupt, or needs more than
// kMemoryBound.
EPAPER29_API Picture load_picture(const std::string& path);
EPAPER29_API Picture decode_picture(const std::vector<std::uint8_t>& bytes);
// The whole of a file. BadInput when it cannot be read.
EPAPER29_API std::vector<std::uint8_t> read_file(const std::string& path);
// A stored picture: exactly 16,128 bytes. BadInput otherwise.
EPAPER29_API std::vector<std::uint8_t> load_stored(const std::string& path);

// --- converting -------------------------------------------------------------------------------

// Each conversion below sets `*landscape`, when given, to the way the picture went on the
// panel, as preview_png wants it. Each is BadInput for options check_options refuses.
//
// What the eye is most sure of is kept as it is: a pixel exactly one of the inks (in pure RGB,
// or in the colour the inks are matched as) is that ink, and nothing spreads into it or out of
// it; and a grey, or a colour within a hair of grey, is drawn with black and white alone.

// The whole conversion from a decoded picture to a stored picture.
EPAPER29_API std::vector<std::uint8_t> convert(const Picture& picture, const Options& options,
                                               bool* landscape = nullptr);

// A frame for the panel (a stored picture, 16,128 bytes, as PIC_display takes it) from a PNG,
// JPEG or WebP file. BadInput as load_picture.
EPAPER29_API std::vector<std::uint8_t> convert_file(const std::string& path, const Options& options,
                                                    bool* landscape = nullptr);
// The same from the bytes of such a file held in memory.
EPAPER29_API std::vector<std::uint8_t> convert_bytes(const std::vector<std::uint8_t>& bytes,
                                                     const Options& options,
                                                     bool* landscape = nullptr);
// A frame from a picture the caller holds: width x height pixels of 8-bit sRGB, three bytes a
// pixel, each row `stride` bytes after the one before (0: rows packed, width * 3). BadInput
// for no pixels or a stride shorter than a row.
EPAPER29_API std::vector<std::uint8_t> convert_rgb(const std::uint8_t* rgb, int width, int height,
                                                   const Options& options, std::size_t stride = 0,
                                                   bool* landscape = nullptr);

// --- the stored format ------------------------------------------------------------------------

// Packs a logical picture of picture colour codes (168 x 384, or 384 x 168 when `landscape`)
// into the stored format, turning a landscape one onto the panel.
EPAPER29_API std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& codes, bool landscape);
// The picture colour code of logical pixel (x, y) of a stored picture.
EPAPER29_API std::uint8_t stored_code(const std::vector<std::uint8_t>& stored, int x, int y,
                                      bool landscape);

// --- writing ----------------------------------------------------------------------------------

// The bytes of each output. C++ source defines `const uint8_t NAME[16128]`, headed with the
// name of the program that wrote it.
EPAPER29_API std::string cpp_source(const std::vector<std::uint8_t>& stored,
                                    const std::string& name,
                                    const std::string& writer = "epd-convert");
// What the panel will show, one pixel a panel pixel, in the inks' colours (the built-in
// estimates, or those given) and the picture's orientation; an indexed PNG.
EPAPER29_API std::vector<std::uint8_t> preview_png(const std::vector<std::uint8_t>& stored,
                                                   bool landscape);
EPAPER29_API std::vector<std::uint8_t> preview_png(const std::vector<std::uint8_t>& stored,
                                                   bool landscape, const Inks& inks);

// A C identifier, usable as --name.
EPAPER29_API bool valid_name(const std::string& name);

// Files written whole or not at all: each goes to a temporary file beside its target, and
// only commit() puts them in place, after every one was written and every target was found
// replaceable (not a directory). When a rename fails even so, the targets already replaced
// get their old files back. Each file is on the medium before it is renamed into place, and
// the rename before commit() returns, so that a power cut leaves the old file or the new one.
// A target that is a symbolic link is followed: the file it names is replaced, the link stays.
// Whatever has not been committed is removed when the set goes, or by remove_temporaries().
class EPAPER29_API OutputSet {
   public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();

    // Writes `bytes` to a temporary file for `path`. False, with the reason in `error`, when
    // it cannot.
    bool stage(const std::string& path, const void* bytes, std::size_t size, std::string& error);
    // False, with the target and the reason in `error`, when any target cannot be replaced;
    // every target is then as it was.
    bool commit(std::string& error);

   private:
    struct Staged {
        std::string path;    // as given, for messages
        std::string target;  // the file replaced: `path` with its symbolic links followed
        std::string temp;
    };
    void discard();
    std::vector<Staged> staged_;
};

// One output of a program: where it goes and what it holds.
struct Output {
    std::string path;
    std::vector<std::uint8_t> bytes;
};
// Writes all of `outputs` as one OutputSet: all of them, or none and false with the path and
// the reason in `error`.
EPAPER29_API bool write_outputs(const std::vector<Output>& outputs, std::string& error);

// Removes the temporary files of every OutputSet in being, for a program that is being
// stopped. Safe to call from a signal handler; the library installs none.
EPAPER29_API void remove_temporaries();

}  // namespace epdconv

#endif
