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
    // TCP reassembly: the segment's sequence number and flags.
    uint32_t seg_seq;
    int seg_flags;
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
    PING_MAX_SOCKETS = 32,      // pseudo-pings waiting for an answer; the oldest gives way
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
    short poll_events;          // what this poll serves (cut by shutdowns)
    uint32_t accept_from;       // accept-once listeners: the only peer taken, 0 = any
};

UserNetSocket *usernet_socket_new(UserNetStack *s);
void usernet_socket_free(UserNetSocket *so);
UserNetSocket *usernet_socket_lookup(UserNetSocket *head, uint32_t laddr, uint16_t lport,
                                     uint32_t faddr, uint16_t fport);
// Takes the socket out of the poll in progress: events no longer served.
void usernet_socket_unpoll(UserNetSocket *so, short events);

void socket_ring_reserve(SocketRing *r, uint32_t size);
void socket_ring_release(SocketRing *r);
void socket_ring_drop(SocketRing *r, uint32_t n);
void socket_ring_copy_out(SocketRing *r, uint32_t off, uint32_t len, uint8_t *dst);
struct RingRegions {
    uint8_t *p[2];
    int len[2];
    int count;                  // regions
    int total;
};
int usernet_socket_free_space(UserNetSocket *so, RingRegions *out);
int usernet_socket_read(UserNetSocket *so);
void usernet_socket_read_urgent(UserNetSocket *so);
int usernet_socket_write(UserNetSocket *so);
int usernet_socket_send_urgent(UserNetSocket *so);
void usernet_socket_append(UserNetSocket *so, PacketBuf *m);
int usernet_socket_send(UserNetSocket *so, const uint8_t *p, int len, int flags);
int soreadbuf(UserNetSocket *so, const uint8_t *p, int len);
void usernet_socket_connecting(UserNetSocket *so);
void usernet_socket_connected(UserNetSocket *so);
void usernet_socket_cant_receive(UserNetSocket *so);
void usernet_socket_drain_then_close(UserNetSocket *so);
int usernet_tcp_connect_host(UserNetSocket *so);
void usernet_socket_set_nonblocking(int fd);

// ---- TCP ---------------------------------------------------------------------------------

enum {
    TCPS_CLOSED, TCPS_LISTEN, TCPS_SYN_SENT, TCPS_SYN_RECEIVED, TCPS_ESTABLISHED,
    TCPS_CLOSE_WAIT, TCPS_FIN_WAIT_1, TCPS_CLOSING, TCPS_LAST_ACK, TCPS_FIN_WAIT_2,
    TCPS_TIME_WAIT,
};
enum { TCPT_REXMT, TCPT_PERSIST, TCPT_KEEP, TCPT_2MSL, TCPT_NTIMERS };
enum { TF_ACKNOW = 0x1, TF_DELACK = 0x2, TF_NOOPT = 0x8, TF_SENTFIN = 0x10 };
enum { TCPFL_FIN = 0x01, TCPFL_SYN = 0x02, TCPFL_RST = 0x04, TCPFL_PUSH = 0x08, TCPFL_ACK = 0x10, TCPFL_URG = 0x20 };
enum {
    TCP_DEFAULT_MSS = 1460,
    TCP_RING = 8192,
    TCPTV_SRTTBASE = 0,
    TCPTV_SRTTDFLT = 12,
    TCPTV_MIN = 2,
    TCPTV_REXMTMAX = 24,
    TCPTV_PERSMIN = 10,
    TCPTV_PERSMAX = 120,
    TCPTV_KEEP_INIT = 150,
    TCPTV_KEEP_IDLE = 14400,
    TCPTV_MSL = 10,
    TCP_MAXIDLE = 1200,
    TCP_ISSINCR = 64000,
    TCP_MAXRXTSHIFT = 12,
    TCP_WIN_MAX = 65535,
};

struct __attribute__((packed)) TcpHeader {
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t x2off;              // data offset in the high nibble
    uint8_t flags;
    uint16_t win, sum, urp;
};

struct UserNetTcb {
    PacketBuf *reass;           // sequence order, chained by pnext
    int16_t state;
    int16_t timer[TCPT_NTIMERS];
    int16_t rxtshift, rxtcur, dupacks;
    uint16_t maxseg;
    uint8_t force;
    uint16_t flags;
    uint8_t tmpl[40];
    UserNetSocket *so;
    uint32_t snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, snd_wnd, rcv_wnd, rcv_nxt, rcv_up,
        irs, rcv_adv, snd_max, snd_cwnd, snd_ssthresh;
    int16_t idle, rtt;
    uint32_t rtseq;
    int16_t srtt, rttvar;
    uint16_t rttmin;
    uint32_t max_sndwnd;
    uint8_t oobflags, iobc;
    int16_t softerror;
    uint8_t snd_scale, rcv_scale, req_r_scale, req_s_scale;
    uint32_t ts_recent, ts_recent_age, last_ack_sent;
};

extern const int16_t tcp_backoff[TCP_MAXRXTSHIFT + 1];
extern const char *const tcp_state_names[11];

void usernet_tcp_input(PacketBuf *m, int hlen, UserNetSocket *inso);
int usernet_tcp_output(UserNetTcb *tp);
void usernet_tcp_respond(UserNetTcb *tp, const uint8_t *hdr40, PacketBuf *m, uint32_t ack,
                         uint32_t seq, int flags);
void usernet_tcp_template(UserNetTcb *tp);
void usernet_tcp_rtt_update(UserNetTcb *tp, int rtt);
int usernet_tcp_mss(UserNetTcb *tp, unsigned offer);
void usernet_tcp_set_persist(UserNetTcb *tp);
void usernet_tcp_fast_timer(UserNetStack *s);
void usernet_tcp_slow_timer(UserNetStack *s);
void usernet_tcp_host_closed(UserNetTcb *tp);
UserNetTcb *usernet_tcp_drop(UserNetTcb *tp);
UserNetTcb *usernet_tcp_close(UserNetTcb *tp);
UserNetTcb *usernet_tcb_new(UserNetSocket *so);
int usernet_tcp_attach(UserNetSocket *so);
UserNetSocket *usernet_tcp_listen(UserNetStack *s, uint32_t haddr, uint16_t hport, uint32_t laddr,
                                  uint16_t lport, int flags);
void usernet_tcp_accept(UserNetSocket *so);
int usernet_tcp_tos(UserNetSocket *so);
int usernet_tcp_ctl(UserNetSocket *so);
int usernet_tcp_emulation(UserNetSocket *so, PacketBuf *m);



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
