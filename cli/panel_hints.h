// How every program that drives the panel ends and what it tells the user: one hint on standard
// error for each way the panel fails, a line when a signal stopped it, and the exit status.
// Standard output is flushed before each hint, so that in a log of both the hint follows the
// message it explains.
#ifndef EPD_PANEL_HINTS_H
#define EPD_PANEL_HINTS_H

#include <string>

// After EPD_GPIO_Init failed: what could not be opened or claimed, and how to put it right.
void bring_up_hint();
// After a wait on the panel or a frame's transfer failed: what to check.
void busy_hint();

// The same hints as text, without the "hint: " before them, for callers that report them
// their own way.
std::string bring_up_cause();
const char* busy_cause();

// A line on standard error saying what the program is doing now ("1/5 stored picture"), when
// standard error is a terminal: long refreshes are not silent, and logs stay clean.
void progress_line(const char* text);

// How the driver last left the panel, for a line after a stop: "the panel is in deep sleep".
const char* panel_state_text();

// The end of a run that drove the panel. `ok`: every step succeeded; the status is 0. Stopped
// by a signal: the panel is left safe (EPD_Shutdown), one line says so, and the program dies
// of the signal (epdcli::die_of_signal); this does not return. Otherwise a wait failed: the
// panel is left safe, the hint is given, and the status is 1.
int finish_panel_run(const char* program, bool ok);

// One stored picture (16,128 bytes, picture colour codes) on the panel in one full cycle, as
// epd-show and epd-text put it there: bring-up, `progress` on a terminal, initialise, upload and
// refresh, deep sleep. The messages, hints and exit status are the demo's; Ctrl-C leaves the
// panel asleep (epdcli::StopMode::AtSafePoint from here on).
int show_stored_picture(const char* program, const unsigned char* stored, const char* progress);

#endif
