// PC parallel port: a software printer port, or a pass-through to a host
// port whose character device answers the parallel control requests.
#include <cstring>

#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "runtime/chardev.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Presents the printer port registers to the guest in one of two ways, picked once when the port
// is created. The emulated handlers run a small printer state machine: a data byte is latched, a
// strobe sends it to the character device, and status reads walk the printer back to ready. The
// pass-through handlers forward accesses to the host port as control requests and keep copies of
// the registers. Both kinds share this struct and its reset, while the interrupt line is driven
// only by the emulated port.
struct ParallelPort {
    uint8_t dataw;          // last byte written to the data register
    uint8_t datar;          // last byte read from the host port
    uint8_t status;         // PARA_STS_*
    uint8_t control;        // PARA_CTR_*; bits 6-7 always set on writes
    IrqLine *irq;
    int32_t irq_pending;    // emulated mode
    CharDevice *chr;
    int32_t hw_driver;      // pass-through, decided at creation
    int32_t epp_timeout;    // pass-through
    uint32_t last_read_offset;   // pass-through, all ones after a write
    int32_t reg_shift;      // memory-mapped variant
};

enum {
    PARA_STS_BUSY = 0x80,   // set: not busy
    PARA_STS_ACK = 0x40,
    PARA_STS_PAPER = 0x20,
    PARA_STS_ONLINE = 0x10,
    PARA_STS_ERROR = 0x08,  // set: no error
    PARA_STS_TMOUT = 0x01,
};
enum {
    PARA_CTR_DIR = 0x20,
    PARA_CTR_INTEN = 0x10,
    PARA_CTR_SELECT = 0x08,
    PARA_CTR_INIT = 0x04,
    PARA_CTR_AUTOLF = 0x02,
    PARA_CTR_STROBE = 0x01,
    // EPP cycles compare these signals and DIR as a group: only INIT set allows writes, INIT with
    // DIR allows reads.
    PARA_CTR_SIGNAL = PARA_CTR_SELECT | PARA_CTR_INIT | PARA_CTR_AUTOLF | PARA_CTR_STROBE,
};

// The line follows irq_pending as a level, so this must be called after each change to it.
static void parallel_update_irq(ParallelPort *s) { irq_line_set(s->irq, s->irq_pending ? 1 : 0); }

// ---- Emulated port -----------------------------------------------------------------

static void parallel_emulated_write(void *opaque, uint32_t port, uint32_t value)
{
    ParallelPort *s = (ParallelPort *)opaque;
    value &= 0xff;
    switch (port & 7) {
    case 0: // data
        // Only latches the byte; the device sees it when the guest raises the strobe.
        s->dataw = (uint8_t)value;
        parallel_update_irq(s);
        break;
    case 2: { // control: a strobe edge sends the data byte
        uint8_t v = (uint8_t)(value | 0xc0);
        // INIT low resets the printer: the status becomes ready (0xd8) whatever it was before.
        if (!(v & PARA_CTR_INIT)) {
            s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR;
        } else if (v & PARA_CTR_SELECT) {
            if (v & PARA_CTR_STROBE) {
                s->status &= (uint8_t)~PARA_STS_BUSY;
                // s->control still holds the previous write here, so only a rising strobe sends.
                // Writing 0x0c, then 0x0d twice, outputs the byte once.
                if (!(s->control & PARA_CTR_STROBE))
                    chardev_write(s->chr, &s->dataw, 1);
            } else if (s->control & PARA_CTR_INTEN) {
                s->irq_pending = 1;
            }
        }
        parallel_update_irq(s);
        // Stored last, because the edge and enable tests above need the old value.
        s->control = v;
        break;
    }
    default:
        break;
    }
}

