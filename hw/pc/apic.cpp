// Local APIC: per-CPU interrupt priorities, the local vector table and timer,
// and interprocessor interrupts, behind one window that shows the executing
// CPU's registers and takes MSI messages.
#include "hw/pc/apic.h"

#include <cerrno>

#include "engine/exec.h"
#include "engine/physmem.h"
#include "hw/pc/ioapic.h"
#include "hw/bus/msix.h"
#include "hw/pc/pc_hooks.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Models one local APIC per virtual CPU and the bus that links them. Interrupts arrive from IPIs,
// MSI writes, the I/O APIC, the timer or LINT0; bus messages pick their targets through a
// destination mask, and accepted vectors are latched in the IRR. apic_update_irq then posts a
// request to the CPU, and apic_take_interrupt moves the vector from IRR to ISR, where it raises
// the priority later vectors must beat until the EOI. Register accesses act on the executing CPU's
// APIC, so all CPUs share one window. apic_create must have run for a CPU before the per-CPU calls
// find its APIC.
enum { APIC_LVT_TIMER, APIC_LVT_THERMAL, APIC_LVT_PERFORM, APIC_LVT_LINT0, APIC_LVT_LINT1, APIC_LVT_ERROR,
       APIC_LVT_NB };

struct LocalApic {
    GuestCpuState *cpu;         // the owner; not saved
    uint32_t apicbase;          // APIC base MSR: bits 12-31 address, bit 8 BSP, bit 11 enable
    // The guest can rewrite this, so it may differ from idx, which is fixed and gives the position
    // in local_apics and the bit in destination masks.
    uint8_t id;
    uint8_t arb_id;             // copied from id by an INIT level de-assert
    uint8_t tpr;
    uint32_t spurious_vec;      // bits 0-7 vector, bit 8 software enable
    uint8_t log_dest;           // LDR bits 24-31
    uint8_t dest_mode;          // DFR bits 28-31: 0xf flat, 0 cluster
    uint32_t isr[8];            // 256 bits each, vector v in word v / 32
    uint32_t tmr[8];
    uint32_t irr[8];
    uint32_t lvt[APIC_LVT_NB];
    uint32_t esr;
    uint32_t icr[2];
    uint32_t divide_conf;       // bits 0, 1, 3
    int32_t count_shift;        // 0-7
    uint32_t initial_count;
    int64_t initial_count_load_time;    // virtual ns
    // The deadline last armed. The expiry handler computes the following one from it, not from the
    // current clock.
    int64_t next_time;                  // virtual ns
    int32_t idx;                // creation order 0-254, the section instance; not saved
    ClockTimer *timer;          // not saved as a pointer
    uint32_t sipi_vector;       // not saved
    int32_t wait_for_sipi;      // not saved
};

// LVT, ICR and spurious bits.
enum : uint32_t {
    APIC_LVT_MASKED = 1u << 16,
    APIC_LVT_TIMER_PERIODIC = 1u << 17,
    APIC_LVT_LEVEL_TRIGGER = 1u << 15,
    APIC_SV_ENABLE = 1u << 8,
    APIC_BASE_BSP = 1u << 8,
    APIC_BASE_ENABLE = 1u << 11,
    APIC_ESR_ILLEGAL_ADDRESS = 0x80,
};

// Values of the 3-bit delivery mode, found in bits 8-10 of an LVT entry, of the low ICR word and
// of MSI data.
enum { APIC_DM_FIXED = 0, APIC_DM_LOWPRI = 1, APIC_DM_SMI = 2, APIC_DM_NMI = 4, APIC_DM_INIT = 5,
       APIC_DM_STARTUP = 6, APIC_DM_EXTINT = 7 };

// Filled in creation order without gaps; bit i of a destination mask stands for entry i.
static LocalApic *local_apics[MAX_APICS];
static int apic_count;
static uint32_t apic_irq_delivered;
static int apic_io_slot = -1;

LocalApic *apic_of_cpu(GuestCpuState *cpu)
{
    for (int i = 0; i < apic_count; i++)
        if (local_apics[i]->cpu == cpu)
            return local_apics[i];
    return nullptr;
}

