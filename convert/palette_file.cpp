// Palette files: the measured colours of one's own panel's inks, as a small JSON object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "pipeline.h"

namespace epdconv {
namespace {

// Four colours take some 80 bytes; room to spare for spacing and notes, and no more.
constexpr std::size_t kMaxPaletteBytes = 64 * 1024;

// Returns the whole file as text, or throws BadInput when it cannot be opened or read, is not a
// regular file or is over the limit. Type and size are asked of the open descriptor, so they
// describe the very file that is then read. Each throw after the open closes the descriptor first,
// since no destructor does it.
std::string read_small_file(const std::string& path) {
    // Not blocking on a FIFO or a device: what it is is asked of the open file itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw BadInput(std::string("palette file cannot be opened: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw BadInput("palette file is not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPaletteBytes) {
        ::close(fd);
        throw BadInput("palette file too large: more than " +
                       std::to_string(kMaxPaletteBytes / 1024) + " KB");
    }
    // One byte more than the size reported: a file at the limit, 65536 bytes, gets a buffer of
    // 65537, and if it has grown the extra byte fills and the check after the loop refuses it.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept before close(), which may set errno itself.
            const int e = errno;
            ::close(fd);
            throw BadInput(std::string("palette file cannot be read: ") + std::strerror(e));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxPaletteBytes) {  // it grew while it was read
        throw BadInput("palette file too large: more than " +
                       std::to_string(kMaxPaletteBytes / 1024) + " KB");
    }
    text.resize(got);
    return text;
}

// A JSON object whose values are all strings: just what a palette file is, and nothing more.
class FlatObject {
   public:
    // Holds a view, not a copy: the text must outlive the parser.
    explicit FlatObject(std::string_view text) : s_(text) {}

    // Reads one object from the start to the end of the text, so it is good for one call. An empty
    // object passes here and is left for load_inks to refuse. A comma before the closing brace
    // fails, because string() then expects another key.
    std::map<std::string, std::string> parse() {
        std::map<std::string, std::string> out;
        expect('{');
        if (!take('}')) {
            do {
                std::string key = string();
                expect(':');
                // Looked at before string() would refuse it, so that the message can name the key
                // instead of a byte position.
                if (peek() != '"') {
                    throw BadInput("palette file: the value of \"" + key +
                                   "\" is not a string like \"#RRGGBB\"");
                }
                std::string value = string();
                if (!out.emplace(key, std::move(value)).second) {
                    throw BadInput("palette file: \"" + key + "\" is given twice");
                }
            } while (take(','));
            expect('}');
        }
        // Only white space may follow the closing brace.
        space();
        if (pos_ != s_.size()) {
            bad();
        }
        return out;
    }

   private:
    [[noreturn]] void bad() const {
        throw BadInput("palette file is not a JSON object of colours (at byte " +
                       std::to_string(pos_ + 1) + ")");
    }
    void space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // The next character after white space, not consumed. The end of the text gives '\0', which no
    // caller asks for, so take() and expect() simply fail there.
    char peek() {
        space();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }
    bool take(char c) {
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) {
            bad();
        }
    }
    // Reads a quoted string, white space before it allowed, and leaves pos_ after the closing
    // quote. Bytes from 0x80 up are copied as they are, without a check of their UTF-8.
    std::string string() {
        expect('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            const char c = s_[pos_++];
            // Taken as unsigned, since where char is signed a byte of UTF-8 text would be negative
            // and count as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                bad();
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) {
                bad();
            }
            const char e = s_[pos_++];
            const std::string_view simple = "\"\\/bfnrt";
            // A quote, a backslash and a slash stand for themselves; the letters name control
            // characters.
            if (simple.find(e) != std::string_view::npos) {
                out += e == 'b'   ? '\b'
                       : e == 'f' ? '\f'
                       : e == 'n' ? '\n'
                       : e == 'r' ? '\r'
                       : e == 't' ? '\t'
                                  : e;
            } else if (e == 'u' && pos_ + 4 <= s_.size() &&
                       std::all_of(s_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                   s_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4), [](char h) {
                                       return std::isxdigit(static_cast<unsigned char>(h));
                                   })) {
                pos_ += 4;
                out += '?';  // no key or colour needs one
            } else {
                bad();
            }
        }
        // The loop also stops when the text runs out, which means the closing quote is absent.
        if (pos_ >= s_.size()) {
            bad();
        }
        ++pos_;
        return out;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// The value of a hex digit in either case, or -1, by which colour() knows a bad one.
int hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Turns "#RRGGBB" into three bytes; `key` serves the message alone. In "#C80A00" the first pair is
// 12 * 16 + 8 = 200, the second 10 and the third 0. The length is checked first, so the highest
// index read, 6, is within the string.
std::array<std::uint8_t, 3> colour(const std::string& key, const std::string& value) {
    std::array<std::uint8_t, 3> out{};
    bool ok = value.size() == 7 && value[0] == '#';
    for (std::size_t k = 0; ok && k < 3; ++k) {
        const int hi = hex(value[1 + 2 * k]), lo = hex(value[2 + 2 * k]);
        ok = hi >= 0 && lo >= 0;
        out[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!ok) {
        // Cut to 16 characters, so that a long value does not flood the message.
        throw BadInput("palette file: " + key + " \"" + value.substr(0, 16) +
                       "\" is not a colour: give it as \"#RRGGBB\"");
    }
    return out;
}

}  // namespace

Inks load_inks(const std::string& path) {
    // The temporary text lives to the end of this statement, long enough for the parser's view of
    // it; the map holds strings of its own.
    const std::map<std::string, std::string> object = FlatObject(read_small_file(path)).parse();
    Inks inks{};
    const std::pair<const char*, Code> keys[] = {
        {"white", White}, {"yellow", Yellow}, {"red", Red}, {"black", Black}};
    // Other keys, such as notes, are ignored, though their values must be strings too. Each colour
    // is stored by its code, so the order in the file does not matter.
    for (const auto& [key, code] : keys) {
        const auto it = object.find(key);
        if (it == object.end()) {
            throw BadInput(std::string("palette file has no \"") + key + "\" colour");
        }
        inks[code] = colour(key, it->second);
    }
    // The conversion mixes every colour from the four: they must span some volume of colour,
    // with white lighter than black.
    const auto c = palette(inks);
    // The margin is in linear luminance: with black at 0.05, white must be above 0.06. Equal or
    // swapped colours fail as well.
    if (luminance(c[White]) <= luminance(c[Black]) + 0.01f) {
        throw BadInput("palette file: white must be lighter than black");
    }
    // The default inks span some 0.03 of linear RGB's cube; four greys span nothing.
    if (mix_volume(c) < 2e-5) {
        // Two inks given the same colour end here too, as their tetrahedron is flat and its volume
        // 0.
        throw BadInput("palette file: the four colours are too alike to mix a picture from");
    }
    return inks;
}

// An empty path means the built-in estimates. Otherwise the file is read and checked at each call,
// and load_inks's BadInput passes through.
Inks inks_of(const Options& options) {
    return options.palette_file.empty() ? ink_rgb() : load_inks(options.palette_file);
}

}  // namespace epdconv
