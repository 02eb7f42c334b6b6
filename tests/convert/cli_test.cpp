// epd-convert as a user runs it: what it writes, and what it does with bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "pipeline.h"
#include "files.h"
#include "pictures.h"
#include "run.h"

namespace {

using epdtest::TempDir;

// Commands here run inside the test's own folder, so pictures are named by bare file name while
// the programs themselves come from the paths the build passes in.
const std::string kConvert = EPD_CONVERT_BIN;
const std::string kShow = EPD_SHOW_BIN;

// Used both to write small text fixtures and to state what they must still hold afterwards; no
// terminating zero is added.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// A small picture with some colour in it.
epdconv::Picture sample() {
    // Higher than it is wide, so it is not turned by default. Red grows with x and green with y,
    // up to 59 * 4 = 236 and 79 * 3 = 237, so both fit in a byte without wrapping. Four bytes make
    // a pixel: the last one, x 59 and y 79, starts at (79 * 60 + 59) * 4 = 19196 of 19200. Its
    // fourth byte stays as flat() left it.
    epdconv::Picture p = epdtest::flat(60, 80, 255, 255, 255);
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 60; ++x) {
            std::uint8_t* px = &p.rgba[static_cast<std::size_t>(y * 60 + x) * 4];
            px[0] = static_cast<std::uint8_t>(x * 4);
            px[1] = static_cast<std::uint8_t>(y * 3);
            px[2] = 40;
        }
    }
    return p;
}

// The expected bytes come from calling the conversion library directly, so this checks that the
// command passes files and options through faithfully, not that the conversion itself is right.
TEST(ConvertCommand, WritesEachKindOfOutput) {
    TempDir dir;
    epdtest::write_bytes(dir / "in.png", epdtest::png_of(sample()));
    epdtest::write_bytes(dir / "in.jpg", epdtest::jpeg_of(sample()));
    const auto r = epdtest::run(dir.path(), kConvert + " in.png out.bin --preview p.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto stored = epdtest::read_bytes(dir / "out.bin");
    // The empty options stand for a command line with no options: should the command's defaults
    // drift from the library's, this comparison fails.
    EXPECT_EQ(stored, epdconv::convert(epdconv::load_picture(dir / "in.png"), {}));
    EXPECT_EQ(epdtest::read_bytes(dir / "p.png"), epdconv::preview_png(stored, false));

    // The same picture as C++ source, under a name of one's own.
    ASSERT_EQ(epdtest::run(dir.path(), kConvert + " --name pic in.png out.cpp").status, 0);
    // Compared with the bytes of the earlier .bin output, so both kinds of output must carry the
    // same picture.
    const auto source = epdtest::read_bytes(dir / "out.cpp");
    EXPECT_EQ(std::string(source.begin(), source.end()), epdconv::cpp_source(stored, "pic"));

    // A JPEG, landscape and cropped, with options in the other spelling.
    const auto j = epdtest::run(dir.path(), kConvert +
                                                " --landscape --fit=crop --dither atkinson "
                                                "--palette=pure in.jpg land.bin");
    ASSERT_EQ(j.status, 0) << j.err;
    // Only the size is checked: cropping, dithering and palette change which inks are stored, but
    // not how many bytes a stored picture takes.
    EXPECT_EQ(epdtest::read_bytes(dir / "land.bin").size(), epdconv::kStoredBytes);
    // The full listing, in name order, also catches a temporary file left behind by any of the
    // three runs.
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in.jpg", "in.png", "land.bin", "out.bin",
                                                       "out.cpp", "p.png"}));
}

