// OHCI host controller: one core with three front-ends (a PCI function, the
// PXA27x on-chip block with its extra interrupt registers, and the SM501
// companion whose DMA goes through its local-memory window). Registers, the
// root hub, the 1 ms frame walk over the HCCA's interrupt table and the
// control and bulk ED lists, general and isochronous TDs, and the done queue.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "hw/usb/usb.h"
#include "hw/usb/usb_ohci.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

// Emulates a USB host controller that takes its work from descriptor lists in guest memory.
// Register writes arrive through ohci_mem_write; entering the operational state starts a timer,
// and ohci_frame_tick then walks the lists, turns TDs into packets and offers them to devices on
// enabled ports. One packet structure and one buffer serve the whole controller, so a single
// transaction can be pending; async_td marks its TD, and a later walk collects the result.
// Finished TDs are chained through done and handed to the guest from the tick. ohci_common_init
// must run before the registers are mapped.
enum { OHCI_MAX_PORTS = 15 };

// The walk of one list in one frame stops after this many EDs or TDs: far
// above any real schedule, low enough that a looping one cannot hang us.
enum { OHCI_MAX_EDS_PER_WALK = 1024, OHCI_MAX_TDS_PER_WALK = 8192 };

// OHCI_ED_H and OHCI_ED_C sit in the low bits of an ED's head pointer, not in its flags word,
// which is why head is masked with ~0xf wherever it serves as an address. OHCI_ED_K and OHCI_ED_F
// belong to the ED flags, OHCI_TD_R to the TD flags.
enum : uint32_t {
    OHCI_CTL_PLE = 1u << 2,
    OHCI_CTL_IE = 1u << 3,
    OHCI_CTL_CLE = 1u << 4,
    OHCI_CTL_BLE = 1u << 5,
    OHCI_CTL_HCFS = 3u << 6,
    OHCI_STATUS_HCR = 1u << 0,
    OHCI_STATUS_CLF = 1u << 1,
    OHCI_STATUS_BLF = 1u << 2,
    OHCI_INTR_WD = 1u << 1,
    OHCI_INTR_SF = 1u << 2,
    OHCI_INTR_RD = 1u << 3,
    OHCI_INTR_RHSC = 1u << 6,
    OHCI_INTR_MIE = 1u << 31,
    OHCI_PORT_CCS = 1u << 0,
    OHCI_PORT_PES = 1u << 1,
    OHCI_PORT_PSS = 1u << 2,
    OHCI_PORT_PRS = 1u << 4,
    OHCI_PORT_PPS = 1u << 8,
    OHCI_PORT_LSDA = 1u << 9,
    OHCI_PORT_CSC = 1u << 16,
    OHCI_PORT_PESC = 1u << 17,
    OHCI_PORT_PRSC = 1u << 20,
    OHCI_ED_K = 1u << 14,
    OHCI_ED_F = 1u << 15,
    OHCI_ED_H = 1u << 0,
    OHCI_ED_C = 1u << 1,
    OHCI_TD_R = 1u << 18,
};

// Values of the two-bit OHCI_CTL_HCFS field after its shift down by 6: a control value of 0x80
// gives 2, operational.
enum { OHCI_USB_RESET = 0, OHCI_USB_RESUME = 1, OHCI_USB_OPERATIONAL = 2, OHCI_USB_SUSPEND = 3 };

// Condition codes, stored in the top four bits of a TD's flags word. The status words of
// isochronous packets carry the same codes in their top four bits.
enum {
    OHCI_CC_NOERROR = 0,
    OHCI_CC_STALL = 4,
    OHCI_CC_DEVICENOTRESPONDING = 5,
    OHCI_CC_UNEXPECTEDPID = 7,
    OHCI_CC_DATAOVERRUN = 8,
    OHCI_CC_DATAUNDERRUN = 9,
    OHCI_CC_BUFFEROVERRUN = 0xc,
    OHCI_CC_BUFFERUNDERRUN = 0xd,
};

// Directions as TDs encode them. In an ED only OUT and IN are decisive for a general TD; 0 or 3
// there means that the TD's own field is used.
enum { OHCI_DIR_SETUP = 0, OHCI_DIR_OUT = 1, OHCI_DIR_IN = 2 };

struct OhciPort {
    // ohci_port_attach receives a pointer to this member and casts it to OhciPort, which works
    // only at offset 0.
    UsbPortSlot port;           // must stay first
    uint32_t ctrl;
};

struct OhciState {
    IrqLine *irq;
    int kind;
    int mmio_slot;
    int num_ports;
    const char *name;
    ClockTimer *frame_timer;
    // Clock reading at the start of the current frame; ohci_fm_remaining measures from it.
    int64_t sof_time;
    // old_ctl is the control value seen by the previous tick, kept so that the next tick can
    // notice a list being switched off.
    uint32_t ctl, old_ctl;
    uint32_t status;
    uint32_t intr_status;
    uint32_t intr;
    uint32_t hcca;
    uint32_t ctrl_head, ctrl_cur, bulk_head, bulk_cur, per_cur;
    // Guest address of the most recently retired TD. Older ones follow through their next words,
    // so the queue runs newest first; 0 is empty.
    uint32_t done;
    // Frames left before the done queue is written back; 7 means that no write-back is scheduled.
    int done_count;
    uint16_t fsmps;
    uint8_t fit;
    uint16_t fi;
    uint8_t frt;
    uint16_t frame_number;
    uint32_t pstart, lst;
    uint32_t rhdesc_a, rhdesc_b, rhstatus;
    OhciPort ports[OHCI_MAX_PORTS];
    uint32_t hstatus, hmask, hreset, htest;
    uint32_t localmem_base;
    UsbTransaction usb_packet;
    // Holds the longest buffer a TD can describe: from offset 0 of one page to offset 0xfff of
    // another, ohci_buffer_length gives 0xfff - 0 + 0x1001 = 8192.
    uint8_t usb_buf[8192];
    // Guest address of the TD whose packet a device still holds, or whose result has not been
    // collected yet; 0 means none. While it is set, usb_packet and usb_buf must not be reused.
    uint32_t async_td;
    int async_complete;
    int async_port;             // root port the in-flight transaction went to
    uint32_t mmio_mask;
    int walk_budget;            // TDs and packets left for the current list walk
};

