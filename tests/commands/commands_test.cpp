// Every installed command: usage on standard output for --help, the project's version for
// --version, both with status 0, and one line with status 2 for an option it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "sim_session.h"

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
