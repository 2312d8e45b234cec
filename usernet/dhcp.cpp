// The user-mode stack's BOOTP/DHCP server: 16 leases from the first DHCP
// address, the gateway as server, router and name server.
#include <arpa/inet.h>
#include <cstring>

#include "usernet/usernet_internal.h"

enum {
    BOOTP_FIXED = 236,          // op .. file
    BOOTP_VENDOR = 312,
    BOOTP_REPLY = BOOTP_FIXED + BOOTP_VENDOR,
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPACK = 5,
    DHCPNAK = 6,
    LEASE_SECONDS = 86400,
};
static const uint8_t cookie[4] = {99, 130, 83, 99};

static uint32_t lease_addr(UserNetStack *s, int i)
{
    uint32_t a = ntohl(s->dhcp_start);
    return htonl((a & ~0xffu) | ((a + (uint32_t)i) & 0xff));
}

static int first_free(UserNetStack *s, const uint8_t *mac)
{
    for (int i = 0; i < DHCP_LEASES; i++) {
        DhcpLease &l = s->leases[i];
        if (!l.allocated || !memcmp(l.mac, mac, 6)) {
            l.allocated = 1;
            return i;
        }
    }
    return -1;
}

static int check_requested(UserNetStack *s, uint32_t req, const uint8_t *mac)
{
    uint32_t i = ntohl(req) - ntohl(s->dhcp_start);
    if (ntohl(req) < ntohl(s->dhcp_start) || i >= DHCP_LEASES)
        return -1;
    DhcpLease &l = s->leases[i];
    if (l.allocated && memcmp(l.mac, mac, 6))
        return -1;
    l.allocated = 1;
    return (int)i;
}

static uint8_t *put_opt(uint8_t *q, int tag, int len, const void *val)
{
    *q++ = (uint8_t)tag;
    *q++ = (uint8_t)len;
    memcpy(q, val, (size_t)len);
    return q + len;
}

void usernet_dhcp_serve(PacketBuf *m)
{
    UserNetStack *s = m->stack;
    // Only what the datagram holds is read.
    const uint8_t *bp = m->data + 28;
    int blen = m->len - 28;
    if (blen < BOOTP_FIXED || bp[0] != 1)
        return;
    int type = 0;
    uint32_t req = 0;
    if (blen >= BOOTP_FIXED + 4 && !memcmp(bp + BOOTP_FIXED, cookie, 4)) {
        int end = blen < BOOTP_REPLY ? blen : BOOTP_REPLY;
        for (int p = BOOTP_FIXED + 4; p < end;) {
            int tag = bp[p++];
            if (tag == 0)
                continue;
            if (tag == 255 || p >= end)
                break;
            int len = bp[p++];
            if (p + len > end)
                break;
            if (tag == 53 && len >= 1)
                type = bp[p];
            else if (tag == 50 && len >= 4)
                memcpy(&req, bp + p, 4);
            p += len;
        }
    }
    bool explicit_type = type != 0;
    if (!type)
        type = DHCPREQUEST;
    if (type != DHCPDISCOVER && type != DHCPREQUEST)
        return;
    uint32_t ciaddr;
    memcpy(&ciaddr, bp + 12, 4);
    if (explicit_type && type == DHCPREQUEST && !req && ciaddr)
        req = ciaddr;
    const uint8_t *mac = bp + 28;
    memcpy(s->guest_mac, mac, 6);

    PacketBuf *r = packet_buf_get(s);
    if (!r)
        return;
    int idx = -1, reply;
    if (type == DHCPDISCOVER) {
        if (!req || (idx = check_requested(s, req, mac)) < 0)
            idx = first_free(s, mac);
        reply = DHCPOFFER;
    } else if (req) {
        idx = check_requested(s, req, mac);
        reply = idx >= 0 ? DHCPACK : DHCPNAK;
    } else {
        for (int i = 0; i < DHCP_LEASES && idx < 0; i++)
            if (!memcmp(s->leases[i].mac, mac, 6)) {
                s->leases[i].allocated = 1;
                idx = i;
            }
        if (idx < 0)
            idx = first_free(s, mac);
        reply = DHCPACK;
    }
    if (reply != DHCPNAK && idx < 0) {
        packet_buf_free(r);
        return;
    }
    if (idx >= 0)
        memcpy(s->leases[idx].mac, mac, 6);

    r->data += PB_HEADROOM + 28;
    memset(r->data, 0, BOOTP_REPLY);
    r->len = BOOTP_REPLY;
    uint8_t *o = r->data;
    o[0] = 2;
    o[1] = 1;
    o[2] = 6;
    memcpy(o + 4, bp + 4, 4);
    memcpy(o + 28, mac, 6);
    uint32_t yiaddr = reply == DHCPNAK ? 0 : lease_addr(s, idx);
    memcpy(o + 16, &yiaddr, 4);
    memcpy(o + 20, &s->host, 4);
    if (reply != DHCPNAK && s->bootfile) {
        size_t n = strlen(s->bootfile);
        memcpy(o + 108, s->bootfile, n > 127 ? 127 : n);
    }
    uint8_t *q = o + BOOTP_FIXED;
    memcpy(q, cookie, 4);
    q += 4;
    uint8_t t = (uint8_t)reply;
    q = put_opt(q, 53, 1, &t);
    if (reply != DHCPNAK) {
        q = put_opt(q, 54, 4, &s->host);
        q = put_opt(q, 1, 4, &s->netmask);
        if (!s->restricted) {
            q = put_opt(q, 3, 4, &s->host);
            q = put_opt(q, 6, 4, &s->dns);
        }
        uint32_t lease = htonl(LEASE_SECONDS);
        q = put_opt(q, 51, 4, &lease);
        if (s->hostname[0])
            q = put_opt(q, 12, (int)strlen(s->hostname), s->hostname);
    } else {
        static const char msg[] = "requested address not available";
        q = put_opt(q, 56, (int)sizeof(msg) - 1, msg);
    }
    *q = 255;
    usernet_udp_send(nullptr, r, s->host, htons(67), 0xffffffffu, htons(68), 0x10);
}
