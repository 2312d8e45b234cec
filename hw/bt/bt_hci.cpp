// Emulated Bluetooth HCI controller: command decoding, events, inquiry,
// ACL links on 16 handles and the link manager towards the scatternet.
//
// Invariants:
// 1. Slot i serves handle 0x20 | i; a slot with a link has a mode timer only
//    while the controller is master on it (role bit i set).
// 2. Nothing reaches the transport once its receive slots are cleared: every
//    event and ACL packet goes through bt_hci_event_send / bt_hci_acl_send.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/bt/bt.h"
#include "runtime/clock.h"

enum { HCI_SLOTS = 16, HCI_HANDLE_BASE = 0x20, HCI_EVENT_MAX = 2 + 255, HCI_ACL_MAX = 4096 };

enum {
    ST_OK = 0x00, ST_UNKNOWN_CMD = 0x01, ST_NO_CONN = 0x02, ST_CONN_EXISTS = 0x0b,
    ST_DISALLOWED = 0x0c, ST_NO_RESOURCES = 0x0d, ST_INVALID = 0x12,
    ST_POWER_OFF = 0x15, ST_LOCAL_HOST = 0x16,
};

enum {
    EV_INQUIRY_COMPLETE = 0x01, EV_INQUIRY_RESULT = 0x02, EV_CONN_COMPLETE = 0x03,
    EV_CONN_REQUEST = 0x04, EV_DISCONN_COMPLETE = 0x05, EV_AUTH_COMPLETE = 0x06,
    EV_REMOTE_NAME = 0x07, EV_ENCRYPT_CHANGE = 0x08, EV_REMOTE_FEATURES = 0x0b,
    EV_REMOTE_VERSION = 0x0c, EV_CMD_COMPLETE = 0x0e, EV_CMD_STATUS = 0x0f,
    EV_FLUSH_OCCURRED = 0x11, EV_NUM_COMP_PKTS = 0x13, EV_MODE_CHANGE = 0x14,
    EV_CLOCK_OFFSET = 0x1c, EV_INQUIRY_RESULT_RSSI = 0x22, EV_REMOTE_EXT_FEATURES = 0x23,
};

// One end of an ACL link. peer_data is the callback of the device at the other end: its
// lmp_acl_data when this controller is master, its lmp_acl_resp when it is slave.
struct BtHciSlot {
    BtLink *link;                                           // null = free
    void (*peer_data)(BtLink *link, const uint8_t *data, int start, int len);
    ClockTimer *mode_timer;                                 // master slots only
};

struct BtHciController {
    uint8_t event_buf[HCI_EVENT_MAX];   // code, length, up to 255 parameter bytes
    uint8_t acl_buf[HCI_ACL_MAX];
    // Handle that active broadcasts arrived on first; later ones must use it, and slot_alloc keeps
    // it out of use for new links. psb_handle does the same for parked broadcasts.
    uint16_t asb_handle;                // 0 = none seen
    uint16_t psb_handle;
    uint16_t last_opcode;
    BtDevice *pending_requester;
    int inquiring;
    int periodic;
    // Answers still allowed in this inquiry; 0x7fffffff stands for a request without a limit.
    // responses counts those given, so a periodic inquiry can restore the limit.
    int responses_left;
    int responses;
    ClockTimer *inquiry_done;
    ClockTimer *inquiry_next;
    int inquiry_length;                 // units of 1.28 s
    int inquiry_period;                 // units of 1.28 s
    int inquiry_mode;                   // 0 standard, 1 with RSSI
    BtHciSlot slot[HCI_SLOTS];
    uint32_t role_bits;                 // bit i: master on slot i
    int last_slot;
    // Addresses being paged, from Create Connection until the peer answers or the host cancels.
    int awaited_count;                  // 0..16
    uint8_t awaited[HCI_SLOTS][6];
    uint8_t event_mask[8];
    uint16_t voice_setting;
    uint16_t accept_timeout;            // slots
    ClockTimer *accept_timer;           // never armed
    HciInterface info;
    BtDevice device;                    // must stay last
};

// The controller's link record when it is the slave.
struct BtHciSlaveLink {
    BtLink link;                        // must stay first
    // Kept apart from BtLink::handle, which the master writes with its own number; the two ends
    // may use different handles for one link.
    uint16_t handle;
};
static_assert(offsetof(BtHciSlaveLink, link) == 0);

// Steps back from the embedded device to its controller. Valid just for a device that sits inside
// a BtHciController, so callbacks must pass their own end of the link, not the peer's.
static BtHciController *hci_from_device(BtDevice *dev)
{
    return (BtHciController *)((char *)dev - offsetof(BtHciController, device));
}

static BtHciController *hci_from_info(HciInterface *info)
{
    return (BtHciController *)((char *)info - offsetof(BtHciController, info));
}

static void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static unsigned get16(const uint8_t *p) { return p[0] | p[1] << 8; }

// ---- Events --------------------------------------------------------------------------

static bool hci_event_masked(BtHciController *hci, int code)
{
    // These three drive the host's command and buffer flow, so the mask cannot switch them off.
    if (code == EV_CMD_COMPLETE || code == EV_CMD_STATUS || code == EV_NUM_COMP_PKTS)
        return false;
    // Event 0x22 is bit 33 of the mask: byte 4, value 0x02.
    int bit = code - 1;
    return !(hci->event_mask[bit >> 3] & (1 << (bit & 7)));
}

// Builds event `code` with `len` parameter bytes and sends it (when not masked).
static void bt_hci_event(BtHciController *hci, int code, const void *params, int len)
{
    if (hci_event_masked(hci, code) || !hci->info.receive_event)
        return;
    // The buffer is reused by the next event, so the receiver has to copy what it wants to keep
    // before it returns. len must fit in one byte.
    hci->event_buf[0] = (uint8_t)code;
    hci->event_buf[1] = (uint8_t)len;
    memcpy(hci->event_buf + 2, params, (size_t)len);
    hci->info.receive_event(hci->info.transport_opaque, hci->event_buf, 2 + len);
}

static void bt_hci_status(BtHciController *hci, int status)
{
    // The second byte lets the host send one more command. The opcode is the one bt_submit_hci
    // stored last.
    uint8_t p[4] = {(uint8_t)status, 1};
    put16(p + 2, hci->last_opcode);
    bt_hci_event(hci, EV_CMD_STATUS, p, 4);
}

