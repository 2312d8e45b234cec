// The multiplexer of "mon:": up to four front-ends on one device, with the
// escape commands (escape_char, Ctrl-A by default, then a letter).
#pragma once
#include "runtime/chardev.h"

enum { MUX_MAX_FRONTENDS = 4, MUX_RING_SIZE = 32 };

// Escape "s": commits every drive's changes back to its image. Installed by
// the block layer; without one "s" does nothing.
typedef void MuxCommitFn(void);
void mux_commit_handler_set(MuxCommitFn *fn);