struct OhciPci {
    // ohci_pci_map casts the PciFunction pointer back to OhciPci, so this has to stay at offset 0.
    PciFunction dev;            // must stay first
    OhciState state;
};

// Read straight from guest memory as four words, so the field order is the guest's layout. Only
// head, the third word, is ever written back.
struct OhciEd {
    uint32_t flags, tail, head, next;
};

// Also a direct image of four guest words. On retirement next stops naming the following TD and
// becomes the link of the done queue.
struct OhciTd {
    uint32_t flags, cbp, next, be;
};

// Each offset entry has two lives: before its frame it says where the packet starts, afterwards it
// holds that packet's status word.
struct OhciIsoTd {
    uint32_t flags, bp, next, be;
    uint16_t offset[8];
};

// Lengths of a frame and of a full-speed bit in clock ticks, shared by all controllers and filled
// in once.
static int64_t ohci_frame_time, ohci_bit_time;

static void ohci_set_timing(void)
{
    if (ohci_frame_time)
        return;
    ohci_frame_time = ticks_per_second / 1000;
    // The floor of 1 keeps the division in ohci_fm_remaining from dividing by zero on a slow
    // clock. With 1,000,000,000 ticks per second a bit is 83 ticks and a frame 1,000,000.
    ohci_bit_time = ticks_per_second < 12000000 ? 1 : ticks_per_second / 12000000;
}

// Recomputes the line level from scratch, so it has to follow each change of intr or intr_status.
// The line is high only with the master enable set and at least one pending source enabled.
static void ohci_update_irq(OhciState *s)
{
    int level = (s->intr & OHCI_INTR_MIE) && (s->intr & s->intr_status);
    irq_line_set(s->irq, level);
}

static void ohci_set_interrupt(OhciState *s, uint32_t bits)
{
    s->intr_status |= bits;
    ohci_update_irq(s);
}

// ---- Guest memory (every address through the local-memory window) -------------------

static void ohci_dma(OhciState *s, uint32_t addr, void *buf, int len, int is_write)
{
    // The sum is cut to 32 bits, so it wraps. The base is 0 for the PCI and PXA front-ends, which
    // leaves their addresses unchanged.
    phys_memory_access((uint32_t)(addr + s->localmem_base), buf, len, is_write);
}

static void ohci_read_words(OhciState *s, uint32_t addr, uint32_t *w, int n)
{
    ohci_dma(s, addr, w, n * 4, 0);
}

static void ohci_write_words(OhciState *s, uint32_t addr, const uint32_t *w, int n)
{
    ohci_dma(s, addr, const_cast<uint32_t *>(w), n * 4, 1);
}

// A TD buffer: from cur to the end of its page, the rest from the page of end.
static void ohci_copy_td(OhciState *s, uint32_t cur, uint32_t end, uint8_t *buf, int len, int is_write)
{
    int n = 0x1000 - (int)(cur & 0xfff);
    if (n > len)
        n = len;
    ohci_dma(s, cur, buf, n, is_write);
    if (n == len)
        return;
    // The second page need not follow the first. With cur 0x1ff0, end 0x502f and 64 bytes, 16 go
    // at 0x1ff0 and the other 48 at 0x5000.
    ohci_dma(s, end & ~0xfffu, buf + n, len - n, is_write);
}

// Bytes from cur to end inclusive, crossing at most one page; negative when
// end lies before cur within the page.
static int ohci_buffer_length(uint32_t cur, uint32_t end)
{
    // In one page, 0x1000 to 0x103f gives 64. Across pages, 0x1ff0 to 0x502f gives 0x2f - 0xff0 +
    // 0x1001 = 64. An end just one byte before cur in the same page gives 0, an empty buffer.
    if (((cur ^ end) & 0xfffff000u) == 0)
        return (int)end - (int)cur + 1;
    return (int)(end & 0xfff) - (int)(cur & 0xfff) + 0x1001;
}

// ---- In-flight transaction ----------------------------------------------------------

static void ohci_cancel_async(OhciState *s)
{
    if (!s->async_td)
        return;
    // A transaction that has completed is no longer with the device, so there is nothing to call
    // off. The hook is optional because ohci_build_packet clears it for each new packet.
    if (!s->async_complete && s->usb_packet.cancel)
        s->usb_packet.cancel(&s->usb_packet, s->usb_packet.cancel_opaque);
    s->async_td = 0;
    s->async_complete = 0;
}

// ---- Root hub -----------------------------------------------------------------------

static int ohci_functional_state(const OhciState *s) { return (int)((s->ctl & OHCI_CTL_HCFS) >> 6); }

// Attaches dev to the port, or detaches the current device when dev is null. It is the slot's
// callback, and ohci_reset also calls it to plug a present device in again.
void ohci_port_attach(UsbPortSlot *slot, UsbDev *dev)
{
    OhciState *s = (OhciState *)slot->opaque;
    OhciPort *p = (OhciPort *)slot;
    uint32_t old = p->ctrl;
    if (dev) {
        if (slot->device)
            ohci_port_attach(slot, nullptr);
        // The nested detach has already changed ctrl and raised its own interrupt, so the
        // comparison at the end must start from the new value.
        old = p->ctrl;
        p->ctrl |= OHCI_PORT_CCS | OHCI_PORT_CSC;
        if (dev->speed == USB_SPEED_LOW)
            p->ctrl |= OHCI_PORT_LSDA;
        else
            p->ctrl &= ~OHCI_PORT_LSDA;
        // A device plugged in while the bus is suspended counts as a resume event, reported on top
        // of the hub status change.
        if (ohci_functional_state(s) == OHCI_USB_SUSPEND)
            ohci_set_interrupt(s, OHCI_INTR_RD);
        slot->device = dev;
        usb_notify_device(dev, USB_MSG_ATTACH);
    } else {
        // A transfer still owned by the leaving device must not complete later.
        if (s->async_td && s->async_port == slot->index)
            ohci_cancel_async(s);
        if (p->ctrl & OHCI_PORT_CCS) {
            p->ctrl &= ~OHCI_PORT_CCS;
            p->ctrl |= OHCI_PORT_CSC;
        }
        if (p->ctrl & OHCI_PORT_PES) {
            p->ctrl &= ~OHCI_PORT_PES;
            p->ctrl |= OHCI_PORT_PESC;
        }
        // The device hears of the detach before the slot is cleared, as its pointer is needed for
        // the call.
        if (slot->device)
            usb_notify_device(slot->device, USB_MSG_DETACH);
        slot->device = nullptr;
    }
    if (p->ctrl != old)
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
}

