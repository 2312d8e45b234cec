// USB Ethernet adapter with an RNDIS configuration (the default) and a CDC
// Ethernet one: a client on a VLAN whose frames travel on the bulk
// endpoints, RNDIS control messages on endpoint 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/usb/usb.h"
#include "net/net.h"
#include "net/net_config.h"
#include "runtime/cutils.h"

// Carries Ethernet frames between a VLAN client and bulk endpoint 2, inside RNDIS packet messages
// or bare, depending on the configuration the guest selects. Guest bytes collect in out_buf until
// a message or frame is complete and then go to the VLAN. In the other direction in_buf holds one
// frame at a time, later ones wait in a short list, and the next is loaded once the guest has read
// the current one. RNDIS control messages arrive on endpoint 0 and queue their answers, which
// endpoint 1 announces and a further control request fetches. The VLAN client's cleanup frees the
// state, not the USB destroy handler.
enum : uint32_t {
    RNDIS_PACKET_MSG = 1,
    RNDIS_INITIALIZE_MSG = 2,
    RNDIS_HALT_MSG = 3,
    RNDIS_QUERY_MSG = 4,
    RNDIS_SET_MSG = 5,
    RNDIS_RESET_MSG = 6,
    RNDIS_KEEPALIVE_MSG = 8,
    // Or'ed into a request type to form the type of its answer: RNDIS_QUERY_MSG, 4, is answered as
    // 0x80000004.
    RNDIS_COMPLETION = 0x80000000u,
    RNDIS_STATUS_SUCCESS = 0,
    RNDIS_STATUS_NOT_SUPPORTED = 0xc00000bbu,
};

// NET_BUF limits a message in either direction: behind the 44 bytes of PACKET_HEADER it leaves
// 2004 for a frame.
enum { NET_BUF = 2048, PACKET_HEADER = 44, MAX_RESPONSES = 64, MAX_WAITING = 16, NET_NB_STRINGS = 10 };

// Header and data share one heap block, so a single free releases both. The type serves the queued
// answers and the waiting frames alike.
struct NetResponse {
    NetResponse *next;
    int length;
    uint8_t data[];
};

struct UsbNetState {
    UsbDev dev;                 // must stay first
    // Decides the framing in both directions and whether control messages are accepted.
    int rndis;
    // 0 at the start and after HALT, 1 after INITIALIZE, 2 while a nonzero packet filter is set.
    int rndis_state;
    int medium;
    int speed;
    int media_state;
    uint16_t filter;
    int vendorid;
    uint8_t mac[6];
    // Bytes gathered from OUT transactions and not yet passed on; one message can span many
    // transactions.
    int out_len;
    uint8_t out_buf[NET_BUF];
    // in_ptr counts the bytes of in_buf already read. An in_len of zero marks the buffer as free,
    // which is what usb_net_can_receive reports.
    int in_ptr;
    int in_len;
    uint8_t in_buf[NET_BUF];
    char mac_string[13];
    const char *strings[NET_NB_STRINGS];    // net_strings with mac_string as string 3
    UsbDescriptors descriptors;             // over strings
    NetClient *client;
    NetResponse *responses;     // oldest first
    int nb_responses;
    NetResponse *waiting;       // frames that came while in_buf was busy, oldest first
    int nb_waiting;             // 0..MAX_WAITING
};

static const uint8_t net_device_descriptor[18] = {
    0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x25,
    0x05, 0xa2, 0xa4, 0x00, 0x00, 0x01, 0x02, 0x0a, 0x02,
};

static const uint8_t rndis_config_descriptor[67] = {
    0x09, 0x02, 0x43, 0x00, 0x02, 0x02, 0x09, 0xc0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02,
    0xff, 0x06, 0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x01, 0x00, 0x01, 0x04, 0x24, 0x02, 0x00,
    0x05, 0x24, 0x06, 0x00, 0x01, 0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x20, 0x09, 0x04, 0x01, 0x00,
    0x02, 0x0a, 0x00, 0x00, 0x04, 0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02,
    0x40, 0x00, 0x00,
};

