// Any file a user points the commands at: each hostile input gets its one line and status,
// quickly and within a memory limit, leaves every existing output as it was and no temporary
// file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <zlib.h>

#include "pipeline.h"
#include "files.h"
#include "pictures.h"
#include "run.h"
#include "stop_signals.h"

namespace {

using epdtest::TempDir;
namespace fs = std::filesystem;

const std::string kConvert = EPD_CONVERT_BIN;
const std::string kShow = EPD_SHOW_BIN;

// 1 GB of address space, as a small board has; the sanitizers reserve far more than they use,
// so there the limit is left out.
#if defined(__SANITIZE_ADDRESS__)
const std::string kLimit;
#else
const std::string kLimit = "ulimit -v 1048576 && ";
#endif

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// 8192 x 8192 grey, one bit a pixel, all of it there: 8 MB of rows that deflate to 8 KB.
std::vector<std::uint8_t> png_bomb() {
    return epdtest::png(8192, 8192, 0, 1, std::vector<std::uint8_t>(8192u * 1024u, 0));
}

// A small PNG whose twenty text chunks inflate to 64 MB each, more than a gigabyte in all.
std::vector<std::uint8_t> png_text_bomb() {
    const std::vector<std::uint8_t> text(64u << 20, 'a');
    std::vector<std::uint8_t> packed(compressBound(text.size()));
    uLongf size = packed.size();
    compress2(packed.data(), &size, text.data(), text.size(), 9);
    // The keyword "k", its end, the compression method, then the text.
    std::vector<std::uint8_t> body(3 + size, 0);
    body[0] = 'k';
    std::copy_n(packed.begin(), size, body.begin() + 3);
    return epdtest::with_chunk(epdtest::png_of(epdtest::flat(30, 40, 9, 99, 9)), "zTXt", body, 20);
}

struct Hostile {
    const char* name;
    const char* command;  // run in the folder the setup made
    int status;
    const char* says;  // in the one line on standard error; empty for none
};

class HostileInputs : public ::testing::Test {
   protected:
    void SetUp() override {
        const auto good = epdtest::png_of(epdtest::flat(30, 40, 200, 40, 40));
        epdtest::write_bytes(dir_ / "good.png", good);
        epdtest::write_bytes(dir_ / "old.bin", bytes_of("keep me"));
        epdtest::write_bytes(dir_ / "old.png", bytes_of("keep me too"));
        ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
        fs::create_directory(dir_.path() / "folder.png");
        fs::create_directory(dir_.path() / "folder.bin");
        // Sparse: larger than any picture may be, and no disk taken.
        fs::resize_file(
            [&] {
                epdtest::write_bytes(dir_ / "oversize.jpg", {0xFF, 0xD8, 0xFF});
                return dir_.path() / "oversize.jpg";
            }(),
            epdconv::kMaxFileBytes + 1);
        const auto bomb = png_bomb();
        epdtest::write_bytes(dir_ / "bomb.png", bomb);
        epdtest::write_bytes(dir_ / "text-bomb.png", png_text_bomb());
        epdtest::write_bytes(dir_ / "bomb-cut.png", {bomb.begin(), bomb.begin() + 2000});
        epdtest::write_bytes(dir_ / "wide.png", epdtest::png_declaring(70000, 10, 0, 8, false));
        epdtest::write_bytes(dir_ / "interlaced.png",
                             epdtest::png_declaring(30000, 30000, 6, 16, true));
        epdtest::write_bytes(dir_ / "huge.jpg", epdtest::jpeg_declaring(30000, 30000, false));
        epdtest::write_bytes(
            dir_ / "huge-turned.jpg",
            epdtest::with_orientation(epdtest::jpeg_declaring(30000, 20000, false), 6));
        epdtest::write_bytes(dir_ / "giant.png", epdtest::png_declaring(65535, 65535, 0, 1, false));
        epdtest::write_bytes(dir_ / "giant.jpg", epdtest::jpeg_declaring(60000, 60000, false));
        epdtest::write_bytes(dir_ / "progressive.jpg", epdtest::jpeg_declaring(30000, 30000, true));
        epdtest::write_bytes(dir_ / "short.bin", std::vector<std::uint8_t>(100, 0));
        before_ = dir_.listing();
    }

