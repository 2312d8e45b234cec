// CSR BlueCore-style Bluetooth chip on a serial line: H4 framing with the
// chip's negotiation, keep-alive and firmware packets, paced output.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/bt/bt.h"
#include "hw/bus/irq.h"
#include "runtime/chardev.h"
#include "runtime/clock.h"

// Emulates a Bluetooth controller chip between a board's serial port and an HciInterface. Bytes
// from the board gather in inpkt until a packet is whole; ordinary commands, ACL and SCO then go
// to the controller, while negotiation, keep-alive and vendor packets are answered here. Those
// answers and the controller's own output share outq, which a timer drains byte by byte at a pace
// taken from the line speed. No byte crosses the line until both control lines are high, and a
// falling reset line discards what is pending and disables the chip again.
enum { CSR_OUT_SPLIT = 4096, CSR_OUT_MAX = 8192, CSR_IN_MAX = 4096 };
enum { CSR_PIN_RESET = 0, CSR_PIN_WAKEUP = 1 };
enum { CSR_MODEM_CTS = 0x20, CSR_MODEM_RTS = 0x04 };
// Line-control commands of the character-device layer.
enum { CSR_IOCTL_SET_PARAMS = 1, CSR_IOCTL_SET_MODEM = 13, CSR_IOCTL_GET_MODEM = 14 };
enum { H4_CMD = 1, H4_ACL = 2, H4_SCO = 3, H4_EVT = 4, H4_NEG = 6, H4_ALIVE = 7 };

struct CsrUartHci {
    // Set when both lines become high and cleared by csrhci_reset, so dropping the wake-up line
    // alone leaves it set.
    int enabled;                // both control lines high
    IrqLine **pins;             // 0 reset, 1 wake-up
    int pin_state;              // bit i = level of line i
    int modem_state;            // CSR_MODEM_*
    CharDevice chr;             // what the board's serial port talks to
    int out_start;
    int out_len;
    // Reading wraps to offset 0 on reaching this point.
    int out_size;               // 4096, more while a packet runs past it
    uint8_t outq[CSR_OUT_MAX];
    uint8_t inpkt[CSR_IN_MAX];
    int in_len;
    int in_hdr;                 // header length with the type byte, INT_MAX unknown
    int in_data;                // whole packet length, INT_MAX unknown
    ClockTimer *out_timer;
    int64_t byte_delay;         // virtual-clock ticks per output byte
    uint8_t bd_addr[6];
    HciInterface *hci;
};

static CsrUartHci *csr_from_chr(CharDevice *chr) { return (CsrUartHci *)chr->backend_state; }

// Queued output and a half-received packet are lost here. The timer is not cancelled: a tick that
// is still armed finds enabled clear or the queue empty and returns. Until the line parameters are
// set, output runs at one byte per second.
static void csrhci_reset(CsrUartHci *s)
{
    s->out_start = 0;
    s->out_len = 0;
    s->out_size = CSR_OUT_SPLIT;
    s->in_len = 0;
    s->byte_delay = ticks_per_second;
    s->enabled = 0;
    s->in_hdr = INT_MAX;
    s->in_data = INT_MAX;
    s->modem_state = CSR_MODEM_CTS;
    memset(s->bd_addr, 0, 6);
}

// Sends at most one byte and re-arms the timer while more are queued. It is the timer callback,
// but is also called directly after a packet is queued, which starts the output. If the front end
// cannot read, the byte stays queued and is tried again one byte_delay later.
static void csrhci_out_tick(void *opaque)
{
    CsrUartHci *s = (CsrUartHci *)opaque;
    if (!s->enabled || !s->out_len)
        return;
    if (s->chr.read && chardev_frontend_can_read(&s->chr)) {
        // The byte is copied and the indices moved before the front end is called, so a reply
        // queued from inside that call finds the queue consistent.
        uint8_t b = s->outq[s->out_start];
        s->out_start++;
        s->out_len--;
        if (s->out_start >= s->out_size) {
            s->out_start = 0;
            s->out_size = CSR_OUT_SPLIT;
        }
        chardev_frontend_receive(&s->chr, &b, 1);
    }
    if (s->out_len)
        vexa_arm_timer(s->out_timer, vexa_read_clock(virtual_clock) + s->byte_delay);
}