// On a port with nothing connected the request is not carried out; the guest is told through the
// connect-change bit instead.
static void ohci_port_set_if_connected(OhciPort *p, uint32_t bit)
{
    if (p->ctrl & OHCI_PORT_CCS)
        p->ctrl |= bit;
    else
        p->ctrl |= OHCI_PORT_CSC;
}

// Bits written here are commands, not a new register value, and their meaning can differ from the
// same bit on a read: bit 0 disables the port and bit 9 switches it off.
static void ohci_port_write(OhciState *s, int n, uint32_t v)
{
    OhciPort *p = &s->ports[n];
    uint32_t old = p->ctrl;
    // The five change bits, 16 to 20, are cleared by writing 1. This comes before the commands, so
    // a change caused by this same write stays visible.
    p->ctrl &= ~(v & 0x001f0000u);
    if (v & OHCI_PORT_CCS)
        p->ctrl &= ~OHCI_PORT_PES;
    if (v & OHCI_PORT_PES)
        ohci_port_set_if_connected(p, OHCI_PORT_PES);
    if (v & OHCI_PORT_PSS)
        ohci_port_set_if_connected(p, OHCI_PORT_PSS);
    if (v & OHCI_PORT_PRS) {
        bool was_reset = p->ctrl & OHCI_PORT_PRS;
        ohci_port_set_if_connected(p, OHCI_PORT_PRS);
        // The port reset finishes inside the write: the device is told, then the reset bit gives
        // way to enabled plus reset-change. Enabling matters because ohci_offer passes over ports
        // without OHCI_PORT_PES.
        if (!was_reset && (p->ctrl & OHCI_PORT_PRS)) {
            if (p->port.device)
                usb_notify_device(p->port.device, USB_MSG_RESET);
            p->ctrl &= ~OHCI_PORT_PRS;
            p->ctrl |= OHCI_PORT_PES | OHCI_PORT_PRSC;
        }
    }
    if (v & OHCI_PORT_LSDA)
        p->ctrl &= ~(OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS | OHCI_PORT_PPS);
    if (v & OHCI_PORT_PPS)
        p->ctrl |= OHCI_PORT_PPS;
    if (p->ctrl != old)
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
}

static void ohci_rhstatus_write(OhciState *s, uint32_t v)
{
    uint32_t old = s->rhstatus;
    if (v & (1u << 17))
        s->rhstatus &= ~(1u << 17);
    if (v & 1u)
        for (int i = 0; i < s->num_ports; i++)
            s->ports[i].ctrl &= ~(OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS | OHCI_PORT_PPS);
    if (v & (1u << 16))
        for (int i = 0; i < s->num_ports; i++)
            s->ports[i].ctrl |= OHCI_PORT_PPS;
    // Bit 15 sets the stored flag and bit 31 clears it. A write with both leaves it clear, since
    // the clearing runs last.
    if (v & (1u << 15))
        s->rhstatus |= 1u << 15;
    if (v & (1u << 31))
        s->rhstatus &= ~(1u << 15);
    if (s->rhstatus != old)
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
}

// ---- Reset and the frame timer ------------------------------------------------------

static void ohci_drop_timer(OhciState *s)
{
    if (!s->frame_timer)
        return;
    vexa_cancel_timer(s->frame_timer);
    vexa_release_timer(s->frame_timer);
    s->frame_timer = nullptr;
}

// Serves the machine reset, both reset register bits and the switch to the reset state. The wiring
// made by ohci_common_init survives, as do hstatus, hmask, hreset and htest.
static void ohci_reset(void *opaque)
{
    OhciState *s = (OhciState *)opaque;
    ohci_drop_timer(s);
    // Functional state 0 is reset, so this also leaves the operational state. When the reset came
    // from ohci_set_ctl, the control value just written is lost with it.
    s->ctl = s->old_ctl = 0;
    s->status = 0;
    s->intr_status = 0;
    s->intr = OHCI_INTR_MIE;
    s->hcca = 0;
    s->ctrl_head = s->ctrl_cur = s->bulk_head = s->bulk_cur = s->per_cur = 0;
    s->done = 0;
    s->done_count = 7;
    s->fsmps = 0x2778;
    s->fi = 0x2edf;
    s->fit = 0;
    s->frt = 0;
    s->frame_number = 0;
    s->pstart = 0;
    s->lst = 0x628;
    s->rhdesc_a = (uint32_t)s->num_ports | 0x200;
    s->rhdesc_b = 0;
    s->rhstatus = 0;
    for (int i = 0; i < s->num_ports; i++) {
        OhciPort *p = &s->ports[i];
        p->ctrl = 0;
        // ctrl was just zeroed, so plugging the device in again restores the connect and speed
        // bits and marks a connect change. That leaves a hub status change pending, but the line
        // stays low because only the master enable is set in intr.
        if (p->port.device)
            ohci_port_attach(&p->port, p->port.device);
    }
    // Detaching above cancels only a transaction of that port; this covers whatever is left.
    ohci_cancel_async(s);
    ohci_update_irq(s);
}

static void ohci_frame_tick(void *opaque);

// Drops an old timer first so that two can never tick for one controller. The first tick comes a
// full frame later, while the start-of-frame interrupt is raised at once. If no timer can be made,
// no frames run.
static void ohci_start_frames(OhciState *s)
{
    ohci_drop_timer(s);
    s->frame_timer = vexa_new_timer(virtual_clock, ohci_frame_tick, s);
    if (!s->frame_timer) {
        fprintf(stderr, "usb-ohci: %s: vexa_new_timer failed\n", s->name);
        return;
    }
    s->sof_time = vexa_read_clock(virtual_clock);
    vexa_arm_timer(s->frame_timer, s->sof_time + ohci_frame_time);
    ohci_set_interrupt(s, OHCI_INTR_SF);
}

