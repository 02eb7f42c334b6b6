// The converter's stages, for its own sources, its tests and benchmarks and the project's
// tools; not installed. A conversion runs
//   fit_file (decoding row by row into a Resampler) -> apply_tone -> prepare (roles, gamut)
//   -> diffuse (and refine) -> pack -> write_outputs
// and for a picture held whole: load_picture -> to_linear -> fit -> the same.
#ifndef EPD_CONVERT_PIPELINE_H
#define EPD_CONVERT_PIPELINE_H

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "epd_convert.h"

namespace epdconv {

using Vec3 = std::array<float, 3>;

// Linear-light RGB, 0..1 a channel (filters may overshoot a little).
struct LinearImage {
    int width = 0;
    int height = 0;
    std::vector<Vec3> px;
    Vec3& at(int x, int y) { return px[static_cast<std::size_t>(y) * width + x]; }
    const Vec3& at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

// Every conversion option, as the commands spell it, with the kind of value it takes: the one
// table that each layer taking options reads. The commands parse them with parse_option, and
// the C++ layer's parse_option goes through it; Python's keyword arguments are their names
// without the dashes (auto_tone=), and epd-serve's query fields and MQTT user properties their
// names without them too (auto-tone); in both, orientation= stands for the two flags. A new
// option is one more row here, and one more case in parse_option.
enum class OptionKind { Flag, Choice, Number, Palette };
struct ConversionOption {
    std::string_view option;  // "--fit"
    OptionKind kind;
    std::string_view choices;  // a Choice's names in its enum's order, "|" between them
    float low = 0, high = 0;   // a Number's range
};
inline constexpr ConversionOption kConversionOptions[] = {
    {"--landscape", OptionKind::Flag, ""},
    {"--portrait", OptionKind::Flag, ""},
    {"--fit", OptionKind::Choice, "crop|pad"},
    {"--dither", OptionKind::Choice, "search|floyd-steinberg|atkinson|none"},
    {"--palette", OptionKind::Palette, "inks|pure"},
    {"--exposure", OptionKind::Number, "", 0.01f, 100},
    {"--contrast", OptionKind::Number, "", 0.1f, 10},
    {"--saturation", OptionKind::Number, "", 0, 4},
    {"--tone", OptionKind::Choice, "fit|absolute"},
    {"--auto-tone", OptionKind::Flag, ""},
};
// The row of `option` ("--fit"); BadInput when there is none.
const ConversionOption& conversion_option(std::string_view option);
// The option's name as a keyword or a query field: "auto-tone" for "--auto-tone".
constexpr std::string_view option_name(const ConversionOption& o) {
    return o.option.substr(2);
}

// Whether a picture of width x height (as seen) goes on the panel as landscape.
bool goes_landscape(const Options& options, int width, int height);

// The command line of a picture command: the conversion options, the options of a value the
// command adds (each written where its `value` points; "--name VALUE" or "--name=VALUE"), and
// the arguments that are not options, in order. Stops at -h, --help or --version, setting
// `help` or `version`. BadInput for an unknown option or a bad value.
struct ValueOption {
    std::string_view name;
    std::string* value;
    bool* given = nullptr;  // set when the option is given at all
};
struct CommandLine {
    Options options;
    std::vector<std::string> files;
    std::string first_conversion_option;  // as named, without any "=VALUE"; empty for none
    bool help = false;
    bool version = false;
};
CommandLine parse_command_line(int argc, char** argv, std::initializer_list<ValueOption> extra);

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

// A picture decoder, row by row: open() reads what the picture declares, then start(), row()
// for each row from the top, and finish(). BadInput for a corrupt or truncated file,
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
// a file that is not a PNG, JPEG or WebP, or declares no pixels or more than kMaxSide a side.
std::unique_ptr<Decoder> open_decoder(Input& in);
// Whether `head` (the first `n` bytes of a file) starts a WebP file, and its decoder.
bool is_webp(const std::uint8_t* head, std::size_t n);
std::unique_ptr<Decoder> make_webp_decoder(Input& in);

// --- colour -----------------------------------------------------------------------------------

float srgb_to_linear(float v);
float linear_to_srgb(float v);
// Cube roots whose every bit is the same on every machine and C library, unlike std::cbrt's;
// within an ulp of the true root. They are taken per pixel, a few for each, so they are here
// to be inlined: the exponent is split and put back in the number's bits, and the root of
// what is left is the arithmetic of reduced_cube_root alone (see colour.cpp for why).
//
// The root of x in [0.5, 4). The first guess, a straight line as far above the root at 0.5 and 4
// as below it between, is within 8.1% of it; each of Halley's steps about cubes the relative
// error, so three leave it far below an ulp in exact arithmetic, and a last step of Newton's,
// taken as a correction to y, leaves only the rounding of that step.
//
// T is a double, or a vector of doubles (the compiler's vector_size) whose lanes each take the
// same steps: the same bits as one at a time.
template <typename T>
inline T reduced_cube_root(T x) {
    T y = 0.7443 + 0.2268 * x;
    for (int step = 0; step < 3; ++step) {
        const T y3 = y * y * y;
        y = y * (y3 + 2.0 * x) / (2.0 * y3 + x);
    }
    return y - (y * y * y - x) / (3.0 * y * y);
}
// The same root with the exponent split by std::frexp and put back by std::ldexp: for what
// cube_root's bits leave out (zero, subnormals, infinity, NaN), and the reference
// cube_root_check holds it to.
double cube_root_by_frexp(double v);

// cube_root's split of a double: whether it is a normal number, which cube_root takes in its
// bits; the part whose root reduced_cube_root takes; and what put_back() needs for the rest.
struct CubeRootSplit {
    bool normal = false;
    double reduced = 1;
    std::uint64_t third = 0, sign = 0;
};
inline CubeRootSplit split_for_cube_root(double v) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63,
                            kMantissa = (std::uint64_t{1} << 52) - 1;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>(bits >> 52 & 0x7ff);
    if (biased == 0 || biased == 0x7ff) {
        return {};
    }
    // v = m * 2^e with m in [0.5, 1), as frexp has it; e as a multiple of 3 and a remainder of
    // 0, 1 or 2 that goes with the mantissa.
    const int e = biased - 1022;
    int third = e / 3, remainder = e % 3;
    if (remainder < 0) {
        remainder += 3;
        --third;
    }
    return {true,
            std::bit_cast<double>((bits & kMantissa) | static_cast<std::uint64_t>(1022 + remainder)
                                                           << 52),
            static_cast<std::uint64_t>(static_cast<std::int64_t>(third)) << 52, bits & kSign};
}
// The root of a normal double from the root of its reduced part.
inline double put_back(const CubeRootSplit& split, double reduced_root) {
    // The root lies in [0.79, 1.59) and a normal number's third of an exponent keeps it normal:
    // adding to the exponent's bits is then ldexp exactly.
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(reduced_root) + split.third) |
                                 split.sign);
}

