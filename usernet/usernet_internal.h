// Records shared by the layers of the user-mode stack.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "usernet/usernet.h"

struct UserNetSocket;
struct UserNetTcb;
struct ForwardTarget;
struct CharDevice;

// ---- Packet buffers ------------------------------------------------------------------------

enum {
    PB_HEAP = 1,            // data lives in a separate heap block
    PB_ON_FREE = 2,
    PB_ON_USED = 4,
    PB_DO_FREE = 8,         // free the record on release
    PB_INLINE_SIZE = 1562,
    PB_HEADROOM = 56,       // reserved in front of the IP header for link headers
    PB_POOL_KEEP = 30,      // buffers beyond this many are not pooled
};

struct PacketBuf {
    PacketBuf *next, *prev;         // free, used or output queue
    PacketBuf *pnext, *pprev;       // session chain in the output queue; fragments
    int flags;
    int capacity;
    UserNetSocket *so;
    uint8_t *data;
    int len;
    UserNetStack *stack;
    uint8_t *heap;
    // Reassembly: the fragment's payload and its place in the datagram.
    uint8_t *frag_payload;
    int frag_off, frag_len, frag_more;
    uint8_t inline_area[PB_INLINE_SIZE];

    uint8_t *storage() { return (flags & PB_HEAP) ? heap : inline_area; }
    int room() { return (int)(storage() + capacity - (data + len)); }
};

PacketBuf *packet_buf_get(UserNetStack *s);
void packet_buf_free(PacketBuf *m);
void packet_buf_reserve(PacketBuf *m, int size);
void packet_buf_concat(PacketBuf *a, PacketBuf *b);
void packet_buf_trim(PacketBuf *m, int n);
int packet_buf_copy_range(PacketBuf *dst, PacketBuf *src, int off, int len);
PacketBuf *packet_buf_owner(UserNetStack *s, const void *p);
// Ones' complement checksum of the first min(len, data length) bytes.
uint16_t usernet_checksum(PacketBuf *m, int len);
uint16_t usernet_checksum_bytes(const uint8_t *p, int len, uint32_t sum);

// ---- IP ----------------------------------------------------------------------------------

// In memory after input checks: len (payload bytes), id and off are host order.
struct __attribute__((packed)) IpHeader {
    uint8_t vhl;
    uint8_t tos;
    uint16_t len;
    uint16_t id;
    uint16_t off;
    uint8_t ttl;
    uint8_t proto;
    uint16_t sum;
    uint32_t src;
    uint32_t dst;
};
enum { IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFMASK = 0x1fff, IP_MAX_OUT = 1500 };

struct __attribute__((packed)) UdpHeader {
    uint16_t sport, dport, len, sum;
};

struct FragmentQueue {
    FragmentQueue *next, *prev;
    int ttl;                    // slow ticks left
    uint8_t proto;
    uint16_t id;
    uint32_t src, dst;
    PacketBuf *frags;           // offset order, chained by pnext
    int bytes;                  // payload held
};
enum {
    FRAG_TTL = 60,
    FRAG_MAX_QUEUES = 64,       // per stack; the oldest is dropped past these
    FRAG_MAX_BYTES = 256 * 1024,
};

void usernet_ip_input(PacketBuf *m);
int usernet_ip_output(UserNetSocket *so, PacketBuf *m);
void usernet_ip_strip_options(PacketBuf *m);
void usernet_output_enqueue(UserNetSocket *so, PacketBuf *m);
void usernet_output_drain(UserNetStack *s);
void usernet_fragments_expire(UserNetStack *s);
void usernet_fragments_free_all(UserNetStack *s);
void usernet_output_forget_socket(UserNetStack *s, UserNetSocket *so);
void usernet_output_free_all(UserNetStack *s);
void usernet_ethernet_out(UserNetStack *s, const uint8_t *ip, int len);

// ---- ICMP and UDP --------------------------------------------------------------------------

enum { ICMP_ECHOREPLY = 0, ICMP_UNREACH = 3, ICMP_ECHO = 8, ICMP_TIMXCEED = 11 };
enum { ICMP_UNREACH_NET = 0, ICMP_UNREACH_HOST = 1, ICMP_UNREACH_PORT = 3 };

void usernet_icmp_receive(PacketBuf *m, int hlen);
void usernet_icmp_error(PacketBuf *m, int type, int code, int minsize);
void usernet_icmp_reflect(PacketBuf *m);
void usernet_udp_input(PacketBuf *m, int hlen);
void usernet_udp_recv_host(UserNetSocket *so);
int usernet_udp_output(UserNetSocket *so, PacketBuf *m, const struct sockaddr_in *from);
int usernet_udp_send(UserNetSocket *so, PacketBuf *m, uint32_t saddr, uint16_t sport,
                     uint32_t daddr, uint16_t dport, int tos);