static void ohci_set_ctl(OhciState *s, uint32_t v)
{
    uint32_t old_state = s->ctl & OHCI_CTL_HCFS;
    s->ctl = v;
    // Only a change of functional state has side effects. Writing list enable bits while
    // operational must not restart the frame timer.
    if ((v & OHCI_CTL_HCFS) == old_state)
        return;
    // Relies on ctl holding the new value already, as the state is read back from it.
    switch (ohci_functional_state(s)) {
    case OHCI_USB_OPERATIONAL:
        ohci_start_frames(s);
        break;
    case OHCI_USB_SUSPEND:
        ohci_drop_timer(s);
        break;
    case OHCI_USB_RESET:
        ohci_reset(s);
        break;
    default:
        break;
    }
}

static uint32_t ohci_fm_remaining(OhciState *s)
{
    uint32_t frt = (uint32_t)s->frt << 31;
    if (ohci_functional_state(s) != OHCI_USB_OPERATIONAL)
        return frt;
    int64_t elapsed = vexa_read_clock(virtual_clock) - s->sof_time;
    if (elapsed < 0 || elapsed >= ohci_frame_time)
        return frt;
    // Counts down from the frame interval by the bit times elapsed. With 83 ticks per bit and fi
    // at 11999, 500,000 ticks into the frame give 11999 - 6024 = 5975.
    return (uint32_t)((s->fi - elapsed / ohci_bit_time) & 0xffff) | frt;
}

// ---- Transfer descriptors -----------------------------------------------------------

static int ohci_offer(OhciState *s, UsbTransaction *t)
{
    for (int i = 0; i < s->num_ports; i++) {
        OhciPort *p = &s->ports[i];
        UsbDev *dev = p->port.device;
        if (!dev || !(p->ctrl & OHCI_PORT_PES))
            continue;
        int r = dev->handle_packet(dev, t);
        if (r != USB_RESULT_NODEV) {
            s->async_port = i;
            return r;
        }
    }
    return USB_RESULT_NODEV;
}

// Overwrites the one shared packet, so it may run only while async_td is 0. ED flags of 0x00080102
// mean address 2 and endpoint 2, with a maximum packet size of 8 that ohci_service_td reads
// itself.
static void ohci_build_packet(OhciState *s, int pid, uint32_t ed_flags, int len)
{
    UsbTransaction *t = &s->usb_packet;
    memset(t, 0, sizeof(*t));
    t->pid = pid;
    t->address = ed_flags & 0x7f;
    t->endpoint = (ed_flags >> 7) & 0xf;
    t->data = s->usb_buf;
    t->length = len;
    t->complete = ohci_async_complete;
    t->complete_opaque = s;
}

static void ohci_retire_td(OhciState *s, OhciEd *ed, uint32_t addr, uint32_t *words, int nwords, uint32_t flags)
{
    // The order matters: the ED takes the TD's next pointer before that word is reused as the
    // done-queue link. The low four bits of head, halt and toggle carry among them, are kept.
    ed->head = (words[2] & ~0xfu) | (ed->head & 0xf);
    words[2] = s->done;
    s->done = addr;
    // The smallest delay among the queued TDs decides when the whole queue is written back. A
    // delay of 7 is never below done_count, so such a TD waits for another to schedule it.
    int delay = (int)((flags >> 21) & 7);
    if (delay < s->done_count)
        s->done_count = delay;
    ohci_write_words(s, addr, words, nwords);
}

static int ohci_pid_of(int dir)
{
    return dir == OHCI_DIR_IN ? USB_TOKEN_IN : dir == OHCI_DIR_OUT ? USB_TOKEN_OUT : USB_TOKEN_SETUP;
}

// The data toggle the TD's next packet goes with: the TD's own once its
// high bit is set, else the ED's carry.
static uint32_t ohci_td_toggle(const OhciTd *td, const OhciEd *ed)
{
    // Bits 25 and 24 as 10 mean toggle 0 and as 11 toggle 1. With bit 25 clear, the carry is moved
    // from bit 1 of head down to bit 0.
    return (td->flags & (1u << 25)) ? (td->flags >> 24) & 1 : (ed->head & OHCI_ED_C) >> 1;
}

// Moves the TD's current buffer pointer past n bytes that went: into the
// page of the buffer end when they cross a page, 0 when none are left.
static void ohci_td_advance(OhciTd *td, int n, int remaining)
{
    // Example of a crossing: cbp 0x1ff0 plus 64 bytes in a buffer ending at 0x50ff becomes 0x5030.
    if (n == remaining)
        td->cbp = 0;
    else if ((td->cbp & 0xfff) + (uint32_t)n > 0xfff)
        td->cbp = (td->be & ~0xfffu) | ((td->cbp + (uint32_t)n) & 0xfff);
    else
        td->cbp += (uint32_t)n;
}

