// Intel 8259A programmable interrupt controller pair (master 0x20, slave 0xa0)
// with the PIIX edge/level control registers at 0x4d0 and 0x4d1.
#include "hw/pc/i8259.h"

#include <cerrno>
#include <cstdio>

#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/bus/state_walk.h"
#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Bit n of every mask field stands for input n (0-7) of the chip. The fields
// from last_irr_level to single_mode are what a reset clears.
struct PicChip {
    uint8_t last_irr_level;     // edge latch: last level seen on each input
    uint8_t irr;                // interrupt request register
    uint8_t imr;                // interrupt mask register
    uint8_t isr;                // in-service register
    uint8_t priority_add;       // 0-7: input with the highest priority
    uint8_t irq_base;           // ICW2 & 0xf8
    uint8_t read_reg_select;    // 1: even-port reads give ISR, 0: IRR
    uint8_t poll;               // 1 after an OCW3 poll command until the next read
    uint8_t special_mask;       // 0/1
    uint8_t init_state;         // 0 ready, 1-3 expecting ICW2-ICW4
    uint8_t auto_eoi;           // ICW4 bit 1
    uint8_t rotate_on_auto_eoi; // OCW2 commands 0 and 4
    uint8_t special_fully_nested_mode;   // ICW4 bit 4
    uint8_t init4;              // ICW1 bit 0: an ICW4 follows
    uint8_t single_mode;        // ICW1 & 2: no ICW3 follows when non-zero
    uint8_t elcr;               // 1 = level-triggered input; survives reset
    uint8_t elcr_mask;          // bits of elcr the guest may set; not saved
    PicPair *pair;              // not saved
};

struct PicPair {
    PicChip pics[2];                    // master, slave
    IrqLine *parent_irq;                // towards the CPU
    PicAlternateOutputFn *alt_output;   // every ISA line change, or null
    void *alt_opaque;
};

enum { PIC_MASTER = 0, PIC_SLAVE = 1 };

PicPair *isa_pic_pair;

static int pic_is_master(PicChip *s) { return s == &s->pair->pics[PIC_MASTER]; }

// Priority of the highest-priority bit of mask relative to priority_add: 0-7,
// 8 when the mask is empty.
static int pic_mask_priority(PicChip *s, int mask)
{
    if (mask == 0)
        return 8;
    int p = 0;
    while (!(mask & (1 << ((p + s->priority_add) & 7))))
        p++;
    return p;
}

// The input that should interrupt now, or -1.
static int pic_chip_request(PicChip *s)
{
    int p = pic_mask_priority(s, s->irr & ~s->imr);
    if (p == 8)
        return -1;
    int m = s->isr;
    if (s->special_mask)
        m &= ~s->imr;
    if (s->special_fully_nested_mode && pic_is_master(s))
        m &= ~(1 << 2);
    int c = pic_mask_priority(s, m);
    return p < c ? (p + s->priority_add) & 7 : -1;
}

// The edge and level rules of one input.
static void pic_set_input(PicChip *s, int irq, int level)
{
    int mask = 1 << irq;
    if (s->elcr & mask) {
        if (level) {
            s->irr |= mask;
            s->last_irr_level |= mask;
        } else {
            s->irr &= ~mask;
            s->last_irr_level &= ~mask;
        }
    } else if (level) {
        if (!(s->last_irr_level & mask))
            s->irr |= mask;
        s->last_irr_level |= mask;
    } else {
        s->last_irr_level &= ~mask;
    }
}

void pic_update_output(PicPair *pair)
{
    PicChip *master = &pair->pics[PIC_MASTER];
    if (pic_chip_request(&pair->pics[PIC_SLAVE]) >= 0) {
        // Master input 2 is always edge-triggered: this sets its IRR bit on
        // every update while the slave requests.
        pic_set_input(master, 2, 1);
        pic_set_input(master, 2, 0);
    }
    // The output follows the highest unmasked request: a request that was
    // masked or served since the line went up must not reach the CPU.
    irq_line_set(pair->parent_irq, pic_chip_request(master) >= 0);
}

static void pic_line_set(void *opaque, int line, int level)
{
    PicPair *pair = (PicPair *)opaque;
    pic_set_input(&pair->pics[line >> 3], line & 7, level);
    if (pair->alt_output)
        pair->alt_output(pair->alt_opaque, line, level);
    pic_update_output(pair);
}

static void pic_intack(PicChip *s, int irq)
{
    if (s->auto_eoi) {
        if (s->rotate_on_auto_eoi)
            s->priority_add = (irq + 1) & 7;
    } else {
        s->isr |= 1 << irq;
    }
    if (!(s->elcr & (1 << irq)))
        s->irr &= ~(1 << irq);
}

