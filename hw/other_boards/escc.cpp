// ESCC dual serial controller with Sun keyboard and mouse channels
#include "hw/other_boards/escc.h"

#include <cerrno>
#include <cstddef>

#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/sysbus.h"
#include "hw/bus/vdev_props.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/chardev.h"
#include "runtime/input.h"
#include "runtime/main_loop.h"

// Emulates a two-channel serial controller in which a channel can be a serial port, a Sun keyboard
// or a Sun mouse. Guest accesses arrive in escc_mem_write and escc_mem_read, where a control write
// selects a register and the next control access uses it. Input comes from character device
// callbacks or from host input events that fill a per-channel queue, and both routes meet in
// serial_receive_byte, which raises the receive interrupt. The channels share vector and pending
// registers, so the interrupt code reaches across through otherchn. Properties have to be set
// before escc_init, which copies them into the channels.
enum { CHN_A = 0, CHN_B = 1 };
enum { QUEUE_SIZE = 256 };

// One channel's registers, interrupt state and input source. The wiring (irq, chn, type, otherchn,
// chr, disabled, clock) is set once in escc_init and survives escc_reset_chn, which clears the
// rest.
struct EsccChannel {
    IrqLine *irq;
    uint32_t reg;             // register pointer, 0-15
    uint32_t rxint, txint;    // interrupts pending
    // Which pending interrupt currently owns the vector. The set functions claim one flag only
    // while the other is clear, so a later interrupt of the other kind stays pending without
    // replacing the vector.
    uint32_t rxint_under_svc, txint_under_svc;
    int chn;                  // CHN_A or CHN_B
    int type;                 // ESCC_SERIAL, ESCC_KBD, ESCC_MOUSE
    // Set for both channels at the end of escc_init; the interrupt functions dereference it
    // without a null check.
    EsccChannel *otherchn;
    uint8_t rx, tx;           // last received and transmitted bytes
    uint8_t wregs[16];
    uint8_t rregs[16];
    int rptr, wptr, count;    // input queue of the keyboard and mouse; not saved
    uint8_t queue[QUEUE_SIZE];
    CharDevice *chr;          // or null
    // led_mode is 1 while the byte after a set-LEDs command is awaited. In caps_state and
    // num_state bit 0 flips on a host press and bit 1 on a host release, so the pair counts
    // through two full key strokes.
    int e0_mode, led_mode, caps_state, num_state;   // Sun keyboard
    int disabled;
    int clock;                // frequency / 2
};

// The fields after chn are filled from device properties before init. The SysBusDevice is
// converted to EsccState by a plain cast, hence its place at offset 0.
struct EsccState {
    SysBusDevice busdev;      // must stay first
    EsccChannel chn[2];       // 0 channel B, 1 channel A
    uint32_t it_shift;
    int mmio_index;
    uint32_t disabled;
    uint32_t frequency;
    CharDevice *chr_b, *chr_a;        // properties "chrB", "chrA"
    uint32_t chn_b_type, chn_a_type;  // properties "chnBtype", "chnAtype"
};
static_assert(offsetof(EsccState, busdev) == 0);

