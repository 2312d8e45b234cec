// USB Bluetooth dongle: an HCI transport with commands on endpoint 0, events
// on interrupt IN 1, ACL on bulk 2 both ways and SCO on isochronous 3.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/bt/bt.h"
#include "hw/usb/usb.h"

// Presents an HciInterface to a USB guest as a Bluetooth dongle. Events and ACL data from the
// controller are queued as packets in FIFOs, and the guest's IN transfers take them out piece by
// piece. In the other direction, control and OUT transfers feed collectors, which join the pieces
// until the length in the packet header is reached and then call the controller. Data endpoints
// stall until a configuration has been set. The controller's callbacks point at the dongle from
// creation until release.
enum { FIFO_DATA = 8192, FIFO_SPLIT = 4096, FIFO_RING = 256, COLLECT_MAX = 4096 };
enum { BT_CONFIG_LENGTH = 0xb1 };   // interface 0, then interface 1 in six alternates

struct UsbBtFifo {
    uint8_t data[FIFO_DATA];
    struct {
        uint8_t *bytes;
        int len;
    } ring[FIFO_RING];
    int dstart;     // first unread byte
    int dlen;       // bytes queued
    int dsize;      // end of the used area: 4096, more while a packet runs past it
    int start;      // ring index of the oldest packet
    int count;      // packets queued
};

struct UsbBtCollector {
    uint8_t buf[COLLECT_MAX];
    int len;
    int skip;       // bytes still to come of a packet too long to keep
};

struct UsbBtDongle {
    UsbDev usb;                     // must stay first
    HciInterface *hci;
    int alt_setting;                // interface 1's alternate, 0..5
    int configured;
    UsbBtFifo evt, acl, sco;
    UsbBtCollector outcmd, outacl, outsco;
    uint8_t config_descriptor[BT_CONFIG_LENGTH];
    // Its config pointer refers to config_descriptor in this same object, so a dongle must not be
    // copied or moved once created.
    UsbDescriptors descriptors;
};
// The USB handlers cast UsbDev * straight to UsbBtDongle *, which holds only while usb is at
// offset 0.
static_assert(offsetof(UsbBtDongle, usb) == 0);

static const uint8_t bt_device_descriptor[18] = {
    0x12, 0x01, 0x10, 0x01, 0xe0, 0x01, 0x01, 0x40, 0x12,
    0x0a, 0x01, 0x00, 0x58, 0x19, 0x00, 0x00, 0x00, 0x01,
};

static void bt_config_descriptor(uint8_t *buf)
{
    static const uint8_t head[] = {
        0x09, 0x02, 0xb1, 0x00, 0x02, 0x01, 0x00, 0xc0, 0x00,
        0x09, 0x04, 0x00, 0x00, 0x03, 0xe0, 0x01, 0x01, 0x00,
        0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x02,
        0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x0a,
        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x0a,
    };
    static const uint8_t sco_sizes[6] = {0x00, 0x09, 0x11, 0x19, 0x21, 0x31};
    // The fixed part is 39 bytes and each alternate adds 23: 39 + 6 * 23 = 177 = 0xb1. A change to
    // either table must keep this sum in step with BT_CONFIG_LENGTH, which sizes the buffer
    // written here.
    static_assert(sizeof(head) + 6 * 23 == BT_CONFIG_LENGTH);
    memcpy(buf, head, sizeof(head));
    int n = (int)sizeof(head);
    for (int alt = 0; alt < 6; alt++) {
        const uint8_t entry[23] = {
            0x09, 0x04, 0x01, (uint8_t)alt, 0x02, 0xe0, 0x01, 0x01, 0x00,
            0x07, 0x05, 0x03, 0x01, sco_sizes[alt], 0x00, 0x01,
            0x07, 0x05, 0x83, 0x01, sco_sizes[alt], 0x00, 0x01,
        };
        memcpy(buf + n, entry, sizeof(entry));
        n += (int)sizeof(entry);
    }
}

