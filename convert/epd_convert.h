// Turns a picture into the panel's four inks: fitting it to the panel, resampling it in linear
// light, mapping it to the inks by search or error diffusion, and packing it in the stored
// picture format (picture colour codes 0 white, 1 yellow, 2 red, 3 black; 42 bytes a row, 384
// rows, leftmost pixel in bits 7-6).
//
// A program gets a frame for the panel from a file with convert_file(), or from pixels it holds
// with convert_rgb(), with the same options as epd-convert's command line (parse_option reads
// them from one). The pipeline beneath, each step callable on its own:
//   fit_file (decoding row by row into a Resampler) -> map_to_gamut -> diffuse -> pack
//   -> write_outputs
// and for a picture held whole: load_picture -> to_linear -> fit -> the same.
#ifndef EPD_CONVERT_H
#define EPD_CONVERT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace epdconv {

// The project's version, as the commands give it for --version.
extern const char* const kVersion;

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
enum class Dither { Search, FloydSteinberg, Atkinson, None };
enum class PaletteKind { Inks, Pure };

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
    PaletteKind palette = PaletteKind::Inks;
};

// Whether a picture of width x height (as seen) goes on the panel as landscape.
bool goes_landscape(const Options& options, int width, int height);

// Reads `option` (and takes its value from argv[i + 1] when it needs one, advancing i) into
// `options`. False when `option` is not a conversion option; BadInput for a bad value.
bool parse_option(int argc, char** argv, int& i, Options& options);
// One line a conversion option, for usage texts.
extern const char* const kOptionsHelp;

// --- limits -----------------------------------------------------------------------------------

// A file is read only when it is a regular file no larger than this: ten times a 100-megapixel
// camera's PNG, and still far from what a board's memory is asked to hold, since files are
// read a block at a time.
inline constexpr std::uint64_t kMaxFileBytes = 512ull << 20;
// The largest side a picture may declare, which keeps every size and offset well inside 32
// bits; JPEG's own limit is 65,500.
inline constexpr int kMaxSide = 65535;
// The most pixels a picture may declare. Decoding takes time by the pixel whatever the file's
// size (a PNG of half a megabyte can declare 65,535 x 65,535 pixels of one colour, some forty
// seconds of work), so a picture past this is refused before any of it is decoded. 1,024
// megapixels: well past the largest stitched panoramas, a quarter of what kMaxSide allows.
inline constexpr std::uint64_t kMaxPixels = 1ull << 30;
// The working memory a decoding may take, worked out from what the picture declares before
// any pixel is decoded: half of a 512 MB board. Decoded row by row, a picture of any size
// within kMaxSide fits; what does not is a progressive JPEG or an interlaced PNG of some
// hundred megapixels, which are held whole, and whole-picture decoding (load_picture).
inline constexpr std::uint64_t kMemoryBound = 256ull << 20;

// --- decoding ---------------------------------------------------------------------------------

// Bytes to decode: a file (opened only when it is a regular file within kMaxFileBytes, and
// then read by its size, a block at a time) or bytes in memory. Read errors are kept for
// the decoder to report, since libpng and libjpeg ask for bytes from C.
class Input {
   public:
    explicit Input(const std::vector<std::uint8_t>& bytes);  // kept by reference
    explicit Input(const std::string& path);                 // BadInput when it may not be read
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input();

    std::uint64_t size() const { return size_; }
    // The next bytes, without consuming them: the same again at the next call.
    std::size_t peek(const std::uint8_t*& data);
    // The next bytes, however many come at once; 0 at the end.
    std::size_t next_held(const std::uint8_t*& data);
    // Up to `count` bytes into `out`; fewer at the end.
    std::size_t read_into(std::uint8_t* out, std::size_t count);
    // Why reading stopped early, or empty.
    const std::string& error() const { return error_; }

   private:
    std::size_t next(const std::uint8_t*& data);

    const std::uint8_t* mem_ = nullptr;
    int fd_ = -1;
    std::uint64_t left_ = 0;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
    const std::uint8_t* held_data_ = nullptr;
    std::size_t held_ = 0;
    std::string error_;
};

