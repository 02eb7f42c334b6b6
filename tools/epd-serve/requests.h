// What the API's requests ask for, turned into pictures for the panel: a PNG, JPEG or WebP body
// with the converter's options as query parameters, or text as JSON with epd-text's options.
// epdconv::BadInput for anything that makes no sense, with a message for the client.
#ifndef EPD_SERVE_REQUESTS_H
#define EPD_SERVE_REQUESTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "epd_convert.h"
#include "service.h"
#include "text_card.h"

namespace epdserve {

using Query = std::multimap<std::string, std::string>;

// Each parameter is the converter's option of that name: fit=crop is --fit crop, a parameter
// with no value a flag (landscape= is --landscape), and orientation=auto|portrait|landscape
// picks the way it goes.
epdconv::Options picture_options(const Query& query);
Picture convert_picture(const std::vector<std::uint8_t>& body, const epdconv::Options& options);

// {"text": "line\nline" or ["line", ...], "font", "size", "color", "background", "align",
// "landscape", "smooth"}. A font is taken by name only: a client names no file on this machine.
epdtext::Text text_request(const std::string& body);
Picture render_text(const epdtext::Text& text);

}  // namespace epdserve

#endif
