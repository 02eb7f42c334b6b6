// What the API's requests ask for, turned into pictures for the panel: a PNG, JPEG or WebP file
// with the converter's options as query parameters or form fields, or text as JSON or form
// fields with epd-text's options. epd::BadInput for anything that makes no sense, with a
// message for the client.
#ifndef EPD_SERVE_REQUESTS_H
#define EPD_SERVE_REQUESTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "epd_convert.h"
#include "service.h"
#include "text_card.h"

namespace epdserve {

using Query = std::multimap<std::string, std::string>;

// A text request is refused before any layout past these. A body of text is a few lines for a
// panel of 168 x 384 pixels: at the smallest readable size (10 px) some forty lines of some
// forty characters fill it, so these are far past anything that could be shown, and keep the
// layout's work small however the text is made.
inline constexpr std::size_t kMaxTextBody = 64u << 10;   // bytes of the request's body
inline constexpr std::size_t kMaxTextCharacters = 4096;  // characters of all lines together
inline constexpr std::size_t kMaxTextLines = 384;        // a pixel each, the panel's height

// The most pixels a picture sent to the service may declare: a 50-megapixel camera's photo,
// and no more than kPixelsPerByte for each byte of the file below that, with a floor of
// kMinPixelLimit. Decoding takes time by the declared pixel whatever the file's size; a photo
// holds some 2-10 pixels a byte, a drawing in PNG a few hundred. Chosen for a board of 512 MB
// and one core's time (about a second for the largest, an estimate), not measured on a Pi.
inline constexpr std::uint64_t kMaxDeclaredPixels = 50'000'000;
inline constexpr std::uint64_t kPixelsPerByte = 256;
inline constexpr std::uint64_t kMinPixelLimit = 4'000'000;
std::uint64_t pixel_limit(std::size_t file_bytes);

// The converter's options a request may set, each by its name: fit=crop is --fit crop, a flag
// with no value (landscape= is --landscape), orientation=auto|portrait|landscape, and
// palette=inks|pure|NAME, NAME a palette file NAME.json in `palette_dir` (empty: none
// taken). Any other name is refused.
epdconv::Options picture_options(const Query& query, const std::string& palette_dir);
// BadInput for a picture that declares more pixels than pixel_limit allows for its size, or is
// not a picture at all. `decoding`, when given, is called once what the picture declares is
// found sound, as its decoding begins (a service brings the panel up meanwhile).
Picture convert_picture(const std::vector<std::uint8_t>& body, const epdconv::Options& options,
                        const std::function<void()>& decoding = {});

// {"text": "line\nline" or ["line", ...], "font", "size", "color", "background", "align",
// "landscape", "smooth"}. A font is taken by name only: a client names no file on this machine.
epdtext::Text text_request(const std::string& body);
// The same as form fields: each `text` field a line (newlines in it start lines too), the
// flags as true/false, on (a checked box) or 1/0.
epdtext::Text text_form(const Query& fields);
// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF. A text that is not is refused with kNotUtf8, whichever
// way it came.
bool valid_utf8(const std::string& s);
inline constexpr char kNotUtf8[] = "the text is not UTF-8";
// Past the limits above, BadInput before any layout.
Picture render_text(const epdtext::Text& text);
// epd::BadInput when the text is past kMaxTextCharacters or kMaxTextLines.
void check_text_size(const epdtext::Text& text);

}  // namespace epdserve

#endif