// Processes the ED's head TD as packets of the ED's maximum packet size, one
// transaction each, as the controller moves them: the TD is retired once its
// buffer is done, at a short IN packet (an underrun that halts the ED unless
// the TD allows rounding) or at an error. A NAK leaves the TD with its
// buffer pointer and toggle past the packets that went, for a later walk.
// 1 when the ED has to wait (or halted).
static int ohci_service_td(OhciState *s, OhciEd *ed)
{
    uint32_t addr = ed->head & ~0xfu;
    bool completion = false;
    // The ED's head is the TD in flight: either its device is still busy and the ED waits, or this
    // call picks up the result instead of sending the packet again.
    if (s->async_td && addr == s->async_td) {
        if (!s->async_complete)
            return 1;
        completion = true;
    }
    OhciTd td;
    ohci_read_words(s, addr, (uint32_t *)&td, 4);
    // Kept so that a TD which made no progress is not written back to guest memory.
    const uint32_t flags_read = td.flags, cbp_read = td.cbp;
    int dir = (ed->flags >> 11) & 3;
    if (dir != OHCI_DIR_OUT && dir != OHCI_DIR_IN) {
        dir = (td.flags >> 19) & 3;
        if (dir == 3) {
            fprintf(stderr, "usb-ohci: Bad direction\n");
            return 1;
        }
    }
    // A maximum packet size of 0 cannot move a buffer in packets: the
    // buffer then goes as one.
    int mps = (int)((ed->flags >> 16) & 0x7ff);
    int ret = 0;
    if (completion) {
        // The finished packet's length is taken as the result, a byte count or a negative code,
        // and goes through the same checks as a direct answer.
        ret = s->usb_packet.length;
        // Cleared before the loop, since the TD's remaining packets could not be sent with a
        // transaction still marked as pending.
        s->async_td = 0;
        s->async_complete = 0;
    }
    uint32_t cc = OHCI_CC_NOERROR;
    for (int packets = 0;; packets++) {
        // A zero pointer means no data. One empty packet is still sent, after which
        // ohci_td_advance leaves cbp at 0 and the loop ends.
        int remaining = td.cbp && td.be ? ohci_buffer_length(td.cbp, td.be) : 0;
        if (remaining < 0) {
            // The buffer cannot be moved: halt here rather than copy anything.
            fprintf(stderr, "usb-ohci: TD buffer end 0x%08x before its start 0x%08x\n", td.be, td.cbp);
            cc = dir == OHCI_DIR_IN ? OHCI_CC_BUFFEROVERRUN : OHCI_CC_BUFFERUNDERRUN;
            break;
        }
        // With a maximum of 8, a 20-byte buffer goes as 8, 8 and 4. For a completed packet the
        // same length comes out again, because cbp was written back past the earlier packets
        // before waiting.
        int len = mps && remaining > mps ? mps : remaining;
        if (completion) {
            completion = false;   // the packet in flight: its result is in
        } else {
            // Each packet after the first counts against the walk's budget,
            // so that tiny packets cannot stretch one frame without end.
            if (s->async_td || (packets && --s->walk_budget < 0)) {
                // Treated like a device's NAK: nothing was sent, and the TD stays at the head of
                // its ED. Either another TD owns the shared packet or the budget has run out.
                ret = USB_RESULT_NAK;
            } else {
                if (len && dir != OHCI_DIR_IN)
                    ohci_copy_td(s, td.cbp, td.be, s->usb_buf, len, 0);
                ohci_build_packet(s, ohci_pid_of(dir), ed->flags, len);
                ret = ohci_offer(s, &s->usb_packet);
            }
            if (ret == USB_RESULT_ASYNC) {
                s->async_td = addr;
                s->async_complete = 0;
            }
            // No device answering is handled as a wait too, so the TD is not failed but tried
            // again on a later walk.
            if (ret == USB_RESULT_ASYNC || ret == USB_RESULT_NAK || ret == USB_RESULT_NODEV) {
                if (td.flags != flags_read || td.cbp != cbp_read)
                    ohci_write_words(s, addr, (uint32_t *)&td, 4);
                return 1;
            }
        }
        if (ret < 0) {
            if (ret == USB_RESULT_STALL) {
                cc = OHCI_CC_STALL;
            } else if (ret == USB_RESULT_BABBLE) {
                cc = OHCI_CC_DATAOVERRUN;
            } else {
                fprintf(stderr, "usb-ohci: Bad device response %d\n", ret);
                cc = OHCI_CC_UNEXPECTEDPID;
                // Sets both bits of the TD's error count, which a successful TD has cleared at the
                // end.
                td.flags |= 3u << 26;
            }
            break;
        }
        if (dir != OHCI_DIR_IN) {
            // For OUT and SETUP a non-negative answer counts as the whole packet taken; the count
            // given by the device is not used.
            ret = len;
        } else if (ret > len) {
            cc = OHCI_CC_DATAOVERRUN;   // nothing of this packet is written
            break;
        } else if (ret > 0) {
            ohci_copy_td(s, td.cbp, td.be, s->usb_buf, ret, 1);
        }
        // Stores the toggle for the next packet and sets bit 25, so from here on the TD follows
        // its own toggle rather than the ED's. After a packet with toggle 0 the two bits read 11.
        uint32_t toggle = ohci_td_toggle(&td, ed) ^ 1;
        td.flags = (td.flags & ~(3u << 24)) | (2u | toggle) << 24;
        ohci_td_advance(&td, ret, remaining);
        // A short IN packet ends the TD with cbp pointing just past the data. For 18 bytes into a
        // 64-byte buffer it has moved on by 18 and is not 0, which lets the guest work out the
        // count.
        if (ret < len) {
            if (!(td.flags & OHCI_TD_R))
                cc = OHCI_CC_DATAUNDERRUN;
            break;
        }
        if (!td.cbp)
            break;
    }
    if (cc == OHCI_CC_NOERROR)
        td.flags &= ~(3u << 26);
    else
        ed->head |= OHCI_ED_H;
    // The ED carries the toggle of the last packet that went.
    if (td.flags & (1u << 25))
        ed->head = (ed->head & ~OHCI_ED_C) | ((td.flags >> 24) & 1) << 1;
    td.flags = (td.flags & 0x0fffffffu) | cc << 28;
    ohci_retire_td(s, ed, addr, (uint32_t *)&td, 4, td.flags);
    return cc != OHCI_CC_NOERROR;
}

// Packs two offsets per word, the even one in the low half; the unpacking in ohci_service_iso_td
// must mirror it.
static void ohci_iso_words(const OhciIsoTd *td, uint32_t *w)
{
    w[0] = td->flags, w[1] = td->bp, w[2] = td->next, w[3] = td->be;
    for (int i = 0; i < 4; i++)
        w[4 + i] = td->offset[2 * i] | (uint32_t)td->offset[2 * i + 1] << 16;
}

// Bit 12 of the offset selects the page: with bp 0x1000 and be 0x5fff, offset 0x0010 is 0x1010 and
// offset 0x1010 is 0x5010.
static uint32_t ohci_iso_address(const OhciIsoTd *td, uint32_t offset)
{
    return ((offset & 0x1000) ? (td->be & ~0xfffu) : (td->bp & ~0xfffu)) | (offset & 0xfff);
}