// Register bits.
enum {
    // W_CMD_CMD is the mask of the command field and W_CMD_CLR_IUS a command with all its bits
    // set, so the two have the same value. W_MINTR_RST and W_MINTR_RST_ALL are paired the same
    // way.
    W_CMD_PTR_HI = 0x08, W_CMD_CMD = 0x38, W_CMD_TXPNDCLR = 0x28, W_CMD_CLR_IUS = 0x38,
    W_INTR_TXINTEN = 0x02, W_INTR_RXMODE = 0x18, W_INTR_RXINT1ST = 0x08, W_INTR_RXINTALL = 0x10,
    W_RXCTRL_RXEN = 0x01,
    W_TXCTRL1_PAR_EN = 0x01, W_TXCTRL1_PAR_EVEN = 0x02, W_TXCTRL1_STOP = 0x0c, W_TXCTRL1_CLKMSK = 0xc0,
    W_TXCTRL2_TXEN = 0x08, W_TXCTRL2_BITS = 0x60,
    W_MINTR_RST = 0xc0, W_MINTR_RST_B = 0x40, W_MINTR_RST_A = 0x80, W_MINTR_RST_ALL = 0xc0,
    W_MINTR_STATUSHI = 0x10,
    W_EXTINT_BRKIE = 0x80,
    R_STATUS_RXAV = 0x01, R_STATUS_TXEMPTY = 0x04, R_STATUS_BRK = 0x80,
    R_SPEC_ALLSENT = 0x01,
    INTR_TXINTB = 0x02, INTR_RXINTB = 0x04, INTR_TXINTA = 0x10, INTR_RXINTA = 0x20,
};
enum { W_CMD = 0, W_INTR = 1, W_RXCTRL = 3, W_TXCTRL1 = 4, W_TXCTRL2 = 5, W_MINTR = 9,
       W_BRGLO = 12, W_BRGHI = 13, W_EXTINT = 15 };
enum { R_STATUS = 0, R_SPEC = 1, R_IVEC = 2, R_INTR = 3 };

// Tells whether this channel has an interrupt both pending and enabled. The two receive modes
// tested are treated alike; with the other two values of the mode field a received byte stays
// pending in rxint but does not drive the line. A break is taken from the status register and has
// no pending flag of its own.
static int escc_irq_condition(EsccChannel *s)
{
    int rxmode = s->wregs[W_INTR] & W_INTR_RXMODE;
    return ((s->wregs[W_INTR] & W_INTR_TXINTEN) && s->txint) ||
           ((rxmode == W_INTR_RXINT1ST || rxmode == W_INTR_RXINTALL) && s->rxint) ||
           ((s->wregs[W_EXTINT] & W_EXTINT_BRKIE) && (s->rregs[R_STATUS] & R_STATUS_BRK));
}

// The level is the OR of both channels. When both are wired to one line, as escc_create_sun_input
// does, clearing one channel's interrupt must not drop the line while the other still needs it.
static void escc_update_irq(EsccChannel *s)
{
    irq_line_set(s->irq, escc_irq_condition(s) || escc_irq_condition(s->otherchn));
}

// Vectors live in channel B's RR2, the pending bits in channel A's RR3.
static EsccChannel *chan_b(EsccChannel *s) { return s->chn == CHN_B ? s : s->otherchn; }
// Either channel may be passed in: the function returns s itself when it is already the wanted
// one, so callers need not know which side they are on.
static EsccChannel *chan_a(EsccChannel *s) { return s->chn == CHN_A ? s : s->otherchn; }

// Both arguments carry the same three-bit status, in bits 6-4 for status_hi and mirrored into bits
// 3-1 for status_lo. For example 0x30 (bits 4 and 5) becomes 0x0c (bits 3 and 2). The pair 0x60
// and 0x06 is what the clear functions store when nothing is left to report.
static void escc_vector(EsccChannel *s, uint8_t status_hi, uint8_t status_lo)
{
    chan_b(s)->rregs[R_IVEC] = (s->wregs[W_MINTR] & W_MINTR_STATUSHI) ? status_hi : status_lo;
}

static void set_txint(EsccChannel *s);
static void set_rxint(EsccChannel *s);

static void set_rxint(EsccChannel *s)
{
    s->rxint = 1;
    // A transmit interrupt in service keeps its vector. The receive interrupt is still recorded in
    // rxint and in the pending bits, and clr_txint calls this function again to give it the
    // vector.
    if (!s->txint_under_svc) {
        s->rxint_under_svc = 1;
        if (s->chn == CHN_A)
            escc_vector(s, 0x30, 0x0c);
        else
            escc_vector(s, 0x20, 0x04);
    }
    chan_a(s)->rregs[R_INTR] |= s->chn == CHN_A ? INTR_RXINTA : INTR_RXINTB;
    escc_update_irq(s);
}

