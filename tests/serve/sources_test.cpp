// The configuration file, and the playlists' sources on their own: a folder (its orders, files
// that cannot be read, files added and removed), a text's time fields, and an image at an
// address served by the test itself (ETag, 304, timeouts, sizes, refused addresses).
#include <gtest/gtest.h>
#include <httplib.h>
#include <libexif/exif-data.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "config.h"
#include "epd_convert.h"
#include "files.h"
#include "picture_server.h"
#include "pictures.h"
#include "playlist.h"
#include "sources.h"

namespace {

using epdserve::Clock;
using epdtest::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- The kinds of source ---------------------------------------------------------------------

// Every kind of the registry, from a configuration's entry to the source it makes and the line
// the status gives it; a kind added without a line here fails.
TEST(SourceKinds, EachIsReadMadeAndDescribed) {
    TempDir dir;
    fs::create_directories(dir / "photos");
    epdtest::write_bytes(dir / "photos/a.png", epdtest::png_of(epdtest::flat(8, 8, 0, 0, 0)));
    const std::map<std::string, std::pair<std::string, std::string>> entries = {
        {"folder",
         {"\"" + (dir / "photos") + "\"",
          "folder " + (dir / "photos") + " (1 pictures, name order, next a.png)"}},
        {"url", {"\"https://user:pw@example.org/a.png?key=1\"", "url https://example.org/a.png"}},
        {"page", {"\"file:///srv/board.html\"", "page file:///srv/board.html"}},
        {"text", {"[\"Hello\", \"{time}x\"]", "text: Hello / {time}x"}},
    };
    for (const epdserve::SourceKind& kind : epdserve::source_kinds()) {
        SCOPED_TRACE(kind.name);
        const auto e = entries.find(kind.name);
        ASSERT_NE(e, entries.end());
        const epdserve::Config c =
            epdserve::parse_config("[[playlist]]\nevery = 5\n[[playlist.entry]]\n" + e->first +
                                       " = " + e->second.first + "\n",
                                   false, "serve.toml");
        const auto source = epdserve::make_source(c.playlists[0].entries[0], {}, "test");
        const json told = epdserve::described(source->status());
        EXPECT_EQ(told["kind"], kind.name);
        EXPECT_EQ(told["about"], e->second.second);
    }
    EXPECT_EQ(epdserve::source_kind_names(), "folder, url, page or text");
    EXPECT_THROW(epdserve::make_source({"photo", "x"}, {}, "test"), epdconv::BadInput);
}

// ---- The configuration file ----------------------------------------------------------------

TEST(Config, TomlAndJsonReadAlike) {
    const std::string toml = R"(
quiet = "22:00-07:00"
hold = 20

[[playlist]]
name = "album"
times = ["18:00", 07:30:00]
days = ["sat", "sun", "mon-wed"]

[[playlist.entry]]
folder = "/srv/photos"
order = "shuffle"
fit = "crop"
)";
    const std::string json_text = R"({"quiet": "22:00-07:00", "hold": 20,
        "playlist": [{"name": "album", "times": ["18:00", "07:30"],
                      "days": ["sat", "sun", "mon-wed"],
                      "entry": [{"folder": "/srv/photos", "order": "shuffle", "fit": "crop"}]}]})";
    for (const auto& c : {epdserve::parse_config(toml, false, "a.toml"),
                          epdserve::parse_config(json_text, true, "a.json")}) {
        ASSERT_TRUE(c.quiet);
        EXPECT_EQ(c.quiet->from, 22 * 60);
        EXPECT_EQ(c.quiet->to, 7 * 60);
        EXPECT_EQ(c.hold, std::chrono::minutes(20));
        EXPECT_TRUE(c.daily_refresh);
        ASSERT_EQ(c.playlists.size(), 1u);
        const auto& p = c.playlists[0];
        EXPECT_EQ(p.name, "album");
        EXPECT_EQ(p.schedule.times, (std::vector<int>{7 * 60 + 30, 18 * 60}));
        EXPECT_EQ(p.schedule.describe(), "at 07:30 18:00 on mon tue wed sat sun");
        ASSERT_EQ(p.entries.size(), 1u);
        EXPECT_EQ(p.entries[0].kind, "folder");
        EXPECT_EQ(p.entries[0].value, "/srv/photos");
        EXPECT_EQ(p.entries[0].options, (json{{"order", "shuffle"}, {"fit", "crop"}}));
    }
}