static const uint8_t cdc_config_descriptor[80] = {
    0x09, 0x02, 0x50, 0x00, 0x02, 0x01, 0x07, 0xc0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x06,
    0x00, 0x05, 0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x06, 0x00, 0x01, 0x0d, 0x24, 0x0f, 0x03,
    0x00, 0x00, 0x00, 0x00, 0xea, 0x05, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x20,
    0x09, 0x04, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x09, 0x04, 0x01, 0x01, 0x02, 0x0a, 0x00,
    0x00, 0x04, 0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};

// String 3 is the MAC address the CDC Ethernet descriptor names: each device
// puts its own in its copy of the table.
static const char *const net_strings[NET_NB_STRINGS] = {
    "VEXA", "RNDIS/VEXA USB Network Device", nullptr, "VEXA USB Net Data Interface",
    "VEXA USB Net Control Interface", "VEXA USB Net RNDIS Control Interface", "VEXA USB Net CDC",
    "VEXA USB Net Subset", "VEXA USB Net RNDIS", "1"};

// The count of 28 is repeated in rndis_query_answer as loop bound and as the 112-byte length, and
// in the answer buffer of rndis_command; they have to change together.
static const uint32_t supported_oids[28] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010106, 0x00010107, 0x0001010a,
    0x0001010b, 0x0001010c, 0x0001010d, 0x00010116, 0x0001010e, 0x00010111, 0x00010114,
    0x00010202, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x01010101,
    0x01010102, 0x01010103, 0x01010105, 0x01010104, 0x01020101, 0x01020102, 0x01020103,
};

// The cast on the top byte keeps a value of 0x80 or more from being shifted into the sign bit of
// an int.
static uint32_t get_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// ---- RNDIS responses ----------------------------------------------------------------

static uint8_t *response_new(UsbNetState *s, int length)
{
    // A host that never fetches them cannot make the queue grow for ever.
    if (s->nb_responses >= MAX_RESPONSES) {
        NetResponse *old = s->responses;
        s->responses = old->next;
        free(old);
        s->nb_responses--;
    }
    NetResponse *r = (NetResponse *)calloc(1, sizeof(NetResponse) + (size_t)length);
    r->length = length;
    NetResponse **link = &s->responses;
    while (*link)
        link = &(*link)->next;
    *link = r;
    s->nb_responses++;
    // The queue keeps ownership: the caller fills in the data through this pointer and must not
    // free it.
    return r->data;
}

static void responses_drop(UsbNetState *s)
{
    while (NetResponse *r = s->responses) {
        s->responses = r->next;
        free(r);
    }
    s->nb_responses = 0;
}

static void waiting_drop(UsbNetState *s)
{
    while (NetResponse *f = s->waiting) {
        s->waiting = f->next;
        free(f);
    }
    s->nb_waiting = 0;
}

// The answer to a QUERY of oid, written to out (room for 112 bytes); its
// length, or -1 for an unknown OID.
static int rndis_query_answer(UsbNetState *s, uint32_t oid, uint8_t *out)
{
    uint32_t v;
    switch (oid) {
    case 0x00010101:
        for (int i = 0; i < 28; i++)
            put_le32(out + 4 * i, supported_oids[i]);
        return 112;
    case 0x00010102:
    case 0x00010202:
    case 0x00020101: case 0x00020102: case 0x00020103: case 0x00020104: case 0x00020105:
    case 0x01020101: case 0x01020102: case 0x01020103:
        v = 0;
        break;
    case 0x00010103:
    case 0x00010104:
        v = (uint32_t)s->medium;
        break;
    case 0x00010106:
    case 0x0001010a:
    case 0x0001010b:
        v = 1514;
        break;
    case 0x00010107:
        v = (uint32_t)s->speed;
        break;
    case 0x0001010c:
        v = (uint32_t)s->vendorid;
        break;
    case 0x0001010d:
        // 18 characters and the terminating zero.
        memcpy(out, "VEXA USB RNDIS Net", 19);
        return 19;
    case 0x0001010e:
        v = s->filter;
        break;
    case 0x00010111:
        v = 1558;
        break;
    case 0x00010113:
        v = 0x12;
        break;
    case 0x00010114:
        v = (uint32_t)s->media_state;
        break;
    case 0x00010116:
    case 0x01010104:
        v = 1;
        break;
    case 0x01010101:
    case 0x01010102:
        memcpy(out, s->mac, 6);
        return 6;
    case 0x01010103:
        v = 0xe0000000u;
        break;
    case 0x01010105:
        return 0;
    default:
        return -1;
    }
    put_le32(out, v);
    return 4;
}