int pic_acknowledge(PicPair *pair)
{
    PicChip *master = &pair->pics[PIC_MASTER];
    PicChip *slave = &pair->pics[PIC_SLAVE];
    int irq = pic_chip_request(master);
    if (irq < 0)
        return (master->irq_base + 7) & 0xff;   // spurious IRQ 7
    pic_intack(master, irq);
    int vector;
    if (irq == 2) {
        int irq2 = pic_chip_request(slave);
        if (irq2 >= 0)
            pic_intack(slave, irq2);
        else
            irq2 = 7;                           // spurious IRQ 15
        vector = slave->irq_base + irq2;
    } else {
        vector = master->irq_base + irq;
    }
    pic_update_output(pair);
    return vector & 0xff;
}

// A poll read acknowledges and ends the interrupt in one go.
static int pic_poll_read(PicChip *s, uint32_t port)
{
    PicChip *master = &s->pair->pics[PIC_MASTER];
    int r = pic_chip_request(s);
    if (r < 0) {
        pic_update_output(s->pair);
        return 7;
    }
    if (port & 0x80) {
        master->isr &= ~(1 << 2);
        master->irr &= ~(1 << 2);
    }
    s->irr &= ~(1 << r);
    s->isr &= ~(1 << r);
    if ((port & 0x80) || r != 2)
        pic_update_output(s->pair);
    return r;
}

int pic_poll_acknowledge(PicPair *pair)
{
    int r = pic_poll_read(&pair->pics[PIC_MASTER], 0x00);
    if (r == 2)
        r = 8 + pic_poll_read(&pair->pics[PIC_SLAVE], 0x80);
    pair->pics[PIC_MASTER].read_reg_select = 1;
    return r;
}

static void pic_chip_reset(void *opaque)
{
    PicChip *s = (PicChip *)opaque;
    s->last_irr_level = 0;
    s->irr = 0;
    s->imr = 0;
    s->isr = 0;
    s->priority_add = 0;
    s->irq_base = 0;
    s->read_reg_select = 0;
    s->poll = 0;
    s->special_mask = 0;
    s->init_state = 0;
    s->auto_eoi = 0;
    s->rotate_on_auto_eoi = 0;
    s->special_fully_nested_mode = 0;
    s->init4 = 0;
    s->single_mode = 0;
}

// ---- Register decode -------------------------------------------------------------
static void pic_command_write(PicChip *s, uint32_t value)
{
    if (value & 0x10) {                     // ICW1
        pic_chip_reset(s);
        irq_line_set(s->pair->parent_irq, 0);
        s->init_state = 1;
        s->init4 = value & 1;
        s->single_mode = value & 2;
        if (value & 0x08)
            fprintf(stderr, "i8259: level sensitive irq not supported\n");
        return;
    }
    if (value & 0x08) {                     // OCW3
        if (value & 0x04)
            s->poll = 1;
        if (value & 0x02)
            s->read_reg_select = value & 1;
        if (value & 0x40)
            s->special_mask = (value >> 5) & 1;
        return;
    }
    int cmd = value >> 5;                   // OCW2
    switch (cmd) {
    case 0: // rotate in auto EOI mode: clear
    case 4: // rotate in auto EOI mode: set
        s->rotate_on_auto_eoi = cmd >> 2;
        break;
    case 1: // non-specific EOI
    case 5: { // rotate on non-specific EOI
        int p = pic_mask_priority(s, s->isr);
        if (p != 8) {
            int irq = (p + s->priority_add) & 7;
            s->isr &= ~(1 << irq);
            if (cmd == 5)
                s->priority_add = (irq + 1) & 7;
            pic_update_output(s->pair);
        }
        break;
    }
    case 2: // no operation
        break;
    case 3: // specific EOI
        s->isr &= ~(1 << (value & 7));
        pic_update_output(s->pair);
        break;
    case 6: // set priority
        s->priority_add = (value + 1) & 7;
        pic_update_output(s->pair);
        break;
    case 7: // rotate on specific EOI
        s->isr &= ~(1 << (value & 7));
        s->priority_add = ((value & 7) + 1) & 7;
        pic_update_output(s->pair);
        break;
    }
}

static void pic_port_write(void *opaque, uint32_t port, uint32_t value)
{
    PicChip *s = (PicChip *)opaque;
    value &= 0xff;
    switch (port & 1) {
    case 0: // ICW1, OCW2, OCW3
        pic_command_write(s, value);
        break;
    case 1: // ICW2-ICW4, OCW1
        switch (s->init_state) {
        case 0: // OCW1
            s->imr = (uint8_t)value;
            pic_update_output(s->pair);
            break;
        case 1: // ICW2
            s->irq_base = value & 0xf8;
            s->init_state = !s->single_mode ? 2 : s->init4 ? 3 : 0;
            break;
        case 2: // ICW3
            s->init_state = s->init4 ? 3 : 0;
            break;
        case 3: // ICW4
            s->special_fully_nested_mode = (value >> 4) & 1;
            s->auto_eoi = (value >> 1) & 1;
            s->init_state = 0;
            break;
        }
        break;
    }
}