// Room for n bytes at the queue's end, or null (with a message) when the
// queue is full: a board that stops reading must not end the program.
static uint8_t *csrhci_out_packet(CsrUartHci *s, int n)
{
    int o = s->out_start + s->out_len;
    uint8_t *dst;
    // Callers fill the room with memcpy, so it must be one piece. With out_start 4000, out_len 50
    // and n 100, the packet takes offsets 4050 to 4149 and out_size becomes 4150; the next packet
    // then has o = 4150 and goes to offset 0.
    if (o < CSR_OUT_SPLIT) {
        if (o + n > CSR_OUT_MAX)
            goto full;
        if (o + n > CSR_OUT_SPLIT)
            s->out_size = o + n;
        dst = s->outq + o;
    } else {
        // The end has wrapped, so the free room lies in front of out_start. The packet would end
        // at o - out_size + n, which stays at or below out_start exactly when out_len + n is no
        // more than out_size.
        if (s->out_len + n > s->out_size)
            goto full;
        dst = s->outq + (o - s->out_size);
    }
    s->out_len += n;
    return dst;
full:
    fprintf(stderr, "csrhci: output queue full, %i-byte packet dropped\n", n);
    return nullptr;
}

static void csrhci_out_raw(CsrUartHci *s, const uint8_t *data, int n)
{
    uint8_t *dst = csrhci_out_packet(s, n);
    if (dst)
        memcpy(dst, data, (size_t)n);
}

// Type byte, packet, and a pad byte to an even length.
static void csrhci_out_h4(CsrUartHci *s, int type, const uint8_t *data, int n)
{
    // Counts the type byte and rounds up to even: n = 4 gives 6, five bytes and a pad, while n = 5
    // gives 6 with no pad.
    int room = (n + 2) & ~1;
    uint8_t *dst = csrhci_out_packet(s, room);
    if (!dst)
        return;
    dst[0] = (uint8_t)type;
    memcpy(dst + 1, data, (size_t)n);
    if (room > n + 1)
        dst[n + 1] = 0;
    csrhci_out_tick(s);
}

static void csrhci_out_event(void *opaque, const uint8_t *data, int n)
{
    csrhci_out_h4((CsrUartHci *)opaque, H4_EVT, data, n);
}

static void csrhci_out_acl(void *opaque, const uint8_t *data, int n)
{
    csrhci_out_h4((CsrUartHci *)opaque, H4_ACL, data, n);
}

