// UHCI host controller of the PIIX3/PIIX4: a 32-byte I/O register block, two
// root ports, and a 1 ms frame walk over the guest's frame list, queue heads
// and transfer descriptors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "hw/usb/usb.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

// Runs a guest's USB schedule from a timer. Setting the run bit arms frame_timer, and each
// uhci_frame_tick posts the interrupt causes left by the previous walk, advances the frame number
// and calls uhci_walk_frame. The walk follows links in guest memory, uhci_handle_td turns an
// active descriptor into a transaction offered to the ports, and uhci_retire writes the result
// back. A transaction the device cannot finish at once waits on async_list; its completion walks
// the frame again so that the descriptor is met and retired. Port changes, resets and saving drop
// such records, since nothing may complete into them afterwards.
enum {
    UHCI_CMD_RS = 1 << 0,
    UHCI_CMD_HCRESET = 1 << 1,
    UHCI_CMD_GRESET = 1 << 2,
    UHCI_CMD_EGSM = 1 << 3,
    UHCI_CMD_FGR = 1 << 4,
    UHCI_STS_USBINT = 1 << 0,
    UHCI_STS_USBERR = 1 << 1,
    UHCI_STS_RD = 1 << 2,
    UHCI_STS_HSERR = 1 << 3,
    UHCI_STS_HCPERR = 1 << 4,
    UHCI_STS_HCHALTED = 1 << 5,
    UHCI_PORT_CCS = 1 << 0,
    UHCI_PORT_CSC = 1 << 1,
    UHCI_PORT_EN = 1 << 2,
    UHCI_PORT_ENC = 1 << 3,
    UHCI_PORT_LSDA = 1 << 8,
    UHCI_PORT_RESET = 1 << 9,
};

// Bits of a transfer descriptor's second word. TD_CTRL_ERROR_SHIFT is the exception: a bit
// position, for the two-bit error counter in bits 27 and 28.
enum : uint32_t {
    TD_CTRL_SPD = 1u << 29,
    TD_CTRL_ERROR_SHIFT = 27,
    TD_CTRL_IOS = 1u << 25,
    TD_CTRL_IOC = 1u << 24,
    TD_CTRL_ACTIVE = 1u << 23,
    TD_CTRL_STALL = 1u << 22,
    TD_CTRL_BABBLE = 1u << 20,
    TD_CTRL_NAK = 1u << 19,
    TD_CTRL_TIMEOUT = 1u << 18,
};

enum { UHCI_PORTS = 2, UHCI_MAX_STEPS = 100, UHCI_MAX_QHS = 128, UHCI_SAVE_VERSION = 1 };

// Bus time of one 1 ms full-speed frame in bytes, and what a transaction
// costs beside its data (token, handshake, CRCs, gaps): some 19 bulk packets
// of 64 bytes fit, as on the wire.
enum { UHCI_FRAME_BYTES = 1500, UHCI_PACKET_OVERHEAD = 16 };

// The slot has to stay first, because uhci_port_attach casts the slot pointer back to the port.
struct UhciPort {
    UsbPortSlot port;
    uint16_t ctrl;
};

// One transaction together with its data buffer. The transaction has to stay first, since
// completion casts it back to the record. Whoever takes a record off async_list must retire or
// drop it, and both free it.
struct UhciAsync {
    UsbTransaction transaction;
    UhciAsync *next;
    // The link value as walked, low bits included; lookups must pass the same unmasked form.
    uint32_t td;
    uint32_t token;
    // Frames left before the record is dropped if its descriptor is not met again: 10 when issued,
    // back to 32 at each later meeting, one less per tick.
    int8_t valid;
    uint8_t done;
    int8_t port;                // root port that took it, -1 none
    uint8_t buffer[2048];
};

