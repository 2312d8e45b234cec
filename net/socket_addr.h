// Address texts to sockets and IPv4 socket addresses.
#pragma once
#include <netinet/in.h>

// Listens on "[host]:port" ("[v6addr]:port", "1.2.3.4:port", "name:port",
// ":port"; a numeric port from 0, which lets the host choose, to 65535
// less the offset), followed by options ",to=LAST" (try the following ports up to
// LAST), ",ipv4", ",ipv6". port_offset is added to the port numbers. The
// socket is bound with SO_REUSEADDR and listens with a backlog of 1. When
// out is given it receives the bound "addr:port" ("[addr]:port" for IPv6,
// port less the offset) and the options text. -1 after a message on stderr.
int inet_listen(const char *str, char *out, int out_size, int socktype, int port_offset);
// Connects to "host:port" (same host forms, a numeric port from 1 to 65535,
// options ",ipv4", ",ipv6"),
// trying each resolved address in turn. A blocking socket, or -1 after a
// message on stderr.
int inet_connect(const char *str, int socktype);
// "host:port" (empty host: any address) into an IPv4 address; the port is
// read in any base, text after it is allowed, and its value must be 1 to
// 65535. 0, or -1 (a bad port after a message on stderr).
int host_port_to_sockaddr(struct sockaddr_in *addr, const char *str);
// "host:port[@[host]:port]" into the remote and the local address (the
// local one defaults to any address, any port, and may name port 0); text from a comma on is
// ignored and str is left unchanged. 0 or -1.
int host_port_pair_parse(struct sockaddr_in *remote, struct sockaddr_in *local, const char *str);
// Unix-domain sockets are not offered: both fail after the message.
int unix_socket_connect_stub(const char *path);
int unix_socket_listen_stub(const char *path, char *out, int out_size);