inline double cube_root(double v) {
    const CubeRootSplit split = split_for_cube_root(v);
    if (!split.normal) {
        return cube_root_by_frexp(v);
    }
    return put_back(split, reduced_cube_root(split.reduced));
}

// Zero (with its sign), infinity and NaN are their own roots; a float's every other value is
// a normal double.
inline float cube_root(float v) {
    return v == 0 || !std::isfinite(v) ? v + v
                                       : static_cast<float>(cube_root(static_cast<double>(v)));
}
// The cube roots of `count` values in place, as cube_root takes them one at a time, to the
// bit: several at once, on the processor's vector lanes.
void cube_roots(double* v, std::size_t count);
void cube_roots(float* v, std::size_t count);
Vec3 linear_to_oklab(const Vec3& rgb);
// linear_to_oklab of `count` colours, their roots taken together.
void linear_to_oklab(const Vec3* rgb, Vec3* lab, std::size_t count);
Vec3 oklab_to_linear(const Vec3& lab);
// The luminance (CIE Y) of linear sRGB.
float luminance(const Vec3& rgb);

// CIELAB (D65) of linear sRGB, and CIEDE2000, the colour difference the eye sees; in double
// precision, as the measuring tools want them, and in single for the converter.
using Lab = std::array<double, 3>;
Lab cielab(const std::array<double, 3>& rgb);
// CIEDE2000's chromas and hues of a pair, a* stretched by the same factor for both: what a
// caller sorting candidates by hue may want beside the difference.
struct Primed {
    double c1p, c2p, h1p, h2p;
};
Primed ciede2000_primed(const Lab& lab1, const Lab& lab2);
double ciede2000(const Lab& lab1, const Lab& lab2, const Primed& primed);
double ciede2000(const Lab& lab1, const Lab& lab2);
Vec3 linear_to_cielab(const Vec3& rgb);
// linear_to_cielab of `count` colours, their roots taken together.
void linear_to_cielab(const Vec3* rgb, Vec3* lab, std::size_t count);
Vec3 cielab_to_linear(const Vec3& lab);
float ciede2000(const Vec3& lab1, const Vec3& lab2);

