// Internet checksum (RFC 1071) for checksum offload.
#include "net/checksum.h"

uint32_t ip_checksum_sum(int len, const uint8_t *buf)
{
    uint32_t sum = 0;
    for (int i = 0; i < len; i++)
        sum += i & 1 ? buf[i] : (uint32_t)buf[i] << 8;
    return sum;
}

uint16_t ip_checksum_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint16_t ip_checksum_pseudo(int len, uint8_t proto, const uint8_t *addrs, const uint8_t *buf)
{
    len &= 0xffff;
    uint32_t sum = ip_checksum_sum(len, buf) + ip_checksum_sum(8, addrs);
    // Each part stays far below 2^32 for a 16-bit length: no carry is lost.
    return ip_checksum_fold(sum + proto + (uint32_t)len);
}

void ip_checksum_fill_frame(uint8_t *frame, int len)
{
    if (len < 14 + 20 || (frame[14] >> 4) != 4)
        return;
    int h = (frame[14] & 0xf) * 4;
    int total = frame[16] << 8 | frame[17];
    int p = total - h;
    // The payload ends where the frame does, whatever the header claims.
    if (h < 20 || 14 + h > len || p < 0 || 14 + h + p > len)
        return;
    uint8_t proto = frame[23];
    int field = proto == 6 ? 16 : proto == 17 ? 6 : -1;
    if (field < 0 || p < field + 2)
        return;
    uint8_t *l4 = frame + 14 + h;
    l4[field] = l4[field + 1] = 0;
    uint16_t csum = ip_checksum_pseudo(p, proto, frame + 26, l4);
    // A computed UDP checksum of 0 goes out as 0xffff: 0 means "none".
    if (proto == 17 && csum == 0)
        csum = 0xffff;
    l4[field] = (uint8_t)(csum >> 8);
    l4[field + 1] = (uint8_t)csum;
}
