// Intel 6300ESB watchdog: a PCI function with a locked register block and a
// two-stage timer.
#include <cerrno>
#include <cstdio>

#include "engine/physmem.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "hw/pc/watchdog_select.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"

// The part of the device the guest programs; staged as one record on load.
struct EsbRegs {
    int32_t reboot_enabled;     // the second stage fires the watchdog
    int32_t clock_scale;        // ESB_CLOCK_SCALE_*
    int32_t int_type;           // ESB_INT_TYPE_*
    int32_t free_run;           // start over after the second stage
    int32_t locked;             // register 0x68 frozen until the program ends
    int32_t enabled;
    uint32_t timer1_preload;    // 20 bits
    uint32_t timer2_preload;    // 20 bits
    int32_t stage;              // 1 or 2
    int32_t unlock_state;       // 0, 1 after 0x80, 2 after 0x80 0x86
    int32_t previous_reboot;    // the watchdog caused the last reset
};

// The guest-programmed registers sit apart in r so that a load can replace them in one assignment
// without touching the PCI function, timer or slot.
struct EsbWatchdog {
    PciFunction dev;            // must stay first
    EsbRegs r;
    ClockTimer *timer;
    int io_slot;                // not saved
};
// The configuration and BAR callbacks receive a PciFunction pointer and cast it straight to
// EsbWatchdog.
static_assert(offsetof(EsbWatchdog, dev) == 0);

enum { ESB_CLOCK_SCALE_1KHZ = 0, ESB_CLOCK_SCALE_1MHZ = 1 };
enum { ESB_INT_TYPE_IRQ = 0, ESB_INT_TYPE_SMI = 2 };
enum {
    ESB_CONFIG_REG = 0x60,      // 16-bit
    ESB_LOCK_REG = 0x68,        // 8-bit
    ESB_RELOAD_REG = 0x0c,      // in the register block
    ESB_UNLOCK1 = 0x80,
    ESB_UNLOCK2 = 0x86,
    ESB_SAVE_VERSION = 1360,
};
enum : uint32_t { ESB_PRELOAD_MASK = 0xfffff, ESB_STATE_NOT_ARMED = 0xffffffff };

// delay = preload x 2^15 (1 kHz) or x 2^5 (1 MHz) ticks of a 33 MHz clock.
// The tick count passes 32 bits and the product with the clock rate passes
// 64 bits, so the division keeps a wide intermediate.
static void esb_start_stage(EsbWatchdog *d, int stage)
{
    // A reload while disabled therefore arms nothing and leaves the stage as it was.
    if (!d->r.enabled)
        return;
    d->r.stage = stage;
    uint64_t t = stage == 1 ? d->r.timer1_preload : d->r.timer2_preload;
    // The full preload 0xfffff gives 34359705600 ticks at the 1 kHz setting, about 1041 seconds,
    // and 33554400 ticks at 1 MHz, about 1.02 seconds.
    t <<= d->r.clock_scale == ESB_CLOCK_SCALE_1KHZ ? 15 : 5;
    int64_t delay = (int64_t)u64_mul_div(t, (uint32_t)ticks_per_second, 33000000);
    vexa_arm_timer(d->timer, vexa_read_clock(virtual_clock) + delay);
}

// The first expiry reports on stderr at most and starts stage 2; the second one may fire the
// watchdog. The guest thus has both preloads, one after the other, in which to reload.
static void i6300esb_timer_expired(void *opaque)
{
    EsbWatchdog *d = (EsbWatchdog *)opaque;
    if (d->r.stage == 1) {
        if (d->r.int_type == ESB_INT_TYPE_IRQ)
            fprintf(stderr, "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n");
        else if (d->r.int_type == ESB_INT_TYPE_SMI)
            fprintf(stderr, "i6300esb_timer_expired: I would send SMI here if I knew how (XXX)\n");
        esb_start_stage(d, 2);
        return;
    }
    if (d->r.reboot_enabled) {
        // The flag is set whichever action is configured, so the guest reads it back even after
        // "none" or "debug".
        d->r.previous_reboot = 1;
        watchdog_fire();
        // The cancel has to precede the free-run restart below, or it would stop the new
        // countdown.
        vexa_cancel_timer(d->timer);
    }
    // Without free run the timer stays idle in stage 2 until a reload write, or a disable and
    // enable, starts stage 1 again.
    if (d->r.free_run && d->r.enabled)
        esb_start_stage(d, 1);
}