// ---- 256-bit sets ---------------------------------------------------------------
static void set_bit(uint32_t *tab, int v) { tab[v >> 5] |= 1u << (v & 31); }
static void reset_bit(uint32_t *tab, int v) { tab[v >> 5] &= ~(1u << (v & 31)); }
static int get_bit(const uint32_t *tab, int v) { return (tab[v >> 5] >> (v & 31)) & 1; }

// Highest vector of the set, -1 when empty.
static int get_highest_priority_int(const uint32_t *tab)
{
    // The highest nonzero word decides. Vector 0x31 is bit 17 of word 1, giving 32 + 18 - 1 = 49,
    // with find_last_set_bit counting from 1.
    for (int i = 7; i >= 0; i--)
        if (tab[i])
            return i * 32 + find_last_set_bit(tab[i]) - 1;
    return -1;
}

// Processor priority: the in-service vector counts only if its class (upper 4 bits) is above the
// TPR's. ISR vector 0x51 with TPR 0x30 gives 0x50; with TPR 0x58 the classes tie and 0x58 is
// returned.
static int apic_get_ppr(LocalApic *s)
{
    int isrv = get_highest_priority_int(s->isr);
    if (isrv >= 0 && (s->tpr >> 4) < (isrv >> 4))
        return isrv & 0xf0;
    return s->tpr;
}

// Posts the hard-interrupt request when an IRR vector beats the priority;
// the request is never withdrawn here.
static void apic_update_irq(LocalApic *s)
{
    // While the APIC is software-disabled, vectors stay latched in the IRR; the SVR write that
    // enables it calls here again and posts them.
    if (!(s->spurious_vec & APIC_SV_ENABLE))
        return;
    int irrv = get_highest_priority_int(s->irr);
    if (irrv < 0)
        return;
    int ppr = apic_get_ppr(s);
    // Whole classes are compared: at priority 0x50 vector 0x51 waits and 0x61 passes. Priority 0
    // is exempt, as vectors below 0x10 would otherwise never pass.
    if (ppr && (irrv & 0xf0) <= (ppr & 0xf0))
        return;
    post_interrupt_request(s->cpu, INTREQ_HARD);
}

static void apic_set_irq(LocalApic *s, int vector, int trigger_mode)
{
    // A vector that is already pending merges with the earlier one and is not counted, which lets
    // a caller of apic_irq_delivered_count notice a lost tick.
    if (!get_bit(s->irr, vector))
        apic_irq_delivered++;
    set_bit(s->irr, vector);
    // The TMR bit remembers the trigger mode until the EOI, which tells the I/O APIC about
    // level-triggered vectors only.
    if (trigger_mode)
        set_bit(s->tmr, vector);
    else
        reset_bit(s->tmr, vector);
    apic_update_irq(s);
}

// An EOI names no vector, so the highest one in service is taken as finished. Clearing it can
// lower the priority, hence the final check for a pending vector that may now pass.
static void apic_eoi(LocalApic *s)
{
    int isrv = get_highest_priority_int(s->isr);
    if (isrv < 0)
        return;
    reset_bit(s->isr, isrv);
    if (get_bit(s->tmr, isrv))
        ioapic_eoi_broadcast(isrv);
    apic_update_irq(s);
}

void apic_irq_delivered_reset(void) { apic_irq_delivered = 0; }
uint32_t apic_irq_delivered_count(void) { return apic_irq_delivered; }

// ---- Delivery ---------------------------------------------------------------------
static void mask_set_all(uint32_t *mask)
{
    // Bits beyond the existing APICs get set as well; the users of a mask stop at apic_count.
    for (int i = 0; i < 8; i++)
        mask[i] = 0xffffffff;
}