// A PNG or JPEG decoder, row by row: open() reads what the picture declares, then start(),
// row() for each row from the top, and finish(). BadInput for a corrupt or truncated file,
// std::bad_alloc when memory runs out.
class Decoder {
   public:
    virtual ~Decoder() = default;
    int width = 0;  // as stored in the file, after any scaling
    int height = 0;
    int orientation = 1;  // as EXIF numbers it: 1 as stored
    virtual void open() = 0;
    // JPEG can be decoded at 1/2, 1/4 or 1/8 of its size, for little more than the cost of
    // reading it.
    virtual bool scales() const { return false; }
    virtual void scale_down(int /*denominator*/) {}
    // What the decoder will hold, in bytes, at the size now set.
    virtual std::uint64_t working_memory() const = 0;
    virtual void start() = 0;
    virtual void row(std::uint8_t* rgba) = 0;  // width * 4 bytes
    virtual void finish() = 0;
};
// The decoder for the picture `in` holds, told apart by its signature, opened. BadInput for
// a file that is not a PNG or JPEG, or declares no pixels or more than kMaxSide a side.
std::unique_ptr<Decoder> open_decoder(Input& in);

// Decodes a PNG or JPEG file whole, told apart by their signatures; a JPEG is turned the way
// its camera's EXIF orientation says. BadInput for a file that is missing, not a regular
// file, unreadable, not a PNG or JPEG, truncated or corrupt, or needs more than kMemoryBound.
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
// CIELAB (D65) of linear sRGB, and CIEDE2000, the colour difference the eye sees.
Vec3 linear_to_cielab(const Vec3& rgb);
float ciede2000(const Vec3& lab1, const Vec3& lab2);

// The four colours, indexed by picture colour code, in linear light: the panel's inks as they
// look, or pure RGB white, yellow, red and black.
std::array<Vec3, 4> palette(PaletteKind kind);
// The inks as 8-bit sRGB, indexed by picture colour code: what the panel shows.
std::array<std::array<std::uint8_t, 3>, 4> ink_rgb();

// Composites any transparency over white and converts to linear light.
LinearImage to_linear(const Picture& picture);
// The same for `count` RGBA pixels.
void to_linear_row(const std::uint8_t* rgba, int count, Vec3* out);

// --- fitting ----------------------------------------------------------------------------------

// Resamples `src` to width x height with a Mitchell-Netravali filter in linear light, widened
// by the shrink factor so that every source pixel counts. Crop fills the whole target and cuts
// what overhangs, centred; pad shows the whole picture, centred on white.
LinearImage fit(const LinearImage& src, int width, int height, Fit how);

// fit() for a picture that arrives a row at a time, from the top: it keeps only the rows its
// filter still reaches, a few hundred at the most.
class Resampler {
   public:
    Resampler(int src_width, int src_height, int width, int height, Fit how);
    // Whether row `y` counts at all: one that does not may be pushed as it is.
    bool wants(int y) const { return y >= row_lo_ && y <= row_hi_; }
    void push(const Vec3* row);
    // The picture, once every row is in.
    LinearImage take();
    std::uint64_t working_memory() const;

   private:
    struct Contributions {
        std::vector<int> first;  // a run of `count` source pixels per output pixel
        std::vector<int> count;
        std::vector<float> weights;  // `span` weights per output pixel
        int span = 0;
    };
    static Contributions contributions(int src_len, double start, double length, int out_len);

    int dst_x_ = 0, dst_y_ = 0, dst_w_ = 0, dst_h_ = 0;
    Contributions across_, down_;
    int row_lo_ = 0, row_hi_ = 0;
    int next_src_ = 0, next_out_ = 0;
    std::vector<Vec3> ring_;  // down_.span rows of dst_w_, row y in slot y % span
    LinearImage out_;
};

// A picture decoded straight to the panel's size: rows resampled as they are decoded, a
// JPEG decoded at the smallest of its scales that is still larger than needed, and turned
// as its EXIF orientation says. The image is 168 x 384, or 384 x 168 when landscape.
struct Fitted {
    LinearImage image;
    bool landscape = false;
};
Fitted fit_file(const std::string& path, const Options& options);
Fitted fit_bytes(const std::vector<std::uint8_t>& bytes, const Options& options);

// --- mapping to the inks ----------------------------------------------------------------------

// Sweeps the search makes at the most; photos settle in fewer.
inline constexpr int kSearchSweeps = 24;

// Brings every colour inside what the four colours can mix (their tetrahedron in linear light)
// by the smallest change seen: a colour outside moves to the point of the tetrahedron nearest
// to it (a table over the sRGB cube, interpolated), near as OKLab's distance says (for error
// diffusion) or as CIEDE2000 says (for the search, which lowers that very difference).
// Colours inside are left alone.
enum class Closeness { OkLab, Ciede2000 };
void map_to_gamut(LinearImage& image, const std::array<Vec3, 4>& colours,
                  Closeness closeness = Closeness::OkLab);