// ---- Configuration space -------------------------------------------------------------

static uint32_t esb_config_read(PciFunction *pd, uint32_t addr, int len)
{
    EsbWatchdog *d = (EsbWatchdog *)pd;
    // Bit 0x20 is inverted: set means no reboot. A written 0x24 turns reboot off, picks 1 MHz and
    // reads back as 0x24. Other access widths fall through to the default handler.
    if (addr == ESB_CONFIG_REG && len == 2)
        return (d->r.reboot_enabled ? 0 : 0x20) |
               (d->r.clock_scale == ESB_CLOCK_SCALE_1MHZ ? 0x04 : 0) | (uint32_t)d->r.int_type;
    if (addr == ESB_LOCK_REG && len == 1)
        return (d->r.free_run ? 0x04 : 0) | (d->r.locked ? 0x01 : 0) | (d->r.enabled ? 0x02 : 0);
    return pci_config_read_default(pd, addr, len);
}

static void esb_config_write(PciFunction *pd, uint32_t addr, uint32_t val, int len)
{
    EsbWatchdog *d = (EsbWatchdog *)pd;
    // A running stage keeps its deadline; a new clock scale counts from the next esb_start_stage.
    // The lock bit does not cover this register.
    if (addr == ESB_CONFIG_REG && len == 2) {
        d->r.reboot_enabled = !(val & 0x20);
        d->r.clock_scale = (val & 0x04) ? ESB_CLOCK_SCALE_1MHZ : ESB_CLOCK_SCALE_1KHZ;
        d->r.int_type = (int32_t)(val & 0x11);
        return;
    }
    if (addr == ESB_LOCK_REG && len == 1) {
        // The whole write is dropped once locked, so an enabled watchdog can no longer be stopped
        // through this register.
        if (d->r.locked)
            return;
        int was_enabled = d->r.enabled;
        // The write that sets the lock still takes effect in full: 0x03 enables and locks in one
        // step.
        d->r.locked = (val & 0x01) != 0;
        d->r.free_run = (val & 0x04) != 0;
        d->r.enabled = (val & 0x02) != 0;
        // Just the change from disabled to enabled starts stage 1. Writing 0x02 again while
        // enabled does not extend the countdown; that takes a reload write.
        if (d->r.enabled && !was_enabled)
            esb_start_stage(d, 1);
        else if (!d->r.enabled)
            vexa_cancel_timer(d->timer);
        return;
    }
    pci_config_write_default(pd, addr, val, len);
}

// ---- Register block ----------------------------------------------------------------

static uint32_t esb_mmio_read8(void *opaque, phys_addr_t addr) { return 0; }

static uint32_t esb_mmio_read16(void *opaque, phys_addr_t addr)
{
    EsbWatchdog *d = (EsbWatchdog *)opaque;
    // The block is 16 bytes long, so the low four address bits select the register.
    switch (addr & 0xf) {
    case ESB_RELOAD_REG: // bits 9 and 12: the watchdog caused the last reset
        return d->r.previous_reboot ? 0x1200 : 0;
    default:
        return 0;
    }
}

static uint32_t esb_mmio_read32(void *opaque, phys_addr_t addr) { return 0; }

