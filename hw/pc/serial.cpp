// 16550A UART with 16-byte FIFOs on a character device.
#include <cerrno>
#include <cstring>

#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/chardev.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

enum { UART_FIFO_SIZE = 16 };

struct UartFifo {
    uint8_t data[UART_FIFO_SIZE];
    uint8_t count;          // 0-16
    uint8_t trigger;        // receive interrupt level: 1, 4, 8 or 14
    uint8_t read_index;     // 0-15
    uint8_t write_index;    // 0-15
};

struct Uart16550 {
    uint16_t divider;
    uint8_t rbr, thr, tsr;
    uint8_t ier;            // bits 0-3
    uint8_t iir;            // bits 7-6 set while the FIFOs are on
    uint8_t lcr, mcr, lsr, msr, scr;
    uint8_t fcr;            // the sticky bits (mask 0xc9)
    int32_t thr_ipending;   // THR empty, not yet acknowledged
    IrqLine *irq;
    CharDevice *chr;        // not saved
    int32_t last_break;     // not saved
    int32_t reg_shift;      // memory-mapped variant
    int32_t baud_base;
    int32_t tsr_retry;      // 0 normal, 1-4 retrying, -1 drop failed writes at once
    int64_t last_xmit_ts;   // virtual ns; not saved
    UartFifo recv_fifo;     // not saved
    UartFifo xmit_fifo;     // not saved
    ClockTimer *fifo_timeout_timer;
    int32_t timeout_ipending;
    ClockTimer *transmit_timer;
    uint64_t char_transmit_time;   // virtual ns per character
    int32_t poll_msl;       // -1 no modem lines, 0 not polling, 1 polling
    ClockTimer *modem_status_poll;
};

enum {
    UART_LCR_DLAB = 0x80,
    UART_LCR_BREAK = 0x40,
    UART_MCR_LOOP = 0x10,
    UART_MCR_OUT2 = 0x08,
    UART_MCR_RTS = 0x02,
    UART_MCR_DTR = 0x01,
    UART_LSR_DR = 0x01,
    UART_LSR_BI = 0x10,
    UART_LSR_THRE = 0x20,
    UART_LSR_TEMT = 0x40,
    UART_LSR_INT_ANY = 0x1e,
    UART_MSR_CTS = 0x10,
    UART_MSR_DSR = 0x20,
    UART_MSR_RI = 0x40,
    UART_MSR_DCD = 0x80,
    UART_MSR_ANY_DELTA = 0x0f,
    UART_MSR_TERI = 0x04,
    UART_IIR_NO_INT = 0x01,
    UART_IIR_THRI = 0x02,
    UART_IIR_RDI = 0x04,
    UART_IIR_RLSI = 0x06,
    UART_IIR_CTI = 0x0c,
    UART_IIR_MSI = 0x00,
    UART_IIR_FE = 0xc0,
    UART_FCR_FE = 0x01,
    UART_FCR_RFR = 0x02,
    UART_FCR_XFR = 0x04,
    UART_IER_RDI = 0x01,
    UART_IER_THRI = 0x02,
    UART_IER_RLSI = 0x04,
    UART_IER_MSI = 0x08,
};
enum { TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
       TIOCM_RI = 0x080, TIOCM_DSR = 0x100 };
enum { MAX_XMIT_RETRY = 4 };

// ---- FIFOs -------------------------------------------------------------------------

// A full FIFO drops the new byte, as the chip's overrun does: neither the
// count nor the indices may ever leave the 16 slots.
static void fifo_put(UartFifo *f, uint8_t byte)
{
    if (f->count >= UART_FIFO_SIZE)
        return;
    f->data[f->write_index] = byte;
    f->write_index = (uint8_t)((f->write_index + 1) % UART_FIFO_SIZE);
    f->count++;
}

static uint8_t fifo_get(UartFifo *f)
{
    if (f->count == 0)
        return 0;
    uint8_t v = f->data[f->read_index];
    f->read_index = (uint8_t)((f->read_index + 1) % UART_FIFO_SIZE);
    f->count--;
    return v;
}

static void fifo_clear(UartFifo *f)
{
    memset(f->data, 0, sizeof(f->data));
    f->count = 0;
    f->read_index = 0;
    f->write_index = 0;
}

static int64_t now_ns(void) { return vexa_read_clock(virtual_clock); }

// ---- Interrupt and line settings -------------------------------------------------------

