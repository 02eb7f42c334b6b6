// The page epd-serve serves at /: what the panel shows, the service's state, and forms to send
// a picture (previewed first) or a text, with a button for each of the service's verbs that
// take nothing. Plain HTML, CSS and a little JavaScript, for a phone as much as a desktop;
// written in page/ and made one text at build time.
#ifndef EPD_SERVE_PAGE_H
#define EPD_SERVE_PAGE_H

#include <string>

namespace epdserve {

// page/index.html with its style sheet and script inside.
extern const char* const kPage;

// The page as served: kPage with the verbs' table filled in.
std::string page_html();

}  // namespace epdserve

#endif