// Room for at most 252 return bytes behind the three header bytes; the longest reply, the local
// name, has 249.
static void bt_hci_complete(BtHciController *hci, const void *ret, int len)
{
    uint8_t p[255];
    p[0] = 1;
    put16(p + 1, hci->last_opcode);
    memcpy(p + 3, ret, (size_t)len);
    bt_hci_event(hci, EV_CMD_COMPLETE, p, 3 + len);
}

static void bt_hci_complete_status(BtHciController *hci, int status)
{
    uint8_t s = (uint8_t)status;
    bt_hci_complete(hci, &s, 1);
}

// Status, handle, then `extra` bytes.
static void bt_hci_complete_handle(BtHciController *hci, int status, unsigned handle,
                                   const uint8_t *extra = nullptr, int n = 0)
{
    uint8_t r[16] = {(uint8_t)status};
    put16(r + 1, handle);
    if (n)
        memcpy(r + 3, extra, (size_t)n);
    bt_hci_complete(hci, r, 3 + n);
}

static void bt_hci_conn_complete(BtHciController *hci, int status, unsigned handle, const uint8_t *addr)
{
    uint8_t p[11] = {(uint8_t)status};
    put16(p + 1, handle);
    memcpy(p + 3, addr, 6);
    // Link type 1 is ACL; the zero after it means no encryption.
    p[9] = 1;
    p[10] = 0;
    bt_hci_event(hci, EV_CONN_COMPLETE, p, 11);
}

static void bt_hci_disconn_complete(BtHciController *hci, unsigned handle, int reason)
{
    uint8_t p[4] = {0};
    put16(p + 1, handle);
    p[3] = (uint8_t)reason;
    bt_hci_event(hci, EV_DISCONN_COMPLETE, p, 4);
}

static void bt_hci_mode_event(BtHciController *hci, unsigned handle, int mode, unsigned interval)
{
    uint8_t p[6] = {0};
    put16(p + 1, handle);
    p[3] = (uint8_t)mode;
    put16(p + 4, interval);
    bt_hci_event(hci, EV_MODE_CHANGE, p, 6);
}

// ---- Handles and slots ---------------------------------------------------------------

static bool handle_valid(BtHciController *hci, unsigned handle)
{
    // Accepts 0x20 to 0x2f with a live link: 0x12 lacks the base bit and 0x31 is too high. Passing
    // this test is what makes handle & 0xf usable as a slot index elsewhere.
    return (handle & HCI_HANDLE_BASE) && handle <= 0x2f && hci->slot[handle & 0xf].link;
}

static bool slot_master(BtHciController *hci, int s) { return hci->role_bits & (1u << s); }

// The device on the other end of a valid handle.
static BtDevice *handle_peer(BtHciController *hci, unsigned handle)
{
    int s = handle & 0xf;
    BtLink *l = hci->slot[s].link;
    return slot_master(hci, s) ? l->slave : l->host;
}

// Searches round the table from the slot after the last one given out, so the handle given out
// last is tried last. On a new controller the first link gets slot 1, handle 0x21. Gives -1 when
// no slot is usable.
static int slot_alloc(BtHciController *hci)
{
    for (int i = 1; i <= HCI_SLOTS; i++) {
        int s = (hci->last_slot + i) % HCI_SLOTS;
        unsigned h = HCI_HANDLE_BASE | s;
        if (!hci->slot[s].link && h != hci->asb_handle && h != hci->psb_handle) {
            hci->last_slot = s;
            return s;
        }
    }
    return -1;
}

// Leaves the link record to the caller, who may have freed it already. The timer must go with the
// link, since its callback gets the link pointer. The role bit stays as it was until the slot is
// filled again.
static void slot_teardown(BtHciController *hci, int s)
{
    hci->slot[s].link = nullptr;
    if (slot_master(hci, s) && hci->slot[s].mode_timer) {
        vexa_cancel_timer(hci->slot[s].mode_timer);
        vexa_release_timer(hci->slot[s].mode_timer);
        hci->slot[s].mode_timer = nullptr;
    }
}

static int awaited_find(BtHciController *hci, const uint8_t *addr)
{
    for (int i = 0; i < hci->awaited_count; i++)
        if (!memcmp(hci->awaited[i], addr, 6))
            return i;
    return -1;
}

static void awaited_remove(BtHciController *hci, int i)
{
    // The last entry fills the gap, so the order of the list is not kept.
    hci->awaited_count--;
    memcpy(hci->awaited[i], hci->awaited[hci->awaited_count], 6);
}

static BtDevice *scatternet_find(BtHciController *hci, const uint8_t *addr)
{
    // Devices that do not accept pages are passed over, as if out of range. The controller's own
    // device is in the same list, so callers may get it back.
    for (BtDevice *d = hci->device.scatternet->devices; d; d = d->next)
        if (d->page_scan && !memcmp(d->bd_addr, addr, 6))
            return d;
    return nullptr;
}

// ---- Inquiry -------------------------------------------------------------------------

static int64_t ticks_after(int64_t n, uint32_t mul, uint32_t div)
{
    // Deadline of n * mul / div seconds from now: an inquiry length of 8 with 128/100 is 10.24 s,
    // and 2048 slots with 625/1000000 is 1.28 s.
    return vexa_read_clock(virtual_clock) + (int64_t)u64_mul_div((uint64_t)ticks_per_second * n, mul, div);
}

static void bt_hci_inquiry_result(BtHciController *hci, BtDevice *dev)
{
    // The leading 1 is the number of responses: each device gets an event of its own. Both layouts
    // are 15 bytes, but the RSSI form has one reserved byte fewer and ends with a fixed signal
    // strength.
    uint8_t p[15] = {1};
    memcpy(p + 1, dev->bd_addr, 6);
    switch (hci->inquiry_mode) {
    case 0:
        p[7] = 0;   // page-scan repetition mode, then two reserved bytes
        memcpy(p + 10, dev->class_of_device, 3);
        put16(p + 13, dev->clock_offset);
        bt_hci_event(hci, EV_INQUIRY_RESULT, p, 15);
        break;
    case 1:
        memcpy(p + 9, dev->class_of_device, 3);
        put16(p + 12, dev->clock_offset);
        p[14] = 0x14;
        bt_hci_event(hci, EV_INQUIRY_RESULT_RSSI, p, 15);
        break;
    default:
        fprintf(stderr, "%s: bad inquiry mode %02x\n", "bt_hci_inquiry_result", hci->inquiry_mode);
        exit(255);
    }
}