// The configurations docs/serve.md shows are read as they stand, and its photo frame reads
// the same in TOML and JSON.
TEST(Config, TheDocumentsExamplesAreRead) {
    const auto bytes = epdtest::read_bytes(EPD_SOURCE_DIR "/docs/serve.md");
    const std::string doc(bytes.begin(), bytes.end());
    std::vector<epdserve::Config> read;
    const std::size_t end = doc.find("\n### The file");
    for (std::size_t at = doc.find("## Playlists"); at < end;) {
        const std::size_t open = doc.find("\n```", at);
        if (open >= end) {
            break;
        }
        const std::size_t body = doc.find('\n', open + 1) + 1;
        const std::size_t close = doc.find("\n```", body);
        const bool is_json = doc.compare(open + 4, 4, "json") == 0;
        read.push_back(
            epdserve::parse_config(doc.substr(body, close - body + 1), is_json, "serve.md"));
        at = close + 4;
    }
    ASSERT_EQ(read.size(), 3u) << "the photo frame in TOML and JSON, and the dashboard";
    EXPECT_EQ(read[0].playlists[0].entries[0].value, "/srv/epd-photos");
    for (const auto& c : {read[0], read[1]}) {
        EXPECT_EQ(c.playlists[0].entries[0].options, read[0].playlists[0].entries[0].options);
        EXPECT_EQ(c.playlists[0].schedule.every, 60);
        EXPECT_EQ(c.quiet->describe(), "22:00-07:00");
    }
    EXPECT_EQ(read[2].playlists.size(), 2u);
    EXPECT_NO_THROW(epdserve::make_programme(read[2], {})) << "the dashboard's entries";
}

TEST(Config, MistakesAreNamed) {
    const std::string entry = "[[playlist.entry]]\ntext = \"hi\"\n";
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"[[playlist]]\nevery = 5\n" + entry + "colour = 1\n", "unknown option colour"},
        {"qiuet = \"22:00-07:00\"\n[[playlist]]\nevery = 5\n" + entry, "unknown key qiuet"},
        {"[[playlist]]\n" + entry, "a schedule: every = MINUTES"},
        {"[[playlist]]\nevery = 5\ntimes = [\"07:00\"]\n" + entry, "a schedule"},
        {"[[playlist]]\nevery = 0\n" + entry, "every: a whole number from 1 to 1440"},
        {"[[playlist]]\ntimes = [\"25:00\"]\n" + entry, "25:00 is not a time of day"},
        {"[[playlist]]\ntimes = [\"7:00\"]\n" + entry, "7:00 is not a time of day"},
        {"[[playlist]]\nevery = 5\ndays = [\"monday\"]\n" + entry, "monday is not a day"},
        {"quiet = \"22:00\"\n[[playlist]]\nevery = 5\n" + entry, "from-to, as 22:00-07:00"},
        {"quiet = \"07:00-07:00\"\n[[playlist]]\nevery = 5\n" + entry, "empty, or a whole day"},
        {"hold = -1\n[[playlist]]\nevery = 5\n" + entry, "hold: a whole number"},
        {"[[playlist]]\nevery = 5\n", "no entries"},
        {"[[playlist]]\nevery = 5\n[[playlist.entry]]\nfit = \"crop\"\n", "no source"},
        {"[[playlist]]\nevery = 5\n[[playlist.entry]]\ntext = \"a\"\nurl = \"http://x/\"\n",
         "one source an entry"},
        {"[[playlist]]\nevery = 5\n[[playlist.entry]]\nurl = \"ftp://x/a.png\"\n",
         "an http:// or https:// address"},
        {"[[playlist]]\nevery = 5\n[[playlist.entry]]\nfolder = \"/no/such/folder\"\n",
         "not a folder"},
        {"[[playlist]]\nevery = 5\n[[playlist.entry]]\nfolder = \"/\"\norder = \"size\"\n",
         "order: name, date or shuffle"},
        {"[[playlist]]\nevery = 5\n[[playlist.entry]]\nurl = \"http://x/\"\nfit = \"stretch\"\n",
         "stretch"},
        {"[[playlist]]\nname = \"a\"\nevery = 5\n" + entry +
             "[[playlist]]\nname = \"a\"\nevery = 5\n" + entry,
         "a second playlist of that name"},
        {"[[playlist]\n", "test.toml:1"},
    };
    for (const auto& c : cases) {
        try {
            epdserve::make_programme(epdserve::parse_config(c.text, false, "test.toml"), {});
            ADD_FAILURE() << "taken:\n" << c.text;
        } catch (const epdconv::BadInput& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << e.what() << "\nfor:\n"
                << c.text;
        }
    }
}

