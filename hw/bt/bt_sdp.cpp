// SDP server on PSM 1: three fixed records, encoded afresh for each channel,
// answered with windows and continuation offsets that keep every response
// inside the channel's MTU.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/bt/bt_l2cap.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t uuid_base_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

const uint8_t hid_report_descriptor[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

const char doc_url[] = "http://vexa.invalid/doc/bluetooth.htm";   // 37 bytes

struct SdpAttr {
    int match;
    uint16_t id;
    Bytes enc;
};

struct SdpRecord {
    int match;
    std::vector<uint16_t> uuids;
    std::vector<SdpAttr> attrs;
};

struct SdpServerState {
    L2capChannel *channel;
    SdpRecord records[3];
};

// Builds one record's encodings; UUIDs land in the record's array.
struct RecordBuilder {
    SdpRecord *rec;
    Bytes uint(int desc, uint32_t v)
    {
        int n = 1 << (desc & 7);
        Bytes b = {(uint8_t)desc};
        for (int i = n - 1; i >= 0; i--)
            b.push_back((uint8_t)(v >> (8 * i)));
        return b;
    }
    Bytes u8(uint32_t v) { return uint(0x08, v); }
    Bytes u16(uint32_t v) { return uint(0x09, v); }
    Bytes u32(uint32_t v) { return uint(0x0a, v); }
    Bytes boolean(bool v) { return uint(0x28, v); }
    Bytes uuid(uint16_t v)
    {
        rec->uuids.push_back(v);
        Bytes b = {0x1c, 0, 0, (uint8_t)(v >> 8), (uint8_t)v};
        b.insert(b.end(), uuid_base_tail, uuid_base_tail + 12);
        return b;
    }
    Bytes text(int desc, const uint8_t *p, size_t n)
    {
        Bytes b = {(uint8_t)desc, (uint8_t)n};
        b.insert(b.end(), p, p + n);
        return b;
    }
    Bytes str(const char *s) { return text(0x25, (const uint8_t *)s, strlen(s)); }
    Bytes seq(std::initializer_list<Bytes> children)
    {
        Bytes b = {0x35, 0};
        for (const Bytes &c : children)
            b.insert(b.end(), c.begin(), c.end());
        if (b.size() - 2 > 255) {
            fprintf(stderr, "%s: sequence longer than 255 bytes\n", "sdp_attr_encode");
            exit(-1);
        }
        b[1] = (uint8_t)(b.size() - 2);
        return b;
    }
    void attr(uint16_t id, Bytes value)
    {
        Bytes e = {0x09, (uint8_t)(id >> 8), (uint8_t)id};
        e.insert(e.end(), value.begin(), value.end());
        rec->attrs.push_back({0, id, std::move(e)});
    }
    void common_head(int handle, uint16_t cls, uint16_t psm, uint16_t proto)
    {
        attr(0x0000, u32(handle));
        attr(0x0001, seq({uuid(cls)}));
        attr(0x0002, u32(1));
        attr(0x0004, seq({seq({uuid(0x0100), u16(psm)}), seq({uuid(proto)})}));
        attr(0x0005, seq({uuid(0x1002)}));
        attr(0x0006, seq({u16(0x656e), u16(0x006a), u16(0x0100)}));
        attr(0x0009, seq({seq({uuid(cls), u16(0x0100)})}));
        attr(0x000a, text(0x45, (const uint8_t *)doc_url, strlen(doc_url)));
        attr(0x0102, str("VEXA 0.11.0"));
    }
    void finish()
    {
        std::stable_sort(rec->attrs.begin(), rec->attrs.end(),
                         [](const SdpAttr &a, const SdpAttr &b) { return a.id < b.id; });
        size_t n = 1;
        while (n < rec->uuids.size())
            n <<= 1;
        rec->uuids.resize(n, 0);
        std::sort(rec->uuids.begin(), rec->uuids.end());
    }
};

void sdp_records_build(SdpServerState *s)
{
    RecordBuilder b{&s->records[0]};
    b.common_head(0, 0x1000, 0x0001, 0x0001);
    b.attr(0x0200, b.seq({b.u16(0x0100)}));
    b.attr(0x0201, b.u32(1));
    b.finish();

    b = RecordBuilder{&s->records[1]};
    b.common_head(1, 0x1124, 0x0011, 0x0011);
    b.attr(0x0100, b.str("VEXA Bluetooth HID"));
    b.attr(0x0101, b.str("VEXA Keyboard/Mouse"));
    b.attr(0x0200, b.u16(0x0091));
    b.attr(0x0201, b.u16(0x0111));
    b.attr(0x0202, b.u8(0x40));
    b.attr(0x0203, b.u8(0x15));
    b.attr(0x0204, b.boolean(true));
    b.attr(0x0205, b.boolean(false));
    b.attr(0x0206, b.seq({b.seq({b.u8(0x22), b.text(0x25, hid_report_descriptor, sizeof(hid_report_descriptor))})}));
    b.attr(0x0207, b.seq({b.seq({b.u16(0x0409), b.u16(0x0100)})}));
    b.attr(0x0208, b.boolean(false));
    b.attr(0x0209, b.boolean(true));
    b.attr(0x020a, b.boolean(true));
    b.attr(0x020e, b.boolean(true));
    b.attr(0x020c, b.u16(0x0c80));
    b.attr(0x020d, b.boolean(true));
    b.attr(0x020b, b.u16(0x0100));
    b.finish();

    b = RecordBuilder{&s->records[2]};
    b.common_head(2, 0x1200, 0x0001, 0x0001);
    b.attr(0x0200, b.u16(0x0100));
    b.attr(0x0203, b.u16(0x0100));
    b.attr(0x0204, b.boolean(true));
    b.finish();
}

enum { ERR_HANDLE = 2, ERR_SYNTAX = 3, ERR_SIZE = 4 };

// Data size of the element at p (header length in *hdr); -1 past the end.
int sdp_element_length(const uint8_t *p, int left, int *hdr)
{
    if (left < 1)
        return -1;
    int idx = p[0] & 7;
    if (idx < 5) {
        *hdr = 1;
        return 1 << idx;
    }
    int n = 1 << (idx - 5);
    if (left < 1 + n)
        return -1;
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[1 + i];
    *hdr = 1 + n;
    return v;
}

bool uuid_lookup(const SdpRecord &r, uint16_t v) { return std::binary_search(r.uuids.begin(), r.uuids.end(), v); }

// One UUID element; selects the records holding it. Returns bytes used, -1 on syntax error.
int sdp_uuid_match(SdpServerState *s, const uint8_t *p, int left)
{
    int hdr;
    int len = sdp_element_length(p, left, &hdr);
    if (len < 0 || (p[0] & 0xf8) != 0x18 || (len != 2 && len != 4 && len != 16) || hdr + len > left)
        return -1;
    const uint8_t *v = p + hdr;
    uint16_t value;
    bool ok = true;
    if (len == 2)
        value = (uint16_t)(v[0] << 8 | v[1]);
    else {
        value = (uint16_t)(v[2] << 8 | v[3]);
        ok = !v[0] && !v[1] && (len == 4 || !memcmp(v + 4, uuid_base_tail, 12));
    }
    if (ok)
        for (SdpRecord &r : s->records)
            if (uuid_lookup(r, value))
                r.match = 1;
    return hdr + len;
}

int sdp_pattern_read(SdpServerState *s, const uint8_t *p, int left)
{
    for (SdpRecord &r : s->records)
        r.match = 0;
    if (left < 1)
        return -1;
    if ((p[0] & 0xf8) == 0x30) {
        int hdr;
        int len = sdp_element_length(p, left, &hdr);
        if (len < 3 || hdr + len > left)
            return -1;
        for (int pos = hdr; pos < hdr + len;) {
            int n = sdp_uuid_match(s, p + pos, hdr + len - pos);
            if (n < 0)
                return -1;
            pos += n;
        }
        return hdr + len;
    }
    return sdp_uuid_match(s, p, left);
}

int sdp_id_element(SdpServerState *s, int rec, const uint8_t *p, int left)
{
    uint32_t lo, hi;
    int used;
    if (left >= 3 && p[0] == 0x09)
        lo = hi = (uint32_t)(p[1] << 8 | p[2]), used = 3;
    else if (left >= 5 && p[0] == 0x0a)
        lo = (uint32_t)(p[1] << 8 | p[2]), hi = (uint32_t)(p[3] << 8 | p[4]), used = 5;
    else
        return -1;
    for (int r = rec < 0 ? 0 : rec; r < (rec < 0 ? 3 : rec + 1); r++)
        for (SdpAttr &a : s->records[r].attrs)
            if (a.id >= lo && a.id <= hi)
                a.match = 1;
    return used;
}

// Attribute ID list for one record (rec >= 0) or for all of them (rec -1).
int sdp_idlist_read(SdpServerState *s, int rec, const uint8_t *p, int left)
{
    for (SdpRecord &r : s->records)
        for (SdpAttr &a : r.attrs)
            a.match = 0;
    if (left < 1)
        return -1;
    if ((p[0] & 0xf8) == 0x30) {
        int hdr;
        int len = sdp_element_length(p, left, &hdr);
        if (len < 3 || hdr + len > left)
            return -1;
        for (int pos = hdr; pos < hdr + len;) {
            int n = sdp_id_element(s, rec, p + pos, hdr + len - pos);
            if (n < 0)
                return -1;
            pos += n;
        }
        return hdr + len;
    }
    return sdp_id_element(s, rec, p, left);
}

// Continuation state and what may follow it; the offset in *start.
bool sdp_continuation_read(const uint8_t *p, int left, uint32_t *start)
{
    if (left < 1)
        return false;
    *start = 0;
    int used = 1;
    if (p[0]) {
        if (left < 5)
            return false;
        *start = (uint32_t)(p[1] | p[2] << 8 | p[3] << 16 | (uint32_t)p[4] << 24);
        used = 5;
    }
    return left - used <= 1;
}

struct StreamPiece {
    int kind;   // 0 outer header, 1 record header, 2 attribute encoding
    const Bytes *bytes;
    uint8_t header[3];
};

// Lays out the stream and writes the window at s into out; returns its
// parameter bytes (count, window, continuation).
Bytes sdp_window_fill(const std::vector<StreamPiece> &pieces, uint32_t s, int m)
{
    Bytes win(m > 0 ? m : 0, 0);
    int end = 0;
    long pos = 0;
    for (const StreamPiece &pc : pieces) {
        int len = pc.kind == 2 ? (int)pc.bytes->size() : 3;
        long p = pos - (long)s;
        if (pc.kind == 2) {
            if (p >= 0 && p + len < m) {
                memcpy(win.data() + p, pc.bytes->data(), len);
                end = (int)(p + len);
            }
        } else if ((pc.kind == 0 && s == 0) || (pc.kind == 1 && p >= 0 && p + 3 < m)) {
            if (p >= 0 && p + 3 <= m)
                memcpy(win.data() + p, pc.header, 3);
        }
        pos += len;
    }
    Bytes out = {(uint8_t)(end >> 8), (uint8_t)end};
    out.insert(out.end(), win.begin(), win.begin() + end);
    uint32_t next = s + end;
    if ((long)next < pos) {
        out.insert(out.end(), {4, (uint8_t)next, (uint8_t)(next >> 8), (uint8_t)(next >> 16), (uint8_t)(next >> 24)});
    } else
        out.push_back(0);
    return out;
}

StreamPiece header_piece(int kind, int len)
{
    StreamPiece pc{kind, nullptr, {0x36, (uint8_t)(len >> 8), (uint8_t)len}};
    return pc;
}

int selected_length(const SdpRecord &r)
{
    int n = 0;
    for (const SdpAttr &a : r.attrs)
        if (a.match)
            n += (int)a.enc.size();
    return n;
}

// Largest window: the request's maximum, 86, and what the channel's MTU
// leaves after the PDU header, byte count and a full continuation state.
int sdp_window_limit(SdpServerState *s, int max)
{
    int m = std::min(max, 86);
    return std::min(m, s->channel->remote_mtu - 5 - 2 - 5 + 1);
}

int sdp_service_search(SdpServerState *s, const uint8_t *p, int n, Bytes &out)
{
    int used = sdp_pattern_read(s, p, n);
    if (used < 0 || n - used < 2)
        return ERR_SYNTAX;
    int max = p[used] << 8 | p[used + 1];
    uint32_t start;
    if (!sdp_continuation_read(p + used + 2, n - used - 2, &start))
        return ERR_SYNTAX;
    std::vector<int> handles;
    for (int i = 0; i < 3; i++)
        if (s->records[i].match && (int)handles.size() < max)
            handles.push_back(i);
    int total = (int)handles.size();
    // Handles from the offset that fit the MTU; the rest after a continuation.
    int room = (s->channel->remote_mtu - 5 - 4 - 5) / 4;
    int first = start < (uint32_t)total ? (int)start : total;
    int count = std::min(total - first, room);
    out = {(uint8_t)(total >> 8), (uint8_t)total, (uint8_t)(count >> 8), (uint8_t)count};
    for (int i = first; i < first + count; i++)
        out.insert(out.end(), {0, 0, 0, (uint8_t)handles[i]});
    uint32_t next = first + count;
    if ((int)next < total)
        out.insert(out.end(), {4, (uint8_t)next, (uint8_t)(next >> 8), (uint8_t)(next >> 16), (uint8_t)(next >> 24)});
    else
        out.push_back(0);
    return 0;
}

int sdp_service_attr(SdpServerState *s, const uint8_t *p, int n, Bytes &out)
{
    if (n < 7)
        return ERR_SYNTAX;
    uint32_t handle = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    int max = p[4] << 8 | p[5];
    if (max < 7)
        return ERR_SYNTAX;
    if (handle >= 3)
        return ERR_HANDLE;
    int used = sdp_idlist_read(s, (int)handle, p + 6, n - 6);
    if (used < 0)
        return ERR_SYNTAX;
    uint32_t start;
    if (!sdp_continuation_read(p + 6 + used, n - 6 - used, &start))
        return ERR_SYNTAX;
    const SdpRecord &r = s->records[handle];
    std::vector<StreamPiece> pieces;
    int total = selected_length(r);
    if (total) {
        pieces.push_back(header_piece(0, total));
        for (const SdpAttr &a : r.attrs)
            if (a.match)
                pieces.push_back({2, &a.enc, {}});
    }
    out = sdp_window_fill(pieces, start, sdp_window_limit(s, max));
    return 0;
}

int sdp_service_search_attr(SdpServerState *s, const uint8_t *p, int n, Bytes &out)
{
    int used = sdp_pattern_read(s, p, n);
    if (used < 0 || n - used < 2)
        return ERR_SYNTAX;
    int max = p[used] << 8 | p[used + 1];
    if (max < 7)
        return ERR_SYNTAX;
    used += 2;
    int l = sdp_idlist_read(s, -1, p + used, n - used);
    if (l < 0)
        return ERR_SYNTAX;
    used += l;
    uint32_t start;
    if (!sdp_continuation_read(p + used, n - used, &start))
        return ERR_SYNTAX;
    std::vector<StreamPiece> pieces;
    int total = 0;
    for (const SdpRecord &r : s->records)
        if (r.match && selected_length(r))
            total += 3 + selected_length(r);
    if (total) {
        pieces.push_back(header_piece(0, total));
        for (const SdpRecord &r : s->records) {
            if (!r.match || !selected_length(r))
                continue;
            pieces.push_back(header_piece(1, selected_length(r)));
            for (const SdpAttr &a : r.attrs)
                if (a.match)
                    pieces.push_back({2, &a.enc, {}});
        }
    }
    out = sdp_window_fill(pieces, start, sdp_window_limit(s, max));
    return 0;
}

void sdp_send(SdpServerState *s, int id, const uint8_t *tid, const Bytes &params)
{
    int n = 5 + (int)params.size();
    uint8_t *p = s->channel->frame_begin(s->channel, n);
    p[0] = (uint8_t)id;
    p[1] = tid[0], p[2] = tid[1];
    p[3] = (uint8_t)(params.size() >> 8), p[4] = (uint8_t)params.size();
    memcpy(p + 5, params.data(), params.size());
    s->channel->frame_send(s->channel);
}

void bt_l2cap_sdp_sdu_in(void *opaque, const uint8_t *data, int n)
{
    SdpServerState *s = (SdpServerState *)opaque;
    if (n < 5) {
        fprintf(stderr, "%s: short SDP PDU (%iB).\n", "bt_l2cap_sdp_sdu_in", n);
        return;
    }
    int plen = data[3] << 8 | data[4];
    int err;
    Bytes out;
    int rsp = data[0] + 1;
    if (plen != n - 5) {
        fprintf(stderr, "%s: wrong SDP PDU length (%iB != %iB).\n", "bt_l2cap_sdp_sdu_in", plen, n - 5);
        err = ERR_SIZE;
    } else if (data[0] == 0x02)
        err = sdp_service_search(s, data + 5, plen, out);
    else if (data[0] == 0x04)
        err = sdp_service_attr(s, data + 5, plen, out);
    else if (data[0] == 0x06)
        err = sdp_service_search_attr(s, data + 5, plen, out);
    else {
        fprintf(stderr, "%s: unexpected SDP PDU ID %02x.\n", "bt_l2cap_sdp_sdu_in", data[0]);
        err = ERR_SYNTAX;
    }
    if (err)
        sdp_send(s, 0x01, data + 1, Bytes{0, (uint8_t)err});
    else
        sdp_send(s, rsp, data + 1, out);
}

void sdp_channel_close(void *opaque) { delete (SdpServerState *)opaque; }

int sdp_channel_open(L2capDevice *, L2capChannel *ch)
{
    SdpServerState *s = new SdpServerState{};
    s->channel = ch;
    ch->opaque = s;
    ch->sdu_in = bt_l2cap_sdp_sdu_in;
    ch->on_close = sdp_channel_close;
    sdp_records_build(s);
    return 0;
}

}   // namespace

void bt_sdp_setup(L2capDevice *dev) { bt_l2cap_psm_register(dev, 0x0001, 96, sdp_channel_open); }