static void set_txint(EsccChannel *s)
{
    s->txint = 1;
    // Mirror of the test in set_rxint: a receive interrupt in service keeps the vector, and
    // clr_rxint hands it over later.
    if (!s->rxint_under_svc) {
        s->txint_under_svc = 1;
        if (s->chn == CHN_A)
            escc_vector(s, 0x10, 0x08);
        else
            escc_vector(s, 0x00, 0x00);
    }
    chan_a(s)->rregs[R_INTR] |= s->chn == CHN_A ? INTR_TXINTA : INTR_TXINTB;
    escc_update_irq(s);
}

static void clr_rxint(EsccChannel *s)
{
    s->rxint = 0;
    // Has to be cleared before set_txint runs below, because that function claims the vector only
    // when no receive interrupt is in service.
    s->rxint_under_svc = 0;
    escc_vector(s, 0x60, 0x06);
    chan_a(s)->rregs[R_INTR] &= s->chn == CHN_A ? ~INTR_RXINTA : ~INTR_RXINTB;
    // A transmit interrupt that waited behind the receive one now replaces the idle vector stored
    // above. Doing this before the vector write would lose its status.
    if (s->txint)
        set_txint(s);
    escc_update_irq(s);
}

static void clr_txint(EsccChannel *s)
{
    s->txint = 0;
    s->txint_under_svc = 0;
    escc_vector(s, 0x60, 0x06);
    chan_a(s)->rregs[R_INTR] &= s->chn == CHN_A ? ~INTR_TXINTA : ~INTR_TXINTB;
    // Same handover in the other direction. txint_under_svc is already 0 here, so set_rxint can
    // take the vector.
    if (s->rxint)
        set_rxint(s);
    escc_update_irq(s);
}

// Common end of all input. Keyboard and mouse pass 0 as ch, because their real bytes wait in the
// queue and escc_mem_read takes them from there, not from rx.
static void serial_receive_byte(EsccChannel *s, int ch)
{
    s->rregs[R_STATUS] |= R_STATUS_RXAV;
    s->rx = (uint8_t)ch;
    set_rxint(s);
}

static void clear_queue(EsccChannel *s)
{
    s->rptr = s->wptr = s->count = 0;
}

// Appends one byte and signals it. When all 256 slots are taken the new byte is dropped and the
// older ones stay; count, not the two indexes, tells a full queue from an empty one, since rptr
// equals wptr in both cases.
static void put_queue(EsccChannel *s, int b)
{
    if (s->count >= QUEUE_SIZE)
        return;
    s->queue[s->wptr] = (uint8_t)b;
    s->wptr = (s->wptr + 1) % QUEUE_SIZE;
    s->count++;
    serial_receive_byte(s, 0);
}

// Takes the oldest byte, or gives 0 when the queue is empty. If bytes remain it signals reception
// again, so the guest gets a fresh interrupt for the next one; with three bytes queued, the first
// two reads re-raise it and the third does not.
static uint8_t get_queue(EsccChannel *s)
{
    uint8_t val = 0;
    if (s->count) {
        val = s->queue[s->rptr];
        s->rptr = (s->rptr + 1) % QUEUE_SIZE;
        s->count--;
    }
    if (s->count > 0)
        serial_receive_byte(s, 0);
    return val;
}

static void escc_reset_chn(EsccChannel *s)
{
    s->reg = 0;
    for (int i = 0; i < 16; i++) {
        s->rregs[i] = 0;
        s->wregs[i] = 0;
    }
    s->wregs[W_TXCTRL1] = 0x04;   // 1 stop bit
    s->wregs[W_MINTR] = 0xc0;     // hardware reset
    s->wregs[11] = 0x08;          // clock from the baud-rate generator
    s->wregs[14] = 0x30;
    s->wregs[W_EXTINT] = 0xf8;
    // Uses the disabled flag, so escc_init copies that property into the channel before it calls
    // escc_reset. Both values include R_STATUS_TXEMPTY, so the transmitter reads as ready from the
    // start.
    s->rregs[R_STATUS] = s->disabled ? 0x7c : 0x44;
    s->rregs[R_SPEC] = 0x07;      // all sent, 8-bit residue code
    s->rx = s->tx = 0;
    s->rxint = s->txint = 0;
    s->rxint_under_svc = s->txint_under_svc = 0;
    s->e0_mode = s->led_mode = s->caps_state = s->num_state = 0;
    // Resets the indexes and the count but leaves the old bytes in the array, where they can no
    // longer be reached.
    clear_queue(s);
}

