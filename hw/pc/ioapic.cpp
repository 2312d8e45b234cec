// I/O APIC: a redirection entry per pin gives vector, delivery and
// destination; raised (edge) or high (level) pins go out on the APIC bus.
#include "hw/pc/ioapic.h"

#include <cerrno>
#include <cstring>

#include "engine/physmem.h"
#include "hw/pc/apic.h"
#include "hw/pc/i8259.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

struct IoApic {
    uint8_t id;
    uint8_t ioregsel;           // register select
    uint32_t irr;               // bit n: pin n pending; not saved
    uint64_t ioredtbl[IOAPIC_NUM_PINS];
};

// Redirection entry bits.
enum : uint64_t {
    IOAPIC_LVT_DEST_MODE = 1 << 11,
    IOAPIC_LVT_POLARITY = 1 << 13,
    IOAPIC_LVT_REMOTE_IRR = 1 << 14,    // a level interrupt is in service: read-only
    IOAPIC_LVT_TRIGGER_MODE = 1 << 15,
    IOAPIC_LVT_MASKED = 1 << 16,
};
enum { IOAPIC_DM_EXTINT = 7 };

static IoApic *machine_ioapic;   // the one of ioapic_create, for EOI broadcasts

static void ioapic_service(IoApic *s)
{
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        uint32_t mask = 1u << i;
        uint64_t entry = s->ioredtbl[i];
        if (!(s->irr & mask) || (entry & IOAPIC_LVT_MASKED))
            continue;
        // A level entry stays pending while its line is high; remote IRR holds
        // it back until the EOI of its vector, which services it again.
        if (entry & IOAPIC_LVT_TRIGGER_MODE) {
            if (entry & IOAPIC_LVT_REMOTE_IRR)
                continue;
            s->ioredtbl[i] |= IOAPIC_LVT_REMOTE_IRR;
        } else {
            s->irr &= ~mask;
        }
        uint8_t delivery_mode = (entry >> 8) & 7;
        uint8_t vector = delivery_mode == IOAPIC_DM_EXTINT ? (uint8_t)pic_acknowledge(isa_pic_pair)
                                                           : (uint8_t)(entry & 0xff);
        apic_deliver_irq((uint8_t)(entry >> 56), (entry >> 11) & 1, delivery_mode, vector, (entry >> 13) & 1,
                         (entry >> 15) & 1);
    }
}

void ioapic_pin_handler(void *opaque, int pin, int level)
{
    IoApic *s = (IoApic *)opaque;
    if (pin == 0)       // the timer line is routed to pin 2
        pin = 2;
    if (pin < 0 || pin >= IOAPIC_NUM_PINS)
        return;
    uint32_t mask = 1u << pin;
    if (s->ioredtbl[pin] & IOAPIC_LVT_TRIGGER_MODE) {
        if (level) {
            s->irr |= mask;
            ioapic_service(s);
        } else {
            s->irr &= ~mask;
        }
    } else if (level) {
        s->irr |= mask;
        ioapic_service(s);
    }
}

void ioapic_eoi_broadcast(int vector)
{
    IoApic *s = machine_ioapic;
    if (!s)
        return;
    bool cleared = false;
    for (uint64_t &entry : s->ioredtbl)
        if ((entry & IOAPIC_LVT_REMOTE_IRR) && (int)(entry & 0xff) == vector) {
            entry &= ~IOAPIC_LVT_REMOTE_IRR;
            cleared = true;
        }
    if (cleared)
        ioapic_service(s);
}

// ---- Register decode -------------------------------------------------------------
static uint32_t ioapic_register_read(IoApic *s)
{
    switch (s->ioregsel) {
    case 0x00: // id
        return (uint32_t)s->id << 24;
    case 0x01: // version 0x11, highest entry 23
        return 0x170011;
    case 0x02: // arbitration
        return 0;
    default: {
        unsigned n = (s->ioregsel - 0x10u) >> 1;
        if (s->ioregsel < 0x10 || n >= IOAPIC_NUM_PINS)
            return 0;
        return (s->ioregsel & 1) ? (uint32_t)(s->ioredtbl[n] >> 32) : (uint32_t)s->ioredtbl[n];
    }
    }
}