// The packet of this frame of an isochronous TD; 1 when the ED goes no further.
static int ohci_service_iso_td(OhciState *s, OhciEd *ed)
{
    uint32_t addr = ed->head & ~0xfu;
    uint32_t w[8];
    ohci_read_words(s, addr, w, 8);
    OhciIsoTd td = {w[0], w[1], w[2], w[3], {}};
    for (int i = 0; i < 4; i++) {
        td.offset[2 * i] = (uint16_t)w[4 + i];
        td.offset[2 * i + 1] = (uint16_t)(w[4 + i] >> 16);
    }
    int frame_count = (td.flags >> 24) & 7;
    // The signed 16-bit difference stays right when the frame counter wraps: frame 2 with a
    // starting frame of 0xfffe gives 4. A negative value means that the TD is not due yet.
    int16_t relative = (int16_t)(s->frame_number - (uint16_t)td.flags);
    if (relative < 0)
        return 1;
    // The frames of this TD have all passed, so it is retired unsent. The next TD has to wait for
    // a later walk.
    if (relative > frame_count) {
        td.flags = (td.flags & 0x0fffffffu) | (uint32_t)OHCI_CC_DATAOVERRUN << 28;
        ohci_iso_words(&td, w);
        ohci_retire_td(s, ed, addr, w, 8, td.flags);
        return 1;
    }
    int dir = (ed->flags >> 11) & 3;
    if (dir == 3) {
        printf("usb-ohci: Bad direction %d\n", dir);
        return 1;
    }
    if (!td.bp || !td.be) {
        printf("usb-ohci: ISO_TD bp 0x%.8x be 0x%.8x\n", td.bp, td.be);
        return 1;
    }
    // A packet ends where the next one starts; the last packet has no successor and ends at be.
    uint32_t start_offset = td.offset[relative];
    uint32_t next_offset = relative < frame_count ? td.offset[relative + 1] : 0;
    if (!((start_offset >> 12) & 0xe) || (relative < frame_count && !((next_offset >> 12) & 0xe))) {
        printf("usb-ohci: ISO_TD cc != not accessed 0x%.8x 0x%.8x\n", start_offset, next_offset);
        return 1;
    }
    if (relative < frame_count && (next_offset & 0x1fff) < (start_offset & 0x1fff)) {
        printf("usb-ohci: ISO_TD start_offset=0x%.8x > next_offset=0x%.8x\n", start_offset, next_offset);
        return 1;
    }
    // The device's buffer is shared with the general TDs; wait for theirs.
    if (s->async_td)
        return 1;
    uint32_t start = ohci_iso_address(&td, start_offset & 0x1fff);
    // ohci_buffer_length takes an inclusive end, hence the minus 1: offsets 0x000 and 0x040 give
    // an end at 0x03f and 64 bytes.
    uint32_t end = relative < frame_count ? ohci_iso_address(&td, ((next_offset & 0x1fff) - 1) & 0x1fff) : td.be;
    int len = ohci_buffer_length(start, end);
    if (len < 0) {
        fprintf(stderr, "usb-ohci: ISO_TD packet end 0x%08x before its start 0x%08x\n", end, start);
        uint32_t cc = dir == OHCI_DIR_IN ? OHCI_CC_BUFFEROVERRUN : OHCI_CC_BUFFERUNDERRUN;
        td.flags = (td.flags & 0x0fffffffu) | cc << 28;
        ed->head |= OHCI_ED_H;
        ohci_iso_words(&td, w);
        ohci_retire_td(s, ed, addr, w, 8, td.flags);
        return 1;
    }
    if (len && dir != OHCI_DIR_IN)
        ohci_copy_td(s, start, end, s->usb_buf, len, 0);
    ohci_build_packet(s, ohci_pid_of(dir), ed->flags, len);
    int ret = ohci_offer(s, &s->usb_packet);
    if (ret == USB_RESULT_ASYNC)
        return 1;
    // Status word: condition code in the top four bits, byte count below where one applies. An IN
    // packet of 64 bytes gives 0x0040, even if the room was larger; an OUT packet of which 10
    // bytes went gives 0x900a.
    uint16_t psw;
    if (dir == OHCI_DIR_IN && ret >= 0 && ret <= len) {
        if (ret > 0)
            ohci_copy_td(s, start, end, s->usb_buf, ret, 1);
        psw = (uint16_t)ret;
    } else if (dir != OHCI_DIR_IN && ret == len) {
        psw = 0;
    } else if (ret > len) {
        printf("usb-ohci: DataOverrun %d > %zu\n", ret, (size_t)len);
        psw = (uint16_t)(0x8000 | len);
    } else if (ret >= 0) {
        printf("usb-ohci: DataUnderrun %d\n", ret);
        psw = (uint16_t)(0x9000 | ret);
    } else if (ret == USB_RESULT_NODEV) {
        psw = 0x5000;
    } else if (ret == USB_RESULT_NAK || ret == USB_RESULT_STALL) {
        printf("usb-ohci: got NAK/STALL %d\n", ret);
        psw = 0x4000;
    } else {
        printf("usb-ohci: Bad device response %d\n", ret);
        psw = 0x7000;
    }
    td.offset[relative] = psw;
    // After its last packet the TD is retired and 0 lets the walk go on to the next one. Before
    // that, the TD is written back with the new status and stays at the head until the next frame.
    if (relative == frame_count) {
        td.flags &= 0x0fffffffu;
        ohci_iso_words(&td, w);
        ohci_retire_td(s, ed, addr, w, 8, td.flags);
        return 0;
    }
    ohci_iso_words(&td, w);
    ohci_write_words(s, addr, w, 8);
    return 1;
}

// ---- Lists --------------------------------------------------------------------------

// Walks one ED list; nonzero when some ED had TDs queued.
static int ohci_service_ed_list(OhciState *s, uint32_t head)
{
    int active = 0, eds = 0;
    bool cut = false;
    // Set afresh for each list. The loop below takes one per TD and ohci_service_td one per
    // additional packet.
    s->walk_budget = OHCI_MAX_TDS_PER_WALK;
    for (uint32_t cur = head & ~0xfu; cur; ) {
        if (++eds > OHCI_MAX_EDS_PER_WALK) {
            cut = true;
            break;
        }
        OhciEd ed;
        ohci_read_words(s, cur, (uint32_t *)&ed, 4);
        uint32_t next = ed.next & ~0xfu;
        // A halted or skipped ED may have its TDs taken back by the guest, so a transaction
        // pending for its head must not complete into them later.
        if ((ed.head & OHCI_ED_H) || (ed.flags & OHCI_ED_K)) {
            if (s->async_td && (ed.head & ~0xfu) == s->async_td)
                ohci_cancel_async(s);
            cur = next;
            continue;
        }
        // The TD at tail is not processed; head equal to tail means an empty queue.
        while ((ed.head & ~0xfu) != (ed.tail & ~0xfu)) {
            active = 1;
            if (--s->walk_budget < 0) {
                cut = true;
                break;
            }
            int stop = (ed.flags & OHCI_ED_F) ? ohci_service_iso_td(s, &ed) : ohci_service_td(s, &ed);
            if (stop)
                break;
        }
        // Only the head word, at offset 8, goes back. Writing the whole ED could undo a tail or
        // flags change that the guest made in the meantime.
        ohci_write_words(s, cur + 8, &ed.head, 1);
        if (cut)
            break;
        cur = next;
    }
    if (cut)
        fprintf(stderr, "usb-ohci: list at 0x%08x too long, walk cut for this frame\n", head);
    return active;
}

