// Main loop, run state and system requests.
#pragma once

typedef void ResetHandler(void *opaque);

// Appends a handler run at every system reset, in registration order.
void reset_handler_add(ResetHandler *fn, void *opaque);
// Removes the first entry with that callback and opaque.
void reset_handler_remove(ResetHandler *fn, void *opaque);
void run_reset_handlers(void);
