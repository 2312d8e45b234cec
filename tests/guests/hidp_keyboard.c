/* Guest tool of the Bluetooth keyboard test: reads the report descriptor over
 * SDP, connects PSMs 0x11 and 0x13 and hands them to the kernel's hidp, then
 * prints the key events of the input device it makes and ends the session.
 * Built static for i386 so both test kernels run it. */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/input.h>

#define AF_BT 31
#define PROTO_L2CAP 0
#define PROTO_HIDP 6
#define CONN_ADD _IOW('H', 200, int)
#define CONN_DEL _IOW('H', 201, int)

struct l2addr {
    unsigned short family, psm;
    uint8_t bdaddr[6];
    unsigned short cid;
    uint8_t type;
};

struct connadd {
    int ctrl_sock, intr_sock;
    uint16_t parser, rd_size;
    uint8_t *rd_data;
    uint8_t country, subclass;
    uint16_t vendor, product, version;
    uint32_t flags, idle_to;
    char name[128];
};

struct conndel {
    uint8_t bdaddr[6];
    uint32_t flags;
};

static uint8_t peer[6];

static int l2connect(unsigned psm)
{
    int s = socket(AF_BT, SOCK_SEQPACKET, PROTO_L2CAP);
    struct l2addr a = {0};
    a.family = AF_BT;
    a.psm = psm;
    memcpy(a.bdaddr, peer, 6);
    if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof(a)) < 0) {
        printf("connect psm 0x%x: %m\n", psm);
        exit(1);
    }
    return s;
}

/* The HID record's attribute 0x0206 holds the descriptor as text 0x25 after
 * the type byte 0x22. */
static int sdp_descriptor(uint8_t *rd, int max)
{
    static const uint8_t req[] = {0x06, 0x00, 0x01, 0x00, 0x0f, 0x35, 0x03, 0x19, 0x11, 0x24, 0x02, 0x00,
                                  0x35, 0x05, 0x0a, 0x02, 0x06, 0x02, 0x06, 0x00};
    uint8_t rsp[1024];
    int s = l2connect(1), n;
    if (write(s, req, sizeof(req)) != sizeof(req) || (n = read(s, rsp, sizeof(rsp))) < 7 || rsp[0] != 0x07) {
        printf("sdp: no answer\n");
        exit(1);
    }
    close(s);
    for (int i = 0; i + 4 <= n; i++)
        if (rsp[i] == 0x08 && rsp[i + 1] == 0x22 && rsp[i + 2] == 0x25 && i + 4 + rsp[i + 3] <= n &&
            rsp[i + 3] <= max) {
            memcpy(rd, rsp + i + 4, rsp[i + 3]);
            return rsp[i + 3];
        }
    printf("sdp: no report descriptor\n");
    exit(1);
}

static int event_node(const char *name)
{
    char line[256], want[160];
    snprintf(want, sizeof(want), "N: Name=\"%s\"", name);
    for (int tries = 0; tries < 50; tries++, usleep(100000)) {
        FILE *f = fopen("/proc/bus/input/devices", "r");
        int found = 0;
        while (f && fgets(line, sizeof(line), f)) {
            if (!strncmp(line, "N: ", 3))
                found = !strncmp(line, want, strlen(want));
            char *ev = strstr(line, "event");
            if (found && !strncmp(line, "H: ", 3) && ev) {
                fclose(f);
                printf("input %s", line);
                return atoi(ev + 5);
            }
        }
        if (f)
            fclose(f);
    }
    return -1;
}

int main(int argc, char **argv)
{
    unsigned b[6];
    if (argc != 2 || sscanf(argv[1], "%x:%x:%x:%x:%x:%x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]) != 6) {
        printf("usage: hidp_keyboard BDADDR\n");
        return 2;
    }
    for (int i = 0; i < 6; i++)
        peer[i] = b[i];
    uint8_t rd[256];
    struct connadd req = {0};
    req.rd_size = sdp_descriptor(rd, sizeof(rd));
    req.rd_data = rd;
    printf("descriptor %d bytes\n", req.rd_size);
    req.ctrl_sock = l2connect(0x11);
    req.intr_sock = l2connect(0x13);
    req.parser = 0x0100;
    req.country = 0x21;
    req.subclass = 0x40;
    strcpy(req.name, "vexa hidp keyboard");
    int ctl = socket(AF_BT, SOCK_RAW, PROTO_HIDP);
    if (ctl < 0 || ioctl(ctl, CONN_ADD, &req) < 0) {
        printf("connadd: %m\n");
        return 1;
    }
    int n = event_node(req.name);
    char path[64];
    snprintf(path, sizeof(path), "/dev/input/event%d", n);
    int ev = n < 0 ? -1 : open(path, O_RDONLY);
    if (ev < 0) {
        printf("no event node\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    /* Until a press and a release, or 20 s of silence. */
    struct pollfd p = {ev, POLLIN, 0};
    int keys = 0;
    struct input_event e;
    while (keys < 2 && poll(&p, 1, 20000) > 0 && read(ev, &e, sizeof(e)) == sizeof(e))
        if (e.type == EV_KEY) {
            printf("key %d %d\n", e.code, e.value);
            fflush(stdout);
            keys++;
        }
    close(ev);
    struct conndel del = {0};
    memcpy(del.bdaddr, peer, 6);
    if (ioctl(ctl, CONN_DEL, &del) < 0) {
        printf("conndel: %m\n");
        return 1;
    }
    close(req.ctrl_sock);
    close(req.intr_sock);
    printf("closed\n");
    return 0;
}