static void uart_update_interrupt(Uart16550 *s)
{
    uint8_t code = UART_IIR_NO_INT;
    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY)) {
        code = UART_IIR_RLSI;
    } else if ((s->ier & UART_IER_RDI) && s->timeout_ipending) {
        code = UART_IIR_CTI;
    } else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR)) {
        if (!(s->fcr & UART_FCR_FE) || s->recv_fifo.count >= s->recv_fifo.trigger)
            code = UART_IIR_RDI;
        // below the trigger level no lower-priority source is looked at
    } else if ((s->ier & UART_IER_THRI) && s->thr_ipending) {
        code = UART_IIR_THRI;
    } else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA)) {
        code = UART_IIR_MSI;
    }
    s->iir = (uint8_t)(code | (s->iir & 0xf0));
    irq_line_set(s->irq, code != UART_IIR_NO_INT);
}

static void uart_apply_line_settings(Uart16550 *s)
{
    if (s->divider == 0)
        return;
    int parity = !(s->lcr & 0x08) ? 'N' : (s->lcr & 0x10) ? 'E' : 'O';
    int stop_bits = (s->lcr & 0x04) ? 2 : 1;
    int data_bits = (s->lcr & 0x03) + 5;
    int speed = s->baud_base / s->divider;
    if (speed < 1)
        speed = 1;   // a small baud base with a large divider: the slowest line
    int frame = data_bits + stop_bits + (parity != 'N' ? 1 : 0);
    s->char_transmit_time = (uint64_t)(ticks_per_second / speed) * (uint64_t)frame;
    CharSerialParams p = {speed, parity, data_bits, stop_bits};
    chardev_ioctl(s->chr, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &p);
}

static void uart_poll_modem_lines(void *opaque)
{
    Uart16550 *s = (Uart16550 *)opaque;
    vexa_cancel_timer(s->modem_status_poll);
    int flags = 0;
    if (chardev_ioctl(s->chr, CHARDEV_IOCTL_SERIAL_GET_TIOCM, &flags) == CHARDEV_ENOTSUP) {
        s->poll_msl = -1;
        return;
    }
    uint8_t old = s->msr;
    uint8_t lines = (uint8_t)(((flags & TIOCM_CTS) ? UART_MSR_CTS : 0) |
                              ((flags & TIOCM_DSR) ? UART_MSR_DSR : 0) |
                              ((flags & TIOCM_CAR) ? UART_MSR_DCD : 0) |
                              ((flags & TIOCM_RI) ? UART_MSR_RI : 0));
    s->msr = (uint8_t)((s->msr & 0x0f) | lines);
    if (s->msr != old) {
        s->msr |= (uint8_t)(((s->msr ^ old) >> 4) & 0x0f);
        // Only the trailing edge of RI counts.
        if ((s->msr & UART_MSR_TERI) && !((old & UART_MSR_RI) && !(s->msr & UART_MSR_RI)))
            s->msr &= (uint8_t)~UART_MSR_TERI;
        uart_update_interrupt(s);
    }
    if (s->poll_msl)
        vexa_arm_timer(s->modem_status_poll, now_ns() + ticks_per_second / 100);
}

// ---- Receive and transmit ------------------------------------------------------------