// Starts from the list heads each time. A list without queued TDs loses its filled flag and is not
// walked again until the guest sets the flag; a TD that merely got a NAK keeps it set for the next
// frame.
static void ohci_process_lists(OhciState *s)
{
    if ((s->ctl & OHCI_CTL_CLE) && (s->status & OHCI_STATUS_CLF)) {
        s->ctrl_cur = s->ctrl_head;
        if (!ohci_service_ed_list(s, s->ctrl_head)) {
            s->ctrl_cur = 0;
            s->status &= ~OHCI_STATUS_CLF;
        }
    }
    if ((s->ctl & OHCI_CTL_BLE) && (s->status & OHCI_STATUS_BLF)) {
        s->bulk_cur = s->bulk_head;
        if (!ohci_service_ed_list(s, s->bulk_head)) {
            s->bulk_cur = 0;
            s->status &= ~OHCI_STATUS_BLF;
        }
    }
}

void ohci_async_complete(UsbTransaction *t, void *opaque)
{
    (void)t;
    OhciState *s = (OhciState *)opaque;
    s->async_complete = 1;
    // Walking at once lets a control or bulk TD go on without waiting for the tick. A TD from the
    // periodic table is picked up when ohci_frame_tick next walks its ED.
    ohci_process_lists(s);
}

static void ohci_frame_tick(void *opaque)
{
    OhciState *s = (OhciState *)opaque;
    uint32_t table = 0;
    if (s->ctl & OHCI_CTL_PLE) {
        // The table has 32 entries used in turn: frame 35 takes entry 3, at hcca + 12.
        ohci_read_words(s, s->hcca + (uint32_t)(s->frame_number & 0x1f) * 4, &table, 1);
        ohci_service_ed_list(s, table);
    }
    // True for a control or bulk enable that was on at the last tick and is off now. The guest may
    // then reuse the TDs, so the pending transaction is dropped.
    if (s->async_td && (s->old_ctl & ~s->ctl & (OHCI_CTL_CLE | OHCI_CTL_BLE)))
        ohci_cancel_async(s);
    s->old_ctl = s->ctl;
    ohci_process_lists(s);
    s->frt = s->fit;
    s->frame_number = (uint16_t)(s->frame_number + 1);
    uint32_t frame_word = s->frame_number;
    ohci_write_words(s, s->hcca + 0x80, &frame_word, 1);
    // While the guest has not acknowledged the previous write-back, the head at hcca + 0x84 must
    // not be overwritten, so the queue keeps growing instead.
    if (s->done_count == 0 && !(s->intr_status & OHCI_INTR_WD)) {
        // A done queue whose only TD lay at guest address 0 has no head to
        // hand over; the frame goes on without a write-back.
        if (s->done) {
            // Bit 0 of the head is free because TDs are 16-byte aligned; it tells the guest that
            // other enabled interrupts are pending as well.
            uint32_t head = s->done | ((s->intr_status & s->intr) ? 1 : 0);
            ohci_write_words(s, s->hcca + 0x84, &head, 1);
            s->intr_status |= OHCI_INTR_WD;
        }
        s->done = 0;
        s->done_count = 7;
        ohci_update_irq(s);
    } else if (s->done_count > 0 && s->done_count < 7) {
        // A TD retired in this tick with delay 2 takes the count to 1 now and 0 in the next tick,
        // and is handed over in the one after.
        s->done_count--;
    }
    // The next frame is timed from now, so a late tick shifts the following ones rather than
    // causing a burst to catch up.
    s->sof_time = vexa_read_clock(virtual_clock);
    if (s->frame_timer)
        vexa_arm_timer(s->frame_timer, s->sof_time + ohci_frame_time);
    ohci_set_interrupt(s, OHCI_INTR_SF);
}

// ---- Registers ----------------------------------------------------------------------

static uint32_t ohci_mem_read(void *opaque, phys_addr_t addr)
{
    OhciState *s = (OhciState *)opaque;
    uint32_t off = (uint32_t)addr & s->mmio_mask;
    if (off & 3) {
        fprintf(stderr, "usb-ohci: Mis-aligned read\n");
        return 0xffffffffu;
    }
    // Tested before the switch, so the ports hide the registers from 0x60 on when there are more
    // than three: three ports end exactly at 0x60. Port power always reads as on.
    if (off >= 0x54 && off < 0x54 + 4u * (uint32_t)s->num_ports)
        return s->ports[(off - 0x54) >> 2].ctrl | OHCI_PORT_PPS;
    switch (off) {
    case 0x00: return 0x10;
    case 0x04: return s->ctl;
    case 0x08: return s->status;
    case 0x0c: return s->intr_status;
    // The enable and disable offsets both read back the same mask.
    case 0x10:
    case 0x14: return s->intr;
    case 0x18: return s->hcca;
    case 0x1c: return s->per_cur;
    case 0x20: return s->ctrl_head;
    case 0x24: return s->ctrl_cur;
    case 0x28: return s->bulk_head;
    case 0x2c: return s->bulk_cur;
    case 0x30: return s->done;
    case 0x34: return (uint32_t)s->fit << 31 | (uint32_t)s->fsmps << 16 | s->fi;
    case 0x38: return ohci_fm_remaining(s);
    case 0x3c: return s->frame_number;
    case 0x40: return s->pstart;
    case 0x44: return s->lst;
    case 0x48: return s->rhdesc_a;
    case 0x4c: return s->rhdesc_b;
    case 0x50: return s->rhstatus;
    case 0x60: return s->hstatus & s->hmask;
    case 0x64: return s->hreset;
    case 0x68: return s->hmask;
    case 0x6c: return s->htest;
    default:
        fprintf(stderr, "ohci_read: Bad offset %x\n", off);
        return 0xffffffffu;
    }
}