struct UhciState {
    PciFunction dev;            // must stay first
    uint16_t cmd;
    uint16_t status;
    uint16_t intr;
    uint16_t frnum;
    uint32_t fl_base_addr;
    uint8_t sof_timing;
    // Records which causes lie behind USBINT: bit 0 for interrupt on complete, bit 1 for a short
    // packet. The two have separate enable bits in intr, which the status register alone could not
    // serve.
    uint8_t status2;
    ClockTimer *frame_timer;
    UhciPort ports[UHCI_PORTS];
    // Causes found by the latest walk, held back until the next tick so that the guest is
    // interrupted at a frame boundary.
    int pending_int_mask;
    UhciAsync *async_list;
    int frame_bytes;            // bus time left in this frame for a queue met again; not saved
    unsigned progress;          // transactions that moved data, counted while walking; not saved
};
static_assert(offsetof(UhciState, dev) == 0);

struct UhciTd {
    uint32_t link, ctrl, token, buffer;
};

// Recomputes the line from status, status2 and intr, so it has to follow changes to them. The two
// host error bits have no enable bit and raise the line by themselves. Index 3 matches interrupt
// pin 4 set in uhci_create.
static void uhci_update_irq(UhciState *s)
{
    int level = ((s->status2 & 1) && (s->intr & (1 << 2))) || ((s->status2 & 2) && (s->intr & (1 << 3))) ||
                ((s->status & UHCI_STS_USBERR) && (s->intr & (1 << 0))) ||
                ((s->status & UHCI_STS_RD) && (s->intr & (1 << 1))) ||
                (s->status & (UHCI_STS_HSERR | UHCI_STS_HCPERR));
    irq_line_set(s->dev.irq[3], level);
}

// ---- In-flight transfers -------------------------------------------------------------

static void uhci_async_drop(UhciAsync *a)
{
    // Only a transaction the device still holds is cancelled; a finished one just needs freeing.
    // The record must already be off the list.
    if (!a->done && a->transaction.cancel)
        a->transaction.cancel(&a->transaction, a->transaction.cancel_opaque);
    free(a);
}

static void uhci_async_cancel_all(UhciState *s)
{
    while (UhciAsync *a = s->async_list) {
        s->async_list = a->next;
        uhci_async_drop(a);
    }
}

static void uhci_async_unlink(UhciState *s, UhciAsync *a)
{
    for (UhciAsync **link = &s->async_list; *link; link = &(*link)->next)
        if (*link == a) {
            *link = a->next;
            return;
        }
}

// An exact match of descriptor and token wins. Failing that, a record with the same token but
// another descriptor is taken, the last in the list; as new records go in at the head, that is the
// oldest.
static UhciAsync *uhci_async_find(UhciState *s, uint32_t td, uint32_t token)
{
    UhciAsync *same_token = nullptr;
    int passed = 0;
    UhciAsync *found = nullptr;
    for (UhciAsync *a = s->async_list; a; a = a->next) {
        passed++;
        if (a->token != token)
            continue;
        if (a->td == td) {
            found = a;
            break;
        }
        same_token = a;
    }
    if (passed > 64)
        fprintf(stderr, "uhci: warning lots of async transactions\n");
    return found ? found : same_token;
}

// ---- Ports ---------------------------------------------------------------------------

static void uhci_resume(UhciState *s)
{
    // A port change wakes the controller only from global suspend; otherwise no resume is
    // signalled.
    if (s->cmd & UHCI_CMD_EGSM) {
        s->cmd |= UHCI_CMD_FGR;
        s->status |= UHCI_STS_RD;
        uhci_update_irq(s);
    }
}

static void uhci_port_attach(UsbPortSlot *slot, UsbDev *dev)
{
    UhciState *s = (UhciState *)slot->opaque;
    UhciPort *p = (UhciPort *)slot;
    if (dev) {
        // An occupied port is detached first, which ends its transfers and tells the old device.
        // uhci_reset relies on this by attaching the same device again.
        if (slot->device)
            uhci_port_attach(slot, nullptr);
        p->ctrl |= UHCI_PORT_CCS | UHCI_PORT_CSC;
        if (dev->speed == USB_SPEED_LOW)
            p->ctrl |= UHCI_PORT_LSDA;
        else
            p->ctrl &= ~UHCI_PORT_LSDA;
        uhci_resume(s);
        slot->device = dev;
        usb_notify_device(dev, USB_MSG_ATTACH);
        return;
    }
    // The change bits are set only when the state really changes, so detaching an empty, disabled
    // port reports nothing.
    if (p->ctrl & UHCI_PORT_CCS) {
        p->ctrl &= ~UHCI_PORT_CCS;
        p->ctrl |= UHCI_PORT_CSC;
    }
    if (p->ctrl & UHCI_PORT_EN) {
        p->ctrl &= ~UHCI_PORT_EN;
        p->ctrl |= UHCI_PORT_ENC;
    }
    // Transfers still held by the leaving device must not complete later.
    for (UhciAsync **link = &s->async_list; *link;) {
        UhciAsync *a = *link;
        if (a->port != p - s->ports) {
            link = &a->next;
            continue;
        }
        *link = a->next;
        uhci_async_drop(a);
    }
    uhci_resume(s);
    // The pointer is cleared after the message, which still needs it.
    if (slot->device)
        usb_notify_device(slot->device, USB_MSG_DETACH);
    slot->device = nullptr;
}

