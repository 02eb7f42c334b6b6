#include "command_messages.h"

#include <cstdio>
#include <cstring>

#include "board_messages.h"

namespace epdcli {
namespace {

bool show_bring_up = false;
bool show_failures = true;

void to_stderr(EpdLevel level, const char* text) {
    if ((level == EpdLevel::Info && !show_bring_up) ||
        (level == EpdLevel::Error && !show_failures)) {
        return;
    }
    std::fflush(stdout);
    // Some of the driver's lines end in a space and a carriage return, as the demo's always
    // did; among the command's own lines on a terminal the return would only hide them.
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == ' ')) {
        --length;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(length), text);
    std::fflush(stderr);
}

}  // namespace

bool take_verbose(int& argc, char** argv) {
    bool found = false;
    int kept = 1;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        if (!options_end && std::strcmp(argv[i], "--") == 0) {
            options_end = true;
        } else if (!options_end && std::strcmp(argv[i], "--verbose") == 0) {
            found = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return found;
}

void messages_on_stderr(bool verbose, bool failures_in_errors) {
    show_bring_up = verbose;
    show_failures = !failures_in_errors;
    EPD_SetMessageSink(to_stderr);
}

}  // namespace epdcli