static void apic_destination_mask(uint32_t *mask, uint8_t dest, uint8_t dest_mode)
{
    for (int i = 0; i < 8; i++)
        mask[i] = 0;
    if (dest_mode == 0) {      // physical
        if (dest == 0xff) {
            mask_set_all(mask);
            return;
        }
        // Shortcut for the usual case where ids match creation order. The guest can change ids, so
        // the id is checked and the search below remains as a fallback.
        if (dest < apic_count && local_apics[dest]->id == dest) {
            set_bit(mask, dest);
            return;
        }
        // If several APICs carry the same id, only the first one is addressed.
        for (int i = 0; i < apic_count; i++) {
            if (local_apics[i]->id == dest) {
                set_bit(mask, i);
                return;
            }
        }
        return;
    }
    for (int i = 0; i < apic_count; i++) {     // logical
        LocalApic *s = local_apics[i];
        if (s->dest_mode == 0xf) {
            // Flat model: each bit of the destination names one APIC, so dest 0x03 reaches those
            // with log_dest 0x01 and 0x02.
            if (dest & s->log_dest)
                set_bit(mask, i);
        } else if (s->dest_mode == 0) {
            // Cluster model: the upper 4 bits must be equal and the lower 4 must share a bit. Dest
            // 0x23 reaches log_dest 0x21, but not 0x11.
            if ((dest & 0xf0) == (s->log_dest & 0xf0) && (dest & s->log_dest & 0x0f))
                set_bit(mask, i);
        }
    }
}

static void apic_bus_deliver(const uint32_t *mask, uint8_t delivery_mode, uint8_t vector, uint8_t polarity,
                             uint8_t trigger_mode)
{
    switch (delivery_mode) {
    case APIC_DM_LOWPRI:
        // No arbitration: the lowest index in the mask takes it.
        for (int i = 0; i < apic_count; i++) {
            if (get_bit(mask, i)) {
                apic_set_irq(local_apics[i], vector, trigger_mode);
                return;
            }
        }
        return;
    case APIC_DM_FIXED:
    // On the bus ExtINT is handled like fixed delivery, with the vector from the message; only the
    // LVT path leaves the vector to the PIC.
    case APIC_DM_EXTINT:
        for (int i = 0; i < apic_count; i++)
            if (get_bit(mask, i))
                apic_set_irq(local_apics[i], vector, trigger_mode);
        return;
    case APIC_DM_SMI:
    case APIC_DM_NMI:
    case APIC_DM_INIT: {
        uint32_t req = delivery_mode == APIC_DM_SMI ? INTREQ_SMI : delivery_mode == APIC_DM_NMI ? INTREQ_NMI
                                                                                                : INTREQ_INIT;
        // These modes bypass IRR and priorities; the vector is not used and the request goes
        // straight to the CPU.
        for (int i = 0; i < apic_count; i++)
            if (get_bit(mask, i))
                post_interrupt_request(local_apics[i]->cpu, req);
        return;
    }
    default:    // 3 and start-up: nothing on the bus
        return;
    }
}

void apic_deliver_irq(uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode, uint8_t vector,
                      uint8_t polarity, uint8_t trigger_mode)
{
    uint32_t mask[8];
    apic_destination_mask(mask, dest, dest_mode);
    apic_bus_deliver(mask, delivery_mode, vector, polarity, trigger_mode);
}

// Delivers an interrupt raised inside this APIC or on its pins, as its LVT entry says. A masked
// entry drops the event; nothing is remembered for a later unmask.
static void apic_local_deliver(LocalApic *s, int vector_index)
{
    uint32_t lvt = s->lvt[vector_index];
    if (lvt & APIC_LVT_MASKED)
        return;
    switch ((lvt >> 8) & 7) {
    case APIC_DM_FIXED: {
        int trigger = 0;
        // Only the LINT pins can be level-triggered; for the other entries bit 15 is ignored and
        // the vector is edge.
        if (vector_index == APIC_LVT_LINT0 || vector_index == APIC_LVT_LINT1)
            trigger = (lvt >> 15) & 1;
        apic_set_irq(s, lvt & 0xff, trigger);
        break;
    }
    case APIC_DM_SMI:
        post_interrupt_request(s->cpu, INTREQ_SMI);
        break;
    case APIC_DM_NMI:
        post_interrupt_request(s->cpu, INTREQ_NMI);
        break;
    case APIC_DM_EXTINT:    // the vector comes from the PIC through the board
        post_interrupt_request(s->cpu, INTREQ_HARD);
        break;
    default:
        break;
    }
}