// Tries the enabled ports in order; USB_RESULT_NODEV means the device there does not answer, and
// any other result ends the search. The port is noted for pending results too, so that a detach
// can find the transfers its device holds.
static int uhci_offer_packet(UhciState *s, UhciAsync *a)
{
    a->port = -1;
    for (int i = 0; i < UHCI_PORTS; i++) {
        UhciPort *p = &s->ports[i];
        UsbDev *dev = p->port.device;
        if (!dev || !(p->ctrl & UHCI_PORT_EN))
            continue;
        int r = dev->handle_packet(dev, &a->transaction);
        if (r != USB_RESULT_NODEV) {
            a->port = (int8_t)i;
            return r;
        }
    }
    return USB_RESULT_NODEV;
}

// ---- Reset and registers -------------------------------------------------------------

static void uhci_reset(void *opaque)
{
    UhciState *s = (UhciState *)opaque;
    s->dev.config[0x6a] = 0x01;
    s->dev.config[0x6b] = 0x00;
    // Cleared before the ports are attached again, so uhci_resume sees no global suspend and
    // raises no resume interrupt.
    s->cmd = 0;
    s->status = 0;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (int i = 0; i < UHCI_PORTS; i++) {
        UhciPort *p = &s->ports[i];
        // With connect and enable clear, the detach half of the attach below records no changes. A
        // full-speed device then leaves the port at 0x0083 and a low-speed one at 0x0183.
        p->ctrl = 0x0080;
        if (p->port.device)
            uhci_port_attach(&p->port, p->port.device);
    }
    uhci_async_cancel_all(s);
}

static void uhci_write_cmd(UhciState *s, uint16_t v)
{
    if ((v & UHCI_CMD_RS) && !(s->cmd & UHCI_CMD_RS)) {
        // Due at once, so the first frame runs without waiting a millisecond.
        vexa_arm_timer(s->frame_timer, vexa_read_clock(virtual_clock));
        s->status &= ~UHCI_STS_HCHALTED;
    } else if (!(v & UHCI_CMD_RS)) {
        // Halted is reported immediately, while the timer stops itself at its next tick.
        s->status |= UHCI_STS_HCHALTED;
    }
    if (v & UHCI_CMD_GRESET) {
        for (int i = 0; i < UHCI_PORTS; i++)
            if (s->ports[i].port.device)
                usb_notify_device(s->ports[i].port.device, USB_MSG_RESET);
        // Returning without storing v leaves cmd at zero, so the guest reads the reset bit back as
        // clear.
        uhci_reset(s);
        return;
    }
    if (v & UHCI_CMD_HCRESET) {
        uhci_reset(s);
        return;
    }
    s->cmd = v;
}

static uint32_t uhci_read8(void *opaque, uint32_t port)
{
    UhciState *s = (UhciState *)opaque;
    return (port & 0x1f) == 0x0c ? s->sof_timing : 0xff;
}

static void uhci_write8(void *opaque, uint32_t port, uint32_t val)
{
    UhciState *s = (UhciState *)opaque;
    if ((port & 0x1f) == 0x0c)
        s->sof_timing = (uint8_t)val;
}

