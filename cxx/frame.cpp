// The C++ layer's pictures: stored pictures and the converter's options, and frames drawn
// in memory.
#include <algorithm>
#include <vector>

#include "layer.h"
#include "panel_inks.h"
#include "pipeline.h"

namespace epaper29 {

using namespace epdlayer;

namespace {

// The first quadrant of a circle of `radius` about the origin, walked from (0, radius) to
// (radius, 0): at each step the neighbour (right, right and down, or down) nearest the true
// circle, by |x² + y² - r²|, ties to the first. These are the pixels Pillow's ellipse() covers.
// reach[y] is the largest x of the walk on row y, so the filled circle's row y spans -reach[y]
// to reach[y].
struct Quadrant {
    // Both ends lie on an axis, so mirroring the walk into four quadrants meets the axis pixels
    // twice.
    std::vector<std::pair<int, int>> walk;
    std::vector<int> reach;
};

// The radius must not be negative. Each step raises x, lowers y or does both, so the walk ends
// within 2 * radius steps. For radius 2 it is (0,2), (1,2), (2,1), (2,0), giving reach[0] = 2,
// reach[1] = 2 and reach[2] = 1.
Quadrant quadrant(int radius) {
    Quadrant q;
    q.reach.assign(static_cast<std::size_t>(radius) + 1, 0);
    // Widened before multiplying, since the square of a radius above 46,340 does not fit a 32-bit
    // int.
    const long long r2 = static_cast<long long>(radius) * radius;
    const auto off = [r2](int x, int y) {
        const long long d = static_cast<long long>(x) * x + static_cast<long long>(y) * y - r2;
        return d < 0 ? -d : d;
    };
    int x = 0;
    int y = radius;
    for (;;) {
        q.walk.emplace_back(x, y);
        // The walk can stay on one row for several steps, so the row keeps its largest x.
        q.reach[static_cast<std::size_t>(y)] = std::max(q.reach[static_cast<std::size_t>(y)], x);
        // Tested after the point is recorded, so (radius, 0) belongs to the walk and radius 0
        // yields the single point (0, 0).
        if (x == radius && y == 0) {
            break;
        }
        // The order settles ties: right, then diagonal, then down. Changing it can change which
        // pixels a circle covers.
        const std::pair<int, int> steps[] = {{x + 1, y}, {x + 1, y - 1}, {x, y - 1}};
        std::pair<int, int> best{-1, -1};
        long long best_off = 0;
        for (const auto& [nx, ny] : steps) {
            // Steps out of the quadrant are dropped, which keeps y a valid index into reach.
            // Before the end, x is below radius or y is above 0, so at least one step remains and
            // best gets set.
            if (nx > radius || ny < 0) {
                continue;
            }
            // A negative best.first means no candidate yet. The strict comparison leaves a tie
            // with the earlier step.
            if (best.first < 0 || off(nx, ny) < best_off) {
                best = {nx, ny};
                best_off = off(nx, ny);
            }
        }
        std::tie(x, y) = best;
    }
    return q;
}

// UTF-8 text as the bitmap fonts' cells: ASCII as it is, and each other character (or a byte
// that begins none) one '?', as the drawing library draws every byte it has no glyph for.
std::string cells_of(std::string_view utf8) {
    std::string cells;
    cells.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i++]);
        if (lead < 0x80) {
            cells.push_back(static_cast<char>(lead));
            continue;
        }
        // The lead byte tells how many bytes the character should take. A stray continuation byte,
        // 0x80 to 0xBF, counts as one byte and gets its own '?'.
        const std::size_t length = lead >= 0xF0 && lead < 0xF8 ? 4
                                   : lead >= 0xE0              ? 3
                                   : lead >= 0xC0              ? 2
                                                               : 1;
        // Skipping stops at the first byte that is not a continuation, so a cut-off character does
        // not swallow what follows: the bytes E2 82 41 become "?A".
        for (std::size_t k = 1;
             k < length && i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80;
             ++k) {
            ++i;
        }
        cells.push_back('?');
    }
    return cells;
}

