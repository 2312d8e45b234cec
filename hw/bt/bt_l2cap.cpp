// L2CAP on a Bluetooth device: one L2capLink per ACL link reassembles
// fragments, answers the signalling channel and hands frames of open channels
// to their owners. Devices here are always the slave of their links.
#include "hw/bt/bt_l2cap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { FRAME_MAX = 65539, SIG_MTU = 48 };

}

struct L2capLink {
    BtLink *link;
    L2capDevice *device;
    int role;
    uint8_t frame_in[FRAME_MAX];
    int frame_in_len;
    uint8_t frame_out[FRAME_MAX];
    int frame_out_len;
    int last_id;
    int next_id;
    L2capChannel *channels[256];
    L2capChannel signalling;
    L2capChannel connectionless;
};

namespace {

// The slave side keeps its link state right after the link it belongs to.
struct L2capSlaveRecord {
    BtLink link;
    L2capLink l2cap;
};

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void wr16(uint8_t *p, int v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }

uint8_t *l2cap_bframe_out(L2capChannel *ch, int len)
{
    if (len > ch->remote_mtu) {
        fprintf(stderr, "%s: B-Frame for CID %04x longer than %i octets.\n", "l2cap_bframe_out",
                ch->remote_cid, ch->remote_mtu);
        exit(-1);
    }
    L2capLink *l = ch->link_state;
    wr16(l->frame_out, len);
    wr16(l->frame_out + 2, ch->remote_cid);
    l->frame_out_len = len + 4;
    return l->frame_out + 4;
}

void l2cap_bframe_send(L2capChannel *ch)
{
    L2capLink *l = ch->link_state;
    if (l->role)
        l->link->slave->lmp_acl_data(l->link, l->frame_out, 1, l->frame_out_len);
    else
        l->link->host->lmp_acl_resp(l->link, l->frame_out, 1, l->frame_out_len);
}

void l2cap_bframe_deliver(L2capChannel *ch, uint16_t, const uint8_t *frame, int len)
{
    ch->sdu_in(ch->opaque, frame + 4, len);
}

// CRC-16 of L2CAP frames: polynomial 0x8005, bits least significant first.
uint16_t l2cap_fcs16(const uint8_t *p, int n)
{
    uint16_t crc = 0;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xa001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

void l2cap_iframe_deliver(L2capChannel *ch, uint16_t, const uint8_t *frame, int len)
{
    const uint8_t *ctl = frame + 4;
    bool error = len < 4 || l2cap_fcs16(frame, len + 4 - 2) != rd16(frame + len + 4 - 2);
    if (!error) {
        if (ctl[0] & 1)
            return;   // S-frames carry nothing for us
        int sar = ctl[1] >> 6;
        int in = len - 4;
        switch (sar) {
        case 0:
            if (ch->sdu_total || in > ch->mps)
                error = true;
            else
                ch->sdu_in(ch->opaque, ctl + 2, in);
            break;
        case 1:
            if (ch->sdu_total || len < 6 || len - 6 > ch->mps || len >= 6 + rd16(ctl + 2))
                error = true;
            else {
                ch->sdu_total = rd16(ctl + 2);
                ch->sdu_len = len - 6;
                memcpy(ch->sdu, ctl + 4, len - 6);
            }
            break;
        case 3:
            if (!ch->sdu_total || ch->sdu_len + in >= ch->sdu_total || in > ch->mps)
                error = true;
            else {
                memcpy(ch->sdu + ch->sdu_len, ctl + 2, in);
                ch->sdu_len += in;
            }
            break;
        case 2:
            if (!ch->sdu_total || ch->sdu_len + in < ch->sdu_total || in > ch->mps ||
                ch->sdu_len + in > (int)sizeof(ch->sdu))
                error = true;
            else {
                memcpy(ch->sdu + ch->sdu_len, ctl + 2, in);
                int total = ch->sdu_total;
                ch->sdu_len = ch->sdu_total = 0;
                ch->sdu_in(ch->opaque, ch->sdu, total);
            }
            break;
        }
    }
    if (error)
        ch->sdu_len = ch->sdu_total = 0;
}

void l2cap_group_ignore(void *, const uint8_t *, int) {}
void l2cap_command(void *opaque, const uint8_t *data, int len);

void l2cap_link_state_setup(L2capLink *l)
{
    l->next_id = 1;
    L2capChannel *sig = &l->signalling;
    sig->frame_begin = l2cap_bframe_out;
    sig->frame_send = l2cap_bframe_send;
    sig->remote_mtu = SIG_MTU;
    sig->min_mtu = SIG_MTU;
    sig->mps = 0x10000;
    sig->remote_cid = 1;
    sig->opaque = l;
    sig->sdu_in = l2cap_command;
    sig->frame_in = l2cap_bframe_deliver;
    sig->link_state = l;
    L2capChannel *cl = &l->connectionless;
    cl->frame_begin = l2cap_bframe_out;
    cl->frame_send = l2cap_bframe_send;
    cl->remote_mtu = SIG_MTU;
    cl->min_mtu = SIG_MTU;
    cl->mps = 0xfffd;
    cl->remote_cid = 2;
    cl->opaque = l;
    cl->sdu_in = l2cap_group_ignore;
    cl->frame_in = l2cap_bframe_deliver;
    cl->link_state = l;
    l->channels[1] = sig;
    l->channels[2] = cl;
}

// A signalling reply. One that would pass the signalling MTU becomes a
// Command Reject "signalling MTU exceeded" carrying that MTU, so a large echo
// cannot end the program.
void l2cap_reply(L2capLink *l, int code, int id, const uint8_t *data, int n)
{
    uint8_t reject[4];
    if (4 + n > l->signalling.remote_mtu) {
        code = 0x01;
        wr16(reject, 0x0001);
        wr16(reject + 2, l->signalling.remote_mtu);
        data = reject, n = 4;
    }
    uint8_t *p = l->signalling.frame_begin(&l->signalling, 4 + n);
    p[0] = (uint8_t)code;
    p[1] = (uint8_t)id;
    wr16(p + 2, n);
    if (n)
        memcpy(p + 4, data, n);
    l->signalling.frame_send(&l->signalling);
}

void l2cap_command_reject(L2capLink *l, int id, int reason, const uint8_t *extra, int k)
{
    uint8_t d[6];
    wr16(d, reason);
    if (k)
        memcpy(d + 2, extra, k);
    l2cap_reply(l, 0x01, id, d, 2 + k);
}

void l2cap_reject_cid(L2capLink *l, int local, int remote)
{
    uint8_t cids[4];
    wr16(cids, local);
    wr16(cids + 2, remote);
    l2cap_command_reject(l, l->last_id, 0x0002, cids, 4);
}

void l2cap_config_request_send(L2capLink *l, L2capChannel *ch)
{
    l->last_id = l->next_id;
    l->next_id = l->next_id == 255 ? 1 : l->next_id + 1;
    uint8_t d[4];
    wr16(d, ch->remote_cid);
    wr16(d + 2, 0);
    l2cap_reply(l, 0x04, l->last_id, d, 4);
    ch->config_req_id = l->last_id;
    ch->config_state &= ~2;
}

void l2cap_channel_open(L2capLink *l, int psm, int scid)
{
    int cid = 0x40;
    while (cid < 0x100 && l->channels[cid])
        cid++;
    int result;
    L2capChannel *opened = nullptr;
    L2capPsmEntry *e = l->device->psms;
    while (e && e->psm != psm)
        e = e->next;
    if (cid == 0x100) {
        result = 0x0004;
        cid = 0;
    } else if (!e) {
        result = 0x0002;
    } else {
        L2capChannel *ch = (L2capChannel *)calloc(1, sizeof(L2capChannel));
        ch->frame_begin = l2cap_bframe_out;
        ch->frame_send = l2cap_bframe_send;
        ch->frame_in = l2cap_bframe_deliver;
        ch->mps = 0x10000;
        ch->min_mtu = e->min_mtu > 48 ? e->min_mtu : 48;
        ch->remote_mtu = ch->min_mtu > 672 ? ch->min_mtu : 672;
        ch->remote_cid = (uint16_t)scid;
        ch->link_state = l;
        if (e->new_channel(l->device, ch)) {
            free(ch);
            result = 0x0004;
        } else {
            l->channels[cid] = ch;
            opened = ch;
            result = 0;
        }
    }
    uint8_t d[8];
    wr16(d, cid);
    wr16(d + 2, scid);
    wr16(d + 4, result);
    wr16(d + 6, 0);
    l2cap_reply(l, 0x03, l->last_id, d, 8);
    if (opened)
        l2cap_config_request_send(l, opened);
}

// Checks the options of a Configuration Request on a copy; on failure *stop
// and *stop_len give the option the answer echoes (adjusted).
int l2cap_config_options(L2capChannel *ch, uint8_t *opt, int len, uint8_t **stop, int *stop_len)
{
    int result = 0;
    int pos = 0;
    while (pos < len) {
        uint8_t *o = opt + pos;
        if (len - pos < 2 || len - pos < 2 + o[1]) {
            *stop = o, *stop_len = len - pos;
            return 2;
        }
        int type = o[0] & 0x7f, olen = o[1];
        uint8_t *v = o + 2;
        bool known = type >= 1 && type <= 4;
        static const int need[5] = {0, 2, 2, 22, 9};
        if (known && olen != need[type])
            result = 2;
        else if (type == 1) {
            if (rd16(v) >= ch->min_mtu)
                ch->remote_mtu = rd16(v);
            else
                wr16(v, ch->min_mtu), result = 1;
        } else if (type == 2) {
            if (!rd16(v))
                wr16(v, 0xffff), result = 1;
        } else if (type == 3) {
            if (v[0])
                v[0] = 0, result = 1;
            else if (v[1] > 1)
                v[1] = 1, result = 1;
            else if (v[1] != 0) {
                static const uint8_t all_ones[4] = {0xff, 0xff, 0xff, 0xff};
                if (!memcmp(v + 2, all_ones, 4))
                    v[2] = 0, v[3] = 0, v[4] = 0x10, v[5] = 0;
                if (!memcmp(v + 6, all_ones, 4))
                    v[6] = 65500 & 0xff, v[7] = 65500 >> 8, v[8] = 0, v[9] = 0;
            }
        } else if (type == 4) {
            if (v[0] == 0) {
                ch->mode = 0;
                ch->frame_in = l2cap_bframe_deliver;
            } else if (v[0] <= 2) {
                ch->mode = v[0];
                ch->frame_in = l2cap_iframe_deliver;
                if (v[1] < 1 || v[1] > 32)
                    v[1] = 32, result = 1;
                else if (!v[2])
                    v[2] = 1, result = 1;
                else if (rd16(v + 5) < 30)
                    wr16(v + 5, 100), result = 1;
                else if (rd16(v + 7) < ch->min_mtu)
                    wr16(v + 7, ch->min_mtu), result = 1;
                else {
                    ch->monitor_timeout = rd16(v + 5);
                    ch->mps = rd16(v + 7);
                }
            } else
                result = 1;
        } else if (!(o[0] & 0x80))
            result = 3;
        if (result) {
            *stop = o, *stop_len = 2 + olen;
            return result;
        }
        pos += 2 + olen;
    }
    return 0;
}

void l2cap_config_request(L2capLink *l, int dcid, int flags, const uint8_t *opt, int n)
{
    L2capChannel *ch = dcid <= 0xff ? l->channels[dcid] : nullptr;
    if (!ch) {
        l2cap_reject_cid(l, dcid, 0);
        return;
    }
    ch->config_state &= ~1;
    uint8_t copy[256 + 6];
    uint8_t *options = n + 6 <= (int)sizeof(copy) ? copy : (uint8_t *)malloc(n + 6);
    memcpy(options + 6, opt, n);
    uint8_t *stop = nullptr;
    int stop_len = 0;
    int result = l2cap_config_options(ch, options + 6, n, &stop, &stop_len);
    int cont = flags & 1;
    if (!cont && !result)
        ch->config_state |= 1;
    // Build the response in place ahead of the echoed option.
    int k = result ? stop_len : 0;
    uint8_t *r = result ? stop - 6 : options;
    wr16(r, ch->remote_cid);
    wr16(r + 2, cont);
    wr16(r + 4, result);
    l2cap_reply(l, 0x05, l->last_id, r, 6 + k);
    if (options != copy)
        free(options);
    if ((ch->config_state & 3) == 1 && !ch->config_req_id)
        l2cap_config_request_send(l, ch);
}

void l2cap_config_response(L2capLink *l, int scid, int flags, int result)
{
    L2capChannel *ch = scid <= 0xff ? l->channels[scid] : nullptr;
    if (!ch) {
        l2cap_reject_cid(l, scid, 0);
        return;
    }
    if (l->last_id != ch->config_req_id) {
        fprintf(stderr, "%s: unexpected Configure Response (%02x) packet, ignoring.\n", "l2cap_command", l->last_id);
        return;
    }
    ch->config_req_id = 0;
    if (result || (flags & 1))
        l2cap_config_request_send(l, ch);
    else
        ch->config_state |= 2;
}

void l2cap_channel_close(L2capLink *l, int dcid, int scid)
{
    if (dcid < 0x40) {
        l2cap_reject_cid(l, dcid, scid);
        return;
    }
    L2capChannel *ch = dcid <= 0xff ? l->channels[dcid] : nullptr;
    if (ch) {
        if (scid != ch->remote_cid) {
            fprintf(stderr, "%s: Ignoring a Disconnection Request with the invalid SCID %04x.\n",
                    "l2cap_channel_close", scid);
            return;
        }
        l->channels[dcid] = nullptr;
        if (ch->on_close)
            ch->on_close(ch->opaque);
        free(ch);
    }
    uint8_t d[4];
    wr16(d, dcid);
    wr16(d + 2, scid);
    l2cap_reply(l, 0x07, l->last_id, d, 4);
}

void l2cap_command(void *opaque, const uint8_t *data, int len)
{
    L2capLink *l = (L2capLink *)opaque;
    while (len >= 4) {
        int code = data[0], id = data[1], n = rd16(data + 2);
        l->last_id = id;
        l->next_id = id == 255 ? 1 : id + 1;
        if (n > len - 4) {
            l2cap_command_reject(l, id, 0x0000, nullptr, 0);
            return;
        }
        const uint8_t *p = data + 4;
        bool bad = false;
        switch (code) {
        case 0x01:
            if (n == 2 || n == 4 || n == 6)
                fprintf(stderr, "%s: stray Command Reject (%02x, %04x) packet, ignoring.\n", "l2cap_command", id,
                        rd16(p));
            else
                bad = true;
            break;
        case 0x02:
            if (n == 4)
                l2cap_channel_open(l, rd16(p), rd16(p + 2));
            else
                bad = true;
            break;
        case 0x03:
            if (n == 8)
                fprintf(stderr, "%s: unexpected Connection Response (%02x) packet, ignoring.\n", "l2cap_command", id);
            else
                bad = true;
            break;
        case 0x04:
            if (n >= 4)
                l2cap_config_request(l, rd16(p), rd16(p + 2), p + 4, n - 4);
            else
                bad = true;
            break;
        case 0x05:
            if (n >= 6)
                l2cap_config_response(l, rd16(p), rd16(p + 2), rd16(p + 4));
            else
                bad = true;
            break;
        case 0x06:
            if (n == 4)
                l2cap_channel_close(l, rd16(p), rd16(p + 2));
            else
                bad = true;
            break;
        case 0x07:
            if (n == 4)
                fprintf(stderr, "%s: unexpected Disconnection Response (%02x) packet, ignoring.\n", "l2cap_command",
                        id);
            else
                bad = true;
            break;
        case 0x08:
            l2cap_reply(l, 0x09, l->last_id, p, n);
            break;
        case 0x09:
            fprintf(stderr, "%s: unexpected Echo Response (%02x) packet, ignoring.\n", "l2cap_command", id);
            break;
        case 0x0a:
            if (n == 2) {
                int type = rd16(p);
                uint8_t d[8];
                wr16(d, type);
                if (type == 1) {
                    wr16(d + 2, 0);
                    wr16(d + 4, 0xfffd);
                    l2cap_reply(l, 0x0b, l->last_id, d, 6);
                } else if (type == 2) {
                    wr16(d + 2, 0);
                    d[4] = 3, d[5] = d[6] = d[7] = 0;
                    l2cap_reply(l, 0x0b, l->last_id, d, 8);
                } else {
                    wr16(d + 2, 1);
                    l2cap_reply(l, 0x0b, l->last_id, d, 4);
                }
            } else
                bad = true;
            break;
        case 0x0b:
            if (n == 4)
                fprintf(stderr, "%s: unexpected Information Response (%02x) packet, ignoring.\n", "l2cap_command",
                        id);
            else
                bad = true;
            break;
        default:
            bad = true;
        }
        if (bad)
            l2cap_command_reject(l, l->last_id, 0x0000, nullptr, 0);
        data += 4 + n;
        len -= 4 + n;
    }
}

void l2cap_frame_in(L2capLink *l)
{
    int cid = rd16(l->frame_in + 2);
    L2capChannel *ch = cid <= 0xff ? l->channels[cid] : nullptr;
    if (!ch) {
        fprintf(stderr, "%s: frame addressed to a non-existent L2CAP channel %04x received.\n", "l2cap_frame_in",
                cid);
        return;
    }
    ch->frame_in(ch, (uint16_t)cid, l->frame_in, rd16(l->frame_in));
}

void l2cap_fragment_in(L2capLink *l, const uint8_t *data, int start, int n)
{
    if (start)
        l->frame_in_len = 0;
    if (l->frame_in_len + n > FRAME_MAX) {
        if (l->frame_in_len < FRAME_MAX) {
            memcpy(l->frame_in + l->frame_in_len, data, FRAME_MAX - l->frame_in_len);
            l->frame_in_len = FRAME_MAX;
            l2cap_frame_in(l);
        }
        return;
    }
    int before = l->frame_in_len;
    memcpy(l->frame_in + l->frame_in_len, data, n);
    l->frame_in_len += n;
    if (l->frame_in_len < 4)
        return;
    int want = 4 + rd16(l->frame_in);
    bool was_complete = before >= 4 && before >= want;
    if (l->frame_in_len >= want && !was_complete)
        l2cap_frame_in(l);
}

void l2cap_link_teardown(L2capLink *l)
{
    for (int cid = 0x40; cid < 0x100; cid++)
        if (L2capChannel *ch = l->channels[cid]) {
            l->channels[cid] = nullptr;
            if (ch->on_close)
                ch->on_close(ch->opaque);
            free(ch);
        }
}

L2capLink *slave_state(BtLink *link) { return &((L2capSlaveRecord *)link)->l2cap; }

// Master-side state lives in a small table beside its link.
struct MasterEntry {
    BtLink *link;
    L2capLink *state;
    MasterEntry *next;
};
MasterEntry *master_links;

L2capLink *master_state(BtLink *link)
{
    for (MasterEntry *e = master_links; e; e = e->next)
        if (e->link == link)
            return e->state;
    return nullptr;
}

void l2cap_slave_accept(BtLink *req)
{
    L2capSlaveRecord *rec = (L2capSlaveRecord *)calloc(1, sizeof(L2capSlaveRecord));
    rec->link.slave = req->slave;
    rec->link.host = req->host;
    rec->l2cap.link = &rec->link;
    rec->l2cap.device = (L2capDevice *)req->slave;
    rec->l2cap.role = 0;
    l2cap_link_state_setup(&rec->l2cap);
    req->host->refusal_reason = 0;
    req->host->lmp_connection_complete(&rec->link);
}

void l2cap_master_connected(BtLink *link)
{
    L2capDevice *dev = (L2capDevice *)link->host;
    if (dev->device.refusal_reason)
        return;
    L2capLink *l = (L2capLink *)calloc(1, sizeof(L2capLink));
    l->link = link;
    l->device = dev;
    l->role = 1;
    l2cap_link_state_setup(l);
    master_links = new MasterEntry{link, l, master_links};
    link->acl_mode = 0;
}

void l2cap_host_detached(BtLink *link)
{
    L2capLink *l = slave_state(link);
    l2cap_link_teardown(l);
    free((L2capSlaveRecord *)link);
}

void l2cap_slave_detached(BtLink *link)
{
    for (MasterEntry **p = &master_links; *p; p = &(*p)->next)
        if ((*p)->link == link) {
            MasterEntry *e = *p;
            *p = e->next;
            l2cap_link_teardown(e->state);
            free(e->state);
            delete e;
            return;
        }
}

void l2cap_acl_from_host(BtLink *link, const uint8_t *data, int start, int len)
{
    l2cap_fragment_in(slave_state(link), data, start, len);
}

void l2cap_acl_from_slave(BtLink *link, const uint8_t *data, int start, int len)
{
    if (L2capLink *l = master_state(link))
        l2cap_fragment_in(l, data, start, len);
}

void l2cap_device_destroy(BtDevice *dev) { bt_device_done(dev); }

}   // namespace

void bt_l2cap_device_setup(L2capDevice *dev, BtScatternet *net)
{
    bt_device_setup(&dev->device, net);
    BtDevice *d = &dev->device;
    d->lmp_connection_request = l2cap_slave_accept;
    d->lmp_connection_complete = l2cap_master_connected;
    d->lmp_disconnect_master = l2cap_slave_detached;
    d->lmp_disconnect_slave = l2cap_host_detached;
    d->lmp_acl_data = l2cap_acl_from_host;
    d->lmp_acl_resp = l2cap_acl_from_slave;
    d->destroy = l2cap_device_destroy;
}

void bt_l2cap_device_release(L2capDevice *dev) { bt_device_done(&dev->device); }

void bt_l2cap_psm_register(L2capDevice *dev, int psm, int min_mtu,
                           int (*new_channel)(L2capDevice *dev, L2capChannel *ch))
{
    for (L2capPsmEntry *e = dev->psms; e; e = e->next)
        if (e->psm == psm) {
            fprintf(stderr, "%s: PSM %04x already registered for device `%s'.\n", "bt_l2cap_psm_register", psm,
                    dev->device.name ? dev->device.name : "");
            exit(-1);
        }
    dev->psms = new L2capPsmEntry{psm, min_mtu, new_channel, dev->psms};
}
