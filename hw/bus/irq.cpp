// Interrupt lines
#include "hw/bus/irq.h"
#include "runtime/cutils.h"

// Passes level changes straight to the receiver's handler; an inverter is just another line whose
// opaque is the line it drives.
void irq_line_set(IrqLine *line, int level)
{
    if (line)
        line->handler(line->opaque, line->n, level);
}

IrqLine **irq_lines_new(IrqHandler *handler, void *opaque, int count)
{
    IrqLine **refs = mem_new_zeroed<IrqLine *>((size_t)count);
    IrqLine *lines = mem_new_zeroed<IrqLine>((size_t)count);
    for (int i = 0; i < count; i++) {
        lines[i].handler = handler;
        lines[i].opaque = opaque;
        lines[i].n = i;
        refs[i] = &lines[i];
    }
    return refs;
}

void irq_lines_free(IrqLine **lines)
{
    if (!lines)
        return;
    // The block's address is read out of the reference array, so that array has to be freed last.
    mem_free(lines[0]);   // the records are one block starting at line 0
    mem_free(lines);
}

static void irq_line_invert_handler(void *opaque, int n, int level)
{
    irq_line_set((IrqLine *)opaque, level == 0 ? 1 : 0);
}

IrqLine *irq_line_invert(IrqLine *line)
{
    // The new line counts as low at first, so its output starts high.
    irq_line_set(line, 1);
    return irq_lines_new(irq_line_invert_handler, line, 1)[0];
}