static void bt_hci_inquiry_done(void *opaque)
{
    BtHciController *hci = (BtHciController *)opaque;
    // A periodic inquiry stays marked as running between rounds, so Exit Periodic Inquiry Mode is
    // still accepted after this event.
    if (!hci->periodic)
        hci->inquiring = 0;
    uint8_t status = 0;
    bt_hci_event(hci, EV_INQUIRY_COMPLETE, &status, 1);
}

static void bt_hci_inquiry_start(BtHciController *hci, int length)
{
    hci->inquiry_length = length;
    // Scanning devices answer at once, before the inquiry time has passed. A limit of 2 with three
    // devices in range reports the two newest, since the list starts with the newest.
    for (BtDevice *d = hci->device.scatternet->devices; d; d = d->next) {
        if (d == &hci->device || !d->inquiry_scan || hci->responses_left == 0)
            continue;
        hci->responses_left--;
        hci->responses++;
        bt_hci_inquiry_result(hci, d);
    }
    // With answers left to give, completion waits for the full time; a limit that has been used up
    // ends the inquiry now.
    if (hci->responses_left > 0)
        vexa_arm_timer(hci->inquiry_done, ticks_after(length, 128, 100));
    else
        bt_hci_inquiry_done(hci);
    if (hci->periodic)
        vexa_arm_timer(hci->inquiry_next, ticks_after(hci->inquiry_period, 128, 100));
}

static void bt_hci_inquiry_next(void *opaque)
{
    BtHciController *hci = (BtHciController *)opaque;
    // Adds back what the last round used: a limit of 5 with 3 answers left 2, and 2 + 3 gives 5
    // again.
    hci->responses_left += hci->responses;
    hci->responses = 0;
    bt_hci_inquiry_start(hci, hci->inquiry_length);
}

static void bt_hci_inquiry_cancel_message(void)
{
    fprintf(stderr, "%s: Inquiry Cancel should only be issued after the Inquiry command has been "
            "issued, a Command Status event has been received for the Inquiry command, and "
            "before the Inquiry Complete event occurs", "bt_submit_hci");
}

// ---- Link manager --------------------------------------------------------------------

static void bt_hci_mode_expired(void *opaque)
{
    // Runs on timer expiry and directly from Exit Park State. Both ends return to active: the host
    // gets the event, and the slave is told through its callback.
    BtLink *link = (BtLink *)opaque;
    BtHciController *hci = hci_from_device(link->host);
    link->acl_mode = 0;
    link->acl_interval = 0;
    bt_hci_mode_event(hci, link->handle, 0, 0);
    link->slave->lmp_mode_change(link);
}

static void bt_hci_connect(BtHciController *hci, const uint8_t *addr)
{
    BtDevice *slave = scatternet_find(hci, addr);
    // The controller finds itself when it scans for pages, so its own address is turned down like
    // an unknown one.
    if (!slave || slave == &hci->device) {
        bt_hci_conn_complete(hci, ST_NO_CONN, 0, addr);
        return;
    }
    // Noted before the request goes out, because the peer may answer inside the call and
    // bt_hci_outgoing_result looks the address up. The caller has checked that the list has room.
    memcpy(hci->awaited[hci->awaited_count++], addr, 6);
    // The request lives on this stack frame; a peer that answers later must keep the host pointer,
    // not the record.
    BtLink req = {.slave = slave, .host = &hci->device};
    slave->lmp_connection_request(&req);
}

static void bt_hci_outgoing_result(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->host);
    BtDevice *slave = link->slave;
    int i = awaited_find(hci, slave->bd_addr);
    // The host cancelled while the peer was deciding. An accepted link is handed back to the slave
    // to end; after a refusal there is none.
    if (i < 0) {
        if (!hci->device.refusal_reason)
            slave->lmp_disconnect_slave(link);
        bt_hci_conn_complete(hci, ST_NO_CONN, 0, slave->bd_addr);
        return;
    }
    awaited_remove(hci, i);
    if (hci->device.refusal_reason) {
        bt_hci_conn_complete(hci, hci->device.refusal_reason, 0, slave->bd_addr);
        return;
    }
    int s = slot_alloc(hci);
    if (s < 0) {
        // The peer has accepted already, so it has to be told to drop the link this side has no
        // slot for.
        slave->lmp_disconnect_slave(link);
        bt_hci_conn_complete(hci, ST_NO_CONN, 0, slave->bd_addr);
        return;
    }
    link->handle = HCI_HANDLE_BASE | s;
    hci->slot[s].link = link;
    hci->role_bits |= 1u << s;
    hci->slot[s].peer_data = slave->lmp_acl_data;
    link->acl_mode = 0;
    // The timer's argument is the link, so it must not outlive it; slot_teardown sees to that.
    hci->slot[s].mode_timer = vexa_new_timer(virtual_clock, bt_hci_mode_expired, link);
    bt_hci_conn_complete(hci, ST_OK, link->handle, slave->bd_addr);
}

// Calls the requester's completion callback with a record that exists just for this call; the
// reason left in the requester, not the record, tells it that the request failed.
static void bt_hci_refuse(BtDevice *own, BtDevice *requester, int reason)
{
    requester->refusal_reason = (uint8_t)reason;
    BtLink tmp = {.slave = own, .host = requester};
    requester->lmp_connection_complete(&tmp);
}

static void bt_hci_incoming_request(BtLink *req)
{
    BtHciController *hci = hci_from_device(req->slave);
    BtDevice *requester = req->host;
    // One request can wait for the host's decision at a time; a second is refused at once with no
    // event.
    if (hci->pending_requester) {
        bt_hci_refuse(&hci->device, requester, ST_NO_RESOURCES);
        return;
    }
    hci->pending_requester = requester;
    uint8_t p[10];
    memcpy(p, requester->bd_addr, 6);
    memcpy(p + 6, requester->class_of_device, 3);
    p[9] = 1;
    bt_hci_event(hci, EV_CONN_REQUEST, p, 10);
}