static void csrhci_in_packet_vendor(CsrUartHci *s, const uint8_t *pkt, int len)
{
    unsigned op = pkt[1] | pkt[2] << 8;
    if (op != 0xfc00) {
        fprintf(stderr, "%s: got a bad CMD packet\n", "csrhci_in_packet_vendor");
        return;
    }
    const uint8_t *d = pkt + 4;
    int m = len - 4;
    // The highest index read is d[25], hence at least 26 bytes after the four-byte header. A
    // shorter packet, or one without the two marker bytes, loads no address but still gets the
    // reply below.
    if (m >= 26 && d[12] == 0x01 && d[13] == 0x00) {
        const uint8_t addr[6] = {d[25], d[24], d[22], d[18], d[21], d[20]};
        memcpy(s->bd_addr, addr, 6);
        s->hci->set_address(s->hci, addr);
        fprintf(stderr, "%s: bd_address loaded from firmware: %02x:%02x:%02x:%02x:%02x:%02x\n",
                "csrhci_in_packet_vendor", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    }
    // Three header bytes and 0x0b = 11 zero parameter bytes make 14, already even, so the reply is
    // queued without the padding helper.
    uint8_t reply[14] = {0x04, 0xff, 0x0b};
    csrhci_out_raw(s, reply, 14);
    csrhci_out_tick(s);
}

static void csrhci_in_packet(CsrUartHci *s, const uint8_t *pkt, int len)
{
    switch (pkt[0]) {
    case H4_CMD:
        if ((pkt[1] | pkt[2] << 8) < 0xfc00)
            s->hci->send_command(s->hci, pkt + 1, len - 1);
        else
            csrhci_in_packet_vendor(s, pkt, len);
        break;
    case H4_ACL:
        s->hci->send_acl(s->hci, pkt + 1, len - 1);
        break;
    case H4_SCO:
        s->hci->send_sco(s->hci, pkt + 1, len - 1);
        break;
    case H4_NEG: {
        static const uint8_t want[12] = {0x06, 0x0a, 0x00, 0xa0, 0x01, 0x00,
                                         0x00, 0x4c, 0x00, 0x96, 0x00, 0x00};
        // The length is compared first so that memcmp stays within the received packet.
        if (len != 12 || memcmp(pkt, want, 12)) {
            fprintf(stderr, "%s: got a bad NEG packet\n", "csrhci_in_packet");
            return;
        }
        uint8_t reply[12] = {0x06, 0x0a, 0x20};
        memcpy(reply + 3, pkt + 3, 7);
        reply[10] = reply[11] = 0xff;
        csrhci_out_raw(s, reply, 12);
        csrhci_out_tick(s);
        break;
    }
    case H4_ALIVE: {
        if (pkt[2] != 0x55 || pkt[3] != 0x00) {
            fprintf(stderr, "%s: got a bad ALIVE packet\n", "csrhci_in_packet");
            return;
        }
        static const uint8_t reply[4] = {0x07, 0x02, 0xcc, 0x00};
        csrhci_out_raw(s, reply, 4);
        csrhci_out_tick(s);
        break;
    }
    default:
        fprintf(stderr, "%s: got a bad packet\n", "csrhci_in_packet");
        break;
    }
}

// Needs two bytes at p, since a negotiation packet gives its length in the second one: 0x0a makes
// 1 + 10 + 1 = 12, the whole packet, and its data length is then 0. An unknown type gives -1.
static int csrhci_header_len(const uint8_t *p)
{
    switch (p[0]) {
    case H4_CMD: case H4_SCO: case H4_ALIVE: return 1 + 3;
    case H4_ACL: return 1 + 4;
    case H4_EVT: return 1 + 2;
    case H4_NEG: return 1 + p[1] + 1;
    default: return -1;
    }
}

static int csrhci_data_len(const uint8_t *p)
{
    switch (p[0]) {
    case H4_CMD:
        // The pad byte of an odd-length packet is counted for this opcode, so a length byte of 5
        // gives 6. Without it the pad would be taken for the type byte of the next packet.
        if ((p[1] | p[2] << 8) == 0xfc00)
            return (p[3] + 1) & ~1;
        return p[3];
    case H4_SCO: return p[3];
    case H4_ACL: return p[3] | p[4] << 8;
    case H4_EVT: return p[2];
    default: return 0;
    }
}

static void csrhci_in_drop(CsrUartHci *s)
{
    s->in_len = 0;
    s->in_hdr = INT_MAX;
    s->in_data = INT_MAX;
}

static int csrhci_chr_input(CharDevice *chr, const uint8_t *buf, int len)
{
    CsrUartHci *s = csr_from_chr(chr);
    // Returning 0 reports that none of the bytes were taken.
    if (!s->enabled)
        return 0;
    if (s->in_len + len > CSR_IN_MAX) {
        fprintf(stderr, "csrhci: input packet longer than %i bytes, %i bytes dropped\n", CSR_IN_MAX,
                s->in_len + len);
        // The partial packet and the new bytes are both discarded, yet len is returned so that the
        // caller counts them as consumed.
        csrhci_in_drop(s);
        return len;
    }
    // p is the fill before this chunk. Comparing it with 2 and with in_hdr makes each length get
    // worked out once, when the bytes it depends on have just arrived.
    int p = s->in_len;
    memcpy(s->inpkt + s->in_len, buf, (size_t)len);
    s->in_len += len;
    for (;;) {
        if (s->in_len >= 2 && p < 2) {
            s->in_hdr = csrhci_header_len(s->inpkt);
            if (s->in_hdr < 0) {
                fprintf(stderr, "csrhci: unknown packet type %02x, %i bytes dropped\n", s->inpkt[0], s->in_len);
                csrhci_in_drop(s);
                return len;
            }
        }
        if (s->in_len >= s->in_hdr && p < s->in_hdr)
            s->in_data = s->in_hdr + csrhci_data_len(s->inpkt);
        // in_data stays INT_MAX until the header is complete, so this also stops the loop on a
        // partial header.
        if (s->in_len < s->in_data)
            break;
        int whole = s->in_data;
        csrhci_in_packet(s, s->inpkt, whole);
        s->in_len -= whole;
        memmove(s->inpkt, s->inpkt + whole, (size_t)s->in_len);
        s->in_hdr = INT_MAX;
        s->in_data = INT_MAX;
        // The bytes moved to the front have not been looked at yet, so the next round must work
        // out both lengths again.
        p = 0;
    }
    return len;
}

static int csrhci_line_control(CharDevice *chr, int cmd, void *arg)
{
    CsrUartHci *s = csr_from_chr(chr);
    switch (cmd) {
    case CSR_IOCTL_SET_PARAMS: {
        const CharSerialParams *sp = (const CharSerialParams *)arg;
        // A speed of zero or less keeps the old pace and avoids a division by zero.
        if (sp->speed > 0)
            s->byte_delay = ticks_per_second / sp->speed;
        s->modem_state |= CSR_MODEM_CTS;
        return 0;
    }
    case CSR_IOCTL_SET_MODEM: {
        int old = s->modem_state;
        s->modem_state = *(const int *)arg;
        // RTS going from set to clear takes CTS down too, even if the new value has it set.
        // Setting the line parameters raises CTS again.
        if ((old & CSR_MODEM_RTS) && !(s->modem_state & CSR_MODEM_RTS))
            s->modem_state &= ~CSR_MODEM_CTS;
        return 0;
    }
    case CSR_IOCTL_GET_MODEM:
        *(int *)arg = s->modem_state;
        return 0;
    default:
        return CHARDEV_ENOTSUP;
    }
}

static void csrhci_pin_change(void *opaque, int line, int level)
{
    CsrUartHci *s = (CsrUartHci *)opaque;
    int prev = s->pin_state;
    if (level)
        s->pin_state |= 1 << line;
    else
        s->pin_state &= ~(1 << line);
    // Both actions depend on a change of state: going from 3 to 2 resets the chip, going from 1 to
    // 3 enables it, and repeating a level does neither.
    if ((prev & (1 << CSR_PIN_RESET)) && !(s->pin_state & (1 << CSR_PIN_RESET)))
        csrhci_reset(s);
    if (s->pin_state == 3 && prev != 3)
        s->enabled = 1;
}

CharDevice *csrhci_create(void)
{
    CsrUartHci *s = (CsrUartHci *)calloc(1, sizeof(CsrUartHci));
    s->chr.backend_state = s;
    s->chr.write = csrhci_chr_input;
    s->chr.ioctl = csrhci_line_control;
    s->hci = bt_hci_next_configured();
    s->hci->transport_opaque = s;
    s->hci->receive_event = csrhci_out_event;
    s->hci->receive_acl = csrhci_out_acl;
    s->out_timer = vexa_new_timer(virtual_clock, csrhci_out_tick, s);
    s->pins = irq_lines_new(csrhci_pin_change, s, 2);
    // Needed even after calloc: with in_hdr and in_data at 0 instead of INT_MAX, the first byte
    // received would count as a finished packet.
    csrhci_reset(s);
    return &s->chr;
}

IrqLine **csrhci_control_lines(CharDevice *chr) { return csr_from_chr(chr)->pins; }
