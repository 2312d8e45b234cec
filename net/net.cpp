// Network hubs and their clients
//
// Invariants:
// 1. A hub's queue is only delivered while the hub is not delivering, so
//    frames reach every client in the order they were sent.
// 2. Delivery never skips a client for lack of room: each receiver decides
//    by its result; only vlan_can_send asks accepts_frames.
// 3. A queued frame owns its bytes; delivery from the sender's buffer copies
//    nothing.
#include "net/net.h"

#include <cstdio>
#include <cstring>

#include "runtime/cutils.h"

NetVlan *first_vlan;

NetVlan *vlan_find_or_create(int id, int create)
{
    NetVlan **link = &first_vlan;
    for (NetVlan *v = first_vlan; v; v = v->next) {
        if (v->id == id)
            return v;
        link = &v->next;
    }
    if (!create)
        return nullptr;
    NetVlan *v = mem_new_zeroed<NetVlan>();
    v->id = id;
    *link = v;
    return v;
}

static char *generated_name(const char *model)
{
    int count = 0;
    for (NetVlan *v = first_vlan; v; v = v->next)
        for (NetClient *c = v->first_client; c; c = c->next)
            if (!strcmp(c->model, model))
                count++;
    char buf[256];
    snprintf(buf, sizeof(buf), "%s.%d", model, count);
    return text_dup(buf);
}

NetClient *vlan_client_create(NetVlan *vlan, const char *model, const char *name,
                              NetAcceptsFramesFn *accepts_frames, NetReceiveFn *receive,
                              NetReceiveVectorFn *receive_vector, NetCleanupFn *cleanup,
                              void *opaque)
{
    NetClient *nc = mem_new_zeroed<NetClient>();
    nc->model = text_dup(model);
    nc->name = name ? text_dup(name) : generated_name(model);
    nc->accepts_frames = accepts_frames;
    nc->receive = receive;
    nc->receive_vector = receive_vector;
    nc->cleanup = cleanup;
    nc->opaque = opaque;
    nc->vlan = vlan;
    NetClient **link = &vlan->first_client;
    while (*link)
        link = &(*link)->next;
    *link = nc;
    return nc;
}

NetClient *vlan_client_create_basic(NetVlan *vlan, const char *model, const char *name,
                                    NetReceiveFn *receive, NetCleanupFn *cleanup, void *opaque)
{
    return vlan_client_create(vlan, model, name, nullptr, receive, nullptr, cleanup, opaque);
}

void vlan_client_remove(NetClient *nc)
{
    for (NetClient **link = &nc->vlan->first_client; *link; link = &(*link)->next) {
        if (*link != nc)
            continue;
        *link = nc->next;
        // Queued frames keep a pointer to their sender.
        vlan_queue_purge(nc);
        if (nc->cleanup)
            nc->cleanup(nc);
        mem_free(nc->name);
        mem_free(nc->model);
        mem_free(nc);
        return;
    }
}

NetClient *vlan_client_by_opaque(NetVlan *vlan, void *opaque)
{
    for (NetClient *c = vlan->first_client; c; c = c->next)
        if (c->opaque == opaque)
            return c;
    return nullptr;
}

NetClient *vlan_client_by_name(const char *name)
{
    for (NetVlan *v = first_vlan; v; v = v->next)
        for (NetClient *c = v->first_client; c; c = c->next)
            if (!strcmp(c->name, name))
                return c;
    return nullptr;
}

int vlan_can_send(NetClient *sender)
{
    for (NetClient *c = sender->vlan->first_client; c; c = c->next) {
        if (c == sender)
            continue;
        if (!c->accepts_frames || c->accepts_frames(c))
            return 1;
    }
    return 0;
}

// ---- Delivery ------------------------------------------------------------------------

static int iov_total(const struct iovec *iov, int iovcnt)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    return (int)total;
}