// The four colours, indexed by picture colour code, in linear light: the panel's inks as they
// look (the built-in estimates), or pure RGB white, yellow, red and black.
std::array<Vec3, 4> palette(PaletteKind kind);
// The given inks in linear light.
std::array<Vec3, 4> palette(const Inks& inks);
// The colours a conversion with these options matches against.
std::array<Vec3, 4> palette(const Options& options);
// The volume of linear RGB the four colours can mix (their tetrahedron's): 0 when they lie in
// one plane, and no picture can be mixed from them.
double mix_volume(const std::array<Vec3, 4>& colours);
// The built-in estimates of the inks as 8-bit sRGB, indexed by picture colour code.
Inks ink_rgb();

// Composites any transparency over white and converts to linear light.
LinearImage to_linear(const Picture& picture);
// The same for `count` RGBA pixels.
void to_linear_row(const std::uint8_t* rgba, int count, Vec3* out);

// --- fitting ----------------------------------------------------------------------------------

// The part of a fitted picture that shows the picture, the rest being padding.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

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
    // Where in it the source lies: all of it but for a padded picture's white bands.
    Area shown() const { return {dst_x_, dst_y_, dst_w_, dst_h_}; }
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
// What convert_file finds wrong with a file or the options before it decodes a pixel: BadInput
// (or FileError) for a file that is not a picture, declares one too large or too large to decode
// within the memory limit, or for options out of range.
void check_file(const std::string& path, const Options& options);
Fitted fit_bytes(const std::vector<std::uint8_t>& bytes, const Options& options);

// --- tone -------------------------------------------------------------------------------------

// Exposure, contrast and saturation as `options` set them (see Options), on linear light.
void apply_tone(LinearImage& image, const Options& options);

// The share of the picture's pixels at each end that --auto-tone takes as its black and its
// white: a few per mille, so that a few specks of dust or a lamp do not set the range.
inline constexpr double kAutoToneClip = 0.003;
// Stretches the light of the picture within `area` (linear, the same for every channel, as an
// exposure with a black level) so that its darkest kAutoToneClip of pixels, by luminance,
// become black and its lightest white. A picture of one tone is left alone.
void stretch_tones(LinearImage& image, const Area& area);

// Fit's map from the picture's tones to the inks': CIE L* from 0-100 onto the black ink's L*
// to the white ink's, a* and b* kept, so hue and chroma stay. A grey stays grey, and white
// and black land on the inks' own lightness.
class ToneFit {
   public:
    ToneFit(const Vec3& black, const Vec3& white);
    Vec3 operator()(const Vec3& rgb) const;
    // The same for `count` colours, in place.
    void operator()(Vec3* rgb, std::size_t count) const;

   private:
    float low_, scale_;
};

// Calls work(begin, end, part) for each share 0 .. parts() - 1 of [0, count), each on a thread of
// its own (the last on the caller's), and returns when all are done: for work on pixels each
// of which is computed alone, which then comes out the same however it is shared.
void in_parts(std::size_t count,
              const std::function<void(std::size_t begin, std::size_t end, int part)>& work);
// How many parts in_parts makes: up to 4, as the machine has processors.
int parts();