static uint32_t uhci_read16(void *opaque, uint32_t port)
{
    UhciState *s = (UhciState *)opaque;
    uint32_t off = port & 0x1f;
    switch (off) {
    case 0x00:
        return s->cmd;
    case 0x02:
        return s->status;
    case 0x04:
        return s->intr;
    case 0x06:
        return s->frnum;
    default:
        if (off >= 0x10) {
            // Offsets 0x10 and 0x12 give ports 0 and 1. Beyond them the default value has bit 7
            // clear, where existing ports have it set, so a driver that counts ports by that bit
            // stops at two.
            int n = (off >> 1) & 7;
            if (n < UHCI_PORTS)
                return s->ports[n].ctrl;
        }
        return 0xff7f;
    }
}

static void uhci_write16(void *opaque, uint32_t port, uint32_t val)
{
    UhciState *s = (UhciState *)opaque;
    uint32_t off = port & 0x1f;
    uint16_t v = (uint16_t)val;
    switch (off) {
    case 0x00:
        uhci_write_cmd(s, v);
        return;
    case 0x02:
        // Writing 1 clears a status bit. Clearing USBINT must also clear status2, because the
        // interrupt line follows status2 and not USBINT.
        s->status &= (uint16_t)~v;
        if (v & UHCI_STS_USBINT)
            s->status2 = 0;
        uhci_update_irq(s);
        return;
    case 0x04:
        s->intr = v;
        uhci_update_irq(s);
        return;
    case 0x06:
        // While the controller runs, the frame number belongs to uhci_frame_tick and guest writes
        // are ignored.
        if (s->status & UHCI_STS_HCHALTED)
            s->frnum = v & 0x7ff;
        return;
    default:
        break;
    }
    if (off < 0x10)
        return;
    int n = (off >> 1) & 7;
    if (n >= UHCI_PORTS)
        return;
    UhciPort *p = &s->ports[n];
    // Only the change from 0 to 1 resets the device, so writes that keep the bit set do not repeat
    // it.
    if (p->port.device && (v & UHCI_PORT_RESET) && !(p->ctrl & UHCI_PORT_RESET))
        usb_notify_device(p->port.device, USB_MSG_RESET);
    // The guest sets bit 2 and bits 9 to 15, clears the change bits 1 and 3 by writing 1, and
    // cannot alter the rest. With ctrl at 0x0083, writing 0x0006 gives 0x0085: enabled, connect
    // change acknowledged.
    p->ctrl = (uint16_t)(((p->ctrl & 0x01fb) | (v & 0xfe04)) & ~(v & 0x000a));
}

static uint32_t uhci_read32(void *opaque, uint32_t port)
{
    UhciState *s = (UhciState *)opaque;
    return (port & 0x1f) == 0x08 ? s->fl_base_addr : 0xffffffffu;
}

static void uhci_write32(void *opaque, uint32_t port, uint32_t val)
{
    UhciState *s = (UhciState *)opaque;
    // Keeps the frame list page-aligned; uhci_load refuses a base that breaks this.
    if ((port & 0x1f) == 0x08)
        s->fl_base_addr = val & 0xfffff000u;
}

static void uhci_ioport_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    (void)size;
    (void)type;
    IoPortReadFn *const reads[3] = {uhci_read8, uhci_read16, uhci_read32};
    IoPortWriteFn *const writes[3] = {uhci_write8, uhci_write16, uhci_write32};
    // Each access width, 1, 2 and 4 bytes, has its own handler pair. Passing d as their argument
    // works because dev is the first member of UhciState.
    for (int i = 0; i < 3; i++) {
        pci_bar_ioport_read(d, region, addr, 32, 1 << i, reads[i], d);
        pci_bar_ioport_write(d, region, addr, 32, 1 << i, writes[i], d);
    }
}

// ---- Frame walk ----------------------------------------------------------------------

enum TdOutcome { TD_STOP, TD_NEXT_QUEUE, TD_ADVANCE };

static void uhci_walk_frame(UhciState *s);

static void uhci_async_complete(UsbTransaction *t, void *opaque)
{
    UhciAsync *a = (UhciAsync *)t;   // the transaction heads the record
    a->done = 1;
    // Walking now rather than at the next tick lets the descriptor be retired at once. That may
    // free the record, so it must not be touched after this call.
    uhci_walk_frame((UhciState *)opaque);
}

