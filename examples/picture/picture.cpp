// Shows a PNG, JPEG or WebP picture on the panel, converted to its four inks as epd-convert
// converts it, with the same options (--landscape, --fit, --dither, --palette).
//
//   picture photo.jpg --landscape --fit crop
#include <epaper29/epaper29.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    epaper29::ConvertOptions options;
    std::string file;
    try {
        for (int i = 1; i < argc; ++i) {
            if (epaper29::parse_option(argc, argv, i, options)) {
                continue;
            }
            if (argv[i][0] == '-' || !file.empty()) {
                throw epaper29::BadInput(std::string("unexpected ") + argv[i]);
            }
            file = argv[i];
        }
        if (file.empty()) {
            throw epaper29::BadInput("name a PNG, JPEG or WebP picture");
        }
    } catch (const epaper29::BadInput& e) {
        std::fprintf(stderr, "picture: %s\nusage: picture FILE [OPTIONS]\n%.*s", e.what(),
                     static_cast<int>(epaper29::convert_options_help().size()),
                     epaper29::convert_options_help().data());
        return 2;
    }

    try {
        epaper29::Panel panel;
        panel.show_picture(file, options);
    } catch (const epaper29::BadInput& e) {
        // Raised before the panel is touched.
        std::fprintf(stderr, "picture: %s: %s\n", file.c_str(), e.what());
        return 2;
    } catch (const epaper29::Error& e) {
        std::fprintf(stderr, "picture: %s\nhint: %s\n", e.what(), e.cause().c_str());
        return 1;
    }
    return 0;
}
