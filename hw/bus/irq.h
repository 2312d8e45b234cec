// Interrupt lines: a wire between device models that calls its receiver.
//
// A line keeps no level: setting it calls the handler every time, so edge or
// level semantics and counting belong to the receiver. A null line is valid
// and swallows every change.
#pragma once

typedef void IrqHandler(void *opaque, int n, int level);

struct IrqLine {
    IrqHandler *handler;
    void *opaque;        // the receiver's record
    int n;               // index within the array the line was made in
};

// Calls the line's handler with (opaque, n, level); nothing for a null line.
void irq_line_set(IrqLine *line, int level);
static inline void irq_line_raise(IrqLine *line) { irq_line_set(line, 1); }
static inline void irq_line_lower(IrqLine *line) { irq_line_set(line, 0); }
static inline void irq_line_pulse(IrqLine *line)
{
    irq_line_set(line, 1);
    irq_line_set(line, 0);
}

// count lines (count >= 1) numbered 0..count-1 with that handler and opaque:
// an array of references into one block of line records.
IrqLine **irq_lines_new(IrqHandler *handler, void *opaque, int count);
// Frees the records and the reference array of an irq_lines_new array.
void irq_lines_free(IrqLine **lines);

// A new line that drives line with the negated level; raises line once first.
IrqLine *irq_line_invert(IrqLine *line);
