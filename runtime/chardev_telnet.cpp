// Telnet input filter and output escaping.
#include "runtime/chardev_telnet.h"

void telnet_filter_reset(TelnetFilter *f)
{
    f->state = TELNET_STATE_DATA;
}

// Transitions (state, byte -> state, effect):
//   DATA   IAC -> IAC;      other -> DATA, kept
//   IAC    IAC -> DATA, one 0xff kept;   BREAK -> DATA, break counted
//          WILL..DONT -> OPTION;         SB -> SB;   other -> DATA (two-byte command)
//   OPTION any -> DATA (the option byte)
//   SB     IAC -> SB_IAC;   other -> SB (payload, dropped)
//   SB_IAC SE -> DATA;      other -> SB
int telnet_filter_input(TelnetFilter *f, uint8_t *buf, int len, int *breaks)
{
    int out = 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = buf[i];
        switch (f->state) {
        case TELNET_STATE_DATA:
            if (b == TELNET_IAC)
                f->state = TELNET_STATE_IAC;
            else
                buf[out++] = b;
            break;
        case TELNET_STATE_IAC:
            if (b == TELNET_IAC) {
                buf[out++] = b;
                f->state = TELNET_STATE_DATA;
            } else if (b >= TELNET_WILL && b <= TELNET_DONT) {
                f->state = TELNET_STATE_OPTION;
            } else if (b == TELNET_SB) {
                f->state = TELNET_STATE_SB;
            } else {
                if (b == TELNET_BREAK)
                    (*breaks)++;
                f->state = TELNET_STATE_DATA;
            }
            break;
        case TELNET_STATE_OPTION:
            f->state = TELNET_STATE_DATA;
            break;
        case TELNET_STATE_SB:
            if (b == TELNET_IAC)
                f->state = TELNET_STATE_SB_IAC;
            break;
        default:    // TELNET_STATE_SB_IAC
            f->state = b == TELNET_SE ? TELNET_STATE_DATA : TELNET_STATE_SB;
            break;
        }
    }
    return out;
}

int telnet_escape_output(const uint8_t *in, int len, uint8_t *out)
{
    int n = 0;
    for (int i = 0; i < len; i++) {
        out[n++] = in[i];
        if (in[i] == TELNET_IAC)
            out[n++] = TELNET_IAC;
    }
    return n;
}