static void uart_receive_bytes(void *opaque, const uint8_t *buf, int n)
{
    Uart16550 *s = (Uart16550 *)opaque;
    if (n <= 0)
        return;
    if (s->fcr & UART_FCR_FE) {
        for (int i = 0; i < n; i++)
            fifo_put(&s->recv_fifo, buf[i]);
        s->lsr |= UART_LSR_DR;
        vexa_arm_timer(s->fifo_timeout_timer, now_ns() + (int64_t)s->char_transmit_time * 4);
    } else {
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    uart_update_interrupt(s);
}

static int uart_receive_room(void *opaque)
{
    Uart16550 *s = (Uart16550 *)opaque;
    if (!(s->fcr & UART_FCR_FE))
        return (s->lsr & UART_LSR_DR) ? 0 : 1;
    int count = s->recv_fifo.count;
    if (count >= UART_FIFO_SIZE)
        return 0;
    if (count <= s->recv_fifo.trigger)
        return s->recv_fifo.trigger - count;
    return 1;
}

static void uart_chardev_event(void *opaque, int event)
{
    Uart16550 *s = (Uart16550 *)opaque;
    if (event != CHARDEV_EVENT_BREAK)
        return;
    s->rbr = 0;
    fifo_put(&s->recv_fifo, 0);
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    uart_update_interrupt(s);
}

static void uart_fifo_timeout(void *opaque)
{
    Uart16550 *s = (Uart16550 *)opaque;
    if (s->recv_fifo.count) {
        s->timeout_ipending = 1;
        uart_update_interrupt(s);
    }
}

static void uart_transmit(void *opaque)
{
    Uart16550 *s = (Uart16550 *)opaque;
    int64_t start = now_ns();
    if (s->tsr_retry <= 0) {
        if (s->fcr & UART_FCR_FE) {
            s->tsr = fifo_get(&s->xmit_fifo);
            if (!s->xmit_fifo.count)
                s->lsr |= UART_LSR_THRE;
        } else {
            s->tsr = s->thr;
            s->lsr |= UART_LSR_THRE;
        }
    }
    if (s->mcr & UART_MCR_LOOP) {
        uart_receive_bytes(s, &s->tsr, 1);
    } else if (chardev_write(s->chr, &s->tsr, 1) == 1) {
        s->tsr_retry = 0;
    } else if (s->tsr_retry > 0 && s->tsr_retry <= MAX_XMIT_RETRY) {
        s->tsr_retry++;
        vexa_arm_timer(s->transmit_timer, start + (int64_t)s->char_transmit_time);
        return;
    } else if (s->poll_msl < 0) {
        s->tsr_retry = -1;   // the byte is dropped, and later failures at once
    }
    s->last_xmit_ts = now_ns();
    if (!(s->lsr & UART_LSR_THRE))
        vexa_arm_timer(s->transmit_timer, s->last_xmit_ts + (int64_t)s->char_transmit_time);
    if (s->lsr & UART_LSR_THRE) {
        s->lsr |= UART_LSR_TEMT;
        s->thr_ipending = 1;
        uart_update_interrupt(s);
    }
}

// ---- Register decode ---------------------------------------------------------------

static void uart_fcr_write(Uart16550 *s, uint8_t value)
{
    if (value == s->fcr)
        return;
    if ((value ^ s->fcr) & UART_FCR_FE)
        value |= UART_FCR_RFR | UART_FCR_XFR;   // toggling the enable flushes both
    if (value & UART_FCR_RFR) {
        vexa_cancel_timer(s->fifo_timeout_timer);
        s->timeout_ipending = 0;
        fifo_clear(&s->recv_fifo);
    }
    if (value & UART_FCR_XFR)
        fifo_clear(&s->xmit_fifo);
    if (value & UART_FCR_FE) {
        static const uint8_t levels[4] = {1, 4, 8, 14};
        s->iir |= UART_IIR_FE;
        s->recv_fifo.trigger = levels[value >> 6];
    } else {
        s->iir &= 0x3f;
    }
    s->fcr = value & 0xc9;
    uart_update_interrupt(s);
}

static void uart_register_write(Uart16550 *s, int reg, uint32_t value)
{
    value &= 0xff;
    switch (reg & 7) {
    case 0: // THR, or divider low byte
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = (uint16_t)((s->divider & 0xff00) | value);
            uart_apply_line_settings(s);
            break;
        }
        s->thr = (uint8_t)value;
        if (s->fcr & UART_FCR_FE) {
            fifo_put(&s->xmit_fifo, (uint8_t)value);
            s->lsr &= (uint8_t)~(UART_LSR_THRE | UART_LSR_TEMT);
        } else {
            s->lsr &= (uint8_t)~UART_LSR_THRE;
        }
        s->thr_ipending = 0;
        uart_update_interrupt(s);
        uart_transmit(s);
        break;
    case 1: // IER, or divider high byte
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = (uint16_t)((s->divider & 0x00ff) | value << 8);
            uart_apply_line_settings(s);
            break;
        }
        s->ier = (uint8_t)(value & 0x0f);
        if (s->poll_msl >= 0) {
            if (s->ier & UART_IER_MSI) {
                s->poll_msl = 1;
                uart_poll_modem_lines(s);
            } else {
                vexa_cancel_timer(s->modem_status_poll);
                s->poll_msl = 0;
            }
        }
        if (s->lsr & UART_LSR_THRE) {
            s->thr_ipending = 1;
            uart_update_interrupt(s);
        }
        break;
    case 2: // FCR
        uart_fcr_write(s, (uint8_t)value);
        break;
    case 3: { // LCR
        s->lcr = (uint8_t)value;
        if (s->divider)
            uart_apply_line_settings(s);
        int brk = (value & UART_LCR_BREAK) ? 1 : 0;
        if (brk != s->last_break) {
            s->last_break = brk;
            chardev_ioctl(s->chr, CHARDEV_IOCTL_SERIAL_SET_BREAK, &brk);
        }
        break;
    }
    case 4: { // MCR
        uint8_t old = s->mcr;
        s->mcr = (uint8_t)(value & 0x1f);
        if ((value & UART_MCR_LOOP) || s->poll_msl < 0 || old == s->mcr)
            break;
        int flags = 0;
        chardev_ioctl(s->chr, CHARDEV_IOCTL_SERIAL_GET_TIOCM, &flags);
        flags &= ~(TIOCM_DTR | TIOCM_RTS);
        if (s->mcr & UART_MCR_RTS)
            flags |= TIOCM_RTS;
        if (s->mcr & UART_MCR_DTR)
            flags |= TIOCM_DTR;
        chardev_ioctl(s->chr, CHARDEV_IOCTL_SERIAL_SET_TIOCM, &flags);
        vexa_arm_timer(s->modem_status_poll, now_ns() + (int64_t)s->char_transmit_time);
        break;
    }
    case 5: // LSR
    case 6: // MSR: read-only
        break;
    case 7: // scratch
        s->scr = (uint8_t)value;
        break;
    }
}

