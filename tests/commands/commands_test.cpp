// Every installed command: usage on standard output for --help, the project's version for
// --version, both with status 0, and one line with status 2 for an option it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>

#include "files.h"
#include "run.h"

namespace {

struct Command {
    const char* name;
    const char* path;
};

// Named in test listings by its name, not its bytes.
void PrintTo(const Command& command, std::ostream* os) {
    *os << command.name;
}

const Command kCommands[] = {EPD_COMMANDS};

class Commands : public testing::TestWithParam<Command> {
   protected:
    static epdtest::Run run(const std::string& args) {
        // The simulated board must not be reached: no picture folder, and a panel that would
        // fail loudly.
        return epdtest::run(std::string(GetParam().path) + " " + args,
                            {{"EPD_SIM_DIR", ""}, {"EPD_SIM_FAULT", "no-gpiochip"}});
    }
};

TEST_P(Commands, HelpPrintsUsage) {
    const epdtest::Run r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: " + std::string(GetParam().name), 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_P(Commands, VersionPrintsTheProjectVersion) {
    const epdtest::Run r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(GetParam().name) + " " + EPD_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_P(Commands, AnUnknownOptionIsOneLineAndStatusTwo) {
    const epdtest::Run r = run("--no-such-option");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Installed, Commands, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<Command>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

namespace {

std::string path_of(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) {
            return c.path;
        }
    }
    return "";
}

// The most reads of the busy line in one wait, from the simulated board's summary.
long longest_wait(const std::string& err) {
    const std::string marker = "busy waits up to ";
    const auto at = err.find(marker);
    return at == std::string::npos ? -1 : std::stol(err.substr(at + marker.size()));
}

struct PanelRun {
    const char* name;
    const char* command;
    const char* args;  // after the command; {dir} is a folder of the test's own
};

void PrintTo(const PanelRun& r, std::ostream* os) {
    *os << r.name;
}

class PanelCommands : public testing::TestWithParam<PanelRun> {};

// The panel is busy 300 ms per refresh here: a tight loop would read its line a million times.
TEST_P(PanelCommands, WaitForThePanelWithoutSpinning) {
    const PanelRun& c = GetParam();
    const std::string path = path_of(c.command);
    if (path.empty()) {
        GTEST_SKIP() << c.command << " is not built";
    }
    const epdtest::TempDir temp(c.name);
    const std::string dir = temp.path();
    {
        std::ofstream blank(dir + "/white.bin", std::ios::binary);
        blank << std::string(16128, '\0');
    }
    std::string args = c.args;
    if (const auto at = args.find("{dir}"); at != std::string::npos) {
        args.replace(at, 5, dir);
    }
    const epdtest::Run r = epdtest::run(
        path + " " + args, {{"EPD_SIM_DIR", dir + "/pictures"}, {"EPD_SIM_REFRESH_MS", "300"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const long reads = longest_wait(r.err);
    EXPECT_GT(reads, 0) << r.err;
    EXPECT_LT(reads, 200) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Polite, PanelCommands,
                         testing::Values(PanelRun{"Show", "epd-show", "{dir}/white.bin"},
                                         PanelRun{"Text", "epd-text", "hello"},
                                         PanelRun{"Doctor", "epd-doctor", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