// Each bad input: status 2, one line on standard error naming the file (or option) and the
// problem, and the folder as it was: no new file, the old output untouched.
TEST(ConvertCommand, BadInputLeavesNothingBehind) {
    TempDir dir;
    const auto good = epdtest::png_of(sample());
    const auto jpeg = epdtest::jpeg_of(sample());
    epdtest::write_bytes(dir / "good.png", good);
    epdtest::write_bytes(dir / "notes.txt", bytes_of("shopping list\n"));
    epdtest::write_bytes(dir / "empty.png", {});
    // The first half keeps the PNG signature, so the file is still recognised as a PNG and must
    // fail as truncated, not as an unknown format. The JPEG below is cut the same way.
    epdtest::write_bytes(dir / "cut.png", {good.begin(), good.begin() + good.size() / 2});
    epdtest::write_bytes(dir / "cut.jpg", {jpeg.begin(), jpeg.begin() + jpeg.size() / 2});
    std::filesystem::create_directory(dir.path() / "folder.png");
    epdtest::write_bytes(dir / "old.bin", bytes_of("keep me"));
    epdtest::write_bytes(dir / "old.png", bytes_of("keep me too"));
    epdtest::write_bytes(dir / "locked.png", good);
    // Done after the write, since the file cannot be opened for writing by an ordinary user once
    // its permissions are gone.
    std::filesystem::permissions(dir.path() / "locked.png", std::filesystem::perms::none);
    // Palette files, each wrong in one way.
    const std::string inks = R"("white": "#E8E6DE", "yellow": "#ECC412", "red": "#B82024")";
    // The shared text holds three valid inks and no black. The files below add a black entry and
    // then break one other thing, so each error has a single possible cause.
    epdtest::write_bytes(dir / "nokey.json", bytes_of("{" + inks + "}"));
    epdtest::write_bytes(dir / "badhex.json", bytes_of("{" + inks + R"(, "black": "#12345G"})"));
    epdtest::write_bytes(dir / "number.json", bytes_of("{" + inks + R"(, "black": 0})"));
    epdtest::write_bytes(dir / "twice.json",
                         bytes_of("{" + inks + R"(, "black": "#000000", "red": "#FF0000"})"));
    epdtest::write_bytes(dir / "notjson.json", bytes_of("black=#000000\n"));
    epdtest::write_bytes(dir / "unended.json", bytes_of("{" + inks + R"(, "black": "#000000")"));
    // Well-formed and with four different colours, but all are greys in even steps of 85 (0, 85,
    // 170, 255), so the refusal must come from comparing the colours and not from parsing.
    epdtest::write_bytes(dir / "greys.json", bytes_of(R"({"white": "#FFFFFF", "yellow": "#AAAAAA",
                                                        "red": "#555555", "black": "#000000"})"));
    // Spaces before the closing brace are legal JSON, so nothing but the length can be at fault
    // here.
    epdtest::write_bytes(dir / "huge.json", bytes_of("{" + inks + R"(, "black": "#000000")" +
                                                     std::string(70000, ' ') + "}"));
    std::filesystem::create_directory(dir.path() / "folder.json");
    // Taken once every fixture exists; a fixture added after this line would make every case fail
    // its listing check.
    const auto before = dir.listing();

    struct Case {
        const char* args;
        const char* names;  // the file or option the line must name
        const char* says;
    };
    // Some names, such as missing.png, missing.json and panel.txt, are deliberately never created.
    // Cases about an option use good.png, so the picture cannot be what is refused. Where no file
    // or option is to blame, the line must point to --help instead. A vector, because one more
    // case is added below only for some users.
    std::vector<Case> cases = {
        {"missing.png old.bin", "missing.png", "No such file"},
        {"folder.png old.bin", "folder.png", "directory"},
        {"notes.txt old.bin", "notes.txt", "not a PNG, JPEG or WebP"},
        {"empty.png old.bin", "empty.png", "empty file"},
        {"cut.png old.bin --preview old.png", "cut.png", "truncated PNG"},
        {"cut.jpg old.bin --preview old.png", "cut.jpg", "truncated JPEG"},
        {"good.png old.txt", "old.txt", "name it .bin or .cpp"},
        {"good.png old.bin --preview old.gif", "old.gif", "PNG"},
        {"--name 9lives good.png old.cpp", "9lives", "not a C++ name"},
        {"--frobnicate good.png old.bin", "--frobnicate", "unknown option"},
        {"--dither ordered good.png old.bin", "ordered", "floyd-steinberg, atkinson or none"},
        {"good.png old.bin --fit", "--fit", "needs a value"},
        {"good.png", "--help", "needs an output file after the input"},
        {"", "--help", "needs an input picture and an output file"},
        {"--name pic good.png old.bin", "--name", "names the array of a .cpp output"},
        {"--palette nokey.json good.png old.bin", "nokey.json", "has no \"black\" colour"},
        {"--palette badhex.json good.png old.bin", "badhex.json", "give it as \"#RRGGBB\""},
        {"--palette number.json good.png old.bin", "number.json", "is not a string"},
        {"--palette twice.json good.png old.bin", "twice.json", "\"red\" is given twice"},
        {"--palette notjson.json good.png old.bin", "notjson.json", "not a JSON object"},
        {"--palette unended.json good.png old.bin", "unended.json", "not a JSON object"},
        {"--palette greys.json good.png old.bin", "greys.json", "too alike"},
        {"--palette huge.json good.png old.bin", "huge.json", "too large"},
        {"--palette folder.json good.png old.bin", "folder.json", "not a regular file"},
        {"--palette missing.json good.png old.bin", "missing.json", "No such file"},
        {"--palette panel.txt good.png old.bin", "panel.txt", "inks, pure or a FILE.json"},
        {"--saturation -1 good.png old.bin", "--saturation", "a number from 0 to 4"},
        {"--exposure 0 good.png old.bin", "--exposure", "a number from 0.01 to 100"},
        {"--contrast=lots good.png old.bin", "--contrast", "a number from 0.1 to 10"},
        {"--saturation nan good.png old.bin", "--saturation", "a number from 0 to 4"},
        {"--tone relative good.png old.bin", "--tone relative", "use fit or absolute"},
        {"--auto-tone=yes good.png old.bin", "--auto-tone=yes", "unknown option"},
    };
    if (geteuid() != 0) {  // root reads it all the same
        cases.push_back({"locked.png old.bin", "locked.png", "Permission denied"});
    }
    for (const Case& c : cases) {
        const auto r = epdtest::run(dir.path(), kConvert + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // Exactly one newline means one complete line: neither a usage text after the message nor
        // a second error passes.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
        // The listing holds names only, so it shows files added or removed; the two content checks
        // below are what catch an existing output being overwritten or emptied.
        EXPECT_EQ(dir.listing(), before) << c.args;
        EXPECT_EQ(epdtest::read_bytes(dir / "old.bin"), bytes_of("keep me")) << c.args;
        EXPECT_EQ(epdtest::read_bytes(dir / "old.png"), bytes_of("keep me too")) << c.args;
    }
}

TEST(ConvertCommand, UnwritableOutputLeavesNothingBehind) {
    TempDir dir;
    epdtest::write_bytes(dir / "good.png", epdtest::png_of(sample()));
    epdtest::write_bytes(dir / "old.bin", bytes_of("keep me"));
    // The preview cannot be written, so the picture must not be either.
    const auto r = epdtest::run(dir.path(), kConvert + " good.png old.bin --preview nowhere/p.png");
    // Status 1, not the 2 of bad input: the arguments and the picture are fine, and it is writing
    // that fails, because the folder nowhere does not exist.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nowhere/p.png"), std::string::npos) << r.err;
    // Shows that no half-finished output stays under another name, while the next check shows the
    // old picture was not replaced before the preview failed.
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"good.png", "old.bin"}));
    EXPECT_EQ(epdtest::read_bytes(dir / "old.bin"), bytes_of("keep me"));
}

// A picture wider than it is high goes on the panel turned, unless told otherwise; epd-show's
// --preview writes what it would show, the same as epd-convert's, and leaves the panel alone.
TEST(Orientation, WidePicturesAreTurnedUnlessTold) {
    TempDir dir;
    // One flat colour is enough, since only the shape of the picture decides how it is turned.
    epdtest::write_bytes(dir / "wide.png", epdtest::png_of(epdtest::flat(300, 200, 9, 9, 9)));
    epdtest::write_bytes(dir / "tall.png", epdtest::png_of(epdtest::flat(200, 300, 9, 9, 9)));
    // Stored wide, seen tall: the camera was held upright.
    epdtest::write_bytes(
        dir / "upright.jpg",
        epdtest::with_orientation(epdtest::jpeg_of(epdtest::flat(300, 200, 9, 9, 9)), 6));
    struct Case {
        const char* args;
        int width;  // of the preview: 384 landscape, 168 portrait
    };
    // The last case is stored as 300 x 200, but orientation 6 means a quarter turn for viewing, so
    // it counts as 200 x 300 and stays portrait at 168. Judged by its stored size it would come
    // out 384 wide.
    const Case cases[] = {
        {"wide.png", 384},    {"wide.png --portrait", 168},
        {"tall.png", 168},    {"tall.png --landscape", 384},
        {"upright.jpg", 168},
    };
    for (const Case& c : cases) {
        // Each round overwrites o.bin and p.png, so after the loop o.bin holds the picture made
        // from upright.jpg.
        const auto r = epdtest::run(dir.path(), kConvert + " " + c.args + " o.bin --preview p.png");
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        const auto preview = epdtest::read_bytes(dir / "p.png");
        EXPECT_EQ(epdconv::decode_picture(preview).width, c.width) << c.args;
        const auto s = epdtest::run(dir.path(), kShow + " " + c.args + " --preview s.png");
        ASSERT_EQ(s.status, 0) << c.args << ": " << s.err;
        // Both streams are joined so that a word on either one fails the case.
        EXPECT_EQ(s.out + s.err, "") << c.args;
        EXPECT_EQ(epdtest::read_bytes(dir / "s.png"), preview) << c.args;
    }
    // A stored picture previews as the panel stands; nothing else was made.
    ASSERT_EQ(epdtest::run(dir.path(), kShow + " o.bin --preview s.png").status, 0);
    // The expected preview is rebuilt from o.bin, which came from a portrait case, so it matches
    // the unturned view.
    EXPECT_EQ(epdtest::read_bytes(dir / "s.png"),
              epdconv::preview_png(epdtest::read_bytes(dir / "o.bin"), false));
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"o.bin", "p.png", "s.png", "tall.png",
                                                       "upright.jpg", "wide.png"}));
}

// The file has the size of a valid stored picture, so complaints must be about the arguments.
// pic.png is never created: the cases naming it expect the palette or the number to be reported,
// not the missing picture.
TEST(ShowCommandLine, WrongOrMissingArgumentsGetOneLine) {
    TempDir dir;
    epdtest::write_bytes(dir / "pic.bin", std::vector<std::uint8_t>(epdconv::kStoredBytes, 0));
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"", "needs a picture to show (see epd-show --help)"},
        {"--landscape pic.bin", "--landscape is for a PNG, JPEG or WebP"},
        {"pic.bin --fit=crop", "--fit is for a PNG, JPEG or WebP"},
        {"pic.bin --preview p.gif", "name it .png"},
        {"pic.bin --preview", "--preview needs a value"},
        {"--palette none.json pic.png", "--palette none.json: palette file cannot be opened"},
        {"--saturation 5 pic.png", "--saturation 5: a number from 0 to 4"},
        {"--auto-tone pic.bin", "--auto-tone is for a PNG, JPEG or WebP"},
    };
    for (const auto& c : cases) {
        const auto r = epdtest::run(dir.path(), kShow + " " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"pic.bin"}) << c.args;
    }
}