// The field holds length minus one and wraps: 63 means 64 bytes and 0x7ff means 0. The result is
// at most 2047, which fits the record's buffer.
static uint32_t td_max_len(uint32_t token) { return ((token >> 21) + 1) & 0x7ff; }

// Turns a result, a byte count or a negative USB_RESULT_ code, into the descriptor's new control
// word, then frees the record, which must not be on async_list. The outcome steers the walk:
// TD_STOP ends it, TD_NEXT_QUEUE leaves the queue's element pointer where it is, and TD_ADVANCE
// moves it on.
static TdOutcome uhci_retire(UhciState *s, UhciAsync *a, UhciTd *td, uint32_t td_addr, int r,
                             int *flags)
{
    uint32_t ctrl = td->ctrl;
    uint32_t max_len = td_max_len(td->token);
    int pid = td->token & 0xff;
    TdOutcome out = TD_NEXT_QUEUE;
    if (ctrl & TD_CTRL_IOC)
        *flags |= 1;
    if (ctrl & TD_CTRL_IOS)
        ctrl &= ~TD_CTRL_ACTIVE;
    if (r >= 0) {
        // A 64-byte packet costs 80 of the 1500, so a frame is used up by the 19th one.
        s->frame_bytes -= r + UHCI_PACKET_OVERHEAD;
        s->progress++;
        // Clears active, NAK and the old length, then stores the count minus one: 8 bytes give 7,
        // and none gives 0x7ff.
        ctrl = (ctrl & 0xff77f800u) | ((uint32_t)(r - 1) & 0x7ff);
        if (pid == USB_TOKEN_IN) {
            // More data than the descriptor allows is never copied, so guest memory past its
            // buffer stays intact.
            if ((uint32_t)r > max_len) {
                ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
                ctrl &= ~TD_CTRL_ACTIVE;
                out = TD_STOP;
            } else {
                if (r > 0)
                    phys_memory_access(td->buffer, a->buffer, r, 1);
                // With short packet detection on, 18 bytes for a 64-byte descriptor leave the
                // queue pointing at it, so that software can decide what follows. Without it, a
                // short packet advances like a full one.
                out = (ctrl & TD_CTRL_SPD) && (uint32_t)r < max_len ? TD_NEXT_QUEUE : TD_ADVANCE;
                if (out == TD_NEXT_QUEUE)
                    *flags |= 2;
            }
        } else {
            out = TD_ADVANCE;
        }
    } else if (r == USB_RESULT_STALL) {
        // A stall holds up only its own queue, whereas babble ends the whole walk.
        ctrl |= TD_CTRL_STALL;
        ctrl &= ~TD_CTRL_ACTIVE;
    } else if (r == USB_RESULT_BABBLE) {
        ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
        ctrl &= ~TD_CTRL_ACTIVE;
        out = TD_STOP;
    } else {
        bool error = r != USB_RESULT_NAK;
        if (r == USB_RESULT_NAK) {
            ctrl |= TD_CTRL_NAK;
            // A NAK normally leaves the descriptor active for another try without using up the
            // error counter; for SETUP it counts as an error.
            error = pid == USB_TOKEN_SETUP;
        }
        if (error) {
            ctrl |= TD_CTRL_TIMEOUT;
            // Counts down to failure: from 3, two errors leave 1 and the third deactivates the
            // descriptor and raises USBERR. A counter of 0 means no limit, so the descriptor stays
            // active.
            uint32_t e = (ctrl >> TD_CTRL_ERROR_SHIFT) & 3;
            if (e == 1) {
                ctrl &= ~TD_CTRL_ACTIVE;
                s->status |= UHCI_STS_USBERR;
                uhci_update_irq(s);
            }
            if (e >= 1)
                ctrl = (ctrl & ~(3u << TD_CTRL_ERROR_SHIFT)) | ((e - 1) << TD_CTRL_ERROR_SHIFT);
        }
    }
    if (ctrl != td->ctrl) {
        td->ctrl = ctrl;
        phys_store_u32(td_addr + 4, ctrl);
    }
    free(a);
    return out;
}