void apic_deliver_lint0(GuestCpuState *cpu, int level)
{
    LocalApic *s = apic_of_cpu(cpu);
    if (!s)
        return;
    // A rising line acts like any other local source; the rest of the function undoes the request
    // when the line drops.
    if (level) {
        apic_local_deliver(s, APIC_LVT_LINT0);
        return;
    }
    uint32_t lvt = s->lvt[APIC_LVT_LINT0];
    switch ((lvt >> 8) & 7) {
    case APIC_DM_FIXED:
        // A level-triggered vector not yet taken is withdrawn together with the line. An
        // edge-triggered one stays latched.
        if (lvt & APIC_LVT_LEVEL_TRIGGER) {
            reset_bit(s->irr, lvt & 0xff);
            clear_interrupt_request(cpu, INTREQ_HARD);
        }
        break;
    case APIC_DM_EXTINT:
        clear_interrupt_request(cpu, INTREQ_HARD);
        break;
    default:
        return;
    }
    // The request word is shared with the APIC's own vectors: keep theirs.
    apic_update_irq(s);
}

// Runs on a write of the low ICR word, so the guest must set the destination in the high word
// first. Low word: bits 0-7 vector, 8-10 mode, 11 logical destination, 14 level, 15 trigger, 18-19
// shorthand.
static void apic_send_ipi(LocalApic *s)
{
    uint32_t c = s->icr[0];
    uint32_t mask[8];
    switch ((c >> 18) & 3) {
    case 0: // destination field
        apic_destination_mask(mask, (uint8_t)(s->icr[1] >> 24), (c >> 11) & 1);
        break;
    case 1: // self
        for (int i = 0; i < 8; i++)
            mask[i] = 0;
        set_bit(mask, s->idx);
        break;
    case 2: // all including self
        mask_set_all(mask);
        break;
    default: // all excluding self
        mask_set_all(mask);
        reset_bit(mask, s->idx);
        break;
    }
    int delivery_mode = (c >> 8) & 7;
    // Bit 15 set with bit 14 clear means level-triggered and de-asserted, so no INIT request may
    // be posted to the targets.
    if (delivery_mode == APIC_DM_INIT && (c & 0x8000) && !(c & 0x4000)) {
        // INIT level de-assert: only the arbitration ids change.
        for (int i = 0; i < apic_count; i++)
            if (get_bit(mask, i))
                local_apics[i]->arb_id = local_apics[i]->id;
        return;
    }
    if (delivery_mode == APIC_DM_STARTUP) {
        for (int i = 0; i < apic_count; i++) {
            if (get_bit(mask, i)) {
                // The request itself carries no vector, so it is stored before posting for
                // apic_handle_startup_ipi to read.
                local_apics[i]->sipi_vector = c & 0xff;
                post_interrupt_request(local_apics[i]->cpu, INTREQ_SIPI);
            }
        }
    } else {
        apic_bus_deliver(mask, (uint8_t)delivery_mode, c & 0xff, (c >> 14) & 1, (c >> 15) & 1);
    }
    // The sender's turn ends after an INIT or start-up of another CPU, and
    // the targets get turns before its next one: firmware times its wait
    // for them as it runs (counting port 0x61 toggles), and must not give up
    // on CPUs that have not run yet.
    if (delivery_mode == APIC_DM_INIT || delivery_mode == APIC_DM_STARTUP) {
        // The sender must not count as a target here: an IPI to itself alone does not end its
        // turn.
        reset_bit(mask, s->idx);
        for (int i = 0; i < apic_count; i++)
            if (get_bit(mask, i)) {
                request_cpu_exit(s->cpu);
                main_loop_hold_running_cpu(3);
                break;
            }
    }
}

// Address bits 12-19 hold the destination and bit 2 selects logical mode; the data has the vector,
// mode and trigger. Offset 0x1004 with value 0x41 sends edge vector 0x41 to logical destination 1.
static void apic_send_msi(phys_addr_t offset, uint32_t value)
{
    uint32_t mask[8];
    apic_destination_mask(mask, (uint8_t)(offset >> 12), (offset >> 2) & 1);
    apic_bus_deliver(mask, (value >> 8) & 7, value & 0xff, 0, (value >> 15) & 1);
}