// Bounded as a request is: each refused at once with the place named, never a crash or a
// long parse (a recursive copy of the deep JSON overflowed the stack).
TEST(Config, BoundedLikeARequest) {
    const std::string entry = "[[playlist.entry]]\ntext = \"hi\"\n";
    std::string many_entries = "[[playlist]]\nevery = 5\n";
    for (int i = 0; i < 1001; ++i) {
        many_entries += entry;
    }
    std::string many_lines;
    for (int i = 0; i < 500; ++i) {
        many_lines += "a\\n";
    }
    const std::string deep_json = R"({"playlist": [{"every": 5, "entry": [{"text": "a", "x": )" +
                                  std::string(200'000, '[') + std::string(200'000, ']') + "}]}]}";
    std::string deep_table = "[a";
    for (int i = 0; i < 20'000; ++i) {
        deep_table += ".a";
    }
    const struct {
        const char* name;
        std::string text;
        bool json;
        std::string says;
    } cases[] = {
        {"DeepJson", deep_json, true, "c.json:1: nested deeper than 32 levels"},
        {"DeepTomlTable", "hold = 5\n" + deep_table + "]\n", false,
         "c.toml:2: nested deeper than 32"},
        {"DeepTomlArray", "x = " + std::string(100, '[') + std::string(100, ']'), false,
         "c.toml:1: nested deeper"},
        {"DuplicateJsonKey", R"({"hold": 5, "hold": 6, "playlist": []})", true,
         "c.json: the key \"hold\" twice"},
        {"ManyEntries", many_entries, false, "more than 1000 entries"},
        {"ManyLines",
         "[[playlist]]\nevery = 5\n[[playlist.entry]]\ntext = \"" + many_lines + "\"\n", false,
         "more than the 384 lines"},
        {"TooLarge", "# " + std::string(2u << 20, 'x') + "\n", false, "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            epdserve::make_programme(
                epdserve::parse_config(c.text, c.json, c.json ? "c.json" : "c.toml"), {});
            ADD_FAILURE() << "taken";
        } catch (const epdconv::BadInput& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Dots of numbers, strings and comments are no depth.
    EXPECT_NO_THROW(epdserve::parse_config(
        "# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\n[[playlist]]\n"
        "name = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\"\n"
        "every = 5\n" +
            entry,
        false, "c.toml"));
}

// ---- A folder ----------------------------------------------------------------------------------

// A small picture of one colour, PNG or JPEG by the name's end.
void picture_file(const TempDir& dir, const std::string& name, std::uint8_t shade) {
    const epdconv::Picture p = epdtest::flat(16, 16, shade, shade, shade);
    epdtest::write_bytes(dir / name,
                         name.ends_with(".png") ? epdtest::png_of(p) : epdtest::jpeg_of(p));
}

// A JPEG a camera took at `when` ("2024:06:01 18:30:00"), as its EXIF data says.
void photo_taken(const TempDir& dir, const std::string& name, const char* when) {
    ExifData* data = exif_data_new();
    exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
    ExifEntry* entry = exif_entry_new();
    exif_content_add_entry(data->ifd[EXIF_IFD_EXIF], entry);
    exif_entry_initialize(entry, EXIF_TAG_DATE_TIME_ORIGINAL);
    std::memcpy(entry->data, when, std::min<std::size_t>(entry->size, std::strlen(when) + 1));
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data, &bytes, &size);
    std::vector<std::uint8_t> jpeg = epdtest::jpeg_of(epdtest::flat(16, 16, 90, 90, 90));
    // APP1 just after the start of the file, as cameras write it.
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, static_cast<std::uint8_t>((size + 2) >> 8),
                                      static_cast<std::uint8_t>((size + 2) & 0xFF)};
    app1.insert(app1.end(), bytes, bytes + size);
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    epdtest::write_bytes(dir / name, jpeg);
    std::free(bytes);
    exif_entry_unref(entry);
    exif_data_unref(data);
}

