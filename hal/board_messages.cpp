#include "board_messages.h"

#include <cstdio>

namespace {

void print_as_ever(EpdLevel level, const char* text) {
    if (level == EpdLevel::Warning) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", text);
        std::fflush(stderr);
        return;
    }
    std::puts(text);
    std::fflush(stdout);
}

EpdMessageSink sink = nullptr;
std::string last_error;

}  // namespace

void EPD_SetMessageSink(EpdMessageSink to) {
    sink = to;
}

bool EPD_MessageSinkIsSet() {
    return sink != nullptr;
}

void EPD_Message(EpdLevel level, const char* text) {
    if (level == EpdLevel::Error) {
        last_error = text;
    }
    (sink != nullptr ? sink : print_as_ever)(level, text);
}

void EPD_Message(EpdLevel level, const std::string& text) {
    EPD_Message(level, text.c_str());
}

const std::string& EPD_LastError() {
    return last_error;
}

void EPD_ClearLastError() {
    last_error.clear();
}
