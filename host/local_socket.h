// Local stream sockets: the server side of "pipe:" names.
#pragma once

// Listens on the path (backlog 1). A stale socket left at the path is
// removed first; any other file there is kept and the call fails. A
// descriptor, or -1 with errno set (ENAMETOOLONG for a path that does not
// fit a socket address).
int host_local_listen(const char *path);
// Waits for one client; the connected descriptor, or -1 with errno set.
int host_local_accept(int listen_fd);
