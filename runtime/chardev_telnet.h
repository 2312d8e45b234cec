// Telnet option handling of the "telnet:" server: input filter and output
// escaping.
#pragma once
#include <cstdint>

enum { TELNET_IAC = 0xff, TELNET_SE = 0xf0, TELNET_BREAK = 0xf3, TELNET_SB = 0xfa,
       TELNET_WILL = 0xfb, TELNET_DONT = 0xfe };

struct TelnetFilter {
    int state;          // TELNET_STATE_*
};
enum { TELNET_STATE_DATA = 0, TELNET_STATE_IAC, TELNET_STATE_OPTION, TELNET_STATE_SB,
       TELNET_STATE_SB_IAC };

// A new client starts in the data state.
void telnet_filter_reset(TelnetFilter *f);
// Removes the telnet commands from buf in place, keeping the data bytes
// (IAC IAC is one 0xff) at its front; returns their count. Each IAC BREAK
// adds one to *breaks. Commands may span calls.
int telnet_filter_input(TelnetFilter *f, uint8_t *buf, int len, int *breaks);
// Doubles every 0xff; out holds 2 * len bytes. Returns the bytes in out.
int telnet_escape_output(const uint8_t *in, int len, uint8_t *out);