std::unique_ptr<epdserve::Source> folder(const TempDir& dir, const std::string& order) {
    epdserve::EntryConfig e{"folder", dir.path().string(), json{{"order", order}}};
    return epdserve::make_source(e, {}, "test");
}

// The names of the next `n` pictures, as the status says them ("folder: a.png").
std::vector<std::string> shown(epdserve::Source& source, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const auto p = source.next(Clock::now());
        out.push_back(p ? p->what.substr(std::string("folder: ").size()) : "-");
    }
    return out;
}

TEST(Folder, InNameOrderRoundAfterRound) {
    TempDir dir;
    for (const char* name : {"c.png", "a.jpg", "B.JPEG", "b.png"}) {
        picture_file(dir, name, 10);
    }
    // Not pictures, by their names: left alone.
    epdtest::write_bytes(dir / "notes.txt", {1, 2, 3});
    picture_file(dir, ".hidden.png", 10);
    epdtest::write_bytes(dir / "Thumbs.db", {1, 2, 3});
    auto source = folder(dir, "name");
    EXPECT_EQ(shown(*source, 6),
              (std::vector<std::string>{"B.JPEG", "a.jpg", "b.png", "c.png", "B.JPEG", "a.jpg"}));
    EXPECT_EQ(source->status()["pictures"], 4);
}

TEST(Folder, ByTheDateThePhotoWasTaken) {
    TempDir dir;
    photo_taken(dir, "a.jpg", "2024:06:03 09:00:00");
    photo_taken(dir, "b.jpg", "2023:12:31 23:59:59");
    photo_taken(dir, "c.jpg", "2024:06:01 18:30:00");
    auto source = folder(dir, "date");
    EXPECT_EQ(shown(*source, 3), (std::vector<std::string>{"b.jpg", "c.jpg", "a.jpg"}));
}

TEST(Folder, ShuffledWithoutRepeatsUntilAllWereShown) {
    TempDir dir;
    std::set<std::string> all;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        picture_file(dir, name, static_cast<std::uint8_t>(40 * i));
        all.insert(name);
    }
    auto source = folder(dir, "shuffle");
    std::string last;
    for (int round = 0; round < 4; ++round) {
        const auto names = shown(*source, 6);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), all);
        EXPECT_NE(names.front(), last) << "a round does not open with the last one's end";
        last = names.back();
    }
}