static uint32_t parallel_emulated_read(void *opaque, uint32_t port)
{
    ParallelPort *s = (ParallelPort *)opaque;
    uint32_t ret = 0xff;
    switch (port & 7) {
    case 0: // data
        // In this mode nothing updates datar after reset, so input direction reads 0xff.
        ret = (s->control & PARA_CTR_DIR) ? s->datar : s->dataw;
        break;
    case 1: // status: each read steps a busy printer towards ready
        // The value is taken before the step, so the guest sees each stage. After a byte was sent
        // and the strobe dropped, reads give 0x58, then 0x18 with ACK low, then 0xd8, ready again.
        // Reading also withdraws the pending interrupt.
        ret = s->status;
        s->irq_pending = 0;
        if (!(s->status & PARA_STS_BUSY) && !(s->control & PARA_CTR_STROBE)) {
            if (s->status & PARA_STS_ACK)
                s->status &= (uint8_t)~PARA_STS_ACK;
            else
                s->status |= PARA_STS_ACK | PARA_STS_BUSY;
        }
        parallel_update_irq(s);
        break;
    case 2: // control
        ret = s->control;
        break;
    default:
        break;
    }
    return ret;
}

// ---- Pass-through port ---------------------------------------------------------------

static void parallel_epp_transfer(ParallelPort *s, int request, uint8_t *buf, int count)
{
    ParallelTransfer t = {buf, count};
    if (chardev_ioctl(s->chr, request, &t))
        s->epp_timeout = 1;
}

static void parallel_passthrough_write(void *opaque, uint32_t port, uint32_t value)
{
    ParallelPort *s = (ParallelPort *)opaque;
    uint8_t b = (uint8_t)value;
    s->last_read_offset = ~0u;
    switch (port & 7) {
    case 0: // data
        // A byte equal to the last one written is not sent to the host again.
        if (b != s->dataw) {
            chardev_ioctl(s->chr, CHARDEV_IOCTL_PP_WRITE_DATA, &b);
            s->dataw = b;
        }
        break;
    case 1: // status: bit 0 clears the EPP timeout
        if (b & PARA_STS_TMOUT)
            s->epp_timeout = 0;
        break;
    case 2: { // control
        // The cached copy has bits 6-7 set, so the new value needs them too before the comparison;
        // an unchanged value makes no host request.
        uint8_t v = (uint8_t)(b | 0xc0);
        if (v == s->control)
            break;
        // A direction change has its own request, sent before the control byte, and its bit is
        // then dropped from that byte. v keeps the bit, since the EPP checks look at s->control.
        if ((v ^ s->control) & PARA_CTR_DIR) {
            int dir = (v & PARA_CTR_DIR) ? 1 : 0;
            chardev_ioctl(s->chr, CHARDEV_IOCTL_PP_DATA_DIR, &dir);
            b &= (uint8_t)~PARA_CTR_DIR;
        }
        chardev_ioctl(s->chr, CHARDEV_IOCTL_PP_WRITE_CONTROL, &b);
        s->control = v;
        break;
    }
    case 3: // EPP address
        // An example that passes is control 0xc4. The reset value 0xcc does not, as SELECT is set,
        // so the guest must first switch the signals.
        if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == PARA_CTR_INIT)
            parallel_epp_transfer(s, CHARDEV_IOCTL_PP_EPP_WRITE_ADDR, &b, 1);
        break;
    case 4: // EPP data
        if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == PARA_CTR_INIT)
            parallel_epp_transfer(s, CHARDEV_IOCTL_PP_EPP_WRITE, &b, 1);
        break;
    default:
        break;
    }
}