// The slot is filled and the host's event sent before the requester hears of it, because the
// requester may detach inside its callback (cancelled, or out of slots). bt_hci_host_detached then
// frees rec and clears the slot, so rec must not be touched after the last call.
static void bt_hci_accept(BtHciController *hci)
{
    BtDevice *requester = hci->pending_requester;
    BtHciSlaveLink *rec = (BtHciSlaveLink *)calloc(1, sizeof(BtHciSlaveLink));
    rec->link.slave = &hci->device;
    rec->link.host = requester;
    int s = slot_alloc(hci);
    int status = ST_OK;
    if (s < 0) {
        // Out of slots: the requester is refused, and the host gets ST_NO_CONN with handle 0 as
        // the outcome of its accept.
        free(rec);
        rec = nullptr;
        bt_hci_refuse(&hci->device, requester, ST_NO_RESOURCES);
        status = ST_NO_CONN;
    } else {
        hci->slot[s].link = &rec->link;
        hci->role_bits &= ~(1u << s);
        hci->slot[s].peer_data = requester->lmp_acl_resp;
        rec->handle = HCI_HANDLE_BASE | s;
    }
    hci->pending_requester = nullptr;
    bt_hci_conn_complete(hci, status, rec ? rec->handle : 0, requester->bd_addr);
    if (rec) {
        requester->refusal_reason = 0;
        requester->lmp_connection_complete(&rec->link);
    }
}

// The peer is told first, while the link still exists. As master, the record belongs to the slave
// and must be treated as gone after its callback; as slave, the controller's own record is freed
// here. The remaining steps use just the slot and handle numbers.
static void bt_hci_disconnect(BtHciController *hci, unsigned handle, int reason)
{
    int s = handle & 0xf;
    BtLink *link = hci->slot[s].link;
    if (slot_master(hci, s)) {
        link->slave->refusal_reason = (uint8_t)reason;
        link->slave->lmp_disconnect_slave(link);
    } else {
        link->host->refusal_reason = (uint8_t)reason;
        link->host->lmp_disconnect_master(link);
        free(link);
    }
    slot_teardown(hci, s);
    // The peer gets the host's reason, while the local event says that the local host ended the
    // link.
    bt_hci_disconn_complete(hci, handle, ST_LOCAL_HOST);
}

static void bt_hci_slave_detached(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->host);
    // The slave owns and frees the link, so this end reads the handle and leaves the record alone.
    unsigned handle = link->handle;
    slot_teardown(hci, handle & 0xf);
    bt_hci_disconn_complete(hci, handle, hci->device.refusal_reason);
}

static void bt_hci_host_detached(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->slave);
    // Read before the free below, since the handle lives in the same record.
    unsigned handle = ((BtHciSlaveLink *)link)->handle;
    free(link);
    slot_teardown(hci, handle & 0xf);
    bt_hci_disconn_complete(hci, handle, hci->device.refusal_reason);
}

static void bt_hci_lmp_acl_data(BtHciController *hci, unsigned handle, const uint8_t *data, int start, int len)
{
    if (len + 4 > HCI_ACL_MAX) {
        fprintf(stderr, "%s: can't take ACL packets %i bytes long\n", "bt_hci_lmp_acl_data", len);
        return;
    }
    if (!hci->info.receive_acl)
        return;
    // The handle takes the low 12 bits and the packet-boundary flag sits above it: the start of a
    // packet on 0x21 gives 0x2021, a continuation 0x1021.
    put16(hci->acl_buf, (handle & 0x0fff) | (start ? 0x2000 : 0x1000));
    put16(hci->acl_buf + 2, (unsigned)len);
    memcpy(hci->acl_buf + 4, data, (size_t)len);
    hci->info.receive_acl(hci->info.transport_opaque, hci->acl_buf, 4 + len);
}

static void bt_hci_acl_from_master(BtLink *link, const uint8_t *data, int start, int len)
{
    BtHciController *hci = hci_from_device(link->slave);
    bt_hci_lmp_acl_data(hci, ((BtHciSlaveLink *)link)->handle, data, start, len);
}

static void bt_hci_acl_from_slave(BtLink *link, const uint8_t *data, int start, int len)
{
    BtHciController *hci = hci_from_device(link->host);
    bt_hci_lmp_acl_data(hci, link->handle, data, start, len);
}

static void bt_hci_peer_mode_changed(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->slave);
    bt_hci_mode_event(hci, ((BtHciSlaveLink *)link)->handle, link->acl_mode, link->acl_interval);
}

// Enters mode `mode`: false when the handle is not one the controller is master on.
static bool bt_hci_mode_enter(BtHciController *hci, unsigned handle, int mode, unsigned interval)
{
    if (!handle_valid(hci, handle) || !slot_master(hci, handle & 0xf))
        return false;
    int s = handle & 0xf;
    BtLink *link = hci->slot[s].link;
    // Hold and park are entered from active mode alone. True here means the host has its answer,
    // so the caller sends no second status.
    if (link->acl_mode != 0) {
        bt_hci_status(hci, ST_DISALLOWED);
        return true;
    }
    bt_hci_status(hci, ST_OK);
    // When the timer fires, the link returns to active by itself, from park as well as from hold.
    vexa_arm_timer(hci->slot[s].mode_timer, ticks_after(interval, 625, 1000000));
    link->acl_mode = mode;
    link->acl_interval = (uint16_t)interval;
    bt_hci_mode_event(hci, handle, mode, interval);
    link->slave->lmp_mode_change(link);
    return true;
}

// ---- Commands ------------------------------------------------------------------------

static void bt_hci_reset(BtHciController *hci)
{
    static const uint8_t default_mask[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x00, 0x00};
    hci->last_opcode = 0;
    hci->awaited_count = 0;
    memcpy(hci->event_mask, default_mask, 8);
    // After a reset the controller neither answers inquiries nor accepts pages until the host
    // sends Write Scan Enable.
    hci->device.inquiry_scan = 0;
    hci->device.page_scan = 0;
    free(hci->device.name);
    hci->device.name = nullptr;
    memset(hci->device.class_of_device, 0, 3);
    hci->voice_setting = 0;
    hci->accept_timeout = 0x1f40;
    hci->inquiry_mode = 0;
    hci->psb_handle = 0;
    hci->asb_handle = 0;
    vexa_cancel_timer(hci->inquiry_done);
    vexa_cancel_timer(hci->inquiry_next);
    vexa_cancel_timer(hci->accept_timer);
}