// --- mapping to the inks ----------------------------------------------------------------------

// Sweeps the search makes at the most; photos settle in fewer.
inline constexpr int kSearchSweeps = 24;

// Brings every colour inside what the four colours can mix (their tetrahedron in linear light)
// by the smallest change seen: a colour outside moves to the point of the tetrahedron nearest
// to it (a table over the sRGB cube, interpolated), near as OKLab's distance says (for error
// diffusion) or as CIEDE2000 says (for the search, which lowers that very difference).
// Colours inside are left alone.
enum class Closeness { OkLab, Ciede2000 };
// The table of a set of colours is kept for the life of the process, and is made beforehand for
// the built-in palettes under CIEDE2000; any number of threads may map at once.
void map_to_gamut(LinearImage& image, const std::array<Vec3, 4>& colours,
                  Closeness closeness = Closeness::OkLab);
// map_to_gamut a colour at a time, for a caller that maps pixels as it goes through them:
// holds each channel within 0..1 and brings the colour inside the colours' tetrahedron. Any
// number of threads may map through one at once.
class GamutMap {
   public:
    GamutMap(const std::array<Vec3, 4>& colours, Closeness closeness);
    GamutMap(const GamutMap&) = delete;
    GamutMap& operator=(const GamutMap&) = delete;
    ~GamutMap();
    Vec3 operator()(const Vec3& rgb) const;
    // The same for a colour already within 0..1 whose sRGB (linear_to_srgb of each channel)
    // the caller has.
    Vec3 operator()(const Vec3& rgb, const Vec3& srgb) const;

    class Table;

   private:
    std::unique_ptr<Table> own_;  // when the process keeps no table for these colours
    const Table* table_ = nullptr;
};
// The whole table over the sRGB cube, 17 points a side, (r * 17 + g) * 17 + b, found afresh:
// what tools/gamut-tables stores for the built-in palettes, and what their stored tables are
// checked against.
std::vector<Vec3> gamut_table(const std::array<Vec3, 4>& colours, Closeness closeness);
// The table kept for a built-in palette under CIEDE2000, as stored in the build.
std::vector<Vec3> stored_gamut_table(PaletteKind kind);
// Finds every point of the kept table of these colours now, so that later conversions with
// them (a service's palette file) need no search: for a thread of its own.
void fill_gamut_table(const std::array<Vec3, 4>& colours, Closeness closeness);

// What each pixel may be drawn with: the colours it may take, bit i for colour index i, and
// kSolid for a pixel of one colour exactly, into which and out of which no error spreads.
// kSettled marks a pixel next to a solid one, where the search leaves error diffusion's choice
// alone: there the picture is drawn, not photographed (text and lines on a flat ground), and
// the eye wants a crisp edge more than the blurred light the search would match.
//
// kSparse marks a pixel where one ink all but fills the area and the others are sparse dots
// (the darkest and lightest tones): the search may move such a pixel's ink, swapping it with a
// neighbour's, but not change it. Its one-pixel blur sees a lone dot as more error than the
// tone it adds, and would clear the dots away; from afar the eye sees them as the tone.
inline constexpr std::uint8_t kAnyInk = 0x0F;
inline constexpr std::uint8_t kSolid = 0x10;
inline constexpr std::uint8_t kSettled = 0x20;
inline constexpr std::uint8_t kSparse = 0x40;
// Below this share of the light between the black and white inks (or above one less it) the
// dots of the other inks are sparse: about where the search's removing dots (it gains by
// lowering their share by some 0.04, half its blur's autocorrelation at nought) darkens or
// lightens a tone by more than its neighbour on a 16-step ramp.
inline constexpr float kSparseShare = 0.15f;
constexpr std::uint8_t ink_bit(int code) {
    return static_cast<std::uint8_t>(1u << code);
}
// The lowest colour index a role allows.
constexpr int first_ink(std::uint8_t role) {
    return std::countr_zero(static_cast<unsigned>(role & kAnyInk));
}
using Roles = std::vector<std::uint8_t>;

