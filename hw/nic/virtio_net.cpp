// Virtio network device: receive, transmit and control queues, guest-set
// receive filters (modes, MAC table, VLAN table) and batched transmit kicks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "hw/bus/vdev.h"
#include "hw/virtio/virtio.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

// Emulates a network card that serves its guest through three virtio queues. Frames from the hub
// enter at net_receive, pass receive_filter and are scattered into guest buffers; guest frames
// leave through flush_tx, which a second kick, a timer or the end of a blocked send starts.
// Commands on the control queue change the modes, MAC table and VLAN bits that receive_filter
// reads. Accepting mergeable buffers lengthens the header in both directions, so both paths ask
// hdr_len. A request that breaks the queue layout usually ends in net_fault, after which rx_ready
// refuses further frames.
enum {
    VIRTIO_NET_F_MAC = 5,
    VIRTIO_NET_F_MRG_RXBUF = 15,
    VIRTIO_NET_F_STATUS = 16,
    VIRTIO_NET_F_CTRL_VQ = 17,
    VIRTIO_NET_F_CTRL_RX = 18,
    VIRTIO_NET_F_CTRL_VLAN = 19,
    VIRTIO_NET_F_CTRL_RX_EXTRA = 20,
    VIRTIO_NET_S_LINK_UP = 1,
    MAC_TABLE_ENTRIES = 64,
    MAX_VLAN = 4096,
    TX_TIMER_NS = 150000,
    HDR_LEN = 10,
    MRG_HDR_LEN = 12,
    RX_PROBE = 10 + 65536,   // a header and the largest frame
    NET_SAVE_VERSION = 10,
};
// Command classes, taken from the first byte of a control request; the second byte is the command
// within the class.
enum { CTRL_RX = 0, CTRL_MAC = 1, CTRL_VLAN = 2 };
enum { CTRL_OK = 0, CTRL_ERR = 1 };

// One array holds both kinds of address: unicast in [0, first_multi), multicast in [first_multi,
// in_use), so first_multi <= in_use <= MAC_TABLE_ENTRIES. An overflow flag means the guest's list
// did not fit, and the filter then lets that whole kind through rather than lose wanted frames.
struct VirtioNetMacTable {
    uint32_t in_use;
    uint32_t first_multi;        // unicast entries come first
    uint8_t multi_overflow, uni_overflow;
    uint8_t *macs;               // MAC_TABLE_ENTRIES * 6
};

// Device state, reached in two ways: queue and configuration callbacks cast the VirtioDeviceState
// pointer, while network callbacks go through nc->opaque. The cast is why vdev has to stay at
// offset 0.
struct VirtioNetState {
    VirtioDeviceState vdev;      // must stay first
    uint8_t mac[6];
    uint16_t status;             // VIRTIO_NET_S_*
    VirtqueueState *rx_vq, *tx_vq, *ctrl_vq;
    NetClient *nc;
    ClockTimer *tx_timer;
    // Nonzero from the kick that arms tx_timer until the timer fires or a second kick cancels it.
    // It is saved, so a load knows whether to arm the timer again.
    uint32_t tx_timer_active;
    VirtqueueRequest *async_tx;  // waiting for the hub to take its frame, or null
    // Length reported to the guest when async_tx completes; it is the header length alone, set
    // when the send was put off.
    uint32_t async_tx_len;
    uint32_t mergeable_rx_bufs;
    // Receive modes set by the guest; zero is off and any other value is on. The no... modes are
    // tested before the all... modes, so nomulti beats allmulti and nouni beats alluni.
    uint8_t promisc, allmulti, alluni, nomulti, nouni, nobcast;
    VirtioNetMacTable mac_table;
    uint8_t *vlans;              // MAX_VLAN bits
    // Scratch requests, not saved.
    VirtqueueRequest *rx_first, *rx_req, *tx_req, *tx_wait, *ctrl_req;
};
static_assert(offsetof(VirtioNetState, vdev) == 0);

static int net_instances;

static VirtioNetState *to_net(VirtioDeviceState *dev) { return (VirtioNetState *)dev; }

// 12 bytes with mergeable buffers, where bytes 10 and 11 carry the buffer count, otherwise 10.
// Receive and transmit have to agree with the guest on this, or each frame would start two bytes
// off.
static unsigned hdr_len(VirtioNetState *n) { return n->mergeable_rx_bufs ? MRG_HDR_LEN : HDR_LEN; }