// Pixels converted as epd-convert converts a picture, and whether the conversion turned them.
std::vector<std::uint8_t> converted(const ImageView& image, const ConvertOptions& options,
                                    bool& landscape) {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) {
        throw BadInput("the image has no pixels");
    }
    if (image.channels != 3 && image.channels != 4) {
        throw BadInput("an image has 3 channels (RGB) or 4 (RGBA), not " +
                       std::to_string(image.channels));
    }
    return converting([&] {
        // RGB pixels go to the converter as they lie, with their stride. RGBA is first copied into
        // a Picture, which holds its rows without gaps.
        if (image.channels == 3) {
            return epdconv::convert_rgb(image.pixels, image.width, image.height,
                                        converter_options(options), image.stride, &landscape);
        }
        const std::size_t row = static_cast<std::size_t>(image.width) * 4;
        // A stride of 0 means rows packed end to end. For RGBA 100 pixels wide that is 400 bytes,
        // and a smaller stride is refused because neighbouring rows would share bytes.
        const std::size_t stride = image.stride == 0 ? row : image.stride;
        if (stride < row) {
            throw epdconv::BadInput("rows overlap: stride " + std::to_string(stride) +
                                    " is less than " + std::to_string(row) + " bytes");
        }
        epdconv::Picture picture{image.width, image.height, {}};
        picture.rgba.resize(row * static_cast<std::size_t>(image.height));
        for (int y = 0; y < image.height; ++y) {
            // Copies just the row's pixels and leaves out any padding up to the stride. The offset
            // is computed in size_t so that a large image does not overflow int.
            std::copy_n(image.pixels + static_cast<std::size_t>(y) * stride, row,
                        picture.rgba.begin() + static_cast<std::ptrdiff_t>(row * y));
        }
        return epdconv::convert(picture, converter_options(options), &landscape);
    });
}

// The converter's table of options in the layer's own types.
constexpr auto kOptionList = [] {
    // Built at compile time and sized from the converter's table, so an option added there appears
    // here without an edit.
    std::array<OptionName, std::size(epdconv::kConversionOptions)> list{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = {epdconv::kConversionOptions[i].option,
                   static_cast<OptionKind>(epdconv::kConversionOptions[i].kind)};
    }
    return list;
}();
// The list above casts kinds by number, so the build must stop if either enumeration is
// renumbered.
static_assert(static_cast<int>(OptionKind::Palette) ==
                  static_cast<int>(epdconv::OptionKind::Palette) &&
              static_cast<int>(OptionKind::Number) ==
                  static_cast<int>(epdconv::OptionKind::Number) &&
              static_cast<int>(OptionKind::Flag) == static_cast<int>(epdconv::OptionKind::Flag));

}  // namespace

// ---- stored pictures ----------------------------------------------------------------------

Stored::Stored() {
    bytes_.fill(0);  // picture code 0 is white
}

