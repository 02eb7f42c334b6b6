/*
 * Makes a folder for one test and clears it away at the end, and moves whole files to and from
 * byte vectors. The constructor fixes the folder's path and the pid of its maker, and the
 * destructor relies on both.
 */
#include "files.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace epdtest {

TempDir::TempDir(const std::string& name) : owner_(::getpid()) {
    const char* base = std::getenv("TEST_TMPDIR");
    std::string tmpl =
        (fs::path(base != nullptr && *base != '\0' ? base : fs::temp_directory_path().string()) /
         ("epd-" + name + "-XXXXXX"))
            .string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real name only after this call.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (::getpid() != owner_) {
        return;
    }
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace epdtest