static bool driver_ready(VirtioNetState *n) { return n->vdev.status & VIRTIO_STATUS_DRIVER_OK; }

// Queue contents the device cannot make sense of: said once, and the device
// stops serving until the guest resets it.
static void net_fault(VirtioNetState *n, const char *msg)
{
    fputs(msg, stderr);
    n->vdev.broken = 1;
}

// ---- Configuration and features ---------------------------------------------------------

static uint32_t net_get_features(VirtioDeviceState *)
{
    return 1u << VIRTIO_NET_F_MAC | 1u << VIRTIO_NET_F_MRG_RXBUF | 1u << VIRTIO_NET_F_STATUS |
           1u << VIRTIO_NET_F_CTRL_VQ | 1u << VIRTIO_NET_F_CTRL_RX | 1u << VIRTIO_NET_F_CTRL_VLAN |
           1u << VIRTIO_NET_F_CTRL_RX_EXTRA;
}

static uint32_t net_bad_features(VirtioDeviceState *) { return 1u << VIRTIO_NET_F_MAC; }

// Just the mergeable bit changes how this device lays out data, so it is the one feature kept in a
// field of its own.
static void net_set_features(VirtioDeviceState *dev, uint32_t features)
{
    to_net(dev)->mergeable_rx_bufs = (features >> VIRTIO_NET_F_MRG_RXBUF) & 1;
}

// Fills 8 bytes: the MAC address in 0-5, then the status in 6-7, low byte first. With the link up
// and no other status bit set, bytes 6 and 7 read 1 and 0.
static void net_get_config(VirtioDeviceState *dev, uint8_t *config)
{
    VirtioNetState *n = to_net(dev);
    memcpy(config, n->mac, 6);
    config[6] = (uint8_t)n->status;
    config[7] = (uint8_t)(n->status >> 8);
}

// The MAC address is the writable part; status bytes in the guest's write are ignored. The
// client's info string is rebuilt when the address really changes.
static void net_set_config(VirtioDeviceState *dev, const uint8_t *config)
{
    VirtioNetState *n = to_net(dev);
    if (memcmp(config, n->mac, 6)) {
        memcpy(n->mac, config, 6);
        nic_info_str_set(n->nc, n->mac);
    }
}

static void net_reset(VirtioDeviceState *dev)
{
    VirtioNetState *n = to_net(dev);
    // Follows the accepted features, which the reset clears.
    n->mergeable_rx_bufs = 0;
    // Promiscuous is the starting mode, so a driver that sends no filter commands still receives
    // every frame. The empty tables below take effect once the guest turns this off.
    n->promisc = 1;
    n->allmulti = n->alluni = n->nomulti = n->nouni = n->nobcast = 0;
    n->mac_table.in_use = n->mac_table.first_multi = 0;
    n->mac_table.multi_overflow = n->mac_table.uni_overflow = 0;
    memset(n->mac_table.macs, 0, MAC_TABLE_ENTRIES * 6);
    memset(n->vlans, 0, MAX_VLAN / 8);
}

// Mirrors the client's link state into the status bit the guest reads. The comparison with the old
// value avoids a configuration interrupt when nothing changed, and a driver that isn't ready yet
// will find the bit when it reads the configuration.
static void net_link_changed(NetClient *nc)
{
    VirtioNetState *n = (VirtioNetState *)nc->opaque;
    uint16_t old = n->status;
    if (nc->link_down)
        n->status &= (uint16_t)~VIRTIO_NET_S_LINK_UP;
    else
        n->status |= VIRTIO_NET_S_LINK_UP;
    if (n->status != old && driver_ready(n))
        virtio_config_changed(&n->vdev);
}

// ---- Receive ----------------------------------------------------------------------------

