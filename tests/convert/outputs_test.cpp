// Outputs as they land on disk: through symbolic links, and synced before and after the rename
// that puts them in place, so that a power cut leaves the old file or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "epd_convert.h"
#include "files.h"
#include "pictures.h"
#include "run.h"

namespace {

using epdtest::TempDir;
namespace fs = std::filesystem;

const std::string kConvert = EPD_CONVERT_BIN;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct LinkCase {
    const char* name;
    // Links made before the write, each "link -> where it points"; folder real/ exists.
    std::vector<std::pair<std::string, std::string>> links;
    bool old_target;     // real/target.bin holds "old" before the write
    std::string output;  // what is written, through the links
    std::string lands;   // the file that then holds the new bytes; empty when refused
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputLinks : public testing::TestWithParam<LinkCase> {};

// The file a link names is replaced and the link stays; nothing else is left in either folder.
TEST_P(OutputLinks, ReplaceWhatTheyNameAndStay) {
    const LinkCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    if (c.old_target) {
        epdtest::write_bytes(dir / "real/target.bin", bytes_of("old"));
    }
    for (const auto& [link, to] : c.links) {
        fs::create_symlink(to, dir.path() / link);
    }
    const auto before = dir.listing();
    const auto real_before = listing(dir.path() / "real");

    std::string error;
    const bool ok = epdconv::write_outputs({{dir / c.output, bytes_of("new")}}, error);

    for (const auto& [link, to] : c.links) {
        EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
        EXPECT_EQ(fs::read_symlink(dir.path() / link), to) << link;
    }
    EXPECT_EQ(dir.listing(), before);
    if (c.lands.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.output + ": cannot write: "), std::string::npos) << error;
        EXPECT_EQ(listing(dir.path() / "real"), real_before);
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(epdtest::read_bytes(dir / c.lands), bytes_of("new"));
    std::set<std::string> real = real_before;
    real.insert(fs::path(c.lands).filename().string());
    EXPECT_EQ(listing(dir.path() / "real"), real);
}

INSTANTIATE_TEST_SUITE_P(
    Links, OutputLinks,
    testing::Values(
        LinkCase{"ToAFileElsewhere",
                 {{"out.bin", "real/target.bin"}},
                 true,
                 "out.bin",
                 "real/target.bin"},
        LinkCase{"Dangling", {{"out.bin", "real/target.bin"}}, false, "out.bin", "real/target.bin"},
        LinkCase{
            "TwoDeepToAFolder", {{"out.bin", "link.bin"}, {"link.bin", "/"}}, true, "out.bin", ""},
        LinkCase{"RelativeToTheLinksFolder",
                 {{"real/up.bin", "target.bin"}, {"out.bin", "real/up.bin"}},
                 true,
                 "out.bin",
                 "real/target.bin"},
        LinkCase{
            "ALoop", {{"out.bin", "loop.bin"}, {"loop.bin", "out.bin"}}, false, "out.bin", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each temporary file is synced before it is renamed into place, and each folder after the
// renames: what strace sees epd-convert do.
TEST(Outputs, AreSyncedBeforeTheRenameAndTheFolderAfter) {
    TempDir dir;
    epdtest::write_bytes(dir / "in.png", epdtest::png_of(epdtest::flat(20, 30, 200, 30, 30)));
    fs::create_directory(dir.path() / "sub");
    if (const auto probe = epdtest::run(dir.path(), "strace -o /dev/null true");
        probe.status != 0) {
        GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    }
    // The leak checker cannot run under ptrace; what is traced here is the files.
    const auto r = epdtest::run(dir.path(),
                                "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -o trace "
                                "-e trace=fsync,rename,renameat,renameat2 " +
                                    kConvert + " in.png out.bin --preview sub/p.png");
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir / "trace");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    fs::remove(dir / "trace");

    // strace pads a short call out to a column before its "= 0".
    const std::regex fsync_call(R"(fsync\(\d+<([^>]*)>\) += 0)");
    const std::regex rename_call(R"re(rename(?:at2?)?\([^"]*"([^"]+)", [^"]*"([^"]+)".*\) += 0)re");
    std::vector<std::string> synced;  // by path, in order
    std::vector<std::string> renamed_to;
    std::size_t last_rename = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::smatch m;
        if (std::regex_search(calls[i], m, fsync_call)) {
            synced.push_back(m[1]);
        } else if (std::regex_search(calls[i], m, rename_call)) {
            const std::string temp = fs::weakly_canonical(dir.path() / m[1].str()).string();
            EXPECT_NE(std::find(synced.begin(), synced.end(), temp), synced.end())
                << temp << " renamed unsynced:\n"
                << ::testing::PrintToString(calls);
            renamed_to.push_back(m[2]);
            last_rename = synced.size();
        }
    }
    EXPECT_EQ(renamed_to, (std::vector<std::string>{"out.bin", "sub/p.png"}));
    const std::vector<std::string> after(synced.begin() + static_cast<long>(last_rename),
                                         synced.end());
    for (const fs::path& folder : {dir.path(), dir.path() / "sub"}) {
        EXPECT_NE(std::find(after.begin(), after.end(), fs::canonical(folder).string()),
                  after.end())
            << folder << " not synced after the renames:\n"
            << ::testing::PrintToString(calls);
    }
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in.png", "out.bin", "sub"}));
}

}  // namespace