    TempDir dir_;
    std::vector<std::string> before_;
};

TEST_F(HostileInputs, EachGetsItsLineAndLeavesEverythingAsItWas) {
    const std::string out = " old.bin --preview old.png";
    const Hostile cases[] = {
        {"a device", "/dev/zero", 2, "it is a device"},
        {"a named pipe", "pipe.png", 2, "named pipe"},
        {"a directory", "folder.png", 2, "it is a directory"},
        {"an oversize file", "oversize.jpg", 2, "file too large"},
        {"a PNG bomb cut short", "bomb-cut.png", 2, "truncated PNG"},
        {"a PNG wider than a side may be", "wide.png", 2, "more than 65535 a side"},
        {"an interlaced PNG of 900 megapixels", "interlaced.png", 2, "too large to decode"},
        {"a JPEG of 900 megapixels cut short", "huge.jpg", 2, "truncated JPEG"},
        {"a turned JPEG of 600 megapixels cut short", "huge-turned.jpg", 2, "truncated JPEG"},
        {"a PNG declaring 65535 x 65535", "giant.png", 2, "megapixels a conversion decodes"},
        {"a JPEG declaring 60000 x 60000", "giant.jpg", 2, "megapixels a conversion decodes"},
        {"a progressive JPEG of 900 megapixels", "progressive.jpg", 2, "too large to decode"},
    };
    // epd-show brings the panel up while it decodes: a fault found only then puts the panel
    // back to sleep, which the simulated board's line at exit shows (its pictures and line
    // claims are kept elsewhere).
    const TempDir sim_run;
    const std::string show_env = "EPD_SIM_DIR= EPD_SIM_RUN_DIR=" + sim_run.path().string() + " ";
    for (const Hostile& c : cases) {
        for (const std::string& tool : {kConvert, kShow}) {
            const std::string command = tool + " " + c.command + (tool == kConvert ? out : "");
            const auto r =
                epdtest::run(dir_.path(), kLimit + (tool == kShow ? show_env : "") + command);
            EXPECT_EQ(r.status, c.status) << c.name << ": " << command << ": " << r.err;
            std::string err = r.err;
            if (const auto board = err.find("epd-sim: "); board != std::string::npos) {
                EXPECT_NE(err.find("0 refreshes, no protocol breaches", board), std::string::npos)
                    << c.name << ": " << r.err;
                err.erase(board, err.find('\n', board) + 1 - board);
            }
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(dir_.listing(), before_) << c.name;
            EXPECT_EQ(epdtest::read_bytes(dir_ / "old.bin"), bytes_of("keep me")) << c.name;
            EXPECT_EQ(epdtest::read_bytes(dir_ / "old.png"), bytes_of("keep me too")) << c.name;
        }
    }
}

TEST_F(HostileInputs, TargetsAreReplacedAllOrNone) {
    const Hostile cases[] = {
        {"the preview is a directory", "good.png old.bin --preview folder.png", 1,
         "folder.png: cannot write: it is a directory"},
        {"the picture is a directory", "good.png folder.bin --preview old.png", 1,
         "folder.bin: cannot write: it is a directory"},
        {"the preview's folder is missing", "good.png old.bin --preview none/p.png", 1,
         "none/p.png: cannot write"},
        {"a stored picture of the wrong size", "short.bin", 2, "wrong size"},
    };
    for (const Hostile& c : cases) {
        const std::string tool = std::string(c.command).starts_with("short") ? kShow : kConvert;
        const auto r = epdtest::run(dir_.path(), kLimit + tool + " " + c.command);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(dir_.listing(), before_) << c.name;
        EXPECT_EQ(epdtest::read_bytes(dir_ / "old.bin"), bytes_of("keep me")) << c.name;
        EXPECT_EQ(epdtest::read_bytes(dir_ / "old.png"), bytes_of("keep me too")) << c.name;
    }
}

TEST_F(HostileInputs, BombsThatAreAllThereConvertInBoundedMemory) {
    // Decoded row by row, 67 megapixels need a few megabytes, well inside the limit; text is
    // skipped unread.
    for (const char* bomb : {"bomb.png", "text-bomb.png"}) {
        epdtest::write_bytes(dir_ / "old.bin", bytes_of("keep me"));
        const auto r = epdtest::run(dir_.path(), kLimit + kConvert + " " + bomb + " old.bin");
        ASSERT_EQ(r.status, 0) << bomb << ": " << r.err;
        EXPECT_EQ(epdtest::read_bytes(dir_ / "old.bin").size(), epdconv::kStoredBytes) << bomb;
        EXPECT_EQ(dir_.listing(), before_) << bomb;
    }
}

// A program stopped between writing its outputs and putting them in place: the handler the
// commands install removes the temporary files and the program dies of the signal.
TEST_F(HostileInputs, AStopSignalRemovesTheTemporaryFiles) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            epdcli::on_stop(epdconv::remove_temporaries);
            epdcli::catch_stop_signals(epdcli::StopMode::AtOnce);
            epdconv::OutputSet set;
            std::string error;
            const char bytes[] = "new";
            if (!set.stage(dir_ / "old.bin", bytes, 3, error) ||
                !set.stage(dir_ / "old.png", bytes, 3, error)) {
                _exit(99);
            }
            raise(sig);
            _exit(98);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(dir_.listing(), before_) << sig;
        EXPECT_EQ(epdtest::read_bytes(dir_ / "old.bin"), bytes_of("keep me"));
    }
    // And the command itself, stopped while it decodes.
    const auto r = epdtest::run(dir_.path(), "timeout --preserve-status -s INT 0.2 " + kConvert +
                                                 " bomb.png old.bin --preview old.png");
    if (r.status != 0) {  // a machine fast enough to finish first proves nothing here
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_EQ(dir_.listing(), before_);
        EXPECT_EQ(epdtest::read_bytes(dir_ / "old.bin"), bytes_of("keep me"));
    }
}

}  // namespace