// The information buffer of a QUERY or SET lies within the message and
// within the bytes that arrived; 64-bit sums so that no field can wrap.
static bool rndis_info_fits(const uint8_t *msg, int received)
{
    uint64_t msg_len = get_le32(msg + 4);
    uint64_t info_len = get_le32(msg + 16), info_off = get_le32(msg + 20);
    // The offset counts from byte 8 of the message. An offset of 20 with 4 bytes of data ends at
    // byte 32, so both the stated and the received length must reach 32.
    uint64_t end = info_off + info_len + 8;
    return received >= 24 && end <= msg_len && end <= (uint64_t)received;
}

// Handles one message from SEND_ENCAPSULATED_COMMAND; negative to STALL.
static int rndis_command(UsbNetState *s, const uint8_t *msg, int length)
{
    // The type at byte 0 and the id at byte 8 take up 12 bytes.
    if (length < 12)
        return USB_RESULT_STALL;
    uint32_t type = get_le32(msg), id = get_le32(msg + 8);
    uint8_t *r;
    switch (type) {
    case RNDIS_INITIALIZE_MSG: {
        s->rndis_state = 1;
        r = response_new(s, 52);
        // Thirteen words of four bytes make the 52 stated in the second word; the third hands the
        // id back so the host can match the answer.
        const uint32_t words[13] = {RNDIS_INITIALIZE_MSG | RNDIS_COMPLETION, 52, id, 0, 1, 0, 1, 0, 1, 1580, 0, 0, 0};
        for (int i = 0; i < 13; i++)
            put_le32(r + 4 * i, words[i]);
        return 0;
    }
    case RNDIS_HALT_MSG:
        s->rndis_state = 0;
        return 0;
    case RNDIS_QUERY_MSG: {
        if (!rndis_info_fits(msg, length))
            return USB_RESULT_STALL;
        uint32_t oid = get_le32(msg + 12);
        uint8_t answer[112];
        int n = rndis_query_answer(s, oid, answer);
        // An unknown OID is logged and answered with success and no data, not with a stall.
        if (n < 0) {
            fprintf(stderr, "usbnet: unknown OID 0x%08x\n", oid);
            n = 0;
        }
        r = response_new(s, 24 + n);
        put_le32(r, RNDIS_QUERY_MSG | RNDIS_COMPLETION);
        put_le32(r + 4, (uint32_t)(24 + n));
        put_le32(r + 8, id);
        put_le32(r + 12, RNDIS_STATUS_SUCCESS);
        put_le32(r + 16, (uint32_t)n);
        // Counted from byte 8 again: data at byte 24 gives 16, and an empty answer gives 0.
        put_le32(r + 20, n ? 16 : 0);
        memcpy(r + 24, answer, (size_t)n);
        return 0;
    }
    case RNDIS_SET_MSG: {
        if (!rndis_info_fits(msg, length))
            return USB_RESULT_STALL;
        uint32_t oid = get_le32(msg + 12);
        uint32_t info_len = get_le32(msg + 16), info_off = get_le32(msg + 20);
        uint32_t status = RNDIS_STATUS_SUCCESS;
        if (oid == 0x0001010e) {
            // Fewer than two bytes of filter read as a zero filter.
            const uint8_t *info = msg + 8 + info_off;
            // rndis_info_fits has placed info_len bytes inside the message, so two may be read
            // here. Bytes 0x0b 0x00 give filter 0x000b and state 2.
            s->filter = info_len >= 2 ? (uint16_t)(info[0] | info[1] << 8) : 0;
            s->rndis_state = s->filter ? 2 : 1;
        } else if (oid != 0x01010103) {
            // OID 0x01010103 is accepted without storing anything; the others are refused in the
            // status word and not by a stall.
            status = RNDIS_STATUS_NOT_SUPPORTED;
        }
        r = response_new(s, 16);
        put_le32(r, RNDIS_SET_MSG | RNDIS_COMPLETION);
        put_le32(r + 4, 16);
        put_le32(r + 8, id);
        put_le32(r + 12, status);
        return 0;
    }
    case RNDIS_RESET_MSG:
        // The queue is emptied before the answer is added, or the answer would be thrown away with
        // the rest.
        responses_drop(s);
        waiting_drop(s);
        // A half-read frame and a half-received message go too, so the next OUT bytes are taken as
        // the start of a new message.
        s->in_len = s->in_ptr = 0;
        s->out_len = 0;
        r = response_new(s, 16);
        put_le32(r, RNDIS_RESET_MSG | RNDIS_COMPLETION);
        put_le32(r + 4, 16);
        // This answer carries no id: its third word is the status, where the other answers have
        // the id.
        put_le32(r + 8, RNDIS_STATUS_SUCCESS);
        put_le32(r + 12, 1);
        return 0;
    case RNDIS_KEEPALIVE_MSG:
        r = response_new(s, 16);
        put_le32(r, RNDIS_KEEPALIVE_MSG | RNDIS_COMPLETION);
        put_le32(r + 4, 16);
        put_le32(r + 8, id);
        put_le32(r + 12, RNDIS_STATUS_SUCCESS);
        return 0;
    default:
        return USB_RESULT_STALL;
    }
}