static void iov_gather(const struct iovec *iov, int iovcnt, uint8_t *out)
{
    for (int i = 0; i < iovcnt; i++) {
        memcpy(out, iov[i].iov_base, iov[i].iov_len);
        out += iov[i].iov_len;
    }
}

// The result is size when a receiver's link is down, else the first
// non-negative receive result in list order, else -1.
static int deliver(NetVlan *vlan, NetClient *sender, const uint8_t *buf, int size)
{
    vlan->delivering = 1;
    int ret = -1;
    for (NetClient *c = vlan->first_client; c; c = c->next) {
        if (c == sender)
            continue;
        if (c->link_down) {
            ret = size;
            continue;
        }
        int len = c->receive(c, buf, size);
        if (ret < 0)
            ret = len;
    }
    vlan->delivering = 0;
    return ret;
}

static int deliver_iov(NetVlan *vlan, NetClient *sender, const struct iovec *iov, int iovcnt)
{
    int size = iov_total(iov, iovcnt);
    vlan->delivering = 1;
    int ret = -1;
    for (NetClient *c = vlan->first_client; c; c = c->next) {
        if (c == sender)
            continue;
        if (c->link_down) {
            ret = size;
            continue;
        }
        int len = c->receive_vector ? c->receive_vector(c, iov, iovcnt)
                                    : vlan_receive_iov_flat(c, iov, iovcnt);
        if (ret < 0)
            ret = len;
    }
    vlan->delivering = 0;
    return ret;
}

// GCC cannot see that iov_gather fills the buffer before receive reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int vlan_receive_iov_flat(NetClient *nc, const struct iovec *iov, int iovcnt)
{
    // Frames larger than the stack buffer are gathered whole on the heap:
    // cutting one short would hand the receiver a corrupted frame.
    uint8_t small[4096];
    int size = iov_total(iov, iovcnt);
    uint8_t *buf = size <= (int)sizeof(small) ? small : static_cast<uint8_t *>(mem_alloc(size));
    iov_gather(iov, iovcnt, buf);
    int ret = nc->receive(nc, buf, size);
    if (buf != small)
        mem_free(buf);
    return ret;
}
#pragma GCC diagnostic pop

// ---- Queue ---------------------------------------------------------------------------

static NetQueuedFrame *frame_new(NetClient *sender, int size, NetSentFn *sent)
{
    NetQueuedFrame *f =
        static_cast<NetQueuedFrame *>(mem_alloc(sizeof(NetQueuedFrame) + (size_t)size));
    f->next = f->prev = nullptr;
    f->sender = sender;
    f->size = size;
    f->sent = sent;
    return f;
}

static void queue_append(NetVlan *vlan, NetQueuedFrame *f)
{
    f->next = nullptr;
    f->prev = vlan->queue_tail;
    if (vlan->queue_tail)
        vlan->queue_tail->next = f;
    else
        vlan->queue_head = f;
    vlan->queue_tail = f;
}

static void queue_push_head(NetVlan *vlan, NetQueuedFrame *f)
{
    f->prev = nullptr;
    f->next = vlan->queue_head;
    if (vlan->queue_head)
        vlan->queue_head->prev = f;
    else
        vlan->queue_tail = f;
    vlan->queue_head = f;
}

static void queue_unlink(NetVlan *vlan, NetQueuedFrame *f)
{
    if (f->prev)
        f->prev->next = f->next;
    else
        vlan->queue_head = f->next;
    if (f->next)
        f->next->prev = f->prev;
    else
        vlan->queue_tail = f->prev;
    f->next = f->prev = nullptr;
}

static void queue_copy(NetVlan *vlan, NetClient *sender, const uint8_t *buf, int size,
                       NetSentFn *sent)
{
    NetQueuedFrame *f = frame_new(sender, size, sent);
    memcpy(f->data, buf, (size_t)size);
    queue_append(vlan, f);
}