static TdOutcome uhci_handle_td(UhciState *s, uint32_t link, UhciTd *td, int *flags)
{
    // An inactive descriptor blocks its queue, because the element pointer does not move past it.
    if (!(td->ctrl & TD_CTRL_ACTIVE))
        return TD_NEXT_QUEUE;
    uint32_t td_addr = link & ~0xfu;
    UhciAsync *a = uhci_async_find(s, link, td->token);
    if (a) {
        a->valid = 32;
        // Still with the device: offering it again would run the same transfer twice.
        if (!a->done)
            return TD_NEXT_QUEUE;
        uhci_async_unlink(s, a);
        // On completion the device's result, a count or a negative code, is taken from
        // transaction.length.
        return uhci_retire(s, a, td, td_addr, a->transaction.length, flags);
    }
    a = (UhciAsync *)calloc(1, sizeof(UhciAsync));
    a->valid = 10;
    a->td = link;
    a->token = td->token;
    uint32_t max_len = td_max_len(td->token);
    UsbTransaction *t = &a->transaction;
    t->pid = td->token & 0xff;
    t->address = (td->token >> 8) & 0x7f;
    t->endpoint = (td->token >> 15) & 0xf;
    t->data = a->buffer;
    t->length = (int)max_len;
    t->complete = uhci_async_complete;
    t->complete_opaque = s;
    int r;
    switch (t->pid) {
    case USB_TOKEN_OUT:
    case USB_TOKEN_SETUP:
        // The device reads the data from the record's buffer, so it is fetched from guest memory
        // before the offer.
        phys_memory_access(td->buffer, a->buffer, (int)max_len, 0);
        r = uhci_offer_packet(s, a);
        // An accepted OUT or SETUP counts as sent in full, whatever count the device returned; the
        // serial adapter, for one, returns 0.
        if (r >= 0)
            r = (int)max_len;
        break;
    case USB_TOKEN_IN:
        r = uhci_offer_packet(s, a);
        break;
    default:
        free(a);
        s->status |= UHCI_STS_HCPERR;
        uhci_update_irq(s);
        return TD_STOP;
    }
    // The list owns the record from here, and the descriptor stays active in guest memory so that
    // later walks meet it again.
    if (r == USB_RESULT_ASYNC) {
        a->next = s->async_list;
        s->async_list = a;
        return TD_NEXT_QUEUE;
    }
    return uhci_retire(s, a, td, td_addr, r, flags);
}