// The unlock sequence: 0x80 then 0x86 to the reload register. Returns 1 when
// the write was part of it.
static int esb_unlock_step(EsbWatchdog *d, phys_addr_t addr, uint32_t val)
{
    if ((addr & 0xf) != ESB_RELOAD_REG)
        return 0;
    // 0x80 begins the sequence from whatever state it is in, even dropping a completed unlock back
    // to 1.
    if (val == ESB_UNLOCK1) {
        d->r.unlock_state = 1;
        return 1;
    }
    // 0x86 counts after 0x80 alone. Other values written in between leave state 1 standing.
    if (val == ESB_UNLOCK2 && d->r.unlock_state == 1) {
        d->r.unlock_state = 2;
        return 1;
    }
    return 0;
}

static void esb_mmio_write8(void *opaque, phys_addr_t addr, uint32_t val)
{
    // The state is shared by all widths, so an unlock sent as bytes opens the way for a 16-bit or
    // 32-bit write.
    esb_unlock_step((EsbWatchdog *)opaque, addr, val);   // bytes never use an unlock
}

static void esb_mmio_write16(void *opaque, phys_addr_t addr, uint32_t val)
{
    EsbWatchdog *d = (EsbWatchdog *)opaque;
    // The step must run before the state is tested, and a write that belongs to the sequence is
    // never also taken as register data.
    if (esb_unlock_step(d, addr, val) || d->r.unlock_state != 2)
        return;
    // One unlock pays for one write, even to an offset that ignores it. Setting both preloads and
    // reloading therefore takes three full sequences.
    d->r.unlock_state = 0;
    switch (addr & 0xf) {
    case ESB_RELOAD_REG:
        // This is the guest's keep-alive: 0x80, 0x86, then 0x100 at offset 0x0c goes back to stage
        // 1, also from stage 2.
        if (val & 0x100)
            esb_start_stage(d, 1);
        // Either bit clears the single flag behind both, so writing 0x200 makes 0x1200 read as 0.
        if (val & 0x200 || val & 0x1000)
            d->r.previous_reboot = 0;
        break;
    default:
        break;
    }
}

static void esb_mmio_write32(void *opaque, phys_addr_t addr, uint32_t val)
{
    EsbWatchdog *d = (EsbWatchdog *)opaque;
    if (esb_unlock_step(d, addr, val) || d->r.unlock_state != 2)
        return;
    d->r.unlock_state = 0;
    switch (addr & 0xf) {
    case 0x00: // timer 1 preload
        // Upper bits are dropped, so 0x12345678 stores 0x45678. The value is used when the stage
        // next starts; a running countdown is unaffected.
        d->r.timer1_preload = val & ESB_PRELOAD_MASK;
        break;
    case 0x04: // timer 2 preload
        d->r.timer2_preload = val & ESB_PRELOAD_MASK;
        break;
    default:
        break;
    }
}

static void esb_bar_map(PciFunction *pd, int region, uint32_t addr, uint32_t size, int type)
{
    // The device declares one BAR of 16 bytes, so region, size and type need no checking here.
    map_physical_range(addr, 16, (uint32_t)((EsbWatchdog *)pd)->io_slot, 0);
}

// ---- State section -----------------------------------------------------------------

static void esb_state_walk(StateStream *f, StateDir dir, EsbRegs *r, uint64_t *expire)
{
    // Save and load share this order, which is the stream's layout. The deadline sits between
    // enabled and the preloads although it is not part of EsbRegs.
    walk_i32(f, dir, &r->reboot_enabled);
    walk_i32(f, dir, &r->clock_scale);
    walk_i32(f, dir, &r->int_type);
    walk_i32(f, dir, &r->free_run);
    walk_i32(f, dir, &r->locked);
    walk_i32(f, dir, &r->enabled);
    walk_u64(f, dir, expire);
    walk_u32(f, dir, &r->timer1_preload);
    walk_u32(f, dir, &r->timer2_preload);
    walk_i32(f, dir, &r->stage);
    walk_i32(f, dir, &r->unlock_state);
    walk_i32(f, dir, &r->previous_reboot);
}

