// Network configuration: -net option texts into hub clients, the table of
// guest NICs, NIC model checks, forwarding rules of the user-mode stack, and
// the network monitor commands.
#pragma once
#include <cstdint>

#include "net/net.h"

struct MonitorSink;
struct DeviceState;
struct CharDevice;
struct UserNetStack;

enum { MAX_NICS = 8 };

struct NicConfig {
    uint8_t macaddr[6];
    char *model;            // owned, or null: the creator's default
    char *name;             // owned client name, or null
    char *devaddr;          // owned PCI address text of addr=, or null
    char *id;               // owned device id, or null
    NetVlan *vlan;
    NetClient *vc;          // the client the NIC model made
    DeviceState *priv;      // the device made for this entry
    int used;
    int bootable;
    int nvectors;           // MSI-X vectors, -1 when not given
};

extern NicConfig nic_table[MAX_NICS];
extern int nic_count;        // used entries

// "type[,options]" from the command line: 0, a NIC index, or -1 (the
// message has ended the program by then).
int net_option_parse(const char *text);
// One client of type from its option text; mon null means start-up, where
// every error ends the program. NIC index for "nic", 0 otherwise, -1 on error.
int net_option_apply(MonitorSink *mon, const char *type, const char *options);
// With a monitor: the message there. Without: "vexa: " and the message on
// stderr, then exit 1.
void net_error_report(MonitorSink *mon, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Gives nd the default model when it has none; returns 0 when its model is
// in models (null-ended). "?" lists the models and exits 0, any other model
// is refused with the list and exit 1.
int nic_model_validate(NicConfig *nd, const char *const *models, const char *default_model);
int nic_model_validate_one(NicConfig *nd, const char *model);
// Bit i marks entry i bootable; a bit beyond the NICs ends the program.
void nic_boot_mask_apply(int mask);
// PCI hot-unplug: the entry becomes free again.
void nic_config_release(NicConfig *nd);

// ---- User-mode stack -------------------------------------------------------------------

// One per user-mode stack, in creation order; the first is the default stack
// of -redir, channel and the monitor commands.
struct UserNetLink {
    UserNetLink *next;
    UserNetLink *prev;
    NetClient *vc;
    UserNetStack *stack;
};

// A rule given before any stack exists.
enum {
    EARLY_GUESTFWD = 0,
    EARLY_HOSTFWD = 1,
    EARLY_CHANNEL = 2,          // legacy guest forward
    EARLY_REDIR = 3,            // legacy host forward
    EARLY_HOST_BIT = 1,
    EARLY_LEGACY_BIT = 2,
};
struct EarlyForwardRule {
    EarlyForwardRule *next;     // newest first
    int kind;                   // EARLY_*
    char rule[1024];
};

// One per guest-forward rule: the front end of its character device.
struct GuestFwdLink {
    CharDevice *chr;
    uint32_t server;            // IPv4, network order
    int port;
    UserNetStack *stack;
    UserNetLink *link;          // the stack's back-end, so removal can find it
    GuestFwdLink *next;
};

extern UserNetLink *usernet_links;

// What the configuration needs of the user-mode stack. Until the stack
// exists the table is empty and "user" cannot be set up.
struct UserNetOps {
    UserNetStack *(*create)(int restricted, uint32_t network, uint32_t netmask, uint32_t host,
                            const char *hostname, const char *tftp_prefix, const char *bootfile,
                            uint32_t dhcp_start, uint32_t dns, void *opaque);
    void (*destroy)(UserNetStack *s);
    void (*ethernet_in)(UserNetStack *s, const uint8_t *frame, int len);
    // Addresses are IPv4 in network order; a guest address of 0 is the default guest.
    int (*forward_add)(UserNetStack *s, int udp, uint32_t host_addr, int host_port,
                       uint32_t guest_addr, int guest_port);
    int (*forward_remove)(UserNetStack *s, int udp, uint32_t host_addr, int host_port);
    // Character-device target; *guest_addr 0 becomes the stack's default.
    int (*target_add)(UserNetStack *s, CharDevice *chr, uint32_t *guest_addr, int port);
    int (*guestfwd_can_receive)(UserNetStack *s, uint32_t guest_addr, int port);
    void (*guestfwd_receive)(UserNetStack *s, uint32_t guest_addr, int port, const uint8_t *buf,
                             int len);
    void (*connection_table)(UserNetStack *s, MonitorSink *mon);
};
// Null: back to the built-in table.
void usernet_ops_install(const UserNetOps *ops);
const UserNetOps *usernet_ops_current(void);

// -redir: the first stack takes the rule at once, else it waits for one.
void usernet_legacy_redirect(const char *rule);
int usernet_hostfwd_parse(UserNetLink *link, MonitorSink *mon, const char *rule, int legacy);
int usernet_guestfwd_parse(UserNetLink *link, MonitorSink *mon, const char *rule, int legacy);
// Glue the stack calls to reach its hub.
void usernet_vlan_output(void *opaque, const uint8_t *frame, int size);
int usernet_vlan_can_output(void *opaque);

// Parts of net_option_apply in their own files.
int net_user_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options);
int net_channel_apply(MonitorSink *mon, const char *options);
int net_nic_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options);
// Guest-forward links of a user stack go with its client.
void usernet_guestfwd_release(UserNetLink *link);

// ---- Host back-ends ----------------------------------------------------------------------

// Set-ups of the host back-ends: 0, or -1 after their own message. An empty
// slot means the back-end is not built in.
struct NetBackendOps {
    int (*tap)(NetVlan *vlan, const char *model, const char *name, const char *ifname);
    int (*socket_fd)(NetVlan *vlan, const char *model, const char *name, int fd);
    int (*socket_listen)(NetVlan *vlan, const char *model, const char *name, const char *addr);
    int (*socket_connect)(NetVlan *vlan, const char *model, const char *name, const char *addr);
    int (*socket_mcast)(NetVlan *vlan, const char *model, const char *name, const char *addr);
    int (*dump)(NetVlan *vlan, const char *model, const char *name, const char *file, int len);
};
// Null: back to the built-in table.
void net_backend_ops_install(const NetBackendOps *ops);

// ---- Monitor commands --------------------------------------------------------------------

void net_cmd_host_net_add(MonitorSink *mon, const char *type, const char *options);
void net_cmd_host_net_remove(MonitorSink *mon, int vlan_id, const char *name);
void net_cmd_set_link(MonitorSink *mon, const char *name, const char *status);
void net_cmd_info_network(MonitorSink *mon);
// a1 [a2 a3]: the rule alone, or hub, client name and rule.
void net_cmd_hostfwd_add(MonitorSink *mon, const char *a1, const char *a2, const char *a3);
void net_cmd_hostfwd_remove(MonitorSink *mon, const char *a1, const char *a2, const char *a3);
void net_cmd_info_usernet(MonitorSink *mon);
