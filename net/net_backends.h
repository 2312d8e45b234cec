// Host back-ends of the hubs: socket links (TCP streams and multicast),
// pcap dumps and TAP interfaces.
#pragma once
#include <netinet/in.h>

#include "net/net.h"

struct SocketBackend;

// A client for a socket of any type; connected: a stream may be read at
// once (else it is watched for writability first), a datagram socket is
// re-made as a multicast socket on its bound group. Null on error.
SocketBackend *net_socket_fd_setup(NetVlan *vlan, const char *model, const char *name, int fd,
                                   int connected);
SocketBackend *net_socket_stream_setup(NetVlan *vlan, const char *model, const char *name, int fd,
                                       int connected);
// A non-blocking UDP socket joined to the group, or -1 after a message.
int net_socket_mcast_open(const struct sockaddr_in *group);

// The set-ups of -net socket and -net dump and tap: 0, or -1 after a message.
int net_socket_fd_create(NetVlan *vlan, const char *model, const char *name, int fd);
int net_socket_listen_create(NetVlan *vlan, const char *model, const char *name, const char *addr);
int net_socket_connect_create(NetVlan *vlan, const char *model, const char *name, const char *addr);
int net_socket_mcast_create(NetVlan *vlan, const char *model, const char *name, const char *addr);
int net_dump_create(NetVlan *vlan, const char *model, const char *name, const char *file, int len);
int net_tap_create(NetVlan *vlan, const char *model, const char *name, const char *ifname);