static void esb_state_save(StateStream *f, void *opaque)
{
    EsbWatchdog *d = (EsbWatchdog *)opaque;
    pci_config_save(f, &d->dev);
    // All ones stands in for the deadline when the timer is idle.
    uint64_t expire = vexa_timer_armed(d->timer) ? (uint64_t)d->timer->expire_time : ~(uint64_t)0;
    esb_state_walk(f, STATE_SAVE, &d->r, &expire);
}

static int esb_state_load(StateStream *f, void *opaque, int version)
{
    EsbWatchdog *d = (EsbWatchdog *)opaque;
    if (version != ESB_SAVE_VERSION)
        return -EINVAL;
    pci_config_load(f, &d->dev);   // a refused configuration block does not stop the rest
    // Staging keeps the registers and timer unchanged if the checks below fail, though the PCI
    // configuration has been read by then.
    EsbRegs staged = d->r;
    uint64_t expire = 0;
    esb_state_walk(f, STATE_LOAD, &staged, &expire);
    if (stream_has_error(f) || (staged.stage != 1 && staged.stage != 2) ||
        staged.unlock_state < 0 || staged.unlock_state > 2)
        return -EINVAL;
    // Oversized preloads are trimmed rather than refused, which keeps the 20-bit limit that guest
    // writes obey.
    staged.timer1_preload &= ESB_PRELOAD_MASK;
    staged.timer2_preload &= ESB_PRELOAD_MASK;
    d->r = staged;
    walk_timer_apply(d->timer, expire);
    return 0;
}

// ---- Creation (no reset handler: lock, enable and preloads survive a reset) ----------

static void wdt_i6300esb(void *pci_bus)
{
    PciBusState *bus = (PciBusState *)pci_bus;
    // Without a PCI bus the device is left out and the caller carries on.
    if (!bus) {
        fprintf(stderr, "wdt_i6300esb: no PCI bus in this machine\n");
        return;
    }
    EsbWatchdog *d = (EsbWatchdog *)pci_function_register(bus, "i6300esb_wdt", sizeof(EsbWatchdog),
                                                          -1, esb_config_read, esb_config_write);
    d->r.reboot_enabled = 1;
    d->timer = vexa_new_timer(virtual_clock, i6300esb_timer_expired, d);
    d->r.timer1_preload = ESB_PRELOAD_MASK;
    d->r.timer2_preload = ESB_PRELOAD_MASK;
    // Needed even while disabled: esb_state_load refuses a stage other than 1 or 2, so a
    // never-enabled device could not be restored without it.
    d->r.stage = 1;
    pci_config_set_u16(&d->dev, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(&d->dev, PCI_DEVICE_ID, 0x25ab);
    pci_config_set_u16(&d->dev, PCI_CLASS_DEVICE, 0x0880);
    d->dev.config[PCI_HEADER_TYPE] = 0x00;
    // The arrays are ordered by access width: 8, 16, then 32 bits.
    IoMemReadFn *const reads[3] = {esb_mmio_read8, esb_mmio_read16, esb_mmio_read32};
    IoMemWriteFn *const writes[3] = {esb_mmio_write8, esb_mmio_write16, esb_mmio_write32};
    // The slot must exist before the BAR is declared, because esb_bar_map passes it on.
    d->io_slot = register_io_slot(reads, writes, d);
    pci_declare_bar(&d->dev, 0, 16, 0, esb_bar_map);
    register_state_section("i6300esb_wdt", -1, ESB_SAVE_VERSION, esb_state_save, esb_state_load, d);
}

static WatchdogModel esb_model = {
    .name = "i6300esb", .description = "Intel 6300ESB", .board_init = wdt_i6300esb,
};

// The list links live inside the static model itself, so it can be in the list just once.
void esb_model_register(void) { watchdog_model_add(&esb_model); }