static const uint8_t local_commands[64] = {
    0xbf, 0x80, 0xf9, 0x03, 0xb2, 0xc0, 0x03, 0xc3, 0x00, 0x0f, 0x80, 0x00, 0xc0, 0x00, 0xe8, 0x13,
};

// The same bytes as lmp_features in bt_hci_create, lowest first; Read Local Supported Features and
// this page agree just as long as both are changed together.
static const uint8_t page0_features[8] = {0x5f, 0x35, 0x85, 0x7e, 0x9b, 0x19, 0x00, 0x80};

// Minimum parameter bytes of each known opcode, -1 for an unknown one.
static int command_min_params(unsigned op, const uint8_t *p, int plen)
{
    // bt_hci_command reads its parameters without further length checks, so a new command needs
    // its minimum here. An opcode holds the group in its top six bits: 0x0405 is group 1, command
    // 5.
    switch (op) {
    case 0x0401: return 5;
    case 0x0402: case 0x0404: return 0;
    case 0x0403: return 9;
    case 0x0405: return 13;
    case 0x0406: case 0x0413: case 0x041c: return 3;
    case 0x0408: case 0x041a: case 0x0801: case 0x0805: return 6;
    case 0x0409: case 0x040a: return 7;
    case 0x0411: case 0x041b: case 0x041d: case 0x041f: case 0x0420: return 2;
    case 0x0419: return 10;
    case 0x0806: case 0x0809: case 0x0c08: case 0x0c16: case 0x0c26: case 0x1403: return 2;
    case 0x0c01: return 8;
    case 0x0c03: case 0x0c14: case 0x0c15: case 0x0c19: case 0x0c23: case 0x0c25:
    case 0x0c38: case 0x0c39: case 0x0c44:
    case 0x1001: case 0x1002: case 0x1003: case 0x1005: case 0x1007: case 0x1009: return 0;
    // plen is tested before p[0] is read. Filter type 0 has no condition byte, other types need
    // one.
    case 0x0c05: return plen >= 1 && p[0] ? 2 : 1;
    case 0x0c13: return 248;
    case 0x0c1a: case 0x0c45: case 0x1004: return 1;
    case 0x0c24: return 3;
    // The size grows with the count byte: 3 handles need 7 bytes.
    case 0x0c35: return plen >= 1 ? 2 * p[0] + 1 : 1;
    default: return -1;
    }
}