// ---- Packet FIFOs --------------------------------------------------------------------

static void usb_bt_fifo_reset(UsbBtFifo *f)
{
    f->dstart = 0;
    f->dlen = 0;
    f->dsize = FIFO_SPLIT;
    f->start = 0;
    f->count = 0;
}

// A guest that stops reading must not end the program: a packet that finds
// no room is dropped with a message instead.
static void usb_bt_fifo_enqueue(UsbBtFifo *f, const uint8_t *data, int n)
{
    // The ring can fill before the data area does, as many short packets use up slots but few
    // bytes.
    if (f->count >= FIFO_RING) {
        fprintf(stderr, "%s: queue full, %i-byte packet dropped\n", "usb_bt_fifo_enqueue", n);
        return;
    }
    int o = f->dstart + f->dlen;
    uint8_t *dst;
    int dsize = f->dsize;
    // Each packet is stored in one piece so that a ring entry needs just a pointer and a length.
    // With dstart 4000, dlen 50 and n 200 it takes offsets 4050 to 4249 and dsize becomes 4250;
    // the next packet has o = 4250 and goes to offset 0.
    if (o < FIFO_SPLIT) {
        if (o + n > FIFO_DATA) {
            fprintf(stderr, "%s: can't alloc %i bytes\n", "usb_bt_fifo_enqueue", n);
            return;
        }
        if (o + n > FIFO_SPLIT)
            dsize = o + n;
        dst = f->data + o;
    } else {
        // After wrapping, the room ends at dstart, which is the same as requiring dlen + n to be
        // at most dsize.
        if (f->dlen + n > f->dsize) {
            fprintf(stderr, "%s: can't alloc %i bytes\n", "usb_bt_fifo_enqueue", n);
            return;
        }
        dst = f->data + (o - f->dsize);
    }
    // dsize is stored only now, so a dropped packet leaves the FIFO as it was.
    f->dsize = dsize;
    f->dlen += n;
    memcpy(dst, data, (size_t)n);
    int slot = (f->start + f->count) % FIFO_RING;
    f->ring[slot].bytes = dst;
    f->ring[slot].len = n;
    f->count++;
}

// Hands out at most one transfer's worth of the oldest packet and never joins two packets in one
// transfer. An empty queue answers NAK, so the guest can ask again.
static int usb_bt_fifo_dequeue(UsbBtFifo *f, UsbTransaction *t)
{
    if (!f->count)
        return USB_RESULT_NAK;
    auto &head = f->ring[f->start];
    int k = head.len < t->length ? head.len : t->length;
    memcpy(t->data, head.bytes, (size_t)k);
    // A full transfer does not tell the guest that the packet is over, so the entry stays even
    // with nothing left in it. With 64-byte transfers a 70-byte packet is read as 64 and 6, and a
    // 64-byte packet as 64 and 0.
    if (k == t->length) {
        head.bytes += k;
        head.len -= k;
    } else {
        f->start = (f->start + 1) % FIFO_RING;
        f->count--;
    }
    f->dstart += k;
    f->dlen -= k;
    // The last byte before the wrap point has been read, so reading goes on at offset 0 and the
    // end returns to the normal split.
    if (f->dstart >= f->dsize) {
        f->dstart = 0;
        f->dsize = FIFO_SPLIT;
    }
    return k;
}

static void usb_bt_event_in(void *opaque, const uint8_t *data, int len)
{
    usb_bt_fifo_enqueue(&((UsbBtDongle *)opaque)->evt, data, len);
}

static void usb_bt_acl_in(void *opaque, const uint8_t *data, int len)
{
    usb_bt_fifo_enqueue(&((UsbBtDongle *)opaque)->acl, data, len);
}

// ---- Collectors ----------------------------------------------------------------------

static int collected_length(const uint8_t *p, int header)
{
    // USB packets carry no type byte, so the length starts at p[2]: two bytes, low one first, for
    // the four-byte ACL header, and one byte for commands and SCO.
    return header == 4 ? p[2] | p[3] << 8 : p[2];
}