static void escc_reset(void *opaque)
{
    EsccState *s = (EsccState *)opaque;
    escc_reset_chn(&s->chn[0]);
    escc_reset_chn(&s->chn[1]);
}

// Derives the host line settings from the whole set of registers. It runs after a write to any of
// WR4, WR5, WR12 or WR13, so while a guest programs the two baud bytes one after the other the
// host sees an intermediate speed too.
static void escc_update_parameters(EsccChannel *s)
{
    if (!s->chr || s->type != ESCC_SERIAL)
        return;
    CharSerialParams ssp;
    if (s->wregs[W_TXCTRL1] & W_TXCTRL1_PAR_EN)
        ssp.parity = (s->wregs[W_TXCTRL1] & W_TXCTRL1_PAR_EVEN) ? 'E' : 'O';
    else
        ssp.parity = 'N';
    ssp.stop_bits = (s->wregs[W_TXCTRL1] & W_TXCTRL1_STOP) == W_TXCTRL1_STOP ? 2 : 1;
    // The codes do not rise with the size: 0x20 means 7 bits and 0x40 means 6.
    switch (s->wregs[W_TXCTRL2] & W_TXCTRL2_BITS) {
    case 0x00: ssp.data_bits = 5; break;
    case 0x20: ssp.data_bits = 7; break;
    case 0x40: ssp.data_bits = 6; break;
    default: ssp.data_bits = 8; break;
    }
    int constant = s->wregs[W_BRGLO] | s->wregs[W_BRGHI] << 8;
    // The added 2 also keeps the divisor above zero. With a frequency of 4915200 the clock is
    // 2457600; a constant of 14 gives 2457600 / 16 = 153600, and the 0x40 prescaler below divides
    // by 16 again to reach 9600.
    int speed = s->clock / (constant + 2);
    switch (s->wregs[W_TXCTRL1] & W_TXCTRL1_CLKMSK) {
    case 0x40: speed /= 16; break;
    case 0x80: speed /= 32; break;
    case 0xc0: speed /= 64; break;
    }
    ssp.speed = speed;
    chardev_ioctl(s->chr, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &ssp);
}

static void handle_kbd_command(EsccChannel *s, int val)
{
    // This test comes before the switch so that an LED byte which happens to equal a command code,
    // such as 0x01, is swallowed and not run as a command.
    if (s->led_mode) { // the LED byte after 0x0e
        s->led_mode = 0;
        return;
    }
    switch (val) {
    case 0x01: // reset: self-test passed, keyboard type 4
        // Unread key codes are discarded first, so the guest reads the reply from its first byte.
        clear_queue(s);
        put_queue(s, 0xff);
        put_queue(s, 0x04);
        put_queue(s, 0x7f);
        break;
    case 0x0e: // set LEDs
        s->led_mode = 1;
        break;
    case 0x07: // layout
    case 0x0f:
        clear_queue(s);
        put_queue(s, 0xfe);
        put_queue(s, 0x00);
        break;
    }
}