static void ohci_mem_write(void *opaque, phys_addr_t addr, uint32_t val)
{
    OhciState *s = (OhciState *)opaque;
    uint32_t off = (uint32_t)addr & s->mmio_mask;
    if (off & 3) {
        fprintf(stderr, "usb-ohci: Mis-aligned write\n");
        return;
    }
    if (off >= 0x54 && off < 0x54 + 4u * (uint32_t)s->num_ports) {
        ohci_port_write(s, (int)(off - 0x54) >> 2, val);
        return;
    }
    switch (off) {
    case 0x04:
        ohci_set_ctl(s, val);
        return;
    case 0x08:
        // Writing 1 sets a bit and 0 leaves it alone, so the guest cannot clear the list-filled
        // flags here; ohci_process_lists does that. The reset bit reads back as 0 because
        // ohci_reset zeroes status.
        s->status |= val & ~0xc0u;
        if (val & OHCI_STATUS_HCR)
            ohci_reset(s);
        return;
    case 0x0c:
        // Acknowledges interrupts: a 1 clears the pending bit. Clearing OHCI_INTR_WD also allows
        // the next done-queue write-back.
        s->intr_status &= ~val;
        ohci_update_irq(s);
        return;
    case 0x10:
        s->intr |= val;
        ohci_update_irq(s);
        return;
    case 0x14:
        s->intr &= ~val;
        ohci_update_irq(s);
        return;
    case 0x18:
        // The low eight bits are dropped, keeping the block on a 256-byte boundary. The list heads
        // below are cut to 16 bytes in the same way.
        s->hcca = val & ~0xffu;
        return;
    case 0x20:
        s->ctrl_head = val & ~0xfu;
        return;
    case 0x24:
        s->ctrl_cur = val & ~0xfu;
        return;
    case 0x28:
        s->bulk_head = val & ~0xfu;
        return;
    case 0x2c:
        s->bulk_cur = val & ~0xfu;
        return;
    case 0x34:
        s->fi = val & 0x3fff;
        s->fsmps = (val >> 16) & 0x7fff;
        s->fit = (val >> 31) & 1;
        return;
    case 0x3c:
    case 0x48:
    case 0x4c:
        return;
    case 0x40:
        s->pstart = val & 0xffff;
        return;
    case 0x44:
        s->lst = val & 0xffff;
        return;
    case 0x50:
        ohci_rhstatus_write(s, val);
        return;
    case 0x60:
        s->hstatus &= ~(val & s->hmask);
        return;
    case 0x64:
        // Bit 0 is a trigger and is not stored, so it never reads back as set.
        s->hreset = val & ~1u;
        if (val & 1)
            ohci_reset(s);
        return;
    case 0x68:
        s->hmask = val;
        return;
    case 0x6c:
        s->htest = val;
        return;
    default:
        fprintf(stderr, "ohci_write: Bad offset %x\n", off);
        return;
    }
}

// ---- Creation -----------------------------------------------------------------------

void ohci_common_init(OhciState *s, int num_ports, IrqLine *irq, int kind, const char *name,
                      uint32_t localmem_base)
{
    ohci_set_timing();
    // The ports array has OHCI_MAX_PORTS entries, and the loops over it run up to num_ports.
    if (num_ports > OHCI_MAX_PORTS)
        num_ports = OHCI_MAX_PORTS;
    s->irq = irq;
    s->kind = kind;
    s->name = name;
    s->num_ports = num_ports;
    s->localmem_base = localmem_base;
    // Matches the size of the mapping: 256 bytes for the PCI region, 4096 for the on-chip blocks.
    // Guest addresses are thereby reduced to register offsets.
    s->mmio_mask = kind == OHCI_KIND_PCI ? 0xff : 0xfff;
    IoMemReadFn *const reads[3] = {ohci_mem_read, ohci_mem_read, ohci_mem_read};
    IoMemWriteFn *const writes[3] = {ohci_mem_write, ohci_mem_write, ohci_mem_write};
    s->mmio_slot = register_io_slot(reads, writes, s);
    for (int i = 0; i < num_ports; i++)
        usb_port_slot_add(&s->ports[i].port, s, i, ohci_port_attach);
    reset_handler_add(ohci_reset, s);
    // Comes last because it needs the port count, the interrupt line and the registered slots.
    ohci_reset(s);
}

static void ohci_pci_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    (void)region;
    (void)size;
    (void)type;
    map_physical_range(addr, 256, (uint32_t)((OhciPci *)d)->state.mmio_slot, 0);
}

OhciState *ohci_create_pci(PciBusState *bus, int num_ports, int devfn)
{
    OhciPci *o = (OhciPci *)pci_function_register(bus, "OHCI USB", sizeof(OhciPci), devfn, nullptr, nullptr);
    if (!o) {
        fprintf(stderr, "usb-ohci: Failed to register PCI device\n");
        return nullptr;
    }
    PciFunction *d = &o->dev;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x106b);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x003f);
    d->config[PCI_CLASS_PROG] = 0x10;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0c03);
    d->config[PCI_INTERRUPT_PIN] = 1;
    ohci_common_init(&o->state, num_ports, d->irq[0], OHCI_KIND_PCI, d->name, 0);
    // Declared after ohci_common_init, because ohci_pci_map uses the mmio_slot that is registered
    // there.
    pci_declare_bar(d, 0, 256, 0, ohci_pci_map);
    return &o->state;
}

static OhciState *ohci_create_mmio(uint32_t base, uint32_t localmem_base, int num_ports, IrqLine *irq, int kind)
{
    OhciState *s = (OhciState *)calloc(1, sizeof(OhciState));
    ohci_common_init(s, num_ports, irq, kind, "OHCI USB", localmem_base);
    map_physical_range(base, 4096, (uint32_t)s->mmio_slot, 0);
    return s;
}

OhciState *ohci_create_pxa(uint32_t base, int num_ports, IrqLine *irq)
{
    return ohci_create_mmio(base, 0, num_ports, irq, OHCI_KIND_PXA);
}

// localmem_base is added to each guest address the controller uses for DMA: HCCA, descriptors and
// data buffers alike.
OhciState *ohci_create_sm501(uint32_t base, uint32_t localmem_base, int num_ports, IrqLine *irq)
{
    return ohci_create_mmio(base, localmem_base, num_ports, irq, OHCI_KIND_SM501);
}