// A packet that would grow past the collector is dropped with a message, and
// the rest of it is skipped as it arrives so that the next packet starts clean.
static void usb_bt_collect(UsbBtDongle *s, UsbBtCollector *c, int header, const uint8_t *data, int n,
                           void (*send)(HciInterface *hci, const uint8_t *data, int len))
{
    // Bytes left over after the skipped part belong to the next packet and are handled below as
    // usual.
    if (c->skip) {
        int k = n < c->skip ? n : c->skip;
        c->skip -= k;
        data += k;
        n -= k;
        if (!n)
            return;
    }
    // A packet that arrives whole with nothing pending goes to the controller straight from the
    // transfer buffer, without a copy.
    if (!c->len && n >= header && n - header >= collected_length(data, header)) {
        send(s->hci, data, n);
        return;
    }
    if (c->len + n > COLLECT_MAX) {
        const uint8_t *head = c->len >= header ? c->buf : data;
        int total = header + collected_length(head, header);
        fprintf(stderr, "%s: %i-byte packet too long, dropped\n", "usb_bt_collect", total);
        // For an ACL packet with a length field of 5000, total is 5004; with 4096 bytes held and
        // 64 arriving, 5004 - 4160 = 844 bytes remain to be skipped.
        c->skip = total - (c->len + n) > 0 ? total - (c->len + n) : 0;
        c->len = 0;
        return;
    }
    memcpy(c->buf + c->len, data, (size_t)n);
    c->len += n;
    if (c->len >= header && c->len - header >= collected_length(c->buf, header)) {
        int len = c->len;
        // Emptied before the call, so the collector is ready for the next packet by the time the
        // controller runs.
        c->len = 0;
        send(s->hci, c->buf, len);
    }
}

// ---- USB side ------------------------------------------------------------------------

static void usb_bt_reset(UsbDev *dev)
{
    UsbBtDongle *s = (UsbBtDongle *)dev;
    usb_bt_fifo_reset(&s->evt);
    usb_bt_fifo_reset(&s->acl);
    usb_bt_fifo_reset(&s->sco);
    // A half-collected packet has to go as well, or the first bytes after the reset would be
    // joined to it.
    s->outcmd.len = s->outacl.len = s->outsco.len = 0;
    s->outcmd.skip = s->outacl.skip = s->outsco.skip = 0;
    s->alt_setting = 0;
}

static int usb_bt_handle_control(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf)
{
    UsbBtDongle *s = (UsbBtDongle *)dev;
    switch (request) {
    // The high byte holds direction and recipient, the low byte the request. Masking with 0x80ff
    // removes the recipient, so 0x8200 becomes 0x8000.
    case 0x0101: case 0x0201: // CLEAR_FEATURE
    case 0x0103: case 0x0203: // SET_FEATURE
    case 0x8100: case 0x8200: // GET_STATUS
        // Interface and endpoint forms are answered as the device's.
        return usb_standard_control(dev, &s->descriptors, request & 0x80ff, value, buf);
    case USB_REQ_SET_CONFIGURATION:
        if (value != 0 && value != 1) {
            printf("%s: Wrong SET_CONFIGURATION request (%i)\n", "usb_bt_handle_control", value);
            return USB_RESULT_STALL;
        }
        s->configured = 1;
        usb_bt_fifo_reset(&s->evt);
        usb_bt_fifo_reset(&s->acl);
        usb_bt_fifo_reset(&s->sco);
        return 0;
    case USB_REQ_DEVICE_SET_INTERFACE:
    case USB_REQ_DEVICE_GET_INTERFACE:
        // Taken only in their interface forms.
        return USB_RESULT_STALL;
    case USB_REQ_INTERFACE_SET_INTERFACE:
        // index is the interface and value the alternate. Interface 0 has only alternate 0, while
        // interface 1 has 0 to 5, matching the six entries of the configuration descriptor.
        if (length != 0 || (index != 0 && index != 1) || (index == 1 && value > 5) ||
            (index == 0 && value != 0)) {
            printf("%s: Wrong SET_INTERFACE request (%i, %i)\n", "usb_bt_handle_control", index, value);
            return USB_RESULT_STALL;
        }
        s->alt_setting = index == 1 ? value : 0;
        return 0;
    // Returns success even before configuration, but the command is then dropped without reaching
    // the controller.
    case 0x2000: // HCI command
        if (s->configured)
            usb_bt_collect(s, &s->outcmd, 3, buf, length, s->hci->send_command);
        return 0;
    case USB_REQ_INTERFACE_GET_INTERFACE:
        if (value != 0 || length != 1 || (index != 0 && index != 1))
            return USB_RESULT_STALL;
        buf[0] = (uint8_t)(index == 1 ? s->alt_setting : 0);
        return 1;
    default:
        return usb_standard_control(dev, &s->descriptors, request, value, buf);
    }
}