TEST(Folder, UnreadablePicturesAreSkippedAndReportedOnce) {
    TempDir dir;
    picture_file(dir, "a.png", 10);
    epdtest::write_bytes(dir / "b.png", {'n', 'o', 't'});
    picture_file(dir, "c.png", 200);
    auto source = folder(dir, "name");
    testing::internal::CaptureStderr();
    EXPECT_EQ(shown(*source, 5),
              (std::vector<std::string>{"a.png", "c.png", "a.png", "c.png", "a.png"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "epd-serve: skipped " + (dir / "b.png") + ": not a PNG, JPEG or WebP picture\n");
    EXPECT_EQ(source->status()["skipped"],
              json::array({(dir / "b.png") + ": not a PNG, JPEG or WebP picture"}));

    // A round that ends in unreadable pictures gives none, so that the playlist goes on.
    fs::remove(dir / "c.png");
    const auto rest = shown(*source, 2);
    EXPECT_EQ(rest, (std::vector<std::string>{"-", "a.png"}));

    // Nothing readable at all is the source's failure.
    fs::remove(dir / "a.png");
    EXPECT_THROW(source->next(Clock::now()), epdserve::SourceError);
}

TEST(Folder, PicturesAddedAndRemovedMeanwhileAreNoticed) {
    TempDir dir;
    picture_file(dir, "b.png", 10);
    picture_file(dir, "d.png", 10);
    auto source = folder(dir, "name");
    EXPECT_EQ(shown(*source, 1), (std::vector<std::string>{"b.png"}));
    picture_file(dir, "c.png", 10);  // before the next in this round
    picture_file(dir, "a.png", 10);  // behind: comes in the next round
    fs::remove(dir / "d.png");
    EXPECT_EQ(source->status()["pictures"], 3);
    EXPECT_EQ(source->status()["next"], "c.png");
    EXPECT_EQ(shown(*source, 4), (std::vector<std::string>{"c.png", "a.png", "b.png", "c.png"}));
    // A picture renamed into place, as programs that write files whole do.
    picture_file(dir, ".part", 10);
    fs::rename(dir / ".part", dir / "e.png");
    EXPECT_EQ(shown(*source, 1), (std::vector<std::string>{"e.png"}));
}

// ---- A text -----------------------------------------------------------------------------------

TEST(Text, TimeFieldsAreFilledInWhenShown) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const Clock::time_point t = Clock::from_time_t(1772460300);  // Mon 2026-03-02 14:05 UTC
    const struct {
        const char* text;
        const char* filled;
    } cases[] = {
        {"{time:%H:%M}", "14:05"},         {"It is {time} on {time:%A}", "It is 14:05 on Monday"},
        {"{time:%d.%m.%Y}", "02.03.2026"}, {"{times} {time:%H", "{times} {time:%H"},
        {"{{time}}", "{14:05}"},           {"no fields", "no fields"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(epdserve::fill_fields(c.text, t), c.filled) << c.text;
    }
    unsetenv("TZ");
    tzset();
}

// ---- An image at an address ------------------------------------------------------------------

std::unique_ptr<epdserve::Source> url_source(const std::string& url, json options = json::object(),
                                             std::size_t max_bytes = 32u << 20) {
    epdserve::SourceSettings settings;
    settings.max_bytes = max_bytes;
    return epdserve::make_source({"url", url, std::move(options)}, settings, "test");
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(Url, AskedAgainOnlyIfChangedWithThePanelsSize) {
    servetest::PictureServer ps;
    std::string png = as_text(epdtest::png_of(epdtest::flat(20, 10, 200, 0, 0)));
    std::string etag = "\"v1\"";
    std::vector<httplib::Headers> asked;
    int sent = 0;
    ps.server().Get("/pic", [&](const httplib::Request& req, httplib::Response& res) {
        asked.push_back(req.headers);
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        ++sent;
        res.set_header("ETag", etag);
        res.set_content(png, "image/png");
    });
    auto source = url_source(ps.url("/pic?key=secret"), {{"orientation", "landscape"}});
    const auto first = source->next(Clock::now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->what, "url: " + ps.url("/pic")) << "the query may hold a secret";
    EXPECT_TRUE(first->landscape);
    const auto second = source->next(Clock::now());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stored, first->stored);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(sent, 1);
    for (const auto& h : asked) {
        EXPECT_EQ(h.find("Width")->second, "384");
        EXPECT_EQ(h.find("Height")->second, "168");
        EXPECT_EQ(h.find("Orientation")->second, "landscape");
    }
    EXPECT_EQ(asked[0].count("If-None-Match"), 0u);
    EXPECT_EQ(asked[1].find("If-None-Match")->second, etag);

    png = as_text(epdtest::png_of(epdtest::flat(20, 10, 0, 0, 0)));
    etag = "\"v2\"";
    const auto third = source->next(Clock::now());
    ASSERT_TRUE(third);
    EXPECT_NE(third->stored, first->stored);
}

// The entry's own headers (an API key) go with a redirect on the same host, not to another.
TEST(Url, ItsHeadersGoOnlyToItsOwnHost) {
    servetest::PictureServer ps;
    const std::string png = as_text(epdtest::png_of(epdtest::flat(20, 10, 200, 0, 0)));
    std::map<std::string, std::string> keys;  // by the host asked
    ps.server().Get("/pic", [&](const httplib::Request& req, httplib::Response& res) {
        keys[req.get_header_value("Host")] = req.get_header_value("X-Key");
        res.set_content(png, "image/png");
    });
    const std::string other = "localhost:" + ps.url("").substr(ps.url("").rfind(':') + 1);
    ps.server().Get("/here", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(ps.url("/pic"));
    });
    ps.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://" + other + "/pic");
    });
    const json options = {{"headers", {{"X-Key", "secret"}}}};
    ASSERT_TRUE(url_source(ps.url("/here"), options)->next(Clock::now()));
    ASSERT_TRUE(url_source(ps.url("/away"), options)->next(Clock::now()));
    const std::string own = ps.url("").substr(std::string("http://").size());
    EXPECT_EQ(keys[own], "secret");
    ASSERT_EQ(keys.count(other), 1u) << "the redirect was not followed";
    EXPECT_EQ(keys[other], "");
}

