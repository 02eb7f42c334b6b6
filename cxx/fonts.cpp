// The C++ layer's fonts: the bitmap fonts' sizes, outline fonts opened by name or file.
#include <unistd.h>

#include <cstdlib>

#include "layer.h"

namespace epaper29 {

using namespace epdlayer;

namespace {

// How to list the fonts on this machine: fc-list, which a minimal system may lack.
std::string font_listing_hint() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/fc-list").c_str(), X_OK) == 0) {
            return "fc-list : family lists the fonts installed";
        }
        start = end + 1;
    }
    return "fc-list lists the fonts installed; it comes with Debian's fontconfig package "
           "(sudo apt install fontconfig)";
}

}  // namespace

// ---- fonts --------------------------------------------------------------------------------

int BitmapFont::width() const {
    return gui_font(*this).Width;
}

Font::Font(std::string_view name, int pixel_size, Render render)
    : impl_(std::make_unique<Impl>()), size_(pixel_size) {
    const std::string text = text_of(name);
    if (pixel_size < 1 || pixel_size > TEXT_MAX_SIZE) {
        throw BadInput("the font \"" + text + "\" at " + std::to_string(pixel_size) +
                       " px could not be opened: a size is 1 to " + std::to_string(TEXT_MAX_SIZE) +
                       " pixels");
    }
    impl_->font.reset(Gui_Open_Font(text.c_str(), static_cast<std::uint16_t>(pixel_size),
                                    static_cast<std::uint8_t>(render)));
    if (impl_->font == nullptr) {
        const std::string why = Gui_Font_Error();
        throw BadInput("the font \"" + text + "\" at " + std::to_string(pixel_size) +
                           " px could not be opened: " + why,
                       {}, font_listing_hint());
    }
}

Font Font::from_file(const std::filesystem::path& file, int pixel_size, Render render) {
    // A name with a '/' is taken as a file.
    const std::string path = file.has_parent_path() ? file.string() : "./" + file.string();
    return Font(path, pixel_size, render);
}

Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;

const Font::Impl& Font::opened() const {
    // A Font moved from has no font left; drawing or measuring with it is refused, as a moved
    // Panel is.
    if (!impl_) {
        throw Error(ErrorKind::Moved, "the font has been moved away",
                    "use the Font it was moved to, or open the font again");
    }
    return *impl_;
}

std::filesystem::path Font::file() const {
    return Gui_Font_File(opened().font.get());
}

std::string Font::family() const {
    return Gui_Font_Family(opened().font.get());
}

int Font::line_spacing() const {
    return Gui_Font_Line_Spacing(opened().font.get());
}

TextSize Font::measure(std::string_view utf8, int wrap_width) const {
    check_range("wrap width", wrap_width, 0);
    const GuiTextBlock block = Gui_Lay_Out_Text(text_of(utf8).c_str(), opened().font.get(),
                                                static_cast<std::uint16_t>(wrap_width));
    return {block.Width, block.Height, block.Lines.size()};
}

}  // namespace epaper29