static bool rx_ready(VirtioNetState *n, uint32_t need)
{
    // These refusals leave guest notifications as they are: without a ring, a ready driver or a
    // working device there are no buffers to wait for.
    if (!virtio_queue_has_ring(n->rx_vq) || !driver_ready(n) || n->vdev.broken)
        return false;
    // With mergeable buffers a frame may span several requests, so the space in all of them has to
    // cover need. Without them one request must take the whole frame, and net_receive checks that
    // itself once it has the request.
    if (virtio_queue_drained(n->rx_vq) ||
        (n->mergeable_rx_bufs && !virtio_queue_has_space(n->rx_vq, need, 0))) {
        // Out of room: ask the guest to kick when it adds buffers. That kick reaches handle_rx,
        // which flushes the frames the hub has queued; with notifications left off they could wait
        // indefinitely.
        virtio_queue_notify_control(n->rx_vq, 1);
        return false;
    }
    virtio_queue_notify_control(n->rx_vq, 0);
    return true;
}

// Asks before any frame size is known, so it probes for the largest one, 65546 bytes. net_receive
// repeats the test with the real size.
static int net_accepts_frames(NetClient *nc)
{
    return rx_ready((VirtioNetState *)nc->opaque, RX_PROBE);
}

// One bit per VLAN ID, low bit first: ID 100 is byte 100 >> 3 = 12, bit 100 & 7 = 4. ctrl_vlan
// sets and clears bits by the same rule, and IDs must stay below MAX_VLAN.
static bool vlan_bit(const uint8_t *vlans, unsigned id) { return (vlans[id >> 3] >> (id & 7)) & 1; }

// buf holds at least 16 bytes (short frames are looked at padded).
static bool receive_filter(VirtioNetState *n, const uint8_t *buf)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Promiscuous mode skips the VLAN test too, not just the address tests.
    if (n->promisc)
        return true;
    // Type 0x8100 marks a VLAN tag. The mask drops the priority bits above the 12-bit ID: tag
    // bytes 0x20 0x64 give 0x2064 & 0xfff = 100. Untagged frames go straight to the address tests.
    if (buf[12] == 0x81 && buf[13] == 0x00 && !vlan_bit(n->vlans, ((buf[14] << 8) | buf[15]) & 0xfff))
        return false;
    const VirtioNetMacTable &t = n->mac_table;
    // The low bit of the first address byte marks a group address. Broadcast is one of these, so
    // it is settled first; nomulti and allmulti therefore have no say over it.
    if (buf[0] & 1) {
        if (!memcmp(buf, bcast, 6))
            return !n->nobcast;
        if (n->nomulti)
            return false;
        if (n->allmulti || t.multi_overflow)
            return true;
        for (uint32_t i = t.first_multi; i < t.in_use; i++)
            if (!memcmp(buf, t.macs + 6 * i, 6))
                return true;
        return false;
    }
    if (n->nouni)
        return false;
    // The device's own address is accepted without being in the table, though nouni above still
    // blocks it.
    if (n->alluni || t.uni_overflow || !memcmp(buf, n->mac, 6))
        return true;
    for (uint32_t i = 0; i < t.first_multi; i++)
        if (!memcmp(buf, t.macs + 6 * i, 6))
            return true;
    return false;
}

// A request taken but not completed: its mappings are dropped.
static void discard(VirtqueueState *vq, VirtqueueRequest *req, unsigned slot)
{
    // Length 0, as nothing is handed over. No publish follows here, unlike virtio_queue_return's
    // use for finished requests.
    virtio_queue_fill_used(vq, req, 0, slot);
}