static uint32_t parallel_passthrough_read(void *opaque, uint32_t port)
{
    ParallelPort *s = (ParallelPort *)opaque;
    // Stays 0xff for offsets without a register and for EPP reads attempted in the wrong mode.
    uint8_t b = 0xff;
    int reg = (int)(port & 7);
    switch (reg) {
    case 0: // data
        chardev_ioctl(s->chr, CHARDEV_IOCTL_PP_READ_DATA, &b);
        s->datar = b;
        break;
    case 1: // status, with our EPP timeout in bit 0
        chardev_ioctl(s->chr, CHARDEV_IOCTL_PP_READ_STATUS, &b);
        // The host's own timeout bit is replaced by the one tracked here, which also covers failed
        // EPP requests.
        b = (uint8_t)((b & ~PARA_STS_TMOUT) | (s->epp_timeout ? PARA_STS_TMOUT : 0));
        s->status = b;
        break;
    case 2: // control
        if (s->control == 0) {
            chardev_ioctl(s->chr, CHARDEV_IOCTL_PP_READ_CONTROL, &b);
            s->control = b;
        }
        // Answers from the copy, so bits 6-7 read as set after a reset or a guest write.
        b = s->control;
        break;
    case 3: // EPP address
        if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == (PARA_CTR_DIR | PARA_CTR_INIT))
            parallel_epp_transfer(s, CHARDEV_IOCTL_PP_EPP_READ_ADDR, &b, 1);
        break;
    case 4: // EPP data
        if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == (PARA_CTR_DIR | PARA_CTR_INIT))
            parallel_epp_transfer(s, CHARDEV_IOCTL_PP_EPP_READ, &b, 1);
        break;
    default:
        break;
    }
    s->last_read_offset = (uint32_t)reg;
    return b;
}

static void parallel_epp_write_n(ParallelPort *s, uint32_t value, int n)
{
    s->last_read_offset = ~0u;
    if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) != PARA_CTR_INIT)
        return;
    // The low byte goes first: a 16-bit 0x1234 is sent as 0x34, 0x12.
    uint8_t buf[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    parallel_epp_transfer(s, CHARDEV_IOCTL_PP_EPP_WRITE, buf, n);
}

static uint32_t parallel_epp_read_n(ParallelPort *s, int n)
{
    // If the control signals do not allow an EPP read, the guest gets all ones in the width it
    // asked for.
    uint8_t buf[4] = {0xff, 0xff, 0xff, 0xff};
    if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == (PARA_CTR_DIR | PARA_CTR_INIT))
        parallel_epp_transfer(s, CHARDEV_IOCTL_PP_EPP_READ, buf, n);
    uint32_t v = 0;
    // Rebuilds the value from the last byte down, the reverse of the write order: 0x34, 0x12 gives
    // 0x1234.
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | buf[i];
    return v;
}

// The wide handlers are registered only at base + 4, the EPP data register, so they need not look
// at the port.
static void parallel_epp_write16(void *opaque, uint32_t port, uint32_t value)
{
    parallel_epp_write_n((ParallelPort *)opaque, value, 2);
}
static void parallel_epp_write32(void *opaque, uint32_t port, uint32_t value)
{
    parallel_epp_write_n((ParallelPort *)opaque, value, 4);
}
static uint32_t parallel_epp_read16(void *opaque, uint32_t port)
{
    return parallel_epp_read_n((ParallelPort *)opaque, 2);
}
static uint32_t parallel_epp_read32(void *opaque, uint32_t port)
{
    return parallel_epp_read_n((ParallelPort *)opaque, 4);
}

// Registers at base + 0x400 are claimed for a pass-through port but do nothing: writes are dropped
// and reads give 0xff.
static void parallel_ecp_port_write(void *opaque, uint32_t port, uint32_t value) {}
static uint32_t parallel_ecp_port_read(void *opaque, uint32_t port) { return 0xff; }

// ---- Reset and creation (no saved state) -------------------------------------------------

static void parallel_reset_state(void *opaque)
{
    ParallelPort *s = (ParallelPort *)opaque;
    s->datar = 0xff;
    s->dataw = 0xff;
    s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR | PARA_STS_TMOUT;
    s->control = 0xc0 | PARA_CTR_SELECT | PARA_CTR_INIT;
    s->irq_pending = 0;
    // hw_driver is consulted only during creation, so clearing it on a later reset does not change
    // which handlers serve the port.
    s->hw_driver = 0;
    s->epp_timeout = 0;
    s->last_read_offset = ~0u;
}

