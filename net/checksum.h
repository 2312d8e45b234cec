// 16-bit one's-complement Internet checksum for NICs that insert checksums
// on the guest's behalf.
#pragma once
#include <cstdint>

// Big-endian 16-bit words summed without folding; an odd last byte is the
// high byte of a word. 0 for len <= 0.
uint32_t ip_checksum_sum(int len, const uint8_t *buf);
// Carries folded back into 16 bits, complemented.
uint16_t ip_checksum_fold(uint32_t sum);
// TCP/UDP checksum over the segment with the IPv4 pseudo-header; addrs holds
// the source and destination addresses.
uint16_t ip_checksum_pseudo(int len, uint8_t proto, const uint8_t *addrs, const uint8_t *buf);
// Fills in the TCP or UDP checksum of an IPv4 Ethernet frame of len bytes;
// other frames, and headers claiming more than the frame holds, are left alone.
void ip_checksum_fill_frame(uint8_t *frame, int len);