// ---- Endpoint 0 ---------------------------------------------------------------------

static int usb_net_request(UsbNetState *s, int request, int value, int index, int length, uint8_t *buf)
{
    UsbDev *dev = &s->dev;
    switch (request) {
    case USB_REQ_SET_CONFIGURATION:
        // 1 is CDC Ethernet, 2 RNDIS.
        if (value != 1 && value != 2)
            return USB_RESULT_STALL;
        s->rndis = value == 2;
        return 0;
    case USB_REQ_INTERFACE_SET_INTERFACE:
        return 0;
    case 0x2100:
        if (value || index || !s->rndis)
            return USB_RESULT_STALL;
        return rndis_command(s, buf, length);
    case USB_REQ_GET_DESCRIPTOR:
        if (value >> 8 == USB_DT_CONFIG) {
            // Index 0 is the RNDIS configuration, 1 the CDC Ethernet one.
            int i = value & 0xff;
            if (i > 1)
                return USB_RESULT_STALL;
            // Descriptor indexes and configuration values run opposite ways: index 0 belongs to
            // value 2, index 1 to value 1.
            const uint8_t *d = i == 0 ? rndis_config_descriptor : cdc_config_descriptor;
            int n = i == 0 ? (int)sizeof(rndis_config_descriptor) : (int)sizeof(cdc_config_descriptor);
            // The whole descriptor is copied whatever length asks for, so buf needs room for the
            // larger one, 80 bytes.
            memcpy(buf, d, (size_t)n);
            return n;
        }
        break;
    case USB_REQ_GET_CONFIGURATION:
        buf[0] = s->rndis ? 2 : 1;
        return 1;
    case USB_REQ_INTERFACE_GET_INTERFACE:
        buf[0] = 0;
        return 1;
    case 0xa101: {
        if (value || index || !s->rndis)
            return USB_RESULT_STALL;
        NetResponse *r = s->responses;
        if (!r || !r->length) {
            if (r) {
                s->responses = r->next;
                free(r);
                s->nb_responses--;
            }
            // With nothing queued the host gets a single zero byte, not a stall.
            buf[0] = 0;
            return 1;
        }
        // Each fetch takes the oldest answer off the queue. buf must hold it whole, up to 136
        // bytes for the OID list: 24 of header and 112 of data.
        s->responses = r->next;
        s->nb_responses--;
        int n = r->length;
        memcpy(buf, r->data, (size_t)n);
        free(r);
        return n;
    }
    default:
        break;
    }
    return usb_standard_control(dev, &s->descriptors, request, value, buf);
}