int apic_take_interrupt(GuestCpuState *cpu)
{
    LocalApic *s = apic_of_cpu(cpu);
    if (!s || !(s->spurious_vec & APIC_SV_ENABLE))
        return -1;
    int intno = get_highest_priority_int(s->irr);
    if (intno < 0)
        return -1;
    // The TPR may have been raised after the request was posted. The spurious vector is handed out
    // then, and IRR and ISR stay as they are, so the real vector remains pending.
    if (s->tpr && intno <= s->tpr)
        return s->spurious_vec & 0xff;
    reset_bit(s->irr, intno);
    set_bit(s->isr, intno);
    // The request is a single flag for the CPU, so a further vector that beats the new priority
    // needs its own post.
    apic_update_irq(s);
    return intno;
}

int apic_accepts_pic(GuestCpuState *cpu)
{
    LocalApic *s = apic_of_cpu(cpu);
    if (!s)
        return -1;
    // With the APIC disabled the PIC is wired straight to the CPU, whatever LINT0 says.
    if (!(s->apicbase & APIC_BASE_ENABLE))
        return 1;
    return (s->lvt[APIC_LVT_LINT0] & APIC_LVT_MASKED) ? 0 : 1;
}

// ---- Timer ---------------------------------------------------------------------------
// The count runs at the clock rate >> count_shift. An initial count of
// 0xffffffff makes a period of 2^32 counts, so the arithmetic is 64-bit.
static uint64_t apic_elapsed_counts(LocalApic *s, int64_t now)
{
    // With a shift of 1, 47 ns after the load make 23 counts.
    return (uint64_t)((now - s->initial_count_load_time) >> s->count_shift);
}

static uint32_t apic_get_current_count(LocalApic *s)
{
    uint64_t d = apic_elapsed_counts(s, vexa_read_clock(virtual_clock));
    // Periodic mode wraps every initial_count + 1 counts: with an initial count of 9 and 23
    // elapsed, 23 % 10 = 3 and the result is 6. The 64-bit addition keeps the divisor from
    // becoming 0 at 0xffffffff.
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC)
        return (uint32_t)(s->initial_count - d % ((uint64_t)s->initial_count + 1));
    return d >= s->initial_count ? 0 : (uint32_t)(s->initial_count - d);
}

// Arms the timer for the next expiry after now, or cancels it when masked, when the count is 0 or
// when a one-shot has run out. Must be called after each change of the timer's LVT entry or
// initial count.
static void apic_timer_update(LocalApic *s, int64_t now)
{
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_MASKED) {
        vexa_cancel_timer(s->timer);
        return;
    }
    uint64_t d = apic_elapsed_counts(s, now);
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        if (!s->initial_count) {
            vexa_cancel_timer(s->timer);
            return;
        }
        uint64_t period = (uint64_t)s->initial_count + 1;
        // Rounds up to the next period boundary, strictly after now: with a period of 10, 23
        // elapsed counts give 30, and exactly 30 give 40.
        d = (d / period + 1) * period;
    } else {
        if (d >= s->initial_count) {
            vexa_cancel_timer(s->timer);
            return;
        }
        d = (uint64_t)s->initial_count + 1;
    }
    // Counts become nanoseconds again: loaded at 1000 with a shift of 1, 30 counts end at 1060.
    s->next_time = s->initial_count_load_time + (int64_t)(d << s->count_shift);
    vexa_arm_timer(s->timer, s->next_time);
}

static void apic_timer_expired(void *opaque)
{
    LocalApic *s = (LocalApic *)opaque;
    apic_local_deliver(s, APIC_LVT_TIMER);
    // Passing the deadline instead of the current time keeps a late callback from shifting or
    // skipping periods. For a one-shot the elapsed counts already exceed initial_count, so this
    // cancels it.
    apic_timer_update(s, s->next_time);
}

// ---- Register decode -------------------------------------------------------------
static LocalApic *apic_current(void)
{
    // The access carries no CPU number, so the executing CPU selects the APIC. With none
    // executing, reads give 0 and register writes are dropped.
    return executing_cpu ? apic_of_cpu(executing_cpu) : nullptr;
}

