// Sending on the sockets of the character devices and the network back-ends.
#pragma once

// Sends all bytes on a socket (MSG_NOSIGNAL). A socket that takes nothing is
// waited on, but for at most socket_send_stall_ms without progress: then the
// result is -1 with errno ETIMEDOUT, and the caller drops the connection.
// Returns the count sent (0 for length <= 0, less when the peer took 0
// bytes) or -1 on failure.
int socket_send_all(int fd, const void *buf, int len);
extern int socket_send_stall_ms;    // default 3000