static ParallelPort *parallel_new(IrqLine *line, CharDevice *chr)
{
    ParallelPort *s = mem_new_zeroed<ParallelPort>();
    s->irq = line;
    s->chr = chr;
    // Reset runs before the caller probes the device; the other way round it would wipe the result
    // of the probe.
    parallel_reset_state(s);
    reset_handler_add(parallel_reset_state, s);
    return s;
}

ParallelPort *parallel_create(uint32_t io_base, IrqLine *line, CharDevice *chr)
{
    ParallelPort *s = parallel_new(line, chr);
    uint8_t status = 0;
    // A device that answers this status request is a host port and gets the pass-through handlers;
    // with others the port is emulated.
    if (chardev_ioctl(chr, CHARDEV_IOCTL_PP_READ_STATUS, &status) == 0) {
        s->hw_driver = 1;
        s->status = status;
    }
    if (s->hw_driver) {
        register_ioport_write(io_base, 8, 1, parallel_passthrough_write, s);
        register_ioport_read(io_base, 8, 1, parallel_passthrough_read, s);
        // Accesses of 2 and 4 bytes at the EPP data register move as one transfer, while single
        // bytes use the handlers above.
        register_ioport_write(io_base + 4, 1, 2, parallel_epp_write16, s);
        register_ioport_read(io_base + 4, 1, 2, parallel_epp_read16, s);
        register_ioport_write(io_base + 4, 1, 4, parallel_epp_write32, s);
        register_ioport_read(io_base + 4, 1, 4, parallel_epp_read32, s);
        register_ioport_write(io_base + 0x400, 8, 1, parallel_ecp_port_write, s);
        register_ioport_read(io_base + 0x400, 8, 1, parallel_ecp_port_read, s);
    } else {
        register_ioport_write(io_base, 8, 1, parallel_emulated_write, s);
        register_ioport_read(io_base, 8, 1, parallel_emulated_read, s);
    }
    return s;
}

// ---- Memory-mapped variant (always emulated) -------------------------------------------

static uint32_t parallel_mmio_read(void *opaque, phys_addr_t addr)
{
    ParallelPort *s = (ParallelPort *)opaque;
    // With a shift of 2, offset 8 selects register 2, the control register.
    return parallel_emulated_read(s, (uint32_t)((addr >> s->reg_shift) & 7));
}
static void parallel_mmio_write8(void *opaque, phys_addr_t addr, uint32_t value)
{
    ParallelPort *s = (ParallelPort *)opaque;
    parallel_emulated_write(s, (uint32_t)((addr >> s->reg_shift) & 7), value & 0xff);
}
// The wider variants differ only in their mask, and parallel_emulated_write keeps just the low
// byte, so each access writes one register.
static void parallel_mmio_write16(void *opaque, phys_addr_t addr, uint32_t value)
{
    ParallelPort *s = (ParallelPort *)opaque;
    parallel_emulated_write(s, (uint32_t)((addr >> s->reg_shift) & 7), value & 0xffff);
}
static void parallel_mmio_write32(void *opaque, phys_addr_t addr, uint32_t value)
{
    ParallelPort *s = (ParallelPort *)opaque;
    parallel_emulated_write(s, (uint32_t)((addr >> s->reg_shift) & 7), value);
}

ParallelPort *parallel_mmio_create(phys_addr_t base, int reg_shift, IrqLine *line, CharDevice *chr)
{
    ParallelPort *s = parallel_new(line, chr);
    // Set before the range is mapped, because the handlers use it to find the register. No probe
    // is made, so even a host port device is driven as an emulated printer.
    s->reg_shift = reg_shift;
    IoMemReadFn *const reads[3] = {parallel_mmio_read, parallel_mmio_read, parallel_mmio_read};
    IoMemWriteFn *const writes[3] = {parallel_mmio_write8, parallel_mmio_write16, parallel_mmio_write32};
    int code = register_io_slot(reads, writes, s);
    // Eight registers at the chosen spacing: a shift of 2 covers 32 bytes.
    map_physical_range(base, 8u << reg_shift, (uint32_t)code, 0);
    return s;
}
