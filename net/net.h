// Network core: virtual hubs ("VLAN" in options and messages) that pass every
// Ethernet frame one client sends to all the others, with a per-hub queue for
// frames sent while the hub is delivering.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

struct NetClient;
struct NetQueuedFrame;

// Receive results: bytes consumed (normally size), 0 "no room now", <0 error.
typedef int NetReceiveFn(NetClient *nc, const uint8_t *buf, int size);
typedef int NetReceiveVectorFn(NetClient *nc, const struct iovec *iov, int iovcnt);
typedef int NetAcceptsFramesFn(NetClient *nc);   // non-zero: can take a frame now
typedef void NetCleanupFn(NetClient *nc);
typedef void NetLinkChangedFn(NetClient *nc);
typedef void NetSentFn(NetClient *sender, int result);

struct NetVlan {
    int id;                       // hub number of vlan=
    NetClient *first_client;      // creation order
    NetVlan *next;                // global hub list, creation order
    int nic_count;                // guest NICs configured here
    int host_count;               // host back-ends (user, tap, socket; not dump)
    NetQueuedFrame *queue_head;   // deferred frames, first in first out
    NetQueuedFrame *queue_tail;
    int delivering;               // 1 while a frame is handed to the clients
};

struct NetClient {
    NetReceiveFn *receive;
    NetReceiveVectorFn *receive_vector;   // null: frames are gathered for receive
    NetAcceptsFramesFn *accepts_frames;   // null: always
    NetCleanupFn *cleanup;
    NetLinkChangedFn *link_changed;
    int link_down;                        // 0/1, set by the monitor
    void *opaque;                         // the owner's record
    NetClient *next;
    NetVlan *vlan;
    char *model;                          // owned
    char *name;                           // owned
    char info_str[256];                   // line of the monitor's network listing
};

struct NetQueuedFrame {
    NetQueuedFrame *next;
    NetQueuedFrame *prev;
    NetClient *sender;
    int size;
    NetSentFn *sent;                      // or null
    uint8_t data[];                       // size bytes
};

// Head of the global hub list.
extern NetVlan *first_vlan;

// The hub numbered id; with create set a missing one is appended.
NetVlan *vlan_find_or_create(int id, int create);
NetClient *vlan_client_create(NetVlan *vlan, const char *model, const char *name,
                              NetAcceptsFramesFn *accepts_frames, NetReceiveFn *receive,
                              NetReceiveVectorFn *receive_vector, NetCleanupFn *cleanup,
                              void *opaque);
NetClient *vlan_client_create_basic(NetVlan *vlan, const char *model, const char *name,
                                    NetReceiveFn *receive, NetCleanupFn *cleanup, void *opaque);
// Unlinks, runs cleanup and frees; a client not on its hub is left alone.
void vlan_client_remove(NetClient *nc);
NetClient *vlan_client_by_opaque(NetVlan *vlan, void *opaque);
// First client named name on any hub, or null.
NetClient *vlan_client_by_name(const char *name);
// 1 when some other client of the sender's hub would take a frame now.
int vlan_can_send(NetClient *sender);

void vlan_send_frame(NetClient *sender, const uint8_t *buf, int size);
// A frame refused with 0 waits in the queue when sent is given; sent later
// gets its final result. Returns the delivery result (0: queued).
int vlan_send_frame_async(NetClient *sender, const uint8_t *buf, int size, NetSentFn *sent);
int vlan_send_iov(NetClient *sender, const struct iovec *iov, int iovcnt);
int vlan_send_iov_async(NetClient *sender, const struct iovec *iov, int iovcnt, NetSentFn *sent);
// Gathers the pieces and hands them to the client's receive.
int vlan_receive_iov_flat(NetClient *nc, const struct iovec *iov, int iovcnt);
void vlan_queue_flush(NetClient *nc);
// Drops the queued frames this client sent, without calling their callbacks.
void vlan_queue_purge(NetClient *nc);

void nic_info_str_set(NetClient *nc, const uint8_t macaddr[6]);
// Start-up warnings for hubs without NICs or without a host connection.
void vlan_check_connections(void);
// At exit: every client of every hub is removed.
void net_release_all(void);