// Copies one frame into as many requests as it needs. Returns 0 while the queue can't take it, and
// size once the frame is dealt with, which includes frames dropped by the filter or by a fault.
// Example with mergeable buffers of 1526 bytes and a 3000-byte frame: the first request takes 12 +
// 1514, the second 1486, so used ends at 2 and first_len at 1526.
static int net_receive(NetClient *nc, const uint8_t *buf, int size)
{
    VirtioNetState *n = (VirtioNetState *)nc->opaque;
    unsigned h = hdr_len(n);
    if (size < 0 || !rx_ready(n, (uint32_t)size + h))
        return 0;
    uint8_t padded[16] = {};
    const uint8_t *view = buf;
    // The filter reads up to byte 15, so a shorter frame is viewed through a zero-padded copy. The
    // guest still gets the original bytes and length.
    if (size < 16) {
        memcpy(padded, buf, (size_t)size);
        view = padded;
    }
    if (!receive_filter(n, view))
        return size;

    VirtqueueState *vq = n->rx_vq;
    uint8_t *first_hdr = nullptr;
    uint32_t first_len = 0;
    unsigned used = 0;
    size_t offset = 0;
    // The used == 0 test makes an empty frame take one request as well, so its header has
    // somewhere to go.
    while (offset < (size_t)size || used == 0) {
        // The first request is completed last, once num_buffers is known.
        VirtqueueRequest *req = used == 0 ? n->rx_first : n->rx_req;
        if (!virtio_queue_take(vq, req)) {
            if (used == 0)
                return -1;
            net_fault(n, "virtio-net truncating packet\n");
            discard(vq, n->rx_first, 0);
            return size;
        }
        if (!req->in_count) {
            // A later request that fails also gives up the first one, which is still held back for
            // its buffer count. For used == 0 both names mean the same request, hence the test
            // before the second discard.
            net_fault(n, "virtio-net receive queue contains no in buffers\n");
            discard(vq, req, used);
            if (used)
                discard(vq, n->rx_first, 0);
            return size;
        }
        size_t skip = 0, copied = 0;
        if (used == 0) {
            // Without mergeable buffers the header has a buffer of its own;
            // with them it must at least fit in the first.
            size_t first = req->in_buf[0].iov_len;
            if ((!n->mergeable_rx_bufs && first != h) || first < h) {
                net_fault(n, "virtio-net header not in first element\n");
                discard(vq, req, 0);
                return size;
            }
            first_hdr = (uint8_t *)req->in_buf[0].iov_base;
            first_hdr[0] = 0;   // flags
            first_hdr[1] = 0;   // gso_type
            skip = h;
        }
        // skip applies to the first buffer of the first request and is then cleared. Without
        // mergeable buffers that buffer is exactly the header, so room is 0 and the data starts in
        // the next one.
        for (unsigned i = 0; i < req->in_count && offset < (size_t)size; i++) {
            size_t room = req->in_buf[i].iov_len - skip;
            size_t part = (size_t)size - offset < room ? (size_t)size - offset : room;
            if (part)
                memcpy((uint8_t *)req->in_buf[i].iov_base + skip, buf + offset, part);
            offset += part;
            copied += part;
            skip = 0;
        }
        // Without mergeable buffers a frame can't continue in another request, so any remainder is
        // a fault instead of another turn of the loop.
        if (!n->mergeable_rx_bufs && offset < (size_t)size) {
            net_fault(n, "virtio-net truncating packet\n");
            discard(vq, req, 0);
            return size;
        }
        // The first request's length is remembered and includes the header; later ones are filled
        // at once, in slots 1 and up, with data bytes alone.
        if (used == 0)
            first_len = (uint32_t)copied + h;
        else
            virtio_queue_fill_used(vq, req, (uint32_t)copied, used);
        used++;
    }
    // Stores the number of requests used, low byte first, for the guest to join the pieces. This
    // has to happen before the first request is filled below, since that drops its mapping.
    if (n->mergeable_rx_bufs) {
        first_hdr[10] = (uint8_t)used;
        first_hdr[11] = (uint8_t)(used >> 8);
    }
    // Slot 0 is filled last, then all used slots are published together, so the guest doesn't see
    // part of a frame. One interrupt covers the lot.
    virtio_queue_fill_used(vq, n->rx_first, first_len, 0);
    virtio_queue_publish(vq, used);
    virtio_queue_interrupt(&n->vdev, vq);
    return size;
}

// ---- Transmit ---------------------------------------------------------------------------

static void flush_tx(VirtioNetState *n);

// Called when the hub has finished with a frame it could not take at once. Returns the parked
// request to the guest, then goes on with what queued up meanwhile.
static void tx_complete(NetClient *nc, int result)
{
    VirtioNetState *n = (VirtioNetState *)nc->opaque;
    if (!n->async_tx)
        return;
    virtio_queue_return(n->tx_vq, n->async_tx, n->async_tx_len);
    virtio_queue_interrupt(&n->vdev, n->tx_vq);
    // Must be cleared before flush_tx, which would otherwise see a send still pending, turn
    // notifications off and return with the queue stalled.
    n->async_tx = nullptr;
    virtio_queue_notify_control(n->tx_vq, 1);
    flush_tx(n);
}