// A queue head met again in the walk is walked again while the frame has
// bus time left and some transaction moved data since it was last met: the
// loop of control and bulk queues a guest links for bandwidth reclamation
// then moves packets until the frame is used. A walk ends after 100 steps
// without such a transaction (or once the frame's time is used), at a queue
// head met again without one, or at the 129th queue head.
static void uhci_walk_frame(UhciState *s)
{
    // The frame number has 11 bits but the list has 1024 entries, so each entry serves two
    // numbers: frames 5 and 1029 both read entry 5, at byte offset 20.
    uint32_t link = phys_load_u32(s->fl_base_addr + (uint32_t)(s->frnum & 0x3ff) * 4);
    int flags = 0;
    uint32_t qh_seen[UHCI_MAX_QHS];
    unsigned qh_progress[UHCI_MAX_QHS];   // `progress` when that queue head was last met
    int nb_qhs = 0;
    bool in_qh = false;
    uint32_t qh_link = 0, qh_horiz = 0;
    unsigned last_progress = s->progress;
    // In a link, bit 0 ends the chain, bit 1 marks a queue head and bit 2 asks to stay within the
    // queue.
    if (link & 1)
        goto done;
    for (int step = 0; step < UHCI_MAX_STEPS; step++) {
        if (s->progress != last_progress && s->frame_bytes > 0) {
            last_progress = s->progress;
            step = 0;
        }
        if (link & 2) {
            int seen = -1;
            for (int i = 0; i < nb_qhs && seen < 0; i++)
                if (qh_seen[i] == link)
                    seen = i;
            if (seen >= 0) {
                if (qh_progress[seen] == s->progress || s->frame_bytes <= 0)
                    break;
                qh_progress[seen] = s->progress;
            } else {
                if (nb_qhs == UHCI_MAX_QHS)
                    break;
                qh_progress[nb_qhs] = s->progress;
                qh_seen[nb_qhs++] = link;
            }
            uint32_t qh_addr = link & ~0xfu;
            uint32_t horiz = phys_load_u32(qh_addr);
            uint32_t elem = phys_load_u32(qh_addr + 4);
            // An empty queue is passed over through its horizontal link; otherwise the walk enters
            // it and remembers where to write the element pointer and where to go next.
            if (elem & 1) {
                link = horiz;
                in_qh = false;
            } else {
                in_qh = true;
                qh_link = link;
                qh_horiz = horiz;
                link = elem;
                continue;
            }
        } else {
            uint32_t td_addr = link & ~0xfu;
            UhciTd td = {phys_load_u32(td_addr), phys_load_u32(td_addr + 4), phys_load_u32(td_addr + 8),
                         phys_load_u32(td_addr + 12)};
            TdOutcome out = uhci_handle_td(s, link, &td, &flags);
            if (out == TD_STOP)
                break;
            if (out == TD_NEXT_QUEUE) {
                // A descriptor linked straight from the frame list has no queue to leave, so its
                // own link is followed.
                link = in_qh ? qh_horiz : td.link;
                in_qh = false;
            } else {
                link = td.link;
                if (in_qh) {
                    // Stored in guest memory so that the next visit starts at the following
                    // descriptor.
                    phys_store_u32((qh_link & ~0xfu) + 4, link);
                    // Without bit 2 one descriptor is done per visit and the next queue gets its
                    // turn; with it, as in link 0x1004, the walk goes straight on to the
                    // descriptor at 0x1000.
                    if (!(link & 4)) {
                        link = qh_horiz;
                        in_qh = false;
                    }
                }
            }
        }
        if (link & 1)
            break;
    }
done:
    s->pending_int_mask = flags;
}

static void uhci_frame_tick(void *opaque)
{
    UhciState *s = (UhciState *)opaque;
    // Not arming the timer again is what stops the frames after the run bit was cleared.
    if (!(s->cmd & UHCI_CMD_RS)) {
        vexa_cancel_timer(s->frame_timer);
        s->status |= UHCI_STS_HCHALTED;
        return;
    }
    // Posted before the walk, which overwrites pending_int_mask.
    if (s->pending_int_mask) {
        s->status2 |= (uint8_t)s->pending_int_mask;
        s->status |= UHCI_STS_USBINT;
        uhci_update_irq(s);
    }
    s->frnum = (s->frnum + 1) & 0x7ff;
    // Set afresh, not added to, so neither unused time nor an overrun carries into the next frame.
    s->frame_bytes = UHCI_FRAME_BYTES;
    // Aged before the walk, so a descriptor met in it returns to 32, and only records not met this
    // frame can be at zero in the sweep below.
    for (UhciAsync *a = s->async_list; a; a = a->next)
        a->valid--;
    uhci_walk_frame(s);
    for (UhciAsync **link = &s->async_list; *link;) {
        UhciAsync *a = *link;
        if (a->valid > 0) {
            link = &a->next;
            continue;
        }
        *link = a->next;
        uhci_async_drop(a);
    }
    vexa_arm_timer(s->frame_timer, vexa_read_clock(virtual_clock) + ticks_per_second / 1000);
}

// ---- Saved state ---------------------------------------------------------------------

struct UhciRegs {
    uint16_t port_ctrl[UHCI_PORTS];
    uint16_t cmd, status, intr, frnum;
    uint32_t fl_base_addr;
    uint8_t sof_timing, status2;
};

// One function fixes the field order for saving and loading, so the two cannot drift apart;
// changing the order changes the saved format. expire is used for loading and is null when saving.
static void uhci_walk_regs(StateStream *f, StateDir dir, UhciRegs *r, ClockTimer *t, uint64_t *expire)
{
    for (int i = 0; i < UHCI_PORTS; i++)
        walk_u16(f, dir, &r->port_ctrl[i]);
    walk_u16(f, dir, &r->cmd);
    walk_u16(f, dir, &r->status);
    walk_u16(f, dir, &r->intr);
    walk_u16(f, dir, &r->frnum);
    walk_u32(f, dir, &r->fl_base_addr);
    walk_u8(f, dir, &r->sof_timing);
    walk_u8(f, dir, &r->status2);
    walk_timer(f, dir, t, expire);
}