// Chroma in OKLab (the distance from the grey axis) up to which a colour is taken as grey and
// drawn with black and white alone: 0.02 is about the least difference the eye tells apart in
// OKLab's units, and above the colour noise of a JPEG's greys. From there to kFullChroma the
// colour's distance from the black-white line of the inks grows smoothly back to all of it,
// so that a ramp off grey shows no seam.
inline constexpr float kGreyChroma = 0.02f;
inline constexpr float kFullChroma = 0.05f;

// Readies a picture at the panel's size for halftoning with `colours`, and gives each pixel's
// role:
//   - a pixel whose 8-bit sRGB is a colour of one of the sets `exact` (each indexed by the
//     colour index it stands for; the first set found wins) becomes that colour, solid;
//   - a grey becomes the mix of black and white of its luminance, and takes those two alone;
//   - a mix of two colours of `exact` (as an anti-aliased edge between them is, in linear light
//     or in sRGB) becomes the same mix of their two colours, and takes those two alone;
//   - a colour near grey moves part of the way to grey; the rest is gamut mapped.
//   - with Tone::Fit, every colour not exactly one of `exact` is first mapped by ToneFit (which
//     role a pixel has is decided on its colour as given), and the darkest and lightest are
//     marked kSparse.
Roles prepare(LinearImage& image, const std::array<Vec3, 4>& colours,
              const std::vector<Inks>& exact, Closeness closeness, Tone tone);

// Error diffusion over linear-light values, which keeps the average light of an area: each
// pixel takes the colour that its value plus the error carried to it holds the most of, as a
// mix of the four (its largest weight in their tetrahedron; the lowest index on a tie), and
// passes the difference on. So a grey is dithered from black and white alone, an orange from
// red and yellow. Floyd-Steinberg and Atkinson run serpentine (rows alternately left to right
// and right to left, the kernel mirrored); none takes the colour of each value as it is.
// With `roles`, each pixel keeps to its own. With `keep_light`, the error a solid pixel or the
// picture's edge would have taken goes to the other pixels the kernel reaches, so that an area
// between solid pixels (a thin line on white, a band of a ramp beside black) keeps all its
// light. Returns one colour index a pixel, row by row.
std::vector<std::uint8_t> diffuse(const LinearImage& image, const std::array<Vec3, 4>& colours,
                                  Dither how, const Roles* roles = nullptr,
                                  bool keep_light = false);

// Model-based halftoning: refines `codes` (colour indices of `target`, row by row) by search.
// A pixel takes another colour, or swaps with one of its eight neighbours, whenever that
// lowers perceived_error (and both keep to their roles, when given); sweeps in raster order go
// on until one changes nothing, or `max_sweeps` have run. Returns the number of changes made.
// The sweeps overlap on up to `threads` threads (0: parts()), with the same result however many.
long refine(const LinearImage& target, const std::array<Vec3, 4>& colours,
            std::vector<std::uint8_t>& codes, int max_sweeps = kSearchSweeps,
            const Roles* roles = nullptr, int threads = 0);
// The same from the codes `start` makes, on this thread, while the search weighs the picture
// on others.
long refine(const LinearImage& target, const std::array<Vec3, 4>& colours,
            const std::function<void()>& start, std::vector<std::uint8_t>& codes,
            int max_sweeps = kSearchSweeps, const Roles* roles = nullptr);
// The error the search lowers: the squared difference between the target and the result,
// both blurred by a Gaussian of one pixel (as the eye blurs a pattern at reading distance),
// in linear light weighed as luminance and two colour differences, summed over the picture
// and the margin the blur reaches. Computed directly, for checking.
double perceived_error(const LinearImage& target, const std::array<Vec3, 4>& colours,
                       const std::vector<std::uint8_t>& codes);

// --- writing ----------------------------------------------------------------------------------

// An 8-bit RGB PNG.
std::vector<std::uint8_t> encode_png_rgb(int width, int height,
                                         const std::vector<std::uint8_t>& rgb);
// An 8-bit RGB JPEG, quality 0-100.
std::vector<std::uint8_t> encode_jpeg_rgb(int width, int height,
                                          const std::vector<std::uint8_t>& rgb, int quality);

}  // namespace epdconv

#endif