// Sends queued requests until the ring is empty or the hub can't take a frame. At most one frame
// is parked at a time, which keeps the guest's frames in order.
static void flush_tx(VirtioNetState *n)
{
    VirtqueueState *vq = n->tx_vq;
    if (!driver_ready(n))
        return;
    // A send is still pending; tx_complete will resume the queue, so kicks are of no use until
    // then.
    if (n->async_tx) {
        virtio_queue_notify_control(vq, 0);
        return;
    }
    unsigned h = hdr_len(n);
    VirtqueueRequest *req = n->tx_req;
    while (virtio_queue_take(vq, req)) {
        if (!req->out_count || req->out_buf[0].iov_len != h) {
            net_fault(n, "virtio-net header not in first element\n");
            discard(vq, req, 0);
            return;
        }
        // The first buffer is the virtio header, which stays here; the hub gets just the frame,
        // from out_buf[1] on. A result of 0 means the frame was put off and tx_complete will be
        // called.
        int ret = vlan_send_iov_async(n->nc, req->out_buf + 1, (int)req->out_count - 1, tx_complete);
        if (ret == 0) {
            virtio_queue_notify_control(vq, 0);
            // The request stays mapped until the hub has taken the frame.
            VirtqueueRequest *t = n->tx_wait;
            // Swaps the two scratch requests: the parked one moves to tx_wait with its mappings
            // intact, and tx_req gets the idle one. Reusing the same request for the next take
            // would overwrite the one still being sent.
            n->tx_wait = req;
            n->tx_req = t;
            n->async_tx = req;
            n->async_tx_len = h;
            return;
        }
        virtio_queue_return(vq, req, (uint32_t)ret + h);
        virtio_queue_interrupt(&n->vdev, vq);
    }
}

// Ends the batching delay when no second kick came. The flag is cleared even if the driver is no
// longer ready, so that the next kick arms the timer afresh.
static void tx_timer_expired(void *opaque)
{
    VirtioNetState *n = (VirtioNetState *)opaque;
    n->tx_timer_active = 0;
    if (!driver_ready(n))
        return;
    // Notifications go on before the queue is drained: a request added after the last take then
    // still brings a kick. The other order would leave a gap in which it went unnoticed.
    virtio_queue_notify_control(n->tx_vq, 1);
    flush_tx(n);
}

// Batches transmits. The first kick sends nothing: it arms a 150 microsecond timer and turns
// notifications off so that more requests can gather. A kick that arrives while the timer runs
// cancels it and flushes at once.
static void handle_tx(VirtioDeviceState *dev, VirtqueueState *vq)
{
    VirtioNetState *n = to_net(dev);
    if (n->tx_timer_active) {
        virtio_queue_notify_control(vq, 1);
        vexa_cancel_timer(n->tx_timer);
        n->tx_timer_active = 0;
        flush_tx(n);
    } else {
        vexa_arm_timer(n->tx_timer, vexa_read_clock(virtual_clock) + TX_TIMER_NS);
        n->tx_timer_active = 1;
        virtio_queue_notify_control(vq, 0);
    }
}

// New receive buffers are available, so frames held back while rx_ready said no are offered again.
static void handle_rx(VirtioDeviceState *dev, VirtqueueState *)
{
    vlan_queue_flush(to_net(dev)->nc);
}

// ---- Control queue ----------------------------------------------------------------------

static uint8_t ctrl_rx_mode(VirtioNetState *n, uint8_t cmd, const VirtqueueRequest *req)
{
    // One byte of data must follow the command header. Any other shape breaks the device, and
    // handle_ctrl then discards the request instead of answering it.
    if (req->out_count != 2 || req->out_buf[1].iov_len != 1) {
        net_fault(n, "virtio-net ctrl invalid rx mode command\n");
        return CTRL_ERR;
    }
    uint8_t on = *(const uint8_t *)req->out_buf[1].iov_base;
    // The command number is the index, so the order here is part of the guest interface: command 0
    // sets promisc, command 3 nomulti. Numbers from 6 up are answered with an error.
    uint8_t *flag[] = {&n->promisc, &n->allmulti, &n->alluni, &n->nomulti, &n->nouni, &n->nobcast};
    if (cmd >= std::size(flag))
        return CTRL_ERR;
    *flag[cmd] = on;
    return CTRL_OK;
}