// Address bit it_shift selects data or control and the bit above it the channel. With it_shift 1,
// offset 0 is B control, 2 is B data, 4 is A control and 6 is A data.
static void escc_mem_write(void *opaque, phys_addr_t addr, uint32_t val)
{
    EsccState *serial = (EsccState *)opaque;
    int data = (addr >> serial->it_shift) & 1;
    EsccChannel *s = &serial->chn[(addr >> (serial->it_shift + 1)) & 1];
    val &= 0xff;
    if (data) {
        s->tx = (uint8_t)val;
        // With the transmitter disabled the byte goes nowhere, but the status and interrupt below
        // still follow. Transmission takes no emulated time, so the buffer is reported empty
        // within the same write.
        if (s->wregs[W_TXCTRL2] & W_TXCTRL2_TXEN) {
            if (s->chr)
                chardev_write(s->chr, &s->tx, 1);
            else if (s->type == ESCC_KBD && !s->disabled)
                handle_kbd_command(s, (int)val);
        }
        s->rregs[R_STATUS] |= R_STATUS_TXEMPTY;
        s->rregs[R_SPEC] |= R_SPEC_ALLSENT;
        set_txint(s);
        return;
    }
    uint32_t newreg = 0;
    switch (s->reg) {
    case W_CMD:
        // The low three bits select registers 0-7 and the point-high command adds 8. Writing 0x09
        // gives 1 | 8 = 9, while writing 0x05 selects register 5.
        newreg = val & 7;
        switch (val & W_CMD_CMD) {
        case W_CMD_PTR_HI:
            newreg |= 8;
            break;
        case W_CMD_TXPNDCLR:
            clr_txint(s);
            break;
        case W_CMD_CLR_IUS:
            // At most one interrupt is ended per command. If the other kind is pending, the clear
            // function at once puts it in service, so it takes a second command to end that one.
            if (s->rxint_under_svc)
                clr_rxint(s);
            else if (s->txint_under_svc)
                clr_txint(s);
            break;
        }
        break;
    case W_TXCTRL1:
    case W_TXCTRL2:
        s->wregs[s->reg] = (uint8_t)val;
        escc_update_parameters(s);
        break;
    case W_BRGLO:
    case W_BRGHI:
        s->wregs[s->reg] = (uint8_t)val;
        // Copied to the read side as well, so the guest can read the baud constant back.
        s->rregs[s->reg] = (uint8_t)val;
        escc_update_parameters(s);
        break;
    case W_MINTR:
        switch (val & W_MINTR_RST) {
        case W_MINTR_RST_B:
            escc_reset_chn(&serial->chn[0]);
            return;
        case W_MINTR_RST_A:
            escc_reset_chn(&serial->chn[1]);
            return;
        case W_MINTR_RST_ALL:
            escc_reset(serial);
            return;
        }
        s->wregs[W_MINTR] = (uint8_t)val;
        break;
    default:
        s->wregs[s->reg] = (uint8_t)val;
        break;
    }
    // A selection lasts for one access: after a write to any other register the pointer falls back
    // to 0, where the next control write is again taken as a command.
    s->reg = s->reg == W_CMD ? newreg : 0;
}

static uint32_t escc_mem_read(void *opaque, phys_addr_t addr)
{
    EsccState *serial = (EsccState *)opaque;
    int data = (addr >> serial->it_shift) & 1;
    EsccChannel *s = &serial->chn[(addr >> (serial->it_shift + 1)) & 1];
    uint32_t ret;
    if (!data) {
        ret = s->rregs[s->reg];
        // Reading uses up the selection too, so a control read without a preceding pointer write
        // returns the status register.
        s->reg = 0;
        return ret;
    }
    // Status and interrupt are cleared before get_queue, which may set both again for the next
    // queued byte. In the reverse order that new signal would be wiped out and the rest of the
    // queue would stall.
    s->rregs[R_STATUS] &= ~R_STATUS_RXAV;
    clr_rxint(s);
    if (s->type == ESCC_KBD || s->type == ESCC_MOUSE)
        ret = get_queue(s);
    else
        ret = s->rx;
    // RXAV is clear now, so serial_can_receive can accept again; this call tells the character
    // device to offer waiting input.
    if (s->chr)
        chardev_accept_input(s->chr);
    return ret;
}

// The result is 0 or 1, which matches serial_receive taking buf[0] alone. Until the guest reads
// the data register, RXAV holds back the next byte so that rx is not overwritten.
static int serial_can_receive(void *opaque)
{
    EsccChannel *s = (EsccChannel *)opaque;
    return (s->wregs[W_RXCTRL] & W_RXCTRL_RXEN) && !(s->rregs[R_STATUS] & R_STATUS_RXAV);
}

