// epd-serve's command line read into one value, checked whole before anything starts.
#ifndef EPD_SERVE_OPTIONS_H
#define EPD_SERVE_OPTIONS_H

#include <cstdio>
#include <string>

#include "http.h"
#include "mqtt_options.h"
#include "verbs.h"

namespace epdserve {

struct Options {
    // Where to listen; port 0 for any free one.
    std::string host = "127.0.0.1";
    int port = 8029;
    std::string state_dir;  // empty: what is shown is not kept
    std::string config;     // the configuration file, or empty
    std::string browser;    // --browser, or empty for the first on PATH
    // --once: what the configuration says is due now shown, and the end; nothing listens.
    bool once = false;
    HttpOptions http;  // the token, the names answered to, the interval
    Intake intake;     // what HTTP and MQTT both take
    MqttOptions mqtt;
};

// --help's text.
void print_usage(FILE* to);

// The options of `argv`, their files read (the token, the MQTT credentials) and their folders
// made; epd::BadInput with one line for a mistake.
Options read_options(int argc, char** argv);

}  // namespace epdserve

#endif
