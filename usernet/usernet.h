// The user-mode network stack behind the "user" back-end: a small virtual
// IPv4 network (gateway, DNS relay, DHCP and TFTP servers) whose guest flows
// are relayed through ordinary host sockets.
#pragma once
#include <cstdint>

struct UserNetStack;
struct MonitorSink;
struct PollSet;
struct CharDevice;

// Addresses are IPv4 in network order. hostname, tftp_prefix and bootfile
// may be null; opaque is handed to usernet_vlan_output/can_output.
UserNetStack *usernet_create(int restricted, uint32_t network, uint32_t netmask, uint32_t host,
                             const char *hostname, const char *tftp_prefix, const char *bootfile,
                             uint32_t dhcp_start, uint32_t dns, void *opaque);
// Closes the stack's host sockets and frees its buffers.
void usernet_destroy(UserNetStack *s);
void usernet_ethernet_in(UserNetStack *s, const uint8_t *frame, int len);
void usernet_connection_table(UserNetStack *s, MonitorSink *mon);

// Host forwards (guest address 0: the first DHCP address) and guest
// forwards to a character device (guest address 0 becomes x.x.2.4).
int usernet_forward_add(UserNetStack *s, int udp, uint32_t haddr, int hport, uint32_t gaddr, int gport);
int usernet_forward_remove(UserNetStack *s, int udp, uint32_t haddr, int hport);
int usernet_target_add(UserNetStack *s, CharDevice *chr, uint32_t *gaddr, int port);
int usernet_guestfwd_can_receive(UserNetStack *s, uint32_t gaddr, int port);
void usernet_guestfwd_receive(UserNetStack *s, uint32_t gaddr, int port, const uint8_t *buf, int len);

// Main-loop hooks, installed with the first stack.
void usernet_fill(PollSet *set);
void usernet_poll(PollSet *set, int poll_failed);