static void serial_receive(void *opaque, const uint8_t *buf, int size)
{
    serial_receive_byte((EsccChannel *)opaque, buf[0]);
}

static void serial_event(void *opaque, int event)
{
    EsccChannel *s = (EsccChannel *)opaque;
    if (event == CHARDEV_EVENT_BREAK) {
        s->rregs[R_STATUS] |= R_STATUS_BRK;
        escc_update_irq(s);
    }
}

// Sun type-4 key codes by PC set-1 make code, plain and after 0xe0.
static const uint8_t keycodes[128] = {
    0x7f, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2b, 0x35,
    0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x59, 0x4c, 0x4d, 0x4e,
    0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x2a, 0x63, 0x58, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x2f, 0x13, 0x79, 0x77, 0x05, 0x06, 0x08, 0x0a, 0x0c,
    0x0e, 0x10, 0x11, 0x12, 0x07, 0x62, 0x17, 0x44, 0x45, 0x46, 0x47, 0x5b, 0x5c, 0x5d, 0x7d, 0x70,
    0x71, 0x72, 0x5e, 0x32, 0x00, 0x00, 0x7c, 0x09, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x5a, 0x00, 0x2e, 0x16, 0x0d, 0x6f, 0x34, 0x14, 0x60, 0x18, 0x1c, 0x4a, 0x1b, 0x7b, 0x2c, 0x42,
    0x00, 0x2d, 0x02, 0x04, 0x30, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x7a, 0x43,
};
static const uint8_t e0_keycodes[128] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5a, 0x4c, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x6d, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x45, 0x46, 0x00, 0x5b, 0x00, 0x5d, 0x00, 0x70,
    0x71, 0x72, 0x5e, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x03, 0x19, 0x1a, 0x31, 0x34, 0x48, 0x49, 0x61, 0x63, 0x6f, 0x76, 0x78, 0x7a, 0x43, 0x00,
};

static void sunkbd_event(void *opaque, int ch)
{
    EsccChannel *s = (EsccChannel *)opaque;
    // The prefix produces no output itself. It is remembered until the next code, which is then
    // looked up in e0_keycodes.
    if (ch == 0xe0) {
        s->e0_mode = 1;
        return;
    }
    int release = ch & 0x80;
    // Lock keys toggle on the keyboard: it sees a press on the first press
    // and a release on the second release only.
    switch (ch) {
    // Trace for two strokes from 0: press gives 1 and is sent, release gives 3 and is swallowed,
    // the second press gives 2 and is swallowed, the second release gives 0 and is sent.
    case 0x3a: // caps lock press
        s->caps_state ^= 1;
        if (s->caps_state == 2)
            return;
        break;
    case 0x45: // num lock press
        s->num_state ^= 1;
        if (s->num_state == 2)
            return;
        break;
    case 0xba: // caps lock release
        s->caps_state ^= 2;
        if (s->caps_state == 3)
            return;
        break;
    case 0xc5: // num lock release
        s->num_state ^= 2;
        if (s->num_state == 3)
            return;
        break;
    }
    // Bit 7 is masked off for the lookup, since the tables have 128 entries, and put back from
    // release afterwards. A release code 0x9e therefore uses index 0x1e and is queued with 0x80
    // set.
    ch = s->e0_mode ? e0_keycodes[ch & 0x7f] : keycodes[ch & 0x7f];
    s->e0_mode = 0;
    put_queue(s, ch | release);
}

// Turns one host event into five queued bytes: buttons, dx, dy and two zeros. dz is not passed on.
// With no button down the first byte is 0x87; with the left one held it is 0x83.
static void sunmouse_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    EsccChannel *s = (EsccChannel *)opaque;
    int ch = 0x80 | 0x7; // buttons are active low
    if (buttons & 1)
        ch ^= 0x4;       // left
    if (buttons & 4)
        ch ^= 0x2;       // middle
    if (buttons & 2)
        ch ^= 0x1;       // right
    put_queue(s, ch);
    // Limited to what a signed byte can hold before masking: -200 becomes -127 and is sent as
    // 0x81. Masking alone would turn it into a movement the other way.
    dx = dx > 127 ? 127 : dx < -127 ? -127 : dx;
    put_queue(s, dx & 0xff);
    // The vertical direction is reversed between the host event and the mouse packet.
    dy = -dy;
    dy = dy > 127 ? 127 : dy < -127 ? -127 : dy;
    put_queue(s, dy & 0xff);
    put_queue(s, 0);
    put_queue(s, 0);
}

