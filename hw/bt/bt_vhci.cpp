// vhci bridge: an HCI interface on the host's virtual HCI node, so that the
// host's own Bluetooth stack drives the emulated controller.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "host/vhci_node.h"
#include "hw/bt/bt.h"
#include "runtime/bh.h"

// Carries HCI packets between the host's virtual controller node and an HciInterface, with a type
// byte in front of each packet on the node's side. Attaching installs output callbacks in the
// interface and a read handler on the descriptor, all of them sharing one VhciBridge. Bytes read
// from the node are cut into packets and passed to the controller's send calls, while the
// controller's events and ACL data go back to the node, one write per packet.
enum { VHCI_BUF = 4096 };

struct VhciBridge {
    int fd;
    HciInterface *hci;
    uint8_t buf[VHCI_BUF];      // read buffer
    int len;                    // its fill
    int announced;              // the node's first packet was seen
    uint8_t out[VHCI_BUF + 1];  // type byte and packet
};

static void bt_vhci_node_output(VhciBridge *s, int type, const uint8_t *data, int len)
{
    if (len > VHCI_BUF)
        len = VHCI_BUF;
    // Type byte and packet are joined in one buffer so that the node gets them in a single write.
    s->out[0] = (uint8_t)type;
    memcpy(s->out + 1, data, (size_t)len);
    for (;;) {
        ssize_t n = write(s->fd, s->out, (size_t)len + 1);
        if (n >= 0)
            return;
        // EAGAIN and EINTR repeat the write until it is taken; after another error the packet is
        // dropped with a message.
        if (errno != EAGAIN && errno != EINTR) {
            fprintf(stderr, "vexa: error %i writing bluetooth packet.\n", errno);
            return;
        }
    }
}

static void bt_vhci_event_out(void *opaque, const uint8_t *data, int len)
{
    bt_vhci_node_output((VhciBridge *)opaque, 4, data, len);
}

static void bt_vhci_acl_out(void *opaque, const uint8_t *data, int len)
{
    bt_vhci_node_output((VhciBridge *)opaque, 2, data, len);
}

static void bt_vhci_node_input(void *opaque)
{
    VhciBridge *s = (VhciBridge *)opaque;
    ssize_t n = read(s->fd, s->buf, sizeof(s->buf));
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            fprintf(stderr, "vexa: error %i reading the PDU\n", errno);
        return;
    }
    const uint8_t *p = s->buf;
    int left = (int)n;
    // The node opens with a vendor packet naming its new controller.
    if (!s->announced) {
        s->announced = 1;
        if (left >= 4 && p[0] == 0xff) {
            p += 4;
            left -= 4;
        }
    }
    // One read can hold several packets. With the type at p[0], a command's length byte is p[3]: a
    // value of 4 gives plen = 7, and the loop moves on by 8 bytes.
    while (left > 0) {
        int type = p[0], plen = -1;
        if (type == 1 && left - 1 > 2)
            plen = p[3] + 3;
        else if (type == 2 && left - 1 > 3)
            plen = (p[3] | p[4] << 8) + 4;
        else if (type == 3 && left - 1 > 2)
            plen = p[3] + 3;
        // plen is still -1 for an unknown type or an incomplete header. Stepping one byte looks
        // for the next type byte and keeps the loop finite.
        if (plen < 0) {
            fprintf(stderr, "vexa: bad HCI packet type %02x\n", type);
            p++;
            left--;
            continue;
        }
        // Nothing is carried over to the next read, so a packet that claims more than was read is
        // cut to the bytes present.
        if (plen > left - 1)
            plen = left - 1;
        if (type == 1)
            s->hci->send_command(s->hci, p + 1, plen);
        else if (type == 2)
            s->hci->send_acl(s->hci, p + 1, plen);
        else
            s->hci->send_sco(s->hci, p + 1, plen);
        p += 1 + plen;
        left -= 1 + plen;
    }
}

void bt_vhci_attach_fd(HciInterface *hci, int fd)
{
    VhciBridge *s = (VhciBridge *)calloc(1, sizeof(VhciBridge));
    s->fd = fd;
    s->hci = hci ? hci : bt_hci_next_configured();
    s->hci->transport_opaque = s;
    s->hci->receive_event = bt_vhci_event_out;
    s->hci->receive_acl = bt_vhci_acl_out;
    socket_handler_set(fd, bt_vhci_node_input, nullptr, s);
}

void bt_vhci_attach(HciInterface *hci)
{
    static const char *const paths[] = {"/dev/vhci", "/dev/hci_vhci"};
    int errs[2];
    for (int i = 0; i < 2; i++) {
        int fd = host_vhci_open(paths[i]);
        if (fd >= 0) {
            bt_vhci_attach_fd(hci, fd);
            return;
        }
        // errno is kept per path because the next open can overwrite it; the messages appear only
        // once both paths have failed.
        errs[i] = errno;
    }
    for (int i = 0; i < 2; i++)
        fprintf(stderr, "vexa: Can't open `%s': %s (%i)\n", paths[i], strerror(errs[i]), errs[i]);
    exit(255);
}