// The demo's stored picture (app/demo-picture.bin, which the demo embeds) and the preview the
// README shows (docs/demo-picture.png) are what the build makes of the demo's picture. Another
// libm may round a few pixels differently, so a handful may differ; a changed scene changes many.
TEST(DemoPicture, KeptCopiesAreCurrent) {
    const epdconv::Picture built = epdconv::load_picture(DEMO_PREVIEW_BUILT);
    const epdconv::Picture docs = epdconv::load_picture(DEMO_PREVIEW_DOCS);
    // Must hold before the loop, which indexes both pictures with the positions of the first.
    ASSERT_EQ(built.width, docs.width);
    ASSERT_EQ(built.height, docs.height);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < built.rgba.size(); i += 4) {
        // The whole comparison counts as 0 or 1, so a pixel that differs in two channels is still
        // counted once. The fourth byte is ignored.
        differ += built.rgba[i] != docs.rgba[i] || built.rgba[i + 1] != docs.rgba[i + 1] ||
                  built.rgba[i + 2] != docs.rgba[i + 2];
    }
    // Four bytes a pixel, then one in a hundred: a 384 x 168 preview has 64512 pixels, so up to
    // 645 may differ.
    EXPECT_LE(differ, built.rgba.size() / 4 / 100)
        << "refresh it: cp build/app/demo-picture.png docs/";

    const std::vector<std::uint8_t> made = epdconv::load_stored(DEMO_STORED_BUILT);
    const std::vector<std::uint8_t> kept = epdconv::load_stored(DEMO_STORED_KEPT);
    std::size_t pixels_differ = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
        // A stored byte packs four pixels of two bits, compared one by one: 0x55 against 0x56
        // differs only in the lowest pair, 1 against 2, and adds 1, while 0x55 against 0xAA adds
        // 4.
        for (int shift = 0; shift < 8; shift += 2) {
            pixels_differ += ((made[i] >> shift) & 3) != ((kept[i] >> shift) & 3);
        }
    }
    // The same one percent, counted from bytes this time: 16128 bytes hold 64512 pixels, which
    // again allows 645.
    EXPECT_LE(pixels_differ, made.size() * 4 / 100)
        << "refresh it: cp build/app/demo-picture.bin app/";
}

}  // namespace