static uint32_t pic_port_read(void *opaque, uint32_t port)
{
    PicChip *s = (PicChip *)opaque;
    if (s->poll) {
        int r = pic_poll_read(s, port);
        s->poll = 0;
        return (uint32_t)r;
    }
    switch (port & 1) {
    case 0: // IRR or ISR
        return s->read_reg_select ? s->isr : s->irr;
    case 1: // IMR
        return s->imr;
    }
    return 0xff;
}

static void elcr_port_write(void *opaque, uint32_t port, uint32_t value)
{
    PicChip *s = (PicChip *)opaque;
    s->elcr = value & s->elcr_mask;
}

static uint32_t elcr_port_read(void *opaque, uint32_t port)
{
    return ((PicChip *)opaque)->elcr;
}

// ---- State section ------------------------------------------------------------
static void pic_state_walk(StateStream *f, PicChip *s, StateDir dir)
{
    walk_u8(f, dir, &s->last_irr_level);
    walk_u8(f, dir, &s->irr);
    walk_u8(f, dir, &s->imr);
    walk_u8(f, dir, &s->isr);
    walk_u8(f, dir, &s->priority_add);
    walk_u8(f, dir, &s->irq_base);
    walk_u8(f, dir, &s->read_reg_select);
    walk_u8(f, dir, &s->poll);
    walk_u8(f, dir, &s->special_mask);
    walk_u8(f, dir, &s->init_state);
    walk_u8(f, dir, &s->auto_eoi);
    walk_u8(f, dir, &s->rotate_on_auto_eoi);
    walk_u8(f, dir, &s->special_fully_nested_mode);
    walk_u8(f, dir, &s->init4);
    walk_u8(f, dir, &s->single_mode);
    walk_u8(f, dir, &s->elcr);
}

static void pic_state_save(StateStream *f, void *opaque)
{
    pic_state_walk(f, (PicChip *)opaque, STATE_SAVE);
}

static int pic_state_load(StateStream *f, void *opaque, int version)
{
    PicChip *s = (PicChip *)opaque;
    if (version != 1)
        return -EINVAL;
    PicChip t = *s;
    pic_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    if (t.priority_add > 7 || t.init_state > 3)
        return -EINVAL;
    t.elcr &= s->elcr_mask;
    *s = t;
    return 0;
}

// ---- Creation ---------------------------------------------------------------------
static void pic_chip_init(uint32_t io_base, int elcr_port, PicChip *s)
{
    register_ioport_write(io_base, 2, 1, pic_port_write, s);
    register_ioport_read(io_base, 2, 1, pic_port_read, s);
    if (elcr_port >= 0) {
        register_ioport_write((uint32_t)elcr_port, 1, 1, elcr_port_write, s);
        register_ioport_read((uint32_t)elcr_port, 1, 1, elcr_port_read, s);
    }
    register_state_section("i8259", (int)io_base, 1, pic_state_save, pic_state_load, s);
    reset_handler_add(pic_chip_reset, s);
}

IrqLine **pic_pair_create(IrqLine *parent)
{
    PicPair *pair = mem_new_zeroed<PicPair>();
    pair->pics[PIC_MASTER].pair = pair;
    pair->pics[PIC_SLAVE].pair = pair;
    pic_chip_init(0x20, 0x4d0, &pair->pics[PIC_MASTER]);
    pic_chip_init(0xa0, 0x4d1, &pair->pics[PIC_SLAVE]);
    pair->pics[PIC_MASTER].elcr_mask = 0xf8;   // ISA lines 0-2 are always edge
    pair->pics[PIC_SLAVE].elcr_mask = 0xde;    // ISA lines 8 and 13 are always edge
    pair->parent_irq = parent;
    isa_pic_pair = pair;
    return irq_lines_new(pic_line_set, pair, 16);
}

void pic_set_alternate_output(PicPair *pair, PicAlternateOutputFn *fn, void *opaque)
{
    pair->alt_output = fn;
    pair->alt_opaque = opaque;
}

// ---- Monitor ------------------------------------------------------------------------
void pic_info_print(MonitorSink *mon)
{
    if (!isa_pic_pair)
        return;
    for (int i = 0; i < 2; i++) {
        PicChip *s = &isa_pic_pair->pics[i];
        monitor_print(mon, "pic%d: irr=%02x imr=%02x isr=%02x hprio=%d irq_base=%02x rr_sel=%d elcr=%02x fnm=%d\n",
                      i, s->irr, s->imr, s->isr, s->priority_add, s->irq_base, s->read_reg_select, s->elcr,
                      s->special_fully_nested_mode);
    }
}

void pic_irq_statistics_info(MonitorSink *mon)
{
    monitor_print(mon, "irq statistic code not compiled.\n");
}