// Byte by byte, so neither alignment nor host byte order matters. The cast keeps a top byte of 128
// or more from shifting into the sign bit of an int.
static uint32_t get_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Replaces the whole MAC table from two lists, unicast then multicast, each a 32-bit count
// followed by 6-byte addresses. Three addresses need 4 + 18 = 22 bytes. Wrong shapes caught by the
// first test leave the old table untouched.
static uint8_t ctrl_mac(VirtioNetState *n, uint8_t cmd, const VirtqueueRequest *req)
{
    if (cmd != 0 || req->out_count != 3 || req->out_buf[1].iov_len < 4 || req->out_buf[2].iov_len < 4)
        return CTRL_ERR;
    VirtioNetMacTable &t = n->mac_table;
    t.in_use = t.first_multi = 0;
    t.uni_overflow = t.multi_overflow = 0;
    memset(t.macs, 0, MAC_TABLE_ENTRIES * 6);

    const uint8_t *uni = (const uint8_t *)req->out_buf[1].iov_base;
    uint32_t count = get_le32(uni);
    // 64-bit: a guest's count cannot wrap the length check.
    if (4 + 6ull * count > req->out_buf[1].iov_len)
        return CTRL_ERR;
    if (count <= MAC_TABLE_ENTRIES) {
        memcpy(t.macs, uni + 4, 6 * count);
        t.in_use = count;
    } else {
        t.uni_overflow = 1;
    }
    // Fixes the border between the two kinds before multicast entries are appended. After a
    // unicast overflow it is 0, and the multicast list gets all 64 places.
    t.first_multi = t.in_use;

    const uint8_t *multi = (const uint8_t *)req->out_buf[2].iov_base;
    count = get_le32(multi);
    if (4 + 6ull * count > req->out_buf[2].iov_len)
        return CTRL_ERR;
    // Both lists share the 64 places. With 10 unicast entries, 54 multicast ones still fit; 60 do
    // not, so in_use stays 10 and multi_overflow is set.
    if ((uint64_t)t.in_use + count <= MAC_TABLE_ENTRIES) {
        memcpy(t.macs + 6 * t.in_use, multi + 4, 6 * count);
        t.in_use += count;
    } else {
        t.multi_overflow = 1;
    }
    return CTRL_OK;
}

// Adds (command 0) or removes (command 1) one VLAN ID, sent as two bytes, low byte first. Unlike a
// malformed mode command, a malformed one here is answered with an error and the device keeps
// running.
static uint8_t ctrl_vlan(VirtioNetState *n, uint8_t cmd, const VirtqueueRequest *req)
{
    if (req->out_count != 2 || req->out_buf[1].iov_len != 2) {
        fputs("virtio-net ctrl invalid vlan command\n", stderr);
        return CTRL_ERR;
    }
    const uint8_t *p = (const uint8_t *)req->out_buf[1].iov_base;
    unsigned vid = p[0] | p[1] << 8;
    if (vid >= MAX_VLAN)
        return CTRL_ERR;
    if (cmd == 0)
        n->vlans[vid >> 3] |= (uint8_t)(1 << (vid & 7));
    else if (cmd == 1)
        n->vlans[vid >> 3] &= (uint8_t)~(1 << (vid & 7));
    else
        return CTRL_ERR;
    return CTRL_OK;
}

// Runs control commands one after another. The first out buffer starts with class and command,
// further ones carry the data, and the last in buffer receives the status byte.
static void handle_ctrl(VirtioDeviceState *dev, VirtqueueState *vq)
{
    VirtioNetState *n = to_net(dev);
    VirtqueueRequest *req = n->ctrl_req;
    while (virtio_queue_take(vq, req)) {
        if (!req->out_count || !req->in_count) {
            net_fault(n, "virtio-net ctrl missing headers\n");
            discard(vq, req, 0);
            return;
        }
        const struct iovec &st = req->in_buf[req->in_count - 1];
        if (req->out_buf[0].iov_len < 2 || st.iov_len < 1) {
            net_fault(n, "virtio-net ctrl header not in correct element\n");
            discard(vq, req, 0);
            return;
        }
        const uint8_t *head = (const uint8_t *)req->out_buf[0].iov_base;
        uint8_t status;
        switch (head[0]) {
        case CTRL_RX: status = ctrl_rx_mode(n, head[1], req); break;
        case CTRL_MAC: status = ctrl_mac(n, head[1], req); break;
        case CTRL_VLAN: status = ctrl_vlan(n, head[1], req); break;
        default: status = CTRL_ERR; break;
        }
        // The mode handler may have called net_fault; its request is then dropped without a status
        // and the loop ends.
        if (n->vdev.broken) {
            discard(vq, req, 0);
            return;
        }
        *(uint8_t *)st.iov_base = status;
        // Length 1: the status byte is all the device wrote.
        virtio_queue_return(vq, req, 1);
        virtio_queue_interrupt(dev, vq);
    }
}