static uint32_t uart_register_read(Uart16550 *s, int reg)
{
    uint32_t ret = 0;
    switch (reg & 7) {
    case 0: // RBR, or divider low byte
        if (s->lcr & UART_LCR_DLAB)
            return s->divider & 0xff;
        if (s->fcr & UART_FCR_FE) {
            ret = fifo_get(&s->recv_fifo);
            if (s->recv_fifo.count == 0)
                s->lsr &= (uint8_t)~(UART_LSR_DR | UART_LSR_BI);
            else
                vexa_arm_timer(s->fifo_timeout_timer, now_ns() + (int64_t)s->char_transmit_time * 4);
            s->timeout_ipending = 0;
        } else {
            ret = s->rbr;
            s->lsr &= (uint8_t)~(UART_LSR_DR | UART_LSR_BI);
        }
        uart_update_interrupt(s);
        if (!(s->mcr & UART_MCR_LOOP))
            chardev_accept_input(s->chr);
        return ret;
    case 1: // IER, or divider high byte
        return (s->lcr & UART_LCR_DLAB) ? (uint32_t)(s->divider >> 8) : s->ier;
    case 2: // IIR: reading acknowledges the THR-empty condition
        ret = s->iir;
        s->thr_ipending = 0;
        uart_update_interrupt(s);
        return ret;
    case 3: // LCR
        return s->lcr;
    case 4: // MCR
        return s->mcr;
    case 5: // LSR: reading clears break
        ret = s->lsr;
        if (s->lsr & UART_LSR_BI) {
            s->lsr &= (uint8_t)~UART_LSR_BI;
            uart_update_interrupt(s);
        }
        return ret;
    case 6: // MSR
        if (s->mcr & UART_MCR_LOOP) {
            // OUT2 -> DCD, OUT1 -> RI, RTS -> CTS, DTR -> DSR
            return (uint32_t)(((s->mcr & 0x0c) << 4) | ((s->mcr & 0x02) << 3) | ((s->mcr & 0x01) << 5));
        }
        if (s->poll_msl >= 0)
            uart_poll_modem_lines(s);
        ret = s->msr;
        if (s->msr & UART_MSR_ANY_DELTA) {
            s->msr &= 0xf0;
            uart_update_interrupt(s);
        }
        return ret;
    default: // scratch
        return s->scr;
    }
}

static void uart_port_write(void *opaque, uint32_t port, uint32_t value)
{
    uart_register_write((Uart16550 *)opaque, (int)(port & 7), value);
}

static uint32_t uart_port_read(void *opaque, uint32_t port)
{
    return uart_register_read((Uart16550 *)opaque, (int)(port & 7));
}

// ---- State section -----------------------------------------------------------------

static void uart_state_walk(StateStream *f, StateDir dir, Uart16550 *s, uint8_t *fcr, int version)
{
    if (version >= 2) {
        walk_u16(f, dir, &s->divider);
    } else {
        uint8_t d = (uint8_t)s->divider;
        walk_u8(f, dir, &d);
        s->divider = d;
    }
    walk_u8(f, dir, &s->rbr);
    walk_u8(f, dir, &s->ier);
    walk_u8(f, dir, &s->iir);
    walk_u8(f, dir, &s->lcr);
    walk_u8(f, dir, &s->mcr);
    walk_u8(f, dir, &s->lsr);
    walk_u8(f, dir, &s->msr);
    walk_u8(f, dir, &s->scr);
    if (version >= 3)
        walk_u8(f, dir, fcr);
    else
        *fcr = 0;
}

static void uart_state_save(StateStream *f, void *opaque)
{
    Uart16550 *s = (Uart16550 *)opaque;
    uint8_t fcr = s->fcr;
    uart_state_walk(f, STATE_SAVE, s, &fcr, 3);
}