static uint32_t apic_mmio_read(void *opaque, phys_addr_t addr)
{
    LocalApic *s = apic_current();
    if (!s)
        return 0;
    // Registers lie 16 bytes apart, so offset 0x320 gives index 0x32, the timer's LVT entry.
    uint32_t index = (uint32_t)(addr >> 4) & 0xff;
    switch (index) {
    case 0x02: // ID
        return (uint32_t)s->id << 24;
    case 0x03: // version 0x11, 6 LVT entries
        return 0x50011;
    case 0x08: // TPR
        return s->tpr;
    case 0x09: // APR
        return 0;
    case 0x0a: // PPR
        return (uint32_t)apic_get_ppr(s);
    case 0x0b: // EOI
        return 0;
    case 0x0d: // LDR
        return (uint32_t)s->log_dest << 24;
    case 0x0e: // DFR
        return (uint32_t)s->dest_mode << 28;
    case 0x0f: // SVR
        return s->spurious_vec;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: // ISR
        return s->isr[index & 7];
    case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f: // TMR
        return s->tmr[index & 7];
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: // IRR
        return s->irr[index & 7];
    case 0x28: // ESR
        return s->esr;
    case 0x30: // ICR low
    case 0x31: // ICR high
        return s->icr[index & 1];
    case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37: // LVT
        return s->lvt[index - 0x32];
    case 0x38: // initial count
        return s->initial_count;
    case 0x39: // current count
        return apic_get_current_count(s);
    case 0x3e: // DCR
        return s->divide_conf;
    default:
        s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
        return 0;
    }
}

static void apic_mmio_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    // MSI messages come from devices too, with no CPU executing.
    if (addr <= 0xf || addr > 0xfff) {
        apic_send_msi(addr, value);
        return;
    }
    LocalApic *s = apic_current();
    if (!s)
        return;
    uint32_t index = (uint32_t)(addr >> 4) & 0xff;
    switch (index) {
    case 0x02: // ID
        s->id = (uint8_t)(value >> 24);
        break;
    case 0x03: // version: read-only
        break;
    case 0x08: // TPR
        s->tpr = (uint8_t)value;
        // A lower TPR can let a pending vector through at once. After a raise nothing is
        // withdrawn; apic_take_interrupt checks the TPR again.
        apic_update_irq(s);
        break;
    case 0x09: // APR: read-only
    case 0x0a: // PPR: read-only
        break;
    case 0x0b: // EOI
        apic_eoi(s);
        break;
    case 0x0d: // LDR
        s->log_dest = (uint8_t)(value >> 24);
        break;
    case 0x0e: // DFR
        s->dest_mode = (uint8_t)(value >> 28);
        break;
    case 0x0f: // SVR
        // Keeps the vector and the enable bit only. Setting the enable bit may release vectors
        // latched while the APIC was off.
        s->spurious_vec = value & 0x1ff;
        apic_update_irq(s);
        break;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: // ISR
    case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f: // TMR
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: // IRR
    case 0x28: // ESR
        break;
    case 0x30: // ICR low: sends
        s->icr[0] = value;
        apic_send_ipi(s);
        break;
    case 0x31: // ICR high
        s->icr[1] = value;
        break;
    case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37: // LVT
        s->lvt[index - 0x32] = value;
        // A change of mask or mode can start, move or stop the timer; the other entries are looked
        // up only when their event occurs.
        if (index == 0x32)
            apic_timer_update(s, vexa_read_clock(virtual_clock));
        break;
    case 0x38: // initial count
        s->initial_count = value;
        // The load time has to be set before the update, which measures elapsed counts from it;
        // here that gives 0.
        s->initial_count_load_time = vexa_read_clock(virtual_clock);
        apic_timer_update(s, s->initial_count_load_time);
        break;
    case 0x39: // current count: read-only
        break;
    case 0x3e: // DCR
        s->divide_conf = value & 0xb;
        // Bits 3, 1 and 0 form a 3-bit code, and the shift is that code plus 1, modulo 8. Value 0
        // gives shift 1 (divide by 2), 0xa gives 7 (divide by 128) and 0xb wraps to 0 (divide by
        // 1).
        s->count_shift = ((((value >> 1) & 4) | (value & 3)) + 1) & 7;
        break;
    default:
        s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
        break;
    }
}

// Accesses routed to the narrow handlers read 0 and write nothing, so they reach neither the
// registers nor the MSI path.
static uint32_t apic_mmio_read_narrow(void *opaque, phys_addr_t addr) { return 0; }
static void apic_mmio_write_narrow(void *opaque, phys_addr_t addr, uint32_t value) {}