static void bt_hci_command(BtHciController *hci, unsigned op, const uint8_t *p)
{
    BtDevice *dev = &hci->device;
    switch (op) {
    case 0x0401: // Inquiry
        if (p[3] == 0) {
            bt_hci_complete_status(hci, ST_INVALID);
            break;
        }
        hci->inquiring = 1;
        hci->periodic = 0;
        hci->responses_left = p[4] ? p[4] : 0x7fffffff;
        hci->responses = 0;
        // The status goes out first, because bt_hci_inquiry_start sends the results, and perhaps
        // the completion event, inside the call.
        bt_hci_status(hci, ST_OK);
        bt_hci_inquiry_start(hci, p[3]);
        break;
    case 0x0402: // Inquiry Cancel
        if (!hci->inquiring || hci->periodic) {
            bt_hci_inquiry_cancel_message();
            bt_hci_complete_status(hci, ST_DISALLOWED);
            break;
        }
        hci->inquiring = 0;
        vexa_cancel_timer(hci->inquiry_done);
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0403: { // Periodic Inquiry Mode
        unsigned max = get16(p), min = get16(p + 2), length = p[7];
        // Requires 0 < length < min < max, so each round ends before the next starts. The rounds
        // are then spaced by max; min is just checked.
        if (!(length < min && min < max && length > 0 && min > 1 && max > 2)) {
            bt_hci_complete_status(hci, ST_INVALID);
            break;
        }
        hci->inquiring = 1;
        hci->periodic = 1;
        hci->responses_left = p[8] ? p[8] : 0x7fffffff;
        hci->responses = 0;
        hci->inquiry_period = (int)max;
        bt_hci_complete_status(hci, ST_OK);
        bt_hci_inquiry_start(hci, (int)length);
        break;
    }
    case 0x0404: // Exit Periodic Inquiry Mode
        if (!hci->inquiring || !hci->periodic) {
            bt_hci_inquiry_cancel_message();
            bt_hci_complete_status(hci, ST_DISALLOWED);
            break;
        }
        hci->inquiring = 0;
        vexa_cancel_timer(hci->inquiry_done);
        vexa_cancel_timer(hci->inquiry_next);
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0405: // Create Connection
        if (hci->awaited_count >= HCI_SLOTS) {
            bt_hci_status(hci, ST_NO_RESOURCES);
            break;
        }
        bt_hci_status(hci, ST_OK);
        bt_hci_connect(hci, p);
        break;
    case 0x0406: // Disconnect
        if (!handle_valid(hci, get16(p))) {
            bt_hci_status(hci, ST_NO_CONN);
            break;
        }
        // Acknowledged before the link goes, so the host sees the status ahead of the
        // disconnection event.
        bt_hci_status(hci, ST_OK);
        bt_hci_disconnect(hci, get16(p), p[2]);
        break;
    case 0x0408: { // Create Connection Cancel
        uint8_t r[7] = {ST_OK};
        memcpy(r + 1, p, 6);
        int i = awaited_find(hci, p);
        // Dropping the address is enough: bt_hci_outgoing_result finds it gone and gives up the
        // link if the peer still accepts.
        if (i >= 0) {
            awaited_remove(hci, i);
        } else {
            r[0] = ST_NO_CONN;
            for (int s = 0; s < HCI_SLOTS; s++)
                if (hci->slot[s].link && slot_master(hci, s) &&
                    !memcmp(hci->slot[s].link->slave->bd_addr, p, 6))
                    r[0] = ST_CONN_EXISTS;
        }
        bt_hci_complete(hci, r, 7);
        break;
    }
    case 0x0409: // Accept Connection Request
        if (!hci->pending_requester || memcmp(hci->pending_requester->bd_addr, p, 6)) {
            bt_hci_status(hci, ST_INVALID);
            break;
        }
        bt_hci_status(hci, ST_OK);
        bt_hci_accept(hci);
        break;
    case 0x040a: { // Reject Connection Request
        BtDevice *req = hci->pending_requester;
        if (!req || memcmp(req->bd_addr, p, 6)) {
            bt_hci_status(hci, ST_INVALID);
            break;
        }
        bt_hci_status(hci, ST_OK);
        // Cleared before the requester is called, so a new request from inside that callback is
        // not turned down as a second one.
        hci->pending_requester = nullptr;
        bt_hci_refuse(dev, req, p[6]);
        bt_hci_conn_complete(hci, ST_NO_CONN, 0, req->bd_addr);
        break;
    }
    case 0x0411: // Authentication Requested
    case 0x0413: // Set Connection Encryption
    case 0x041b: // Read Remote Supported Features
    case 0x041c: // Read Remote Extended Features
    case 0x041d: // Read Remote Version Information
    case 0x041f: { // Read Clock Offset
        // These commands share the pattern of a handle check, a status and then the result event.
        // The status byte e[0] stays 0, with the handle behind it.
        unsigned h = get16(p);
        if (!handle_valid(hci, h)) {
            bt_hci_status(hci, ST_NO_CONN);
            break;
        }
        bt_hci_status(hci, ST_OK);
        BtDevice *peer = handle_peer(hci, h);
        uint8_t e[13] = {0};
        put16(e + 1, h);
        if (op == 0x0411) {
            bt_hci_event(hci, EV_AUTH_COMPLETE, e, 3);
        } else if (op == 0x0413) {
            // The requested setting is reported back at once; nothing is encrypted.
            e[3] = p[2];
            bt_hci_event(hci, EV_ENCRYPT_CHANGE, e, 4);
        } else if (op == 0x041b) {
            // Lowest byte first: a mask of 0x8000199b7e85355f starts with 5f 35.
            for (int i = 0; i < 8; i++)
                e[3 + i] = (uint8_t)(peer->lmp_features >> (8 * i));
            bt_hci_event(hci, EV_REMOTE_FEATURES, e, 11);
        } else if (op == 0x041c) {
            // The feature mask announces extended features, so every page is
            // answered (the higher ones empty): Linux fails the link's L2CAP
            // channels when this read fails. Page 0 is the feature mask.
            e[3] = p[2];
            if (p[2] == 0)
                for (int i = 0; i < 8; i++)
                    e[5 + i] = (uint8_t)(peer->lmp_features >> (8 * i));
            bt_hci_event(hci, EV_REMOTE_EXT_FEATURES, e, 13);
        } else if (op == 0x041d) {
            e[3] = 0x03;
            put16(e + 4, 0xa000);
            put16(e + 6, 0xa607);
            bt_hci_event(hci, EV_REMOTE_VERSION, e, 8);
        } else {
            put16(e + 3, peer->clock_offset);
            bt_hci_event(hci, EV_CLOCK_OFFSET, e, 5);
        }
        break;
    }
    case 0x0419: { // Remote Name Request
        BtDevice *peer = scatternet_find(hci, p);
        if (!peer) {
            bt_hci_status(hci, ST_NO_CONN);
            break;
        }
        bt_hci_status(hci, ST_OK);
        uint8_t e[255] = {0};
        memcpy(e + 1, p, 6);
        // The name field is 248 bytes, padded with zeros and without a terminator when full.
        if (peer->name)
            memcpy(e + 7, peer->name, strnlen(peer->name, 248));
        bt_hci_event(hci, EV_REMOTE_NAME, e, 255);
        break;
    }
    case 0x041a: { // Remote Name Request Cancel
        // Name requests are answered within the command, so there is nothing left to cancel.
        uint8_t r[7] = {ST_INVALID};
        memcpy(r + 1, p, 6);
        bt_hci_complete(hci, r, 7);
        break;
    }
    case 0x0420: { // Read LMP Handle
        static const uint8_t zero[5] = {};
        bt_hci_complete_handle(hci, ST_NO_CONN, get16(p), zero, 5);
        break;
    }
    case 0x0801:   // Hold Mode
    case 0x0805: { // Park State
        unsigned max = get16(p + 2), min = get16(p + 4);
        // Intervals are even numbers of slots. Hold takes 2 to 0xff00, park starts at 14; the
        // larger of the two values is the one used.
        bool ok = op == 0x0801 ? max >= min && min > 1 && max <= 0xff00 && !(min & 1) && !(max & 1)
                               : max >= min && min > 13 && !(min & 1) && !(max & 1);
        if (!ok)
            bt_hci_status(hci, ST_INVALID);
        else if (!bt_hci_mode_enter(hci, get16(p), op == 0x0801 ? 1 : 3, max))
            bt_hci_status(hci, ST_NO_CONN);
        break;
    }
    case 0x0806: { // Exit Park State
        unsigned h = get16(p);
        if (!handle_valid(hci, h) || !slot_master(hci, h & 0xf)) {
            bt_hci_status(hci, ST_NO_CONN);
            break;
        }
        BtLink *link = hci->slot[h & 0xf].link;
        if (link->acl_mode != 3) {
            bt_hci_status(hci, ST_DISALLOWED);
            break;
        }
        bt_hci_status(hci, ST_OK);
        // Cancelled first, then the expiry routine is run by hand, so leaving early does the same
        // work as running out of time.
        vexa_cancel_timer(hci->slot[h & 0xf].mode_timer);
        bt_hci_mode_expired(link);
        break;
    }
    case 0x0809: { // Role Discovery
        unsigned h = get16(p);
        uint8_t role = 1;
        if (!handle_valid(hci, h)) {
            bt_hci_complete_handle(hci, ST_NO_CONN, h, &role, 1);
            break;
        }
        role = slot_master(hci, h & 0xf) ? 0 : 1;
        bt_hci_complete_handle(hci, ST_OK, h, &role, 1);
        break;
    }
    case 0x0c01: // Set Event Mask
        memcpy(hci->event_mask, p, 8);
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0c03: // Reset
        bt_hci_reset(hci);
        // The reset cleared last_opcode, and the completion event must carry the opcode the host
        // is waiting on.
        hci->last_opcode = 0x0c03;
        // Linux waits for Command Complete and gives up on Command Status.
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0c05: // Set Event Filter
        // The filter is accepted but not stored, so it has no effect on events.
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0c08: { // Flush
        unsigned h = get16(p);
        if (!handle_valid(hci, h)) {
            bt_hci_complete_handle(hci, ST_NO_CONN, h);
            break;
        }
        uint8_t e[2];
        put16(e, h);
        bt_hci_event(hci, EV_FLUSH_OCCURRED, e, 2);
        bt_hci_complete_handle(hci, ST_OK, h);
        break;
    }
    case 0x0c13: { // Write Local Name
        free(dev->name);
        // Copies up to 248 bytes and adds a terminator, so a name that fills the field is still a
        // proper string.
        dev->name = strndup((const char *)p, 248);
        bt_hci_complete_status(hci, ST_OK);
        break;
    }
    case 0x0c14: { // Read Local Name
        uint8_t r[249] = {ST_OK};
        if (dev->name)
            memcpy(r + 1, dev->name, strnlen(dev->name, 248));
        bt_hci_complete(hci, r, 249);
        break;
    }
    case 0x0c15: { // Read Connection Accept Timeout
        uint8_t r[3] = {ST_OK};
        put16(r + 1, hci->accept_timeout);
        bt_hci_complete(hci, r, 3);
        break;
    }
    case 0x0c16: { // Write Connection Accept Timeout
        unsigned v = get16(p);
        if (v < 1 || v > 0xb540) {
            bt_hci_complete_status(hci, ST_INVALID);
            break;
        }
        hci->accept_timeout = (uint16_t)v;
        bt_hci_complete_status(hci, ST_OK);
        break;
    }
    case 0x0c19: { // Read Scan Enable
        uint8_t r[2] = {ST_OK, (uint8_t)((dev->page_scan ? 2 : 0) | (dev->inquiry_scan ? 1 : 0))};
        bt_hci_complete(hci, r, 2);
        break;
    }
    case 0x0c1a: // Write Scan Enable
        // Bit 0 makes the device answer inquiries and bit 1 makes it accept pages: 2 means
        // connectable but not discoverable.
        dev->inquiry_scan = p[0] & 1;
        dev->page_scan = (p[0] >> 1) & 1;
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0c23: { // Read Class Of Device
        uint8_t r[4] = {ST_OK};
        memcpy(r + 1, dev->class_of_device, 3);
        bt_hci_complete(hci, r, 4);
        break;
    }
    case 0x0c24: // Write Class Of Device
        memcpy(dev->class_of_device, p, 3);
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0c25: { // Read Voice Setting
        uint8_t r[3] = {ST_OK};
        put16(r + 1, hci->voice_setting);
        bt_hci_complete(hci, r, 3);
        break;
    }
    case 0x0c26: // Write Voice Setting
        hci->voice_setting = (uint16_t)get16(p);
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x0c35: // Host Number Of Completed Packets
        // No answer is sent for valid handles; each invalid one brings an error event.
        for (int i = 0; i < p[0]; i++)
            if (!handle_valid(hci, get16(p + 1 + 2 * i)))
                bt_hci_complete_status(hci, ST_INVALID);
        break;
    case 0x0c38: { // Read Number Of Supported IAC
        static const uint8_t r[2] = {ST_OK, 1};
        bt_hci_complete(hci, r, 2);
        break;
    }
    case 0x0c39: { // Read Current IAC LAP: the general inquiry code
        static const uint8_t r[5] = {ST_OK, 1, 0x33, 0x8b, 0x9e};
        bt_hci_complete(hci, r, 5);
        break;
    }
    case 0x0c44: { // Read Inquiry Mode
        uint8_t r[2] = {ST_OK, (uint8_t)hci->inquiry_mode};
        bt_hci_complete(hci, r, 2);
        break;
    }
    case 0x0c45: // Write Inquiry Mode
        // Keeps out modes that bt_hci_inquiry_result has no layout for; there such a value ends
        // the process.
        if (p[0] >= 2) {
            bt_hci_complete_status(hci, ST_INVALID);
            break;
        }
        hci->inquiry_mode = p[0];
        bt_hci_complete_status(hci, ST_OK);
        break;
    case 0x1001: { // Read Local Version Information
        uint8_t r[9] = {ST_OK, 0x03};
        put16(r + 2, 0xa607);
        r[4] = 0x03;
        put16(r + 5, 0xa000);
        put16(r + 7, 0xa607);
        bt_hci_complete(hci, r, 9);
        break;
    }
    case 0x1002: { // Read Local Supported Commands
        uint8_t r[65] = {ST_OK};
        memcpy(r + 1, local_commands, 64);
        bt_hci_complete(hci, r, 65);
        break;
    }
    case 0x1003: { // Read Local Supported Features
        uint8_t r[9] = {ST_OK};
        for (int i = 0; i < 8; i++)
            r[1 + i] = (uint8_t)(dev->lmp_features >> (8 * i));
        bt_hci_complete(hci, r, 9);
        break;
    }
    case 0x1004: { // Read Local Extended Features
        uint8_t r[11] = {ST_OK, p[0], 0};
        if (p[0] == 0)
            memcpy(r + 3, page0_features, 8);
        bt_hci_complete(hci, r, 11);
        break;
    }
    case 0x1005: { // Read Buffer Size
        uint8_t r[8] = {ST_OK};
        // Offers one ACL buffer of 512 bytes and no SCO buffers, so the host waits for a
        // completed-packets event after each ACL packet. bt_submit_acl sends that event at once.
        put16(r + 1, 512);
        r[3] = 0;
        put16(r + 4, 1);
        put16(r + 6, 0);
        bt_hci_complete(hci, r, 8);
        break;
    }
    case 0x1007: { // Read Country Code
        static const uint8_t r[2] = {ST_OK, 0};
        bt_hci_complete(hci, r, 2);
        break;
    }
    case 0x1009: { // Read BD_ADDR
        uint8_t r[7] = {ST_OK};
        memcpy(r + 1, dev->bd_addr, 6);
        bt_hci_complete(hci, r, 7);
        break;
    }
    case 0x1403: { // Read Link Quality
        unsigned h = get16(p);
        uint8_t q = 0xff;
        bt_hci_complete_handle(hci, handle_valid(hci, h) ? ST_OK : ST_NO_CONN, h, &q, 1);
        break;
    }
    }
}