static int usb_net_control(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf)
{
    int r = usb_net_request((UsbNetState *)dev, request, value, index, length, buf);
    if (r < 0)
        fprintf(stderr, "usbnet: failed control transaction: request 0x%x value 0x%x index 0x%x length 0x%x\n",
                request, value, index, length);
    return r < 0 ? USB_RESULT_STALL : r;
}

// ---- Data endpoints -----------------------------------------------------------------

// Takes the complete RNDIS messages at the front of out_buf.
static void rndis_take_messages(UsbNetState *s)
{
    // Eight bytes are needed to read the length word. The loop is there because one transaction
    // can finish a message and bring the start of the next.
    while (s->out_len >= 8) {
        uint32_t msg_len = get_le32(s->out_buf + 4);
        // A length that can never be met would wedge the endpoint.
        if (msg_len < 8 || msg_len > NET_BUF) {
            s->out_len = 0;
            return;
        }
        // The rest is still to come. As msg_len is at most NET_BUF, a full out_buf holds its first
        // message complete, so it cannot stay full.
        if ((uint32_t)s->out_len < msg_len)
            return;
        const uint8_t *m = s->out_buf;
        // Other message types, and packet messages too short for the offset and length words, are
        // removed without effect.
        if (get_le32(m) == RNDIS_PACKET_MSG && msg_len >= 16) {
            uint64_t off = get_le32(m + 8), len = get_le32(m + 12);
            // The offset counts from byte 8: offset 36 and length 1514 end at 1558, which just
            // fits a message of 1558 bytes. The 64-bit sum cannot wrap.
            if (off + 8 + len <= msg_len)
                vlan_send_frame(s->client, m + 8 + off, (int)len);
        }
        s->out_len -= (int)msg_len;
        // The bytes kept may overlap their new place, hence memmove and not memcpy.
        memmove(s->out_buf, s->out_buf + msg_len, (size_t)s->out_len);
    }
}

static void usb_net_load_frame(UsbNetState *s, const uint8_t *buf, int size);

// The guest has the frame of in_buf: the next waiting one takes its place.
static void usb_net_frame_taken(UsbNetState *s)
{
    // in_buf is marked free first: usb_net_load_frame may drop the waiting frame and leave in_len
    // as it finds it, and usb_net_can_receive has to say yes by the time of a flush.
    s->in_len = s->in_ptr = 0;
    NetResponse *f = s->waiting;
    if (!f) {
        vlan_queue_flush(s->client);
        return;
    }
    s->waiting = f->next;
    s->nb_waiting--;
    usb_net_load_frame(s, f->data, f->length);
    free(f);
    // Still empty means the waiting frame was dropped as too large. Otherwise in_buf is busy again
    // and the flush is left until a later frame has been read.
    if (!s->in_len)
        vlan_queue_flush(s->client);
}

