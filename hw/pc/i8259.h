// The PC's cascaded i8259 pair with its edge/level control registers.
#pragma once
#include <cstdint>

struct IrqLine;
struct MonitorSink;
struct PicPair;

typedef void PicAlternateOutputFn(void *opaque, int line, int level);

// The one pair of the machine, null until pic_pair_create.
extern PicPair *isa_pic_pair;

// Makes the pair (master at 0x20 with ELCR 0x4d0, slave at 0xa0 with ELCR
// 0x4d1, output into parent) and returns its 16 ISA lines. Once per machine.
IrqLine **pic_pair_create(IrqLine *parent);
// Every ISA line change is also handed to fn (the I/O APIC's pins).
void pic_set_alternate_output(PicPair *pair, PicAlternateOutputFn *fn, void *opaque);
// The interrupt acknowledge cycle: the vector of the highest request (the
// master's base + 7, or the slave's base + 7, when it is spurious).
int pic_acknowledge(PicPair *pair);
// Re-evaluates the cascade and raises the output while a request remains.
void pic_update_output(PicPair *pair);
// Acknowledge in poll fashion: the level 0-15 (7 or 15 when none).
int pic_poll_acknowledge(PicPair *pair);

// Monitor "info pic" and "info irq".
void pic_info_print(MonitorSink *mon);
void pic_irq_statistics_info(MonitorSink *mon);