// Serves both saving and loading, so the order and width of these calls are the stream format. Any
// change needs a new version number and a test like the one for version 2.
static void escc_channel_walk(StateStream *f, EsccChannel *s, StateDir dir, int version)
{
    // Holds a place in the format: written as 0, and discarded on load.
    uint32_t zero = 0;
    walk_u32(f, dir, &zero);
    walk_u32(f, dir, &s->reg);
    walk_u32(f, dir, &s->rxint);
    walk_u32(f, dir, &s->txint);
    if (version >= 2) {
        walk_u32(f, dir, &s->rxint_under_svc);
        walk_u32(f, dir, &s->txint_under_svc);
    }
    walk_u8(f, dir, &s->rx);
    walk_u8(f, dir, &s->tx);
    walk_bytes(f, dir, s->wregs, 16);
    walk_bytes(f, dir, s->rregs, 16);
}

static void escc_state_save(StateStream *f, void *opaque)
{
    EsccState *s = (EsccState *)opaque;
    escc_channel_walk(f, &s->chn[0], STATE_SAVE, 2);
    escc_channel_walk(f, &s->chn[1], STATE_SAVE, 2);
}

static int escc_state_load(StateStream *f, void *opaque, int version)
{
    EsccState *s = (EsccState *)opaque;
    if (version < 1 || version > 2)
        return -EINVAL;
    // Loading goes into copies, so a short or invalid stream leaves the device as it was. Starting
    // from the live channels keeps the pointers, the queue and, for version 1, the in-service
    // flags that the stream does not contain.
    EsccChannel t[2] = {s->chn[0], s->chn[1]};
    escc_channel_walk(f, &t[0], STATE_LOAD, version);
    escc_channel_walk(f, &t[1], STATE_LOAD, version);
    if (stream_has_error(f))
        return -EIO;
    // The pointer indexes both register files.
    if (t[0].reg > 15 || t[1].reg > 15)
        return -EINVAL;
    s->chn[0] = t[0];
    s->chn[1] = t[1];
    return 0;
}

static int escc_init(SysBusDevice *dev)
{
    EsccState *s = (EsccState *)dev;
    s->chn[0].chr = s->chr_b;
    s->chn[1].chr = s->chr_a;
    s->chn[0].type = (int)s->chn_b_type;
    s->chn[1].type = (int)s->chn_a_type;
    for (int i = 0; i < 2; i++) {
        EsccChannel *c = &s->chn[i];
        // Registration order fixes the numbers used when wiring: interrupt 0 belongs to channel B
        // and interrupt 1 to channel A.
        sysbus_add_irq(dev, &c->irq);
        // Array index and channel number run opposite ways: index 0 gets CHN_B (1) and index 1
        // gets CHN_A (0).
        c->chn = 1 - i;
        c->clock = (int)(s->frequency / 2);
        c->disabled = (int)s->disabled;
        if (c->chr)
            chardev_set_handlers(c->chr, serial_can_receive, serial_receive, serial_event, c);
    }
    s->chn[0].otherchn = &s->chn[1];
    s->chn[1].otherchn = &s->chn[0];
    static IoMemReadFn *const reads[3] = {escc_mem_read, nullptr, nullptr};
    static IoMemWriteFn *const writes[3] = {escc_mem_write, nullptr, nullptr};
    s->mmio_index = register_io_slot(reads, writes, s);
    sysbus_add_mmio(dev, 4u << s->it_shift, s->mmio_index);
    // The mouse is recognised on channel B and the keyboard on channel A, the arrangement
    // escc_create_sun_input sets up.
    if (s->chn[0].type == ESCC_MOUSE)
        mouse_handler_add(sunmouse_event, &s->chn[0], 0, "VEXA Sun Mouse");
    if (s->chn[1].type == ESCC_KBD)
        keyboard_handler_set(sunkbd_event, &s->chn[1]);
    register_state_section("escc", -1, 2, escc_state_save, escc_state_load, s);
    reset_handler_add(escc_reset, s);
    escc_reset(s);
    return 0;
}