// ---- Saved state ------------------------------------------------------------------------

static void net_state_save(StateStream *f, void *opaque)
{
    VirtioNetState *n = (VirtioNetState *)opaque;
    // The order and widths from here on are the saved format, and net_state_load reads them back
    // in step. A new field belongs at the end, with a higher NET_SAVE_VERSION and a version test
    // in the load.
    virtio_state_save(&n->vdev, f);
    stream_put_buffer(f, n->mac, 6);
    stream_put_be32(f, n->tx_timer_active);
    stream_put_be32(f, n->mergeable_rx_bufs);
    stream_put_be16(f, n->status);
    stream_put_byte(f, n->promisc);
    stream_put_byte(f, n->allmulti);
    stream_put_be32(f, n->mac_table.in_use);
    stream_put_buffer(f, n->mac_table.macs, (int)(n->mac_table.in_use * 6));
    stream_put_buffer(f, n->vlans, MAX_VLAN / 8);
    stream_put_be32(f, 0);   // no host network header support
    stream_put_byte(f, n->mac_table.multi_overflow);
    stream_put_byte(f, n->mac_table.uni_overflow);
    stream_put_byte(f, n->alluni);
    stream_put_byte(f, n->nomulti);
    stream_put_byte(f, n->nouni);
    stream_put_byte(f, n->nobcast);
}

// Accepts versions 2 to 10. Fields that an older image lacks keep the value the device already
// has.
static int net_state_load(StateStream *f, void *opaque, int version)
{
    VirtioNetState *n = (VirtioNetState *)opaque;
    if (version < 2 || version > NET_SAVE_VERSION)
        return -EINVAL;
    int ret = virtio_state_load(&n->vdev, f);
    if (ret < 0)
        return ret;
    stream_get_buffer(f, n->mac, 6);
    n->tx_timer_active = stream_get_be32(f) != 0;
    n->mergeable_rx_bufs = stream_get_be32(f) != 0;
    if (version >= 3)
        n->status = (uint16_t)stream_get_be16(f);
    if (version >= 4) {
        // Versions 4 to 7 stored these two modes as 32-bit values, later ones as single bytes.
        // Reading the wrong width would shift everything after them.
        if (version < 8) {
            n->promisc = stream_get_be32(f) != 0;
            n->allmulti = stream_get_be32(f) != 0;
        } else {
            n->promisc = (uint8_t)stream_get_byte(f);
            n->allmulti = (uint8_t)stream_get_byte(f);
        }
    }
    VirtioNetMacTable &t = n->mac_table;
    if (version >= 5) {
        uint32_t count = stream_get_be32(f);
        if (count <= MAC_TABLE_ENTRIES) {
            stream_get_buffer(f, t.macs, (int)(count * 6));
            t.in_use = count;
        } else {
            // Entries the table cannot hold are skipped: accept everything instead.
            for (uint64_t i = 0; i < 6ull * count && !stream_has_error(f); i++)
                stream_get_byte(f);
            t.in_use = 0;
            t.multi_overflow = t.uni_overflow = 1;
        }
    }
    if (version >= 6)
        stream_get_buffer(f, n->vlans, MAX_VLAN / 8);
    if (version >= 7 && stream_get_be32(f)) {
        // The image needs host support for network headers, which no back-end has.
        fputs("virtio-net: saved image requires vnet header support\n", stderr);
        return -EINVAL;
    }
    if (version >= 9) {
        t.multi_overflow = (uint8_t)stream_get_byte(f);
        t.uni_overflow = (uint8_t)stream_get_byte(f);
    }
    if (version >= 10) {
        n->alluni = (uint8_t)stream_get_byte(f);
        n->nomulti = (uint8_t)stream_get_byte(f);
        n->nouni = (uint8_t)stream_get_byte(f);
        n->nobcast = (uint8_t)stream_get_byte(f);
    }
    if (stream_has_error(f))
        return -EINVAL;
    // first_multi isn't saved, but unicast entries come first, so the first address with the group
    // bit marks it. With 5 entries of which number 3 is the first such, it becomes 3; with none it
    // stays at in_use.
    t.first_multi = t.in_use;
    for (uint32_t i = 0; i < t.in_use; i++) {
        if (t.macs[6 * i] & 1) {
            t.first_multi = i;
            break;
        }
    }
    // The time left isn't saved, so the delay starts again in full.
    if (n->tx_timer_active)
        vexa_arm_timer(n->tx_timer, vexa_read_clock(virtual_clock) + TX_TIMER_NS);
    return 0;
}