static void bt_submit_hci(HciInterface *info, const uint8_t *data, int n)
{
    BtHciController *hci = hci_from_info(info);
    if (n <= 2) {
        fprintf(stderr, "%s: HCI packet too short (%iB)\n", "bt_submit_hci", n);
        bt_hci_status(hci, ST_INVALID);
        return;
    }
    unsigned op = get16(data);
    hci->last_opcode = (uint16_t)op;
    // Opcodes with a zero group or command, and packets shorter than their length byte says, are
    // dropped without an event.
    if ((op >> 10) == 0 || (op & 0x3ff) == 0 || data[2] > n - 3)
        return;
    const uint8_t *p = data + 3;
    int plen = n - 3;
    int min = command_min_params(op, p, plen);
    if (min < 0) {
        bt_hci_status(hci, ST_UNKNOWN_CMD);
        return;
    }
    if (plen < min) {
        fprintf(stderr, "%s: HCI packet too short (%iB)\n", "bt_submit_hci", plen);
        bt_hci_status(hci, ST_INVALID);
        return;
    }
    bt_hci_command(hci, op, p);
}

static void bt_submit_acl(HciInterface *info, const uint8_t *data, int n)
{
    BtHciController *hci = hci_from_info(info);
    if (n < 4) {
        fprintf(stderr, "%s: ACL packet too short (%iB)\n", "bt_submit_acl", n);
        return;
    }
    unsigned handle = get16(data) & 0x0fff;
    if (!handle_valid(hci, handle)) {
        fprintf(stderr, "%s: invalid ACL handle %03x\n", "bt_submit_acl", handle);
        return;
    }
    int d = (int)get16(data + 2);
    if (n - 4 < d) {
        fprintf(stderr, "%s: ACL packet too short (%iB < %iB)\n", "bt_submit_acl", n - 4, d);
        return;
    }
    int bcast = (data[1] >> 6) & 3;
    if (bcast == 1 || bcast == 2) {
        uint16_t *kept = bcast == 1 ? &hci->asb_handle : &hci->psb_handle;
        // The first broadcast fixes the handle for its kind until the next reset.
        if (!*kept)
            *kept = (uint16_t)handle;
        if (handle != *kept) {
            fprintf(stderr, bcast == 1 ? "%s: Bad handle %03x in Active Slave Broadcast\n"
                                       : "%s: Bad handle %03x in Parked Slave Broadcast\n",
                    "bt_submit_acl", handle & ~HCI_HANDLE_BASE);
            return;
        }
    }
    uint8_t e[5] = {1};
    put16(e + 1, handle);
    put16(e + 3, 1);
    // Sent before the data is delivered, so the host sees its buffer freed ahead of any reply from
    // the peer.
    bt_hci_event(hci, EV_NUM_COMP_PKTS, e, 5);
    BtHciSlot *slot = &hci->slot[handle & 0xf];
    // The event above ran transport code, so the link is tested again. Boundary flag 2 marks the
    // start of a packet: 0x20 in the second byte gives start = 1.
    if (slot->link && slot->peer_data)
        slot->peer_data(slot->link, data + 4, ((data[1] >> 4) & 3) == 2, n - 4);
}