static void queue_copy_iov(NetVlan *vlan, NetClient *sender, const struct iovec *iov, int iovcnt,
                           NetSentFn *sent)
{
    NetQueuedFrame *f = frame_new(sender, iov_total(iov, iovcnt), sent);
    iov_gather(iov, iovcnt, f->data);
    queue_append(vlan, f);
}

static void flush(NetVlan *vlan)
{
    // A flush asked for from inside a receive callback waits for the one that
    // ends the outer delivery (invariant 1).
    if (vlan->delivering)
        return;
    while (NetQueuedFrame *f = vlan->queue_head) {
        queue_unlink(vlan, f);
        int ret = deliver(vlan, f->sender, f->data, f->size);
        if (ret == 0 && f->sent) {
            queue_push_head(vlan, f);
            return;
        }
        if (f->sent)
            f->sent(f->sender, ret);
        mem_free(f);
    }
}

void vlan_queue_flush(NetClient *nc) { flush(nc->vlan); }

void vlan_queue_purge(NetClient *nc)
{
    NetVlan *vlan = nc->vlan;
    for (NetQueuedFrame *f = vlan->queue_head, *next; f; f = next) {
        next = f->next;
        if (f->sender != nc)
            continue;
        queue_unlink(vlan, f);
        mem_free(f);
    }
}

// ---- Sending -------------------------------------------------------------------------

void vlan_send_frame(NetClient *sender, const uint8_t *buf, int size)
{
    if (sender->link_down)
        return;
    NetVlan *vlan = sender->vlan;
    if (vlan->delivering) {
        queue_copy(vlan, sender, buf, size, nullptr);
        return;
    }
    deliver(vlan, sender, buf, size);
    flush(vlan);
}

int vlan_send_frame_async(NetClient *sender, const uint8_t *buf, int size, NetSentFn *sent)
{
    if (sender->link_down)
        return size;
    NetVlan *vlan = sender->vlan;
    if (vlan->delivering) {
        queue_copy(vlan, sender, buf, size, nullptr);
        return size;
    }
    int ret = deliver(vlan, sender, buf, size);
    if (ret == 0 && sent) {
        queue_copy(vlan, sender, buf, size, sent);
        return 0;
    }
    flush(vlan);
    return ret;
}

int vlan_send_iov_async(NetClient *sender, const struct iovec *iov, int iovcnt, NetSentFn *sent)
{
    if (sender->link_down)
        return iov_total(iov, iovcnt);
    NetVlan *vlan = sender->vlan;
    if (vlan->delivering) {
        queue_copy_iov(vlan, sender, iov, iovcnt, nullptr);
        return iov_total(iov, iovcnt);
    }
    int ret = deliver_iov(vlan, sender, iov, iovcnt);
    if (ret == 0 && sent) {
        queue_copy_iov(vlan, sender, iov, iovcnt, sent);
        return 0;
    }
    flush(vlan);
    return ret;
}

int vlan_send_iov(NetClient *sender, const struct iovec *iov, int iovcnt)
{
    return vlan_send_iov_async(sender, iov, iovcnt, nullptr);
}

// ---- Information and lifetime ----------------------------------------------------------

void nic_info_str_set(NetClient *nc, const uint8_t m[6])
{
    snprintf(nc->info_str, sizeof(nc->info_str),
             "model=%s,macaddr=%02x:%02x:%02x:%02x:%02x:%02x", nc->model, m[0], m[1], m[2],
             m[3], m[4], m[5]);
}

void vlan_check_connections(void)
{
    for (NetVlan *v = first_vlan; v; v = v->next) {
        if (!v->nic_count && !v->host_count)
            continue;
        if (!v->nic_count)
            fprintf(stderr, "Warning: vlan %d with no nics\n", v->id);
        if (!v->host_count)
            fprintf(stderr, "Warning: vlan %d is not connected to host network\n", v->id);
    }
}

void net_release_all(void)
{
    for (NetVlan *v = first_vlan; v; v = v->next)
        while (v->first_client)
            vlan_client_remove(v->first_client);
}
