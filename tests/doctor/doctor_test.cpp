// epd-doctor on the simulated board: every layout passes, and each fault fails at its own check
// with a line that says how to put it right, the checks after it skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "files.h"
#include "run.h"
#include "sim_session.h"

namespace {

const std::string kDoctor = EPD_DOCTOR_PATH;

// "ok board, ok GPIO chip, FAIL SPI, ..." from the doctor's lines, and the first FAIL line.
struct Verdicts {
    std::string tags;
    std::string failure;
};

Verdicts verdicts(const std::string& out) {
    Verdicts v;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (line.size() < 6 || colon == std::string::npos) {
            continue;
        }
        const std::string tag = line.substr(0, 4);
        v.tags += (v.tags.empty() ? "" : ", ") + tag.substr(0, tag.find_last_not_of(' ') + 1) +
                  " " + line.substr(6, colon - 6);
        if (tag == "FAIL" && v.failure.empty()) {
            v.failure = line;
        }
    }
    return v;
}

struct DoctorCase {
    const char* name;
    std::map<std::string, std::string> env;
    int status;
    const char* tags;
    const char* failure;
};

void PrintTo(const DoctorCase& c, std::ostream* os) {
    *os << c.name;
}

class Doctor : public testing::TestWithParam<DoctorCase> {};

TEST_P(Doctor, NamesWhatIsWrong) {
    const DoctorCase& c = GetParam();
    auto env = c.env;
    const epdtest::TempDir sim(std::string("doctor-") + c.name);
    env["EPD_SIM_DIR"] = sim.path();
    env["EPD_BUSY_TIMEOUT_MS"] = "200";
    if (env.count("EPD_SIM_BOARD") != 0 && env["EPD_SIM_BOARD"].rfind("pi5", 0) == 0) {
        env["EPD_CPUINFO"] = epdtest::fake_cpuinfo("Model\t: Raspberry Pi 5 Model B Rev 1.0");
    }
    const auto r = epdtest::run(kDoctor, env);
    EXPECT_EQ(r.status, c.status) << r.out;
    const Verdicts v = verdicts(r.out);
    EXPECT_EQ(v.tags, c.tags) << r.out;
    EXPECT_EQ(v.failure, c.failure) << r.out;
    EXPECT_EQ(r.err.find("protocol breach:"), std::string::npos) << r.err;
}

constexpr const char* kAllOk =
    "ok board, ok GPIO chip, ok access, ok SPI, ok lines, ok panel, ok sleep";

INSTANTIATE_TEST_SUITE_P(
    Boards, Doctor,
    testing::Values(DoctorCase{"Pi3", {{"EPD_SIM_BOARD", "pi3"}}, 0, kAllOk, ""},
                    DoctorCase{"Pi4", {{"EPD_SIM_BOARD", "pi4"}}, 0, kAllOk, ""},
                    DoctorCase{"Pi5OldKernel", {{"EPD_SIM_BOARD", "pi5-old"}}, 0, kAllOk, ""},
                    DoctorCase{"Pi5", {{"EPD_SIM_BOARD", "pi5"}}, 0, kAllOk, ""},
                    DoctorCase{"Pi5WithLink", {{"EPD_SIM_BOARD", "pi5-link"}}, 0, kAllOk, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Faults, Doctor,
    testing::Values(
        DoctorCase{"NoGpiochip",
                   {{"EPD_SIM_FAULT", "no-gpiochip"}},
                   1,
                   "ok board, FAIL GPIO chip, skip access, ok SPI, skip lines, skip panel, "
                   "skip sleep",
                   "FAIL  GPIO chip: no GPIO chip could be opened and there is no "
                   "/dev/gpiochip*: not a Raspberry Pi, or its kernel has no GPIO character "
                   "devices"},
        DoctorCase{"NoSpi",
                   {{"EPD_SIM_FAULT", "no-spi"}},
                   1,
                   "ok board, ok GPIO chip, ok access, FAIL SPI, ok lines, ok panel, skip sleep",
                   "FAIL  SPI: /dev/spidev0.0 is missing: enable SPI (sudo raspi-config, "
                   "Interface Options, SPI; or dtparam=spi=on in /boot/firmware/config.txt), "
                   "then reboot"},
        DoctorCase{"LinesBusy",
                   {{"EPD_SIM_FAULT", "lines-busy"}},
                   1,
                   "ok board, ok GPIO chip, ok access, ok SPI, FAIL lines, skip panel, skip sleep",
                   "FAIL  lines: GPIO 17 is in use by python3, GPIO 24 is in use by python3, "
                   "GPIO 25 is in use by python3: stop that program or wait for it to finish"},
        DoctorCase{"BusyStuck",
                   {{"EPD_SIM_FAULT", "busy-stuck"}},
                   1,
                   "ok board, ok GPIO chip, ok access, ok SPI, ok lines, FAIL panel, skip sleep",
                   "FAIL  panel: busy stayed low after a reset pulse: check the panel's power "
                   "and its RST wire to GPIO 17"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stopped while it claims the panel's lines: the checks that need the panel are skipped, one
// line says how the panel was left, and the doctor dies of the signal after the board's report.
TEST(DoctorStop, SaysHowThePanelWasLeftAndDiesOfTheSignal) {
    const auto r = epdtest::run(kDoctor, {{"EPD_SIM_DIR", ""}, {"EPD_SIM_SIGNAL", "INT@bring-up"}});
    EXPECT_EQ(r.signal, SIGINT) << r.status << " " << r.err;
    EXPECT_EQ(verdicts(r.out).tags,
              "ok board, ok GPIO chip, ok access, ok SPI, ok lines, skip panel, skip sleep")
        << r.out;
    EXPECT_EQ(epdsim::without_measurements(r.err),
              "epd-doctor: SIGINT: waiting for the panel to finish and go to sleep (at most 120 "
              "s); a second signal quits at once and may leave the panel powered\n"
              "epd-doctor: stopped by SIGINT; the panel is untouched or held in reset\n"
              "epd-sim: 0 refreshes, no protocol breaches; nothing shown\n");
}

TEST(DoctorUsage, AnswersHelpAndRefusesUnknownArguments) {
    const auto help = epdtest::run(kDoctor + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: epd-doctor", 0), 0u);
    const auto bad = epdtest::run(kDoctor + " --frobnicate");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "epd-doctor: unknown argument --frobnicate (see epd-doctor --help)\n");
}

}  // namespace
