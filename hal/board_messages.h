// Where the board layer's and the driver's messages go. Each is one line of text with a level;
// a program chooses where they go by setting a sink. With none set they are printed on standard
// output with puts, one line each, as the demo has always printed them (warnings on standard
// error), so a program that sets nothing sees what it always saw. Every line is flushed as it is
// written, so that it is not held back behind a pipe's buffer.
#ifndef EPD_BOARD_MESSAGES_H
#define EPD_BOARD_MESSAGES_H

#include <string>

#include "epaper29_export.h"

enum class EpdLevel {
    // Bring-up progress: "open pi gpiochip", "Init gpio for lgpio\r".
    Info,
    // Something unusual that does not stop the program: a setting ignored, another chip taken.
    Warning,
    // A failure: the line says what failed ("GPIO 17 is in use by epd-serve").
    Error,
};

// Called for every message, on the thread that made it; `text` has no newline of its own.
using EpdMessageSink = void (*)(EpdLevel level, const char* text);

// Sets the sink; nullptr restores the default one.
EPAPER29_API void EPD_SetMessageSink(EpdMessageSink sink);
// True when a program has set a sink of its own.
EPAPER29_API bool EPD_MessageSinkIsSet();

// Hands one message to the sink.
EPAPER29_API void EPD_Message(EpdLevel level, const char* text);
EPAPER29_API void EPD_Message(EpdLevel level, const std::string& text);

// The last Error message since the last EPD_ClearLastError, or "": for a caller that reports the
// failure its own way (an exception's text).
EPAPER29_API const std::string& EPD_LastError();
EPAPER29_API void EPD_ClearLastError();

#endif
