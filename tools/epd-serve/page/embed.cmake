# Makes the page one HTML text in a C++ source: the style sheet and the script that index.html
# links to are put inside it, so that the page is one answer. Run at build time:
#   cmake -DPAGE_DIR=... -DOUTPUT=... -P embed.cmake
file(READ "${PAGE_DIR}/index.html" html)
file(READ "${PAGE_DIR}/page.css" css)
file(READ "${PAGE_DIR}/page.js" js)
set(link "<link rel=\"stylesheet\" href=\"page.css\">")
set(script "<script src=\"page.js\"></script>")
foreach(tag IN ITEMS link script)
    string(FIND "${html}" "${${tag}}" at)
    if(at LESS 0)
        message(FATAL_ERROR "${PAGE_DIR}/index.html: no ${${tag}}")
    endif()
endforeach()
string(REPLACE "${link}" "<style>\n${css}</style>" html "${html}")
string(REPLACE "${script}" "<script>\n${js}</script>" html "${html}")
# The raw string's end must not be in the page.
string(FIND "${html}" ")epd-page\"" clash)
if(clash GREATER_EQUAL 0)
    message(FATAL_ERROR "${PAGE_DIR}: the page holds )epd-page\"")
endif()
file(WRITE "${OUTPUT}.new"
     "// Made from ${PAGE_DIR} at build time: edit the files there.\n"
     "#include \"page.h\"\n\n"
     "const char* const epdserve::kPage = R\"epd-page(${html})epd-page\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
