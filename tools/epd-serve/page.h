// The page epd-serve serves at /: what the panel shows, the service's state, and forms to send
// a picture (previewed first) or a text. Plain HTML, CSS and a little JavaScript, for a phone
// as much as a desktop.
#ifndef EPD_SERVE_PAGE_H
#define EPD_SERVE_PAGE_H

namespace epdserve {

extern const char* const kPage;

}  // namespace epdserve

#endif
