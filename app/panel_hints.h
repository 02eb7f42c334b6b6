// What to tell the user when the panel cannot be brought up or never answers: one hint on
// standard error for each way it fails. Every program that drives the panel gives the same.
#ifndef EPD_PANEL_HINTS_H
#define EPD_PANEL_HINTS_H

// After EPD_GPIO_Init failed: what could not be opened, and how to put it right.
void bring_up_hint();
// After a wait on the panel failed: what to check.
void busy_hint();

// The same hints as text, without the "hint: " before them, for callers that report them
// their own way.
const char* bring_up_cause();
const char* busy_cause();

#endif