static int usb_bt_data_transfer(UsbDev *dev, UsbTransaction *t)
{
    UsbBtDongle *s = (UsbBtDongle *)dev;
    if (!s->configured)
        return USB_RESULT_STALL;
    if (t->pid == USB_TOKEN_IN) {
        switch (t->endpoint) {
        case 1:
            return usb_bt_fifo_dequeue(&s->evt, t);
        case 2:
            return usb_bt_fifo_dequeue(&s->acl, t);
        case 3:
            return usb_bt_fifo_dequeue(&s->sco, t);
        }
    } else if (t->pid == USB_TOKEN_OUT) {
        // OUT data is accepted whether or not it completes a packet; the collector keeps partial
        // ones between transfers.
        switch (t->endpoint) {
        case 2:
            usb_bt_collect(s, &s->outacl, 4, t->data, t->length, s->hci->send_acl);
            return 0;
        case 3:
            usb_bt_collect(s, &s->outsco, 3, t->data, t->length, s->hci->send_sco);
            return 0;
        }
    }
    return USB_RESULT_STALL;
}

// The controller outlives the dongle: it must find no transport afterwards.
static void usb_bt_release(UsbDev *dev)
{
    UsbBtDongle *s = (UsbBtDongle *)dev;
    s->hci->transport_opaque = nullptr;
    s->hci->receive_event = nullptr;
    s->hci->receive_acl = nullptr;
    free(s);
}

UsbDev *usb_bt_dongle_create(HciInterface *hci)
{
    // Checked before the allocation, so a missing controller leaves nothing to free.
    if (!hci)
        return nullptr;
    UsbBtDongle *s = (UsbBtDongle *)calloc(1, sizeof(UsbBtDongle));
    s->usb.opaque = s;
    s->usb.speed = USB_SPEED_FULL;   // what its descriptors and the guest see
    s->usb.handle_packet = usb_default_transaction_handler;
    snprintf(s->usb.product_name, sizeof(s->usb.product_name), "VEXA BT dongle");
    s->usb.handle_reset = usb_bt_reset;
    s->usb.handle_control = usb_bt_handle_control;
    s->usb.handle_data = usb_bt_data_transfer;
    s->usb.handle_destroy = usb_bt_release;
    bt_config_descriptor(s->config_descriptor);
    // No strings but the language list.
    s->descriptors = {.device = bt_device_descriptor, .config = s->config_descriptor,
                      .config_length = BT_CONFIG_LENGTH};
    s->hci = hci;
    hci->transport_opaque = s;
    hci->receive_event = usb_bt_event_in;
    hci->receive_acl = usb_bt_acl_in;
    // calloc leaves dsize at 0, and with that the first dequeue would move dstart back to 0 at
    // once; the reset sets it to FIFO_SPLIT.
    usb_bt_reset(&s->usb);
    return &s->usb;
}