// No property has a default here, so both creation functions set all seven. The strings must match
// the names they pass.
static DeviceProperty escc_props[] = {
    VDEV_PROP("frequency", prop_kind_uint32, EsccState, frequency, nullptr),
    VDEV_PROP("it_shift", prop_kind_uint32, EsccState, it_shift, nullptr),
    VDEV_PROP("disabled", prop_kind_uint32, EsccState, disabled, nullptr),
    VDEV_PROP("chrB", prop_kind_ptr, EsccState, chr_b, nullptr),
    VDEV_PROP("chrA", prop_kind_ptr, EsccState, chr_a, nullptr),
    VDEV_PROP("chnBtype", prop_kind_uint32, EsccState, chn_b_type, nullptr),
    VDEV_PROP("chnAtype", prop_kind_uint32, EsccState, chn_a_type, nullptr),
    VDEV_PROP_END,
};

static SysBusDeviceDescriptor escc_descriptor = {
    .vdev = {.name = "escc", .size = sizeof(EsccState), .props = escc_props},
    .init = escc_init,
};

// Mind the argument order: the interrupt lines come B first, the character devices A first.
int escc_create(uint64_t base, IrqLine *irq_b, IrqLine *irq_a, CharDevice *chr_a, CharDevice *chr_b,
                int clock, int it_shift)
{
    DeviceState *dev = vdev_new(nullptr, "escc");
    vdev_prop_put_u32(dev, "disabled", 0);
    vdev_prop_put_u32(dev, "frequency", (uint32_t)clock);
    vdev_prop_put_u32(dev, "it_shift", (uint32_t)it_shift);
    vdev_prop_put_ptr(dev, "chrB", chr_b);
    vdev_prop_put_ptr(dev, "chrA", chr_a);
    vdev_prop_put_u32(dev, "chnBtype", ESCC_SERIAL);
    vdev_prop_put_u32(dev, "chnAtype", ESCC_SERIAL);
    // Runs escc_init, which reads the properties above and creates the interrupts and the region
    // used below.
    vdev_run_init(dev);
    SysBusDevice *s = (SysBusDevice *)dev;
    sysbus_wire_irq(s, 0, irq_b);
    sysbus_wire_irq(s, 1, irq_a);
    if (base)
        sysbus_place_mmio(s, 0, base);
    return ((EsccState *)dev)->mmio_index;
}

void escc_create_sun_input(uint64_t base, IrqLine *irq, int disabled, int clock, int it_shift)
{
    DeviceState *dev = vdev_new(nullptr, "escc");
    vdev_prop_put_u32(dev, "disabled", (uint32_t)disabled);
    vdev_prop_put_u32(dev, "frequency", (uint32_t)clock);
    vdev_prop_put_u32(dev, "it_shift", (uint32_t)it_shift);
    vdev_prop_put_ptr(dev, "chrB", nullptr);
    vdev_prop_put_ptr(dev, "chrA", nullptr);
    vdev_prop_put_u32(dev, "chnBtype", ESCC_MOUSE);
    vdev_prop_put_u32(dev, "chnAtype", ESCC_KBD);
    vdev_run_init(dev);
    SysBusDevice *s = (SysBusDevice *)dev;
    // Both interrupts go to the same line, which relies on escc_update_irq combining the two
    // channels.
    sysbus_wire_irq(s, 0, irq);
    sysbus_wire_irq(s, 1, irq);
    if (base)
        sysbus_place_mmio(s, 0, base);
}

void escc_register(void)
{
    sysbus_register_descriptor(&escc_descriptor);
}