// ---- MSR, CR8 ------------------------------------------------------------------------
uint64_t apic_get_base(GuestCpuState *cpu)
{
    LocalApic *s = apic_of_cpu(cpu);
    return s ? s->apicbase : 0;
}

// The bootstrap and enable bits cannot be set by software: once cleared,
// the APIC stays disabled.
void apic_set_base(GuestCpuState *cpu, uint64_t value)
{
    LocalApic *s = apic_of_cpu(cpu);
    if (!s)
        return;
    // The old BSP and enable bits are carried over and the written ones ignored; only clearing the
    // enable bit takes effect, just below.
    s->apicbase = ((uint32_t)value & 0xfffff000u) | (s->apicbase & (APIC_BASE_BSP | APIC_BASE_ENABLE));
    if (!(value & APIC_BASE_ENABLE)) {
        s->apicbase &= ~APIC_BASE_ENABLE;
        pc_cpu_clear_apic_feature(cpu);
        // Without this bit apic_update_irq posts nothing and apic_take_interrupt returns -1.
        s->spurious_vec &= ~APIC_SV_ENABLE;
    }
}

uint32_t apic_get_tpr_cr8(GuestCpuState *cpu)
{
    LocalApic *s = apic_of_cpu(cpu);
    return s ? (uint32_t)s->tpr >> 4 : 0;
}

void apic_set_tpr_cr8(GuestCpuState *cpu, uint32_t value)
{
    LocalApic *s = apic_of_cpu(cpu);
    if (!s)
        return;
    // CR8 holds the class only, so the lower 4 bits of the TPR become 0: a value of 5 gives 0x50.
    s->tpr = (uint8_t)(value << 4);
    apic_update_irq(s);
}

// ---- State section ------------------------------------------------------------
static void apic_state_walk(StateStream *f, LocalApic *s, StateDir dir, int version, uint64_t *timer_expire)
{
    walk_u32(f, dir, &s->apicbase);
    walk_u8(f, dir, &s->id);
    walk_u8(f, dir, &s->arb_id);
    walk_u8(f, dir, &s->tpr);
    walk_u32(f, dir, &s->spurious_vec);
    walk_u8(f, dir, &s->log_dest);
    walk_u8(f, dir, &s->dest_mode);
    for (int i = 0; i < 8; i++) {
        walk_u32(f, dir, &s->isr[i]);
        walk_u32(f, dir, &s->tmr[i]);
        walk_u32(f, dir, &s->irr[i]);
    }
    for (uint32_t &lvt : s->lvt)
        walk_u32(f, dir, &lvt);
    walk_u32(f, dir, &s->esr);
    walk_u32(f, dir, &s->icr[0]);
    walk_u32(f, dir, &s->icr[1]);
    walk_u32(f, dir, &s->divide_conf);
    walk_i32(f, dir, &s->count_shift);
    walk_u32(f, dir, &s->initial_count);
    walk_i64(f, dir, &s->initial_count_load_time);
    walk_i64(f, dir, &s->next_time);
    if (version >= 2)
        walk_timer(f, dir, s->timer, timer_expire);
}

static void save_apic_section(StateStream *f, void *opaque)
{
    apic_state_walk(f, (LocalApic *)opaque, STATE_SAVE, 2, nullptr);
}

static int load_apic_section(StateStream *f, void *opaque, int version)
{
    LocalApic *s = (LocalApic *)opaque;
    if (version < 0 || version > 2)
        return -EINVAL;
    // Loading goes into a copy, so a stream error or a bad shift leaves the live APIC unchanged.
    // The copy also carries over the fields that are not saved: cpu, idx, timer and the SIPI
    // state.
    LocalApic t = *s;
    uint64_t timer_expire = 0;
    apic_state_walk(f, &t, STATE_LOAD, version, &timer_expire);
    if (stream_has_error(f))
        return -EIO;
    if (t.count_shift < 0 || t.count_shift > 7)   // a shift amount
        return -EINVAL;
    *s = t;
    // The deadline was only collected during the walk; it is applied after the checks have passed.
    if (version >= 2)
        walk_timer_apply(s->timer, timer_expire);
    return 0;
}

