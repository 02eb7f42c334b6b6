// Folders and files of the tests' own: a fresh folder for each test, and whole files read and
// written as bytes.
#ifndef EPD_TESTS_FILES_H
#define EPD_TESTS_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace epdtest {

namespace fs = std::filesystem;

// A fresh, empty folder of its own, removed with all in it when this goes: under TEST_TMPDIR
// when that is set, else the system's temporary folder, its name starting epd-`name`- so that
// a folder left by a test that crashed says whose it was. A child this process forked leaves
// it to the parent.
class TempDir {
   public:
    explicit TempDir(const std::string& name = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Names of the files in the folder, sorted.
    std::vector<std::string> listing() const;

   private:
    fs::path path_;
    pid_t owner_;
};

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::string& path);

}  // namespace epdtest

#endif