// The saved FCR goes through the register path, so enabling and flushing
// the FIFOs follow it.
static int uart_state_load(StateStream *f, void *opaque, int version)
{
    Uart16550 *s = (Uart16550 *)opaque;
    if (version < 1 || version > 3)
        return -EINVAL;
    Uart16550 staged = *s;
    uint8_t fcr = 0;
    uart_state_walk(f, STATE_LOAD, &staged, &fcr, version);
    if (stream_has_error(f))
        return -EINVAL;
    *s = staged;
    uart_fcr_write(s, fcr);
    return 0;
}

// ---- Reset and creation --------------------------------------------------------------

static void uart_reset_state(void *opaque)
{
    Uart16550 *s = (Uart16550 *)opaque;
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    s->msr = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
    s->divider = 12;
    s->mcr = UART_MCR_OUT2;
    s->scr = 0;
    s->tsr_retry = 0;
    s->char_transmit_time = (uint64_t)(ticks_per_second / 9600) * 9;
    s->poll_msl = 0;
    fifo_clear(&s->recv_fifo);
    fifo_clear(&s->xmit_fifo);
    s->last_xmit_ts = now_ns();
    s->thr_ipending = 0;
    s->last_break = 0;
    irq_line_lower(s->irq);
}

static void uart_init_common(Uart16550 *s, IrqLine *line, int baud_base, CharDevice *chr)
{
    if (!chr)
        chr = chardev_open("null", "null");
    s->irq = line;
    s->baud_base = baud_base;
    s->chr = chr;
    s->recv_fifo.trigger = 1;
    s->modem_status_poll = vexa_new_timer(virtual_clock, uart_poll_modem_lines, s);
    s->fifo_timeout_timer = vexa_new_timer(virtual_clock, uart_fifo_timeout, s);
    s->transmit_timer = vexa_new_timer(virtual_clock, uart_transmit, s);
    reset_handler_add(uart_reset_state, s);
    uart_reset_state(s);
    chardev_set_handlers(chr, uart_receive_room, uart_receive_bytes, uart_chardev_event, s);
}

Uart16550 *serial_create(uint32_t io_base, IrqLine *line, int baud_base, CharDevice *chr)
{
    Uart16550 *s = mem_new_zeroed<Uart16550>();
    uart_init_common(s, line, baud_base, chr);
    register_state_section("serial", (int)io_base, 3, uart_state_save, uart_state_load, s);
    register_ioport_write(io_base, 8, 1, uart_port_write, s);
    register_ioport_read(io_base, 8, 1, uart_port_read, s);
    return s;
}

// ---- Memory-mapped variant -------------------------------------------------------------

static uint32_t uart_mmio_read(void *opaque, phys_addr_t addr)
{
    Uart16550 *s = (Uart16550 *)opaque;
    return uart_register_read(s, (int)((addr >> s->reg_shift) & 7));
}
static void uart_mmio_write8(void *opaque, phys_addr_t addr, uint32_t value)
{
    Uart16550 *s = (Uart16550 *)opaque;
    uart_register_write(s, (int)((addr >> s->reg_shift) & 7), value & 0xff);
}
static void uart_mmio_write16(void *opaque, phys_addr_t addr, uint32_t value)
{
    Uart16550 *s = (Uart16550 *)opaque;
    uart_register_write(s, (int)((addr >> s->reg_shift) & 7), value & 0xffff);
}
static void uart_mmio_write32(void *opaque, phys_addr_t addr, uint32_t value)
{
    Uart16550 *s = (Uart16550 *)opaque;
    uart_register_write(s, (int)((addr >> s->reg_shift) & 7), value);
}

Uart16550 *uart_mmio_create(phys_addr_t base, int reg_shift, IrqLine *line, int baud_base,
                            CharDevice *chr, int map)
{
    Uart16550 *s = mem_new_zeroed<Uart16550>();
    s->reg_shift = reg_shift;
    uart_init_common(s, line, baud_base, chr);
    register_state_section("serial", (int)base, 3, uart_state_save, uart_state_load, s);
    if (map) {
        IoMemReadFn *const reads[3] = {uart_mmio_read, uart_mmio_read, uart_mmio_read};
        IoMemWriteFn *const writes[3] = {uart_mmio_write8, uart_mmio_write16, uart_mmio_write32};
        int code = register_io_slot(reads, writes, s);
        map_physical_range(base, 8u << reg_shift, (uint32_t)code, 0);
    }
    uart_poll_modem_lines(s);
    return s;
}
