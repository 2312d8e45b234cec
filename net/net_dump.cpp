// Dump back-end: every frame of a hub into a libpcap file
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "net/net_backends.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/log.h"

// File and record headers, in the host's (little-endian) byte order.
struct PcapFileHeader {
    uint32_t magic;          // 0xa1b2c3d4
    uint16_t version_major;  // 2
    uint16_t version_minor;  // 4
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;       // 1 Ethernet
};
// The struct goes to the file as raw bytes, so any padding would shift the fields a pcap reader
// expects.
static_assert(sizeof(PcapFileHeader) == 24);

struct PcapRecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t caplen;
    uint32_t len;
};
static_assert(sizeof(PcapRecordHeader) == 16);

struct DumpBackend {
    NetClient *nc;
    int fd;                  // -1 after a write error
    int pcap_caplen;         // bytes kept of each frame
};

// Only the descriptor goes: the client stays on its hub, and fd -1 makes the later calls leave the
// file alone.
static void dump_stop(DumpBackend *s)
{
    if (log_file)
        fprintf(log_file, "-net dump write error - stop dump\n");
    close(s->fd);
    s->fd = -1;
}

static int dump_receive(NetClient *nc, const uint8_t *buf, int size)
{
    DumpBackend *s = static_cast<DumpBackend *>(nc->opaque);
    // A stopped dump still reports the frame as consumed, because 0 would mean "no room now".
    if (s->fd < 0)
        return size;
    // Stamps follow the virtual clock, scaled from ticks to microseconds: 2500000 us becomes
    // ts_sec 2 and ts_usec 500000.
    uint64_t us = u64_mul_div((uint64_t)vexa_read_clock(virtual_clock), 1000000,
                              (uint32_t)ticks_per_second);
    // With a limit of 64, a 1500-byte frame is stored as 64 bytes while the record's len still
    // says 1500.
    int caplen = size < s->pcap_caplen ? size : s->pcap_caplen;
    PcapRecordHeader hdr = {(uint32_t)(us / 1000000), (uint32_t)(us % 1000000), (uint32_t)caplen,
                            (uint32_t)size};
    // A reader finds the next record by caplen, so header and data must both be written whole; a
    // short write ends the dump.
    if (write(s->fd, &hdr, sizeof(hdr)) != (ssize_t)sizeof(hdr) ||
        write(s->fd, buf, (size_t)caplen) != (ssize_t)caplen)
        dump_stop(s);
    return size;
}

static void dump_cleanup(NetClient *nc)
{
    DumpBackend *s = static_cast<DumpBackend *>(nc->opaque);
    if (s->fd >= 0)
        close(s->fd);
    mem_free(s);
}

int net_dump_create(NetVlan *vlan, const char *model, const char *name, const char *file, int len)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        fprintf(stderr, "-net dump: can't open %s\n", file);
        return -1;
    }
    PcapFileHeader hdr = {0xa1b2c3d4u, 2, 4, 0, 0, (uint32_t)len, 1};
    if (write(fd, &hdr, sizeof(hdr)) != (ssize_t)sizeof(hdr)) {
        fprintf(stderr, "-net dump write error: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    // The record is made only once the file header is written, so the failures above have just the
    // descriptor to close.
    DumpBackend *s = mem_new_zeroed<DumpBackend>();
    s->fd = fd;
    s->pcap_caplen = len;
    s->nc = vlan_client_create_basic(vlan, model, name, dump_receive, dump_cleanup, s);
    snprintf(s->nc->info_str, sizeof(s->nc->info_str), "dump to %s (len=%d)", file, len);
    return 0;
}
