#include "page.h"

#include <stdexcept>

#include "verbs.h"

namespace epdserve {

std::string page_html() {
    static const std::string empty = "<script id=\"verbs\" type=\"application/json\">[]";
    std::string page = kPage;
    const std::size_t at = page.find(empty);
    if (at == std::string::npos) {
        throw std::logic_error("the page has no place for the verbs");
    }
    std::string table = page_verbs().dump();
    // Inside a script element nothing may read as its end tag.
    for (std::size_t i = table.find("</"); i != std::string::npos; i = table.find("</", i)) {
        table.replace(i, 2, "<\\/");
    }
    page.replace(at + empty.size() - 2, 2, table);
    return page;
}

}  // namespace epdserve
