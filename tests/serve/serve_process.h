// epd-serve run as a user runs it, on a simulated board of its own, for the tests to talk to.
#ifndef TESTS_SERVE_SERVE_PROCESS_H
#define TESTS_SERVE_SERVE_PROCESS_H

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace servetest {

namespace fs = std::filesystem;

// Runs `program` with `args` in `dir`, its standard output and error in dir/NAME.out and
// dir/NAME.err, with the environment plus `env`.
pid_t spawn(const fs::path& dir, const std::string& name, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env);

// "HH:MM-HH:MM" from an hour before now to an hour after, in UTC (the service's zone in the
// tests): quiet hours that hold whenever the test runs.
std::string quiet_hours_around_now();
// The same from two hours after now to three: quiet hours that a test never meets.
std::string quiet_hours_away_from_now();

class ServeProcess {
   public:
    // Starts epd-serve in `dir` on a free loopback port (unless `args` say where) with the
    // simulated board's pictures in dir/sim, and waits until it listens.
    ServeProcess(const fs::path& dir, std::vector<std::string> args,
                 std::map<std::string, std::string> env = {});
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;
    // What it printed on standard error so far.
    std::string err() const;
    // Sends `sig` and waits for the program to end: its wait status.
    int stop(int sig);

    // The status, or null when it did not answer.
    nlohmann::json status() const;
    // Polls the status until `done` holds for it; false after `limit`.
    bool wait_for(const std::function<bool(const nlohmann::json&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // The frames the simulated panel has shown, in order.
    std::vector<std::vector<std::uint8_t>> frames() const;

   private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A shown picture's id in the status, or 0.
std::uint64_t shown_id(const nlohmann::json& status);

}  // namespace servetest

#endif