// ---- Creation ---------------------------------------------------------------------------

static void net_cleanup(NetClient *nc)
{
    VirtioNetState *n = (VirtioNetState *)nc->opaque;
    // Queued frames and the saved-state entry go first, as both refer to a device whose memory is
    // freed below.
    vlan_queue_purge(nc);
    unregister_state_section("virtio-net", n);
    mem_free(n->mac_table.macs);
    mem_free(n->vlans);
    n->mac_table.macs = n->vlans = nullptr;
    vexa_cancel_timer(n->tx_timer);
    vexa_release_timer(n->tx_timer);
    n->tx_timer = nullptr;
    for (VirtqueueRequest *r : {n->rx_first, n->rx_req, n->tx_req, n->tx_wait, n->ctrl_req})
        mem_free(r);
    // Last, because vdev is the start of n itself and the lines above still read its fields.
    virtio_device_release(&n->vdev);
}

// Builds the device around a network client. The MAC address is copied before the client's info
// string is made from it, and net_cleanup undoes the allocations, timer and registration when the
// client goes.
VirtioDeviceState *virtio_netdev_create(DeviceState *dev, int nvectors)
{
    VirtioNetState *n = (VirtioNetState *)virtio_device_alloc("virtio-net", VIRTIO_ID_NET, 8,
                                                              sizeof(VirtioNetState));
    n->vdev.cb.get_features = net_get_features;
    n->vdev.cb.bad_features = net_bad_features;
    n->vdev.cb.set_features = net_set_features;
    n->vdev.cb.get_config = net_get_config;
    n->vdev.cb.set_config = net_set_config;
    n->vdev.cb.reset = net_reset;
    n->rx_vq = virtio_queue_create(&n->vdev, 256, handle_rx);
    n->tx_vq = virtio_queue_create(&n->vdev, 256, handle_tx);
    n->ctrl_vq = virtio_queue_create(&n->vdev, 64, handle_ctrl);
    vdev_copy_mac(dev, n->mac);
    n->status = VIRTIO_NET_S_LINK_UP;
    n->nc = vdev_attach_nic_client(dev, net_accepts_frames, net_receive, nullptr, net_cleanup, n);
    n->nc->link_changed = net_link_changed;
    nic_info_str_set(n->nc, n->mac);
    n->tx_timer = vexa_new_timer(virtual_clock, tx_timer_expired, n);
    n->promisc = 1;
    n->mac_table.macs = (uint8_t *)mem_alloc_zeroed(MAC_TABLE_ENTRIES * 6);
    n->vlans = (uint8_t *)mem_alloc_zeroed(MAX_VLAN / 8);
    for (VirtqueueRequest **r : {&n->rx_first, &n->rx_req, &n->tx_req, &n->tx_wait, &n->ctrl_req})
        *r = mem_new_zeroed<VirtqueueRequest>();
    // -1 selects the default of 3 vectors; other values are taken as given, so 0 stays 0.
    n->vdev.nvectors = nvectors == -1 ? 3 : (unsigned)nvectors;
    // The counter gives each device created its own instance number, which keeps the saved
    // sections of several cards apart.
    register_state_section("virtio-net", net_instances++, NET_SAVE_VERSION, net_state_save,
                           net_state_load, n);
    return &n->vdev;
}