static void bt_submit_sco(HciInterface *info, const uint8_t *data, int n)
{
    BtHciController *hci = hci_from_info(info);
    if (n < 3)
        return;
    unsigned handle = get16(data) & 0x0fff;
    if (!handle_valid(hci, handle)) {
        fprintf(stderr, "%s: invalid SCO handle %03x\n", "bt_submit_sco", handle);
        return;
    }
    // The packet is checked but goes nowhere: no SCO buffers are offered and no data is passed on.
    if (n - 3 < data[2])
        fprintf(stderr, "%s: SCO packet too short (%iB < %iB)\n", "bt_submit_sco", n - 3, data[2]);
}

static int bt_hci_set_bd_addr(HciInterface *info, const uint8_t *addr)
{
    memcpy(hci_from_info(info)->device.bd_addr, addr, 6);
    return 0;
}

static void bt_hci_release(BtDevice *dev)
{
    BtHciController *hci = hci_from_device(dev);
    // Out of the scatternet first, so no peer can find the device while its links are being
    // closed.
    bt_device_done(dev);
    free(dev->name);
    dev->name = nullptr;
    if (hci->pending_requester) {
        bt_hci_refuse(dev, hci->pending_requester, ST_POWER_OFF);
        return;
    }
    // Each peer gets the power-off reason, and the teardown inside releases the slot's timer.
    for (int s = 0; s < HCI_SLOTS; s++)
        if (hci->slot[s].link)
            bt_hci_disconnect(hci, HCI_HANDLE_BASE | s, ST_POWER_OFF);
    vexa_release_timer(hci->inquiry_done);
    vexa_release_timer(hci->inquiry_next);
    vexa_release_timer(hci->accept_timer);
    // The interface and the device are parts of this block, so pointers to either end here.
    free(hci);
}

static void bt_hci_accept_timeout(void *) {}

HciInterface *bt_hci_create(BtScatternet *net)
{
    BtHciController *hci = (BtHciController *)calloc(1, sizeof(BtHciController));
    // The timers come first because bt_hci_reset cancels them. bt_device_setup clears the device
    // and fills in defaults, so the overrides follow it; the reset then turns off the scan flags
    // that the setup switched on.
    hci->inquiry_done = vexa_new_timer(virtual_clock, bt_hci_inquiry_done, hci);
    hci->inquiry_next = vexa_new_timer(virtual_clock, bt_hci_inquiry_next, hci);
    hci->accept_timer = vexa_new_timer(virtual_clock, bt_hci_accept_timeout, hci);
    BtDevice *dev = &hci->device;
    bt_device_setup(dev, net);
    dev->lmp_features = 0x8000199b7e85355full;
    dev->lmp_connection_request = bt_hci_incoming_request;
    dev->lmp_connection_complete = bt_hci_outgoing_result;
    dev->lmp_disconnect_master = bt_hci_slave_detached;
    dev->lmp_disconnect_slave = bt_hci_host_detached;
    dev->lmp_acl_data = bt_hci_acl_from_master;
    dev->lmp_acl_resp = bt_hci_acl_from_slave;
    dev->lmp_mode_change = bt_hci_peer_mode_changed;
    dev->destroy = bt_hci_release;
    bt_hci_reset(hci);
    hci->info.set_address = bt_hci_set_bd_addr;
    hci->info.send_command = bt_submit_hci;
    hci->info.send_sco = bt_submit_sco;
    hci->info.send_acl = bt_submit_acl;
    return &hci->info;
}