static int usb_net_data(UsbDev *dev, UsbTransaction *t)
{
    UsbNetState *s = (UsbNetState *)dev;
    // Announces a queued answer, again on each poll until the queue is empty. A transaction of
    // fewer than 8 bytes falls through to the stall at the end.
    if (t->pid == USB_TOKEN_IN && t->endpoint == 1 && t->length >= 8) {
        static const uint8_t available[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        memcpy(t->data, available, 8);
        return s->responses ? 8 : USB_RESULT_NAK;
    }
    if (t->pid == USB_TOKEN_IN && t->endpoint == 2) {
        if (s->in_ptr > s->in_len) {
            s->in_ptr = s->in_len = 0;
            return USB_RESULT_NAK;
        }
        if (!s->in_len)
            return USB_RESULT_NAK;
        // A frame leaves in pieces: 1558 bytes in 64-byte reads take 24 full ones and a last one
        // of 22.
        int n = s->in_len - s->in_ptr;
        if (n > t->length)
            n = t->length;
        memcpy(t->data, s->in_buf + s->in_ptr, (size_t)(n > 0 ? n : 0));
        // Reaching in_len need not end a CDC frame: one of 128 bytes stays loaded after its second
        // 64-byte read until a 0-byte read, while one of 130 ends with its 2-byte read. An RNDIS
        // message states its own length and needs no such mark.
        s->in_ptr += n;
        // In CDC mode a frame of whole packets ends with a 0-byte IN.
        if (s->in_ptr >= s->in_len && (s->rndis || n == 0 || s->in_len % 64 != 0))
            usb_net_frame_taken(s);
        return n;
    }
    if (t->pid == USB_TOKEN_OUT && t->endpoint == 2) {
        int n = NET_BUF - s->out_len;
        if (n > t->length)
            n = t->length;
        memcpy(s->out_buf + s->out_len, t->data, (size_t)(n > 0 ? n : 0));
        s->out_len += n;
        if (s->rndis) {
            rndis_take_messages(s);
        } else if (t->length < 64) {
            // A packet of fewer than 64 bytes ends a bare frame: 1514 bytes come as 23 full
            // packets and one of 42, and a frame of 128 needs a 0-byte packet after it.
            vlan_send_frame(s->client, s->out_buf, s->out_len);
            s->out_len = 0;
        }
        return t->length;
    }
    fprintf(stderr, "usbnet: failed data transaction: pid 0x%x ep 0x%x len 0x%x\n", t->pid, t->endpoint,
            t->length);
    return USB_RESULT_STALL;
}

// ---- The VLAN side ------------------------------------------------------------------

static int usb_net_can_receive(NetClient *nc) { return ((UsbNetState *)nc->opaque)->in_len == 0; }

// Whether a frame of size bytes fits in_buf in the current configuration.
static bool usb_net_fits(const UsbNetState *s, int size)
{
    // The limit is 2048 bytes for a bare frame and 2004 with the RNDIS header.
    return size >= 0 && size + (s->rndis ? PACKET_HEADER : 0) <= NET_BUF;
}

// A frame into in_buf, with its RNDIS header in that configuration; one that
// does not fit (the configuration changed while it waited) is dropped.
static void usb_net_load_frame(UsbNetState *s, const uint8_t *buf, int size)
{
    if (!usb_net_fits(s, size))
        return;
    if (s->rndis) {
        // Clears the header words not set below, bytes 16 to 43.
        memset(s->in_buf, 0, PACKET_HEADER);
        put_le32(s->in_buf, RNDIS_PACKET_MSG);
        put_le32(s->in_buf + 4, (uint32_t)(size + PACKET_HEADER));
        // The frame starts at byte 44 and the offset counts from byte 8, so this is 36, the same
        // rule rndis_take_messages applies to the guest's packets.
        put_le32(s->in_buf + 8, PACKET_HEADER - 8);
        put_le32(s->in_buf + 12, (uint32_t)size);
        memcpy(s->in_buf + PACKET_HEADER, buf, (size_t)size);
        s->in_len = size + PACKET_HEADER;
    } else {
        memcpy(s->in_buf, buf, (size_t)size);
        s->in_len = size;
    }
    s->in_ptr = 0;
}

// Returns -1 for a frame too large for the current configuration. Otherwise it returns size,
// whether the frame was loaded, put in the waiting list or dropped because the list was full.
static int usb_net_receive(NetClient *nc, const uint8_t *buf, int size)
{
    UsbNetState *s = (UsbNetState *)nc->opaque;
    if (!usb_net_fits(s, size))
        return -1;
    if (!s->in_len) {
        usb_net_load_frame(s, buf, size);
        return size;
    }
    // Frames the VLAN queued for us before in_buf was taken come in one
    // after another: they wait instead of overwriting the one the guest is
    // reading, a few of them at most.
    if (s->nb_waiting >= MAX_WAITING)
        return size;
    // The frame is stored bare: usb_net_load_frame adds a header or not by the configuration in
    // force when its turn comes.
    NetResponse *f = (NetResponse *)malloc(sizeof(NetResponse) + (size_t)size);
    f->next = nullptr;
    f->length = size;
    memcpy(f->data, buf, (size_t)size);
    NetResponse **link = &s->waiting;
    while (*link)
        link = &(*link)->next;
    *link = f;
    s->nb_waiting++;
    return size;
}

// Frees the whole state, the UsbDev at its start included, so the device pointer is dead
// afterwards.
static void usb_net_cleanup(NetClient *nc)
{
    UsbNetState *s = (UsbNetState *)nc->opaque;
    responses_drop(s);
    waiting_drop(s);
    free(s);
}

static void usb_net_destroy(UsbDev *dev)
{
    // Freeing is left to usb_net_cleanup, which was registered with the client; a free here as
    // well would release the state twice.
    vlan_client_remove(((UsbNetState *)dev)->client);
}

// nd supplies the VLAN, names and address, and gets the new client back in nd->vc.
UsbDev *usb_net_create(NicConfig *nd)
{
    UsbNetState *s = (UsbNetState *)calloc(1, sizeof(UsbNetState));
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_default_transaction_handler;
    s->dev.handle_control = usb_net_control;
    s->dev.handle_data = usb_net_data;
    s->dev.handle_destroy = usb_net_destroy;
    strcpy(s->dev.product_name, "VEXA USB Network Interface");
    // Matches configuration value 2, which GET_CONFIGURATION reports until the guest selects
    // another.
    s->rndis = 1;
    s->speed = 1000000;
    s->vendorid = 0x1234;
    memcpy(s->mac, nd->macaddr, 6);
    s->client = vlan_client_create(nd->vlan, nd->model, nd->name, usb_net_can_receive, usb_net_receive, nullptr,
                                   usb_net_cleanup, s);
    nd->vc = s->client;
    nic_info_str_set(s->client, s->mac);
    // Twelve hex digits and the terminator fill the 13 bytes. The first byte is fixed at 0x40, so
    // 52:54:00:12:34:56 becomes 405400123456.
    snprintf(s->mac_string, sizeof(s->mac_string), "%02x%02x%02x%02x%02x%02x", 0x40, s->mac[1], s->mac[2],
             s->mac[3], s->mac[4], s->mac[5]);
    // The table is copied because one slot differs per device. It and the descriptors point into
    // s, so s must stay at its address.
    memcpy(s->strings, net_strings, sizeof(net_strings));
    // String numbers start at 1, so string 3 is index 2.
    s->strings[2] = s->mac_string;
    // The two configurations are picked by descriptor index in usb_net_request.
    s->descriptors = {.device = net_device_descriptor, .strings = s->strings, .nb_strings = NET_NB_STRINGS};
    fprintf(stderr, "usbnet: initialized mac %02x:%02x:%02x:%02x:%02x:%02x\n", s->mac[0], s->mac[1], s->mac[2],
            s->mac[3], s->mac[4], s->mac[5]);
    return &s->dev;
}