int usernet_udp_attach(UserNetSocket *so);
UserNetSocket *usernet_udp_listen(UserNetStack *s, uint32_t haddr, uint16_t hport, uint32_t laddr,
                                  uint16_t lport, int flags);
void usernet_udp_detach(UserNetSocket *so);
// The host address a datagram or connection to daddr really goes to.
uint32_t usernet_host_target(UserNetStack *s, uint32_t daddr);
// ICMP unreachable code for a host socket error.
int usernet_errno_to_unreach(int err);

// ---- Sockets -----------------------------------------------------------------------------

enum {
    SS_NO_HOST_REF = 0x001,
    SS_CONNECTING = 0x002,
    SS_CONNECTED = 0x004,
    SS_CANT_RECEIVE_MORE = 0x008,
    SS_CANT_SEND_MORE = 0x010,
    SS_DRAIN_THEN_CLOSE = 0x040,
    SS_CONTROL = 0x080,
    SS_ACCEPTING = 0x100,
    SS_ACCEPT_ONCE = 0x200,
    SS_PERSISTENT_MASK = 0xf000,
    SS_HOST_FORWARD = 0x1000,
    SS_INCOMING = 0x2000,
};

struct SocketRing {
    uint32_t count;
    uint32_t size;
    uint8_t *write;
    uint8_t *read;
    uint8_t *data;
};

struct UserNetSocket {
    UserNetSocket *next, *prev;
    int fd;                     // host socket, -1 = none
    UserNetStack *stack;
    PacketBuf *saved;
    void *saved_header;
    int urgent;
    uint32_t faddr, laddr;      // network order; local = the guest side
    uint16_t fport, lport;      // network order
    uint8_t tos;
    uint8_t emu;
    uint8_t proto;
    int state;
    UserNetTcb *tcb;
    int64_t expire;             // ms; 0 = never
    int queued, queued_row;
    SocketRing snd;             // guest to host
    SocketRing rcv;             // host to guest
    CharDevice *peer;
    int poll_index;             // in the current poll set, or -1
};

UserNetSocket *usernet_socket_new(UserNetStack *s);
void usernet_socket_free(UserNetSocket *so);
UserNetSocket *usernet_socket_lookup(UserNetSocket *head, uint32_t laddr, uint16_t lport,
                                     uint32_t faddr, uint16_t fport);
// Takes the socket out of the poll in progress.
void usernet_socket_unpoll(UserNetSocket *so);

// ---- Servers -------------------------------------------------------------------------------

struct DhcpLease {
    uint16_t allocated;
    uint8_t mac[6];
};
enum { DHCP_LEASES = 16 };

struct TftpSession {
    UserNetStack *stack;        // none: slot free
    char *path;
    uint32_t client_addr;
    uint16_t client_port;
    int64_t last_active;
};
enum { TFTP_SESSIONS = 3 };

void usernet_dhcp_serve(PacketBuf *m);
void usernet_tftp_serve(PacketBuf *m);
void usernet_tftp_close_all(UserNetStack *s);

// ---- The stack -----------------------------------------------------------------------------

struct ForwardTarget {
    ForwardTarget *next;
    int kind;                   // 3: character device
    uint32_t addr;
    uint16_t port;
    CharDevice *chr;
};

struct UserNetStack {
    UserNetStack *next, *prev;
    uint32_t network, netmask, host, dhcp_start, dns;
    uint8_t guest_mac[6];
    uint32_t arp_guest_ip;
    char hostname[33];
    int restricted;
    ForwardTarget *targets;
    PacketBuf *free_list, *used_list;
    int allocated;
    int queued;
    PacketBuf *fast_head, *fast_tail, *batch_head, *batch_tail, *next_batch;
    FragmentQueue *frag_queues;     // newest first
    int frag_queue_count, frag_bytes;
    uint16_t ip_id;
    DhcpLease leases[DHCP_LEASES];
    char *bootfile;
    UserNetSocket *tcp_list, *tcp_cache;
    uint32_t iss;
    int slow_ticks;
    UserNetSocket *udp_list, *udp_cache;
    char *tftp_prefix;
    TftpSession tftp[TFTP_SESSIONS];
    void *opaque;
};

// Process-wide host facts and the poll's clock.
extern uint32_t usernet_our_addr;       // network order
extern uint32_t usernet_loopback_addr;
extern uint32_t usernet_dns_addr;
extern int64_t usernet_now;             // ms, sampled at each poll
// The clock the poll samples; tests replace it.
extern int64_t (*usernet_clock)(void);
extern UserNetStack *usernet_stacks;

int usernet_in_network(UserNetStack *s, uint32_t addr);
// Our address and the host DNS server, read again.
void usernet_host_probe(void);