// ---- Reset and creation -----------------------------------------------------------
void apic_reset_on_init(GuestCpuState *cpu)
{
    // Leaves apicbase and id alone. An expiry still armed from before finds its LVT entry masked,
    // delivers nothing and cancels the timer.
    LocalApic *s = apic_of_cpu(cpu);
    if (!s)
        return;
    s->tpr = 0;
    // Vector 0xff with bit 8 clear: the APIC is software-disabled until the guest writes the SVR.
    s->spurious_vec = 0xff;
    s->log_dest = 0;
    s->dest_mode = 0xf;
    for (int i = 0; i < 8; i++)
        s->isr[i] = s->tmr[i] = s->irr[i] = 0;
    for (uint32_t &lvt : s->lvt)
        lvt = APIC_LVT_MASKED;
    s->esr = 0;
    s->icr[0] = s->icr[1] = 0;
    s->divide_conf = 0;
    s->count_shift = 0;
    s->initial_count = 0;
    s->initial_count_load_time = 0;
    s->next_time = 0;
    s->wait_for_sipi = 1;
    // Other CPUs stop here until a start-up IPI arrives; the bootstrap CPU is not halted.
    if (!(s->apicbase & APIC_BASE_BSP))
        pc_cpu_set_halted(cpu, 1);
}

void apic_handle_startup_ipi(GuestCpuState *cpu)
{
    // The request is cleared even if the IPI is then ignored, or it would stay posted.
    clear_interrupt_request(cpu, INTREQ_SIPI);
    LocalApic *s = apic_of_cpu(cpu);
    // Only the first start-up IPI after an INIT or reset counts; a repeated one must not restart a
    // CPU that already runs.
    if (!s || !s->wait_for_sipi)
        return;
    pc_cpu_start_at_sipi(cpu, (int)s->sipi_vector);
    pc_cpu_set_halted(cpu, 0);
    s->wait_for_sipi = 0;
}

void apic_reset(void *opaque)
{
    LocalApic *s = (LocalApic *)opaque;
    int bsp = pc_cpu_is_bsp(s->cpu);
    // Set before apic_reset_on_init, which reads the BSP bit to decide whether to halt the CPU.
    s->apicbase = 0xfee00000 | (bsp ? (uint32_t)APIC_BASE_BSP : 0u) | APIC_BASE_ENABLE;
    pc_cpu_reset(s->cpu);
    apic_reset_on_init(s->cpu);
    // Has to follow apic_reset_on_init, which masks the whole LVT.
    if (bsp)
        s->lvt[APIC_LVT_LINT0] = 0x700;   // ExtINT, unmasked: the PIC reaches the BSP
}

int apic_create(GuestCpuState *cpu)
{
    // With 255 entries the indexes end at 254, so destination 0xff stays free for broadcast.
    if (apic_count >= MAX_APICS)
        return -1;
    LocalApic *s = mem_new_zeroed<LocalApic>();
    pc_cpu_set_local_apic(cpu, s);
    s->idx = apic_count;
    s->id = (uint8_t)pc_cpu_apic_id(cpu);
    // The owner and the array entry must be in place before apic_reset, because apic_reset_on_init
    // finds the APIC again through apic_of_cpu.
    s->cpu = cpu;
    local_apics[apic_count++] = s;
    apic_reset(s);
    msix_supported = 1;
    // The window is shared, so only the first APIC registers and maps it.
    if (apic_io_slot < 0) {
        IoMemReadFn *const reads[3] = {apic_mmio_read_narrow, apic_mmio_read_narrow, apic_mmio_read};
        IoMemWriteFn *const writes[3] = {apic_mmio_write_narrow, apic_mmio_write_narrow, apic_mmio_write};
        apic_io_slot = register_io_slot(reads, writes, nullptr);
        map_physical_range(APIC_WINDOW_BASE, APIC_WINDOW_SIZE, (uint32_t)apic_io_slot, 0);
    }
    s->timer = vexa_new_timer(virtual_clock, apic_timer_expired, s);
    // idx tells the sections of the CPUs apart, so APICs must be created in the same order when
    // the state is loaded.
    register_state_section("apic", s->idx, 2, save_apic_section, load_apic_section, s);
    reset_handler_add(apic_reset, s);
    return 0;
}