// Error diffusion over linear-light values, which keeps the average light of an area: each
// pixel takes the colour that its value plus the error carried to it holds the most of, as a
// mix of the four (its largest weight in their tetrahedron; the lowest index on a tie), and
// passes the difference on. So a grey is dithered from black and white alone, an orange from
// red and yellow. Floyd-Steinberg and Atkinson run serpentine (rows alternately left to right
// and right to left, the kernel mirrored); none takes the colour of each value as it is.
// Returns one colour index a pixel, row by row.
std::vector<std::uint8_t> diffuse(const LinearImage& image, const std::array<Vec3, 4>& colours,
                                  Dither how);

// Model-based halftoning: refines `codes` (colour indices of `target`, row by row) by search.
// A pixel takes another colour, or swaps with one of its eight neighbours, whenever that
// lowers perceived_error; sweeps in raster order go on until one changes nothing, or
// `max_sweeps` have run. Returns the number of changes made.
long refine(const LinearImage& target, const std::array<Vec3, 4>& colours,
            std::vector<std::uint8_t>& codes, int max_sweeps = kSearchSweeps);
// The error the search lowers: the squared difference between the target and the result,
// both blurred by a Gaussian of one pixel (as the eye blurs a pattern at reading distance),
// in linear light weighed as luminance and two colour differences, summed over the picture
// and the margin the blur reaches. Computed directly, for checking.
double perceived_error(const LinearImage& target, const std::array<Vec3, 4>& colours,
                       const std::vector<std::uint8_t>& codes);

// --- the stored format ------------------------------------------------------------------------

// Packs a logical picture of picture colour codes (168 x 384, or 384 x 168 when `landscape`)
// into the stored format, turning a landscape one onto the panel.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& codes, bool landscape);
// The picture colour code of logical pixel (x, y) of a stored picture.
std::uint8_t stored_code(const std::vector<std::uint8_t>& stored, int x, int y, bool landscape);

// Each conversion below sets `*landscape`, when given, to the way the picture went on the
// panel, as preview_png wants it.

// The whole conversion from a decoded picture to a stored picture.
std::vector<std::uint8_t> convert(const Picture& picture, const Options& options,
                                  bool* landscape = nullptr);

// A frame for the panel (a stored picture, 16,128 bytes, as PIC_display takes it) from a PNG
// or JPEG file. BadInput as load_picture.
std::vector<std::uint8_t> convert_file(const std::string& path, const Options& options,
                                       bool* landscape = nullptr);
// The same from the bytes of a PNG or JPEG file held in memory.
std::vector<std::uint8_t> convert_bytes(const std::vector<std::uint8_t>& bytes,
                                        const Options& options, bool* landscape = nullptr);
// A frame from a picture the caller holds: width x height pixels of 8-bit sRGB, three bytes a
// pixel, each row `stride` bytes after the one before (0: rows packed, width * 3). BadInput
// for no pixels or a stride shorter than a row.
std::vector<std::uint8_t> convert_rgb(const std::uint8_t* rgb, int width, int height,
                                      const Options& options, std::size_t stride = 0,
                                      bool* landscape = nullptr);

// --- writing ----------------------------------------------------------------------------------

// The bytes of each output. C++ source defines `const uint8_t NAME[16128]`, headed with the
// name of the program that wrote it.
std::string cpp_source(const std::vector<std::uint8_t>& stored, const std::string& name,
                       const std::string& writer = "epd-convert");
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
// only commit() puts them in place, after every one was written and every target was found
// replaceable (not a directory). When a rename fails even so, the targets already replaced
// get their old files back. Each file is on the medium before it is renamed into place, and
// the rename before commit() returns, so that a power cut leaves the old file or the new one.
// A target that is a symbolic link is followed: the file it names is replaced, the link stays.
// Whatever has not been committed is removed when the set goes, or by remove_temporaries().
class OutputSet {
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
bool write_outputs(const std::vector<Output>& outputs, std::string& error);

// Removes the temporary files of every OutputSet in being, for a program that is being
// stopped. Safe to call from a signal handler; the library installs none.
void remove_temporaries();

}  // namespace epdconv

#endif