TEST(Url, ModifiedSinceOrTheSameBytesIsTheSamePicture) {
    servetest::PictureServer ps;
    const std::string png = as_text(epdtest::png_of(epdtest::flat(20, 10, 0, 0, 200)));
    std::vector<std::string> since;
    ps.server().Get("/dated", [&](const httplib::Request& req, httplib::Response& res) {
        since.push_back(req.get_header_value("If-Modified-Since"));
        if (!since.back().empty()) {
            res.status = 304;
            return;
        }
        res.set_header("Last-Modified", "Mon, 02 Mar 2026 10:00:00 GMT");
        res.set_content(png, "image/png");
    });
    ps.server().Get("/plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(png, "image/png");
    });
    for (const char* path : {"/dated", "/plain"}) {
        auto source = url_source(ps.url(path));
        const auto a = source->next(Clock::now());
        const auto b = source->next(Clock::now());
        ASSERT_TRUE(a && b) << path;
        EXPECT_EQ(a->stored, b->stored) << path;
    }
    EXPECT_EQ(since, (std::vector<std::string>{"", "Mon, 02 Mar 2026 10:00:00 GMT"}));
}

TEST(Url, FailuresAreTheSourcesAndSayWhy) {
    servetest::PictureServer ps;
    const std::string big(20000, 'x');
    ps.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content("late", "text/plain");
    });
    ps.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "image/png");
    });
    ps.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("image/png", [&](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 20; ++i) {
                sink.write(big.data(), 1000);
            }
            sink.done();
            return true;
        });
    });
    ps.server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
    });
    ps.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/hostname");
    });
    const struct {
        const char* path;
        json options;
        const char* says;
    } cases[] = {
        {"/slow", {{"timeout", 1}}, "no answer within 1 s"},
        {"/big", json::object(), "larger than 10000 bytes"},
        {"/chunked", json::object(), "larger than 10000 bytes"},
        {"/missing", json::object(), "the server answered 404"},
        {"/text", json::object(), "not a PNG, JPEG or WebP picture"},
        {"/elsewhere", json::object(), "a redirect to file:///etc/hostname, not an http://"},
    };
    for (const auto& c : cases) {
        auto source = url_source(ps.url(c.path), c.options, 10000);
        try {
            source->next(Clock::now());
            ADD_FAILURE() << c.path << " gave a picture";
        } catch (const epdserve::SourceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.path << ": " << e.what();
        }
    }
    // Nothing listens there.
    auto closed = url_source("http://127.0.0.1:1/x.png");
    EXPECT_THROW(closed->next(Clock::now()), epdserve::SourceError);
}

}  // namespace