static void uhci_save(StateStream *f, void *opaque)
{
    UhciState *s = (UhciState *)opaque;
    // Pending transfers are not written to the stream. Their descriptors are still active in guest
    // memory, so a later walk issues them again.
    uhci_async_cancel_all(s);
    pci_config_save(f, &s->dev);
    stream_put_byte(f, UHCI_PORTS);
    UhciRegs r = {{s->ports[0].ctrl, s->ports[1].ctrl}, s->cmd, s->status, s->intr, s->frnum,
                  s->fl_base_addr, s->sof_timing, s->status2};
    uhci_walk_regs(f, STATE_SAVE, &r, s->frame_timer, nullptr);
}

static int uhci_load(StateStream *f, void *opaque, int version)
{
    UhciState *s = (UhciState *)opaque;
    if (version > UHCI_SAVE_VERSION)
        return -EINVAL;
    int err = pci_config_load(f, &s->dev);
    if (err < 0)
        return err;
    if (stream_get_byte(f) != UHCI_PORTS)
        return -EINVAL;
    // Read into a temporary first, so a rejected stream leaves the controller's registers and
    // timer untouched.
    UhciRegs r = {};
    uint64_t expire = 0;
    uhci_walk_regs(f, STATE_LOAD, &r, s->frame_timer, &expire);
    // Values the registers cannot hold would index past the frame list.
    if (stream_has_error(f) || r.frnum > 0x7ff || (r.fl_base_addr & 0xfff))
        return -EINVAL;
    for (int i = 0; i < UHCI_PORTS; i++)
        s->ports[i].ctrl = r.port_ctrl[i];
    s->cmd = r.cmd;
    s->status = r.status;
    s->intr = r.intr;
    s->frnum = r.frnum;
    s->fl_base_addr = r.fl_base_addr;
    s->sof_timing = r.sof_timing;
    s->status2 = r.status2;
    walk_timer_apply(s->frame_timer, expire);
    // The interrupt level is not saved but follows from the restored registers.
    uhci_update_irq(s);
    return 0;
}

// ---- Creation ------------------------------------------------------------------------

static void uhci_create(PciBusState *bus, int devfn, uint16_t device_id)
{
    UhciState *s = (UhciState *)pci_function_register(bus, "USB-UHCI", sizeof(UhciState), devfn,
                                                      nullptr, nullptr);
    uint8_t *c = s->dev.config;
    pci_config_set_u16(&s->dev, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(&s->dev, PCI_DEVICE_ID, device_id);
    c[PCI_REVISION_ID] = 0x01;
    c[PCI_CLASS_PROG] = 0x00;
    pci_config_set_u16(&s->dev, PCI_CLASS_DEVICE, 0x0c03);
    c[PCI_HEADER_TYPE] = 0x00;
    c[PCI_INTERRUPT_PIN] = 4;
    c[0x60] = 0x10;
    // The slots must exist before uhci_reset below, which goes through the ports and sets their
    // initial state.
    for (int i = 0; i < UHCI_PORTS; i++)
        usb_port_slot_add(&s->ports[i].port, s, i, uhci_port_attach);
    s->frame_timer = vexa_new_timer(virtual_clock, uhci_frame_tick, s);
    reset_handler_add(uhci_reset, s);
    uhci_reset(s);
    pci_declare_bar(&s->dev, 4, 32, PCI_BAR_SPACE_IO, uhci_ioport_map);
    register_state_section("uhci", 0, UHCI_SAVE_VERSION, uhci_save, uhci_load, s);
}

// The two chips differ here only in their PCI device ID.
void uhci_create_piix3(PciBusState *bus, int devfn) { uhci_create(bus, devfn, 0x7020); }
void uhci_create_piix4(PciBusState *bus, int devfn) { uhci_create(bus, devfn, 0x7112); }
