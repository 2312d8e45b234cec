// TAP back-end: a hub joined to a host TAP interface through /dev/net/tun
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "net/net_backends.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"

enum { TAP_BUF_SIZE = 65536, TAP_READ_BATCH = 128 };

// Each client owns its interface descriptor.
struct TapBackend {
    NetClient *nc;
    int fd;
    uint8_t buf[TAP_BUF_SIZE];   // one frame per read
};

static int tap_open(const char *ifname)
{
    struct ifreq ifr = {};
    if (strlen(ifname) >= sizeof(ifr.ifr_name))
        return -1;
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strcpy(ifr.ifr_name, ifname);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    socket_set_nonblocking(fd);
    return fd;
}

static int tap_receive(NetClient *nc, const uint8_t *buf, int size)
{
    TapBackend *s = static_cast<TapBackend *>(nc->opaque);
    ssize_t n;
    do {
        n = write(s->fd, buf, (size_t)size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : (int)n;
}

// Every frame that is ready goes to the hub while a receiver can take it:
// one frame a wake-up paced a host's TCP stream by the main loop's rounds.
// The batch is bounded so that a flooding host cannot hold the loop.
static void tap_read(void *opaque)
{
    TapBackend *s = static_cast<TapBackend *>(opaque);
    for (int i = 0; i < TAP_READ_BATCH; i++) {
        if (i > 0 && !vlan_can_send(s->nc))
            break;
        ssize_t n = read(s->fd, s->buf, sizeof(s->buf));
        if (n <= 0)
            break;
        vlan_send_frame(s->nc, s->buf, (int)n);
    }
}

static void tap_cleanup(NetClient *nc)
{
    TapBackend *s = static_cast<TapBackend *>(nc->opaque);
    socket_handler_set(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    mem_free(s);
}

int net_tap_create(NetVlan *vlan, const char *model, const char *name, const char *ifname)
{
    int fd = tap_open(ifname);
    if (fd < 0) {
        printf("tap: Could not open '%s'\n", ifname);
        fflush(stdout);
        return -1;
    }
    TapBackend *s = mem_new_zeroed<TapBackend>();
    s->fd = fd;
    s->nc = vlan_client_create(vlan, model, name, nullptr, tap_receive, nullptr, tap_cleanup, s);
    snprintf(s->nc->info_str, sizeof(s->nc->info_str), "tap: ifname=%s", ifname);
    socket_handler_set(fd, tap_read, nullptr, s);
    return 0;
}
