// "sendkey": key names, the presses now and the releases on a timer.
#pragma once

struct LineEditor;

// With the first monitor: the release timer on the virtual clock.
void sendkey_timer_init(void);
// Offers the key names that start with part.
void sendkey_complete(LineEditor *ed, const char *part);