static void ioapic_register_write(IoApic *s, uint32_t value)
{
    switch (s->ioregsel) {
    case 0x00: // id
        s->id = (uint8_t)(value >> 24);
        break;
    case 0x01: // version: read-only
    case 0x02: // arbitration: read-only
        break;
    default: {
        unsigned n = (s->ioregsel - 0x10u) >> 1;
        if (s->ioregsel < 0x10 || n >= IOAPIC_NUM_PINS)
            break;
        if (s->ioregsel & 1) {
            s->ioredtbl[n] = (s->ioredtbl[n] & 0xffffffffull) | ((uint64_t)value << 32);
        } else {
            uint64_t remote = s->ioredtbl[n] & IOAPIC_LVT_REMOTE_IRR;
            if (!(value & IOAPIC_LVT_TRIGGER_MODE))
                remote = 0;     // an edge entry has nothing in service
            s->ioredtbl[n] = (s->ioredtbl[n] & 0xffffffff00000000ull) | (value & ~(uint32_t)IOAPIC_LVT_REMOTE_IRR) |
                             remote;
        }
        ioapic_service(s);
        break;
    }
    }
}

static uint32_t ioapic_mem_read(void *opaque, phys_addr_t addr)
{
    IoApic *s = (IoApic *)opaque;
    switch (addr & 0xff) {
    case 0x00: // register select
        return s->ioregsel;
    case 0x10: // data window
        return ioapic_register_read(s);
    default:
        return 0;
    }
}

static void ioapic_mem_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    IoApic *s = (IoApic *)opaque;
    switch (addr & 0xff) {
    case 0x00: // register select
        s->ioregsel = (uint8_t)value;
        break;
    case 0x10: // data window
        ioapic_register_write(s, value);
        break;
    default:
        break;
    }
}

// ---- State section ------------------------------------------------------------
static void ioapic_state_walk(StateStream *f, IoApic *s, StateDir dir)
{
    walk_u8(f, dir, &s->id);
    walk_u8(f, dir, &s->ioregsel);
    for (uint64_t &entry : s->ioredtbl)
        walk_u64(f, dir, &entry);
}

static void ioapic_state_save(StateStream *f, void *opaque)
{
    ioapic_state_walk(f, (IoApic *)opaque, STATE_SAVE);
}

static int ioapic_state_load(StateStream *f, void *opaque, int version)
{
    IoApic *s = (IoApic *)opaque;
    if (version != 1)
        return -EINVAL;
    IoApic t = *s;
    ioapic_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    *s = t;     // the register select is checked where it is used
    return 0;
}

void ioapic_reset(void *opaque)
{
    IoApic *s = (IoApic *)opaque;
    memset(s, 0, sizeof(*s));
    for (uint64_t &entry : s->ioredtbl)
        entry = IOAPIC_LVT_MASKED;
}

// ---- Creation ---------------------------------------------------------------------
IoApic *ioapic_create(void)
{
    IoApic *s = mem_new_zeroed<IoApic>();
    ioapic_reset(s);
    machine_ioapic = s;
    IoMemReadFn *const reads[3] = {ioapic_mem_read, ioapic_mem_read, ioapic_mem_read};
    IoMemWriteFn *const writes[3] = {ioapic_mem_write, ioapic_mem_write, ioapic_mem_write};
    int slot = register_io_slot(reads, writes, s);
    map_physical_range(IOAPIC_BASE, 0x1000, (uint32_t)slot, 0);
    register_state_section("ioapic", 0, 1, ioapic_state_save, ioapic_state_load, s);
    reset_handler_add(ioapic_reset, s);
    return s;
}