Stored::Stored(std::span<const std::uint8_t> bytes) {
    // The size must match exactly, because the copy below fills the fixed array from a span that
    // carries no other description of its contents.
    if (bytes.size() != frame_bytes) {
        throw BadInput("a stored picture is 16,128 bytes, not " + std::to_string(bytes.size()));
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Stored Stored::load(const std::filesystem::path& file) {
    return stored_from(converting([&] { return epdconv::load_stored(file.string()); }, &file));
}

Stored Stored::convert(const std::filesystem::path& picture, const ConvertOptions& options) {
    return stored_from(converting(
        [&] { return epdconv::convert_file(picture.string(), converter_options(options)); },
        &picture));
}

Stored Stored::convert(std::span<const std::uint8_t> picture_file, const ConvertOptions& options) {
    const std::vector<std::uint8_t> file(picture_file.begin(), picture_file.end());
    return stored_from(
        converting([&] { return epdconv::convert_bytes(file, converter_options(options)); }));
}

// Whether the conversion turned the picture is dropped here, as a Stored holds just the bytes.
// Frame::from_image uses that answer to choose its rotation.
Stored Stored::convert(const ImageView& image, const ConvertOptions& options) {
    bool landscape = false;
    return stored_from(converted(image, options, landscape));
}

// Works on a converter copy of the options and writes it back after a successful parse. When the
// argument is not taken, or parsing throws, the caller's options stay as they were.
bool parse_option(int argc, char** argv, int& i, ConvertOptions& options) {
    epdconv::Options parsed = converter_options(options);
    if (!converting([&] { return epdconv::parse_option(argc, argv, i, parsed); })) {
        return false;
    }
    // The enumerations are cast by number, so their values must agree with the converter's. A
    // field added to ConvertOptions needs a line here too, or its parsed value is lost.
    options.orientation = static_cast<Orientation>(parsed.orientation);
    options.fit = static_cast<Fit>(parsed.fit);
    options.dither = static_cast<Dither>(parsed.dither);
    options.palette = static_cast<Palette>(parsed.palette);
    options.palette_file = parsed.palette_file;
    options.exposure = parsed.exposure;
    options.contrast = parsed.contrast;
    options.saturation = parsed.saturation;
    options.tone = static_cast<Tone>(parsed.tone);
    options.auto_tone = parsed.auto_tone;
    return true;
}

std::string_view convert_options_help() {
    return epdconv::kOptionsHelp;
}

// The span points at a constant with static storage, so callers may keep it.
std::span<const OptionName> convert_option_list() {
    return kOptionList;
}

Rgb ink_colour(Colour colour) {
    const epd::Rgb& ink = epd::kPanelInks[code(colour)];
    return {ink.r, ink.g, ink.b};
}

// ---- frames -------------------------------------------------------------------------------

Frame::Frame(Rotation rotation, Colour paper) : rotation_(rotation) {
    // Painting goes through a canvas built from rotation_, which the initializer list has already
    // set.
    clear(paper);
}

Frame Frame::from_stored(const Stored& stored, Rotation rotation) {
    Frame frame(rotation);
    // Recodes the colours of four pixels at a time and leaves their positions alone. The rotation
    // therefore moves no stored pixel; it decides how later drawing and reading address them.
    // stored() applies the opposite recoding.
    std::transform(stored.bytes().begin(), stored.bytes().end(), frame.data_.begin(),
                   [](std::uint8_t byte) { return Epd_Recode_Byte(byte, EPD_PANEL_OF_STORED); });
    return frame;
}

Frame Frame::from_image(const ImageView& image, const ConvertOptions& options) {
    bool landscape = false;
    const std::vector<std::uint8_t> stored = converted(image, options, landscape);
    // A picture the converter turned gets a landscape frame, so coordinates for drawing over it
    // follow the picture as it is viewed.
    return from_stored(stored_from(stored), landscape ? Rotation::Landscape : Rotation::Portrait);
}

Frame Frame::from_file(const std::filesystem::path& picture, const ConvertOptions& options) {
    bool landscape = false;
    const std::vector<std::uint8_t> stored = converting(
        [&] {
            return epdconv::convert_file(picture.string(), converter_options(options), &landscape);
        },
        &picture);
    return from_stored(stored_from(stored), landscape ? Rotation::Landscape : Rotation::Portrait);
}

int Frame::width() const {
    // The panel's own sides apply to the two portrait rotations; the others swap them, here and in
    // height().
    return rotation_ == Rotation::Portrait || rotation_ == Rotation::PortraitFlipped ? panel_width
                                                                                     : panel_height;
}

int Frame::height() const {
    return rotation_ == Rotation::Portrait || rotation_ == Rotation::PortraitFlipped ? panel_height
                                                                                     : panel_width;
}

Colour Frame::at(int x, int y) const {
    // The limits are those of the rotated frame. They are checked before the mapping, whose result
    // indexes data_ directly.
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        throw BadInput("(" + std::to_string(x) + ", " + std::to_string(y) +
                       ") is outside the frame");
    }
    // The library's own mapping, read instead of written.
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // The map is linear: an origin plus a step in raw x and raw y for each unit of x and of y,
    // which covers rotation and mirroring alike.
    const gui_detail::PixelMap m = gui_detail::pixel_map(canvas.image());
    const auto raw_x = static_cast<std::uint16_t>(m.x0 + m.xx * x + m.xy * y);
    const auto raw_y = static_cast<std::uint16_t>(m.y0 + m.yx * x + m.yy * y);
    const std::uint8_t byte = data_[raw_x / 4u + std::size_t{raw_y} * EPD_ROW_BYTES];
    // Four pixels share a byte, the first in the top two bits. For raw_x = 5 the byte is number 1
    // of its row and the shift is 6 - 2 * 1 = 4, which brings bits 5 and 4 down.
    return static_cast<Colour>((byte >> (6 - 2 * (raw_x % 4))) & 3);
}

FittedText Frame::fit_text(std::string_view text, const TextCard& card) {
    // The checks must precede the narrowing casts below: a margin of -1 would otherwise become
    // 65,535.
    check_range("size", card.size, 0);
    check_range("minimum size", card.min_size, 1);
    check_range("margin", card.margin, 0);
    epdtext::Text t;
    t.font = text_of(card.font);
    t.size = static_cast<std::uint16_t>(card.size);
    t.min_size = static_cast<std::uint16_t>(card.min_size);
    t.margin = static_cast<std::uint16_t>(card.margin);
    t.color = code(card.ink);
    t.background = background(card.paper);
    t.align = static_cast<epdtext::Align>(card.align);
    t.render = static_cast<std::uint8_t>(card.render);
    t.lines = {text_of(text)};
    const Canvas canvas(data_.data(), rotation_, mirror_);
    epdtext::Fitted fitted = converting([&] { return epdtext::fit(canvas.image(), t); });
    return {fitted.size, std::move(fitted.font_note), std::move(fitted.missing)};
}

Stored Frame::stored() const {
    // Left uninitialised because the transform writes it in full, which relies on data_ having
    // frame_bytes entries.
    std::array<std::uint8_t, frame_bytes> bytes;
    std::transform(data_.begin(), data_.end(), bytes.begin(),
                   [](std::uint8_t byte) { return Epd_Recode_Byte(byte, EPD_STORED_OF_PANEL); });
    return Stored(bytes);
}

void Frame::clear(Colour colour) {
    // The canvas is built anew for each call over the frame's own bytes, so no pointer into data_
    // is kept that copying or moving the Frame could leave behind.
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_Clear(canvas.image(), code(colour));
}

void Frame::point(int x, int y, Colour colour) {
    check_range("x", x);
    check_range("y", y);
    Canvas(data_.data(), rotation_, mirror_).point(x, y, colour);
}

void Frame::line(int x0, int y0, int x1, int y1, Colour colour, int width) {
    for (int v : {x0, y0, x1, y1}) {
        check_range("a line's end", v);
    }
    check_range("line width", width, 1);
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // The pen's square about each pixel of the walk.
    const int before = (width - 1) / 2;
    // An even pen has no centre pixel and leans right and down: width 4 gives before = 1 and after
    // = 2, while width 3 gives 1 and 1.
    const int after = width / 2;
    // The drawing library's walk, whose pixels are Pillow's.
    gui_detail::walk_line(x0, y0, x1, y1, [&](int x, int y) {
        if (width == 1) {
            canvas.point(x, y, colour);
        } else {
            canvas.fill(x - before, y - before, x + after, y + after, colour);
        }
    });
}

void Frame::rectangle(int x0, int y0, int x1, int y1, Colour colour, bool filled, int width) {
    for (int v : {x0, y0, x1, y1}) {
        check_range("a rectangle's corner", v);
    }
    check_range("outline width", width, 1);
    // Corners may come in either order. Sorting them keeps the differences below from being
    // negative, which would make the outline test choose a solid fill.
    if (x0 > x1) {
        std::swap(x0, x1);
    }
    if (y0 > y1) {
        std::swap(y0, y1);
    }
    const Canvas canvas(data_.data(), rotation_, mirror_);
    // Both corners are inclusive, so an outline leaves a hole once a side's difference reaches 2 *
    // width. With width 2, columns 0 to 3 are all border and are filled whole; columns 0 to 4
    // leave column 2 open.
    if (filled || x1 - x0 < 2 * width || y1 - y0 < 2 * width) {
        canvas.fill(x0, y0, x1, y1, colour);
        return;
    }
    // The top and bottom take the full width and the sides fit between them, so no pixel is
    // painted twice. From (0,0) to (9,9) with width 2, the sides cover rows 2 to 7.
    canvas.fill(x0, y0, x1, y0 + width - 1, colour);                  // top
    canvas.fill(x0, y1 - width + 1, x1, y1, colour);                  // bottom
    canvas.fill(x0, y0 + width, x0 + width - 1, y1 - width, colour);  // left
    canvas.fill(x1 - width + 1, y0 + width, x1, y1 - width, colour);  // right
}

void Frame::circle(int x, int y, int radius, Colour colour, bool filled, int width) {
    check_range("x", x);
    check_range("y", y);
    check_range("radius", radius, 0);
    check_range("outline width", width, 1);
    const Canvas canvas(data_.data(), rotation_, mirror_);
    const Quadrant outer = quadrant(radius);
    if (!filled && width == 1) {
        for (const auto& [qx, qy] : outer.walk) {
            canvas.point(x + qx, y + qy, colour);
            canvas.point(x - qx, y + qy, colour);
            canvas.point(x + qx, y - qy, colour);
            canvas.point(x - qx, y - qy, colour);
        }
        return;
    }
    // A ring is the filled circle minus a smaller filled circle. A negative inner radius, from
    // filled or from a width above the radius, means no hole, because each row is then greater
    // than it.
    const int inner_radius = filled ? -1 : radius - width;
    const Quadrant inner = inner_radius >= 0 ? quadrant(inner_radius) : Quadrant{};
    for (int row = 0; row <= radius; ++row) {
        const int reach = outer.reach[static_cast<std::size_t>(row)];
        for (int side : {-1, 1}) {
            // Row 0 is its own mirror image and was drawn on the first pass.
            if (side == 1 && row == 0) {
                break;
            }
            const int cy = y + side * row;
            // This test also guards the lookup below, as inner.reach has entries just for rows 0
            // to inner_radius.
            if (row > inner_radius) {
                canvas.fill(x - reach, cy, x + reach, cy, colour);
            } else {
                // The hole spans x - hole to x + hole, so the two parts start one pixel beyond it.
                // For radius 3 and width 2, row 0 has reach 3 and hole 1, painting x - 3 to x - 2
                // and x + 2 to x + 3.
                const int hole = inner.reach[static_cast<std::size_t>(row)];
                canvas.fill(x - reach, cy, x - hole - 1, cy, colour);
                canvas.fill(x + hole + 1, cy, x + reach, cy, colour);
            }
        }
    }
}

void Frame::text(int x, int y, std::string_view text, const BitmapFont& font, Colour ink,
                 std::optional<Colour> paper) {
    check_range("x", x);
    check_range("y", y);
    // Reduced to one byte per character first, so an accented letter takes one cell instead of one
    // for each of its UTF-8 bytes.
    const std::string s = cells_of(text_of(text));
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_Draw_Str(canvas.image(), wrapped(x), wrapped(y), s.c_str(), &gui_font(font),
                 background(paper), code(ink));
}

void Frame::text(int x, int y, std::string_view utf8, const Font& font, Colour ink,
                 std::optional<Colour> paper, int wrap_width, Align align) {
    check_range("x", x);
    check_range("y", y);
    check_range("wrap width", wrap_width, 0);
    // A font that was moved from throws here, before any pixel changes.
    GuiOutlineFont* const opened = font.opened().font.get();
    // Laid out by the same call and wrap width as Font::measure, so the measured size describes
    // this block. Drawing below needs the same font and width again.
    const GuiTextBlock block =
        Gui_Lay_Out_Text(text_of(utf8).c_str(), opened, static_cast<std::uint16_t>(wrap_width));
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_Draw_Text_Block(canvas.image(), wrapped(x), wrapped(y), block, opened,
                        static_cast<std::uint16_t>(wrap_width), static_cast<std::uint8_t>(align),
                        background(paper), code(ink));
}

void Frame::number(int x, int y, std::int32_t number, const BitmapFont& font, Colour ink,
                   std::optional<Colour> paper) {
    check_range("x", x);
    check_range("y", y);
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_Draw_Num(canvas.image(), wrapped(x), wrapped(y), number, &gui_font(font), background(paper),
                 code(ink));
}

void Frame::time(int x, int y, int hour, int minute, int second, const BitmapFont& font, Colour ink,
                 std::optional<Colour> paper) {
    check_range("x", x);
    check_range("y", y);
    // Out-of-range fields become 100, which the library shows as "--".
    const auto field = [](int value) {
        // The test comes before the cast, since 256 would otherwise wrap to 0 and pass for a real
        // reading. Values up to 99 go through unchanged, so an hour of 25 is not replaced.
        return static_cast<std::uint8_t>(value >= 0 && value < 100 ? value : 100);
    };
    const GuiTime reading{0, 0, 0, field(hour), field(minute), field(second)};
    const Canvas canvas(data_.data(), rotation_, mirror_);
    Gui_draw_time(canvas.image(), wrapped(x), wrapped(y), &reading, &gui_font(font),
                  background(paper), code(ink));
}

void Frame::time(int x, int y, std::chrono::seconds since_midnight, const BitmapFont& font,
                 Colour ink, std::optional<Colour> paper) {
    using namespace std::chrono;
    // The remainder drops whole days but keeps the sign, so a negative time needs a day added: -1
    // s becomes 86,399 s, shown as 23:59:59, and 90,000 s becomes 01:00:00.
    seconds of_day = since_midnight % days(1);
    if (of_day < seconds::zero()) {
        of_day += days(1);
    }
    // Needs the non-negative value from above, because hh_mm_ss splits the absolute value and
    // holds the sign apart.
    const hh_mm_ss<seconds> hms(of_day);
    time(x, y, static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
         static_cast<int>(hms.seconds().count()), font, ink, paper);
}

}  // namespace epaper29
