// The "user" back-end's configuration: address plan, forwarding rules kept
// until a stack exists, rule parsers, and the glue between stack and hub
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "runtime/chardev.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"
#include "runtime/settings.h"

// The stack plugs in here once it is built.
static const UserNetOps builtin_usernet = {};
static const UserNetOps *ops = &builtin_usernet;

void usernet_ops_install(const UserNetOps *o) { ops = o ? o : &builtin_usernet; }
const UserNetOps *usernet_ops_current(void) { return ops; }

UserNetLink *usernet_links;
static EarlyForwardRule *early_rules;     // newest first
static GuestFwdLink *guestfwd_links;

static void early_rule_push(int kind, const char *rule)
{
    EarlyForwardRule *r = mem_new_zeroed<EarlyForwardRule>();
    r->kind = kind;
    text_copy_bounded(r->rule, sizeof(r->rule), rule);
    r->next = early_rules;
    early_rules = r;
}

// ---- Rule fields ------------------------------------------------------------------------

// Copies the text up to delim into buf (cut to fit); the text after delim,
// or null when there is no delim.
static const char *take_field(char *buf, int size, const char *p, char delim)
{
    const char *end = strchr(p, delim);
    if (!end)
        return nullptr;
    int n = (int)(end - p);
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, p, (size_t)n);
    buf[n] = '\0';
    return end + 1;
}

// The whole text as a port number; base 0 reads any base, 10 decimal only.
static int read_port(const char *text, int base)
{
    if (!text[0])
        return -1;
    char *end;
    errno = 0;
    long v = strtol(text, &end, base);
    if (*end || errno || v < 1 || v > 65535)
        return -1;
    return (int)v;
}

// Empty: 0 (any or default); otherwise a dotted quad. 0 on bad syntax.
static int read_optional_addr(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (!text[0]) {
        *addr = 0;
        return 1;
    }
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    *addr = a.s_addr;
    return 1;
}

// "tcp" or "" is TCP (0), "udp" UDP (1); -1 otherwise.
static int read_protocol(const char *text)
{
    if (!text[0] || !strcmp(text, "tcp"))
        return 0;
    if (!strcmp(text, "udp"))
        return 1;
    return -1;
}

int usernet_hostfwd_parse(UserNetLink *link, MonitorSink *mon, const char *rule, int legacy)
{
    char buf[256];
    uint32_t host_addr = 0, guest_addr = 0;
    int udp, host_port, guest_port;
    const char *p = take_field(buf, sizeof(buf), rule, ':');
    if (!p || (udp = read_protocol(buf)) < 0)
        goto fail_syntax;
    if (!legacy) {
        if (!(p = take_field(buf, sizeof(buf), p, ':')) || !read_optional_addr(buf, &host_addr))
            goto fail_syntax;
    }
    if (!(p = take_field(buf, sizeof(buf), p, legacy ? ':' : '-')) ||
        (host_port = read_port(buf, 0)) < 0)
        goto fail_syntax;
    if (!(p = take_field(buf, sizeof(buf), p, ':')) || !read_optional_addr(buf, &guest_addr))
        goto fail_syntax;
    text_copy_bounded(buf, sizeof(buf), p);
    if ((guest_port = read_port(buf, 10)) < 0)
        goto fail_syntax;
    if (!ops->forward_add ||
        ops->forward_add(link->stack, udp, host_addr, host_port, guest_addr, guest_port) < 0) {
        net_error_report(mon, "could not set up host forwarding rule '%s'\n", rule);
        return -1;
    }
    return 0;
fail_syntax:
    net_error_report(mon, "invalid host forwarding rule '%s'\n", rule);
    return -1;
}

// ---- Guest forwards ------------------------------------------------------------------------

static int guestfwd_can_read(void *opaque)
{
    GuestFwdLink *g = static_cast<GuestFwdLink *>(opaque);
    return ops->guestfwd_can_receive ? ops->guestfwd_can_receive(g->stack, g->server, g->port) : 0;
}

static void guestfwd_read(void *opaque, const uint8_t *buf, int len)
{
    GuestFwdLink *g = static_cast<GuestFwdLink *>(opaque);
    if (ops->guestfwd_receive)
        ops->guestfwd_receive(g->stack, g->server, g->port, buf, len);
}

int usernet_guestfwd_parse(UserNetLink *link, MonitorSink *mon, const char *rule, int legacy)
{
    char buf[128], label[32];
    uint32_t server = 0;
    int port;
    const char *p = rule;
    if (!legacy) {
        if (!(p = take_field(buf, sizeof(buf), p, ':')) || read_protocol(buf) != 0 ||
            !(p = take_field(buf, sizeof(buf), p, ':')) || !read_optional_addr(buf, &server) ||
            !(p = take_field(buf, sizeof(buf), p, '-')))
            goto fail_syntax;
    } else if (!(p = take_field(buf, sizeof(buf), p, ':'))) {
        goto fail_syntax;
    }
    if ((port = read_port(buf, 10)) < 0)
        goto fail_syntax;
    text_copy_bounded(buf, sizeof(buf), p);

    {
        snprintf(label, sizeof(label), "guestfwd.tcp:%d", port);
        CharDevice *chr = chardev_open(label, buf);
        if (!chr) {
            net_error_report(mon, "could not open guest forwarding device '%s'\n", label);
            return -1;
        }
        if (!ops->target_add || ops->target_add(link->stack, chr, &server, port) < 0) {
            chardev_close(chr);
            net_error_report(mon, "conflicting/invalid host:port in guest forwarding rule '%s'\n",
                             rule);
            return -1;
        }
        GuestFwdLink *g = mem_new_zeroed<GuestFwdLink>();
        g->chr = chr;
        g->server = server;
        g->port = port;
        g->stack = link->stack;
        g->link = link;
        g->next = guestfwd_links;
        guestfwd_links = g;
        chardev_set_handlers(chr, guestfwd_can_read, guestfwd_read, nullptr, g);
    }
    return 0;
fail_syntax:
    net_error_report(mon, "invalid guest forwarding rule '%s'\n", rule);
    return -1;
}

void usernet_guestfwd_release(UserNetLink *link)
{
    // The stack goes away with the link: its devices must not call into it.
    for (GuestFwdLink **pp = &guestfwd_links; *pp;) {
        GuestFwdLink *g = *pp;
        if (g->link != link) {
            pp = &g->next;
            continue;
        }
        *pp = g->next;
        chardev_set_handlers(g->chr, nullptr, nullptr, nullptr, nullptr);
        chardev_close(g->chr);
        mem_free(g);
    }
}

// ---- Hub glue ------------------------------------------------------------------------------

static int usernet_vlan_receive(NetClient *nc, const uint8_t *buf, int size)
{
    UserNetLink *link = static_cast<UserNetLink *>(nc->opaque);
    if (ops->ethernet_in)
        ops->ethernet_in(link->stack, buf, size);
    return size;
}

static void usernet_cleanup(NetClient *nc)
{
    UserNetLink *link = static_cast<UserNetLink *>(nc->opaque);
    usernet_guestfwd_release(link);
    if (ops->destroy)
        ops->destroy(link->stack);
    if (link->prev)
        link->prev->next = link->next;
    else
        usernet_links = link->next;
    if (link->next)
        link->next->prev = link->prev;
    mem_free(link);
}

void usernet_vlan_output(void *opaque, const uint8_t *frame, int size)
{
    vlan_send_frame(static_cast<UserNetLink *>(opaque)->vc, frame, size);
}

int usernet_vlan_can_output(void *opaque)
{
    return vlan_can_send(static_cast<UserNetLink *>(opaque)->vc);
}

// ---- Type "user" -----------------------------------------------------------------------------

static int dotted(const char *text, uint32_t *host_order)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    *host_order = ntohl(a.s_addr);
    return 1;
}

// The mask an address alone implies, by its class.
static uint32_t class_mask(uint32_t a)
{
    if (!(a & 0x80000000u))
        return 0xff000000u;
    if ((a & 0xfff00000u) == 0xac100000u)   // 172.16.0.0/12
        return 0xfff00000u;
    if ((a & 0xc0000000u) == 0x80000000u)
        return 0xffff0000u;
    if ((a & 0xffff0000u) == 0xc0a80000u)   // 192.168.0.0/16
        return 0xffff0000u;
    if ((a & 0xffff0000u) == 0xc6120000u)   // 198.18.0.0/16
        return 0xfffe0000u;
    if ((a & 0xe0000000u) == 0xc0000000u)
        return 0xffffff00u;
    return 0xfffffff0u;
}

// "addr", "addr/bits" or "addr/mask" into address and mask (host order).
static int parse_net(const char *text, uint32_t *addr, uint32_t *mask)
{
    char buf[20];
    const char *slash = strchr(text, '/');
    size_t n = slash ? (size_t)(slash - text) : strlen(text);
    if (n > sizeof(buf) - 1)
        return 0;
    memcpy(buf, text, n);
    buf[n] = '\0';
    if (!dotted(buf, addr))
        return 0;
    if (!slash) {
        *mask = class_mask(*addr);
        return 1;
    }
    const char *m = slash + 1;
    char *end;
    errno = 0;
    long bits = strtol(m, &end, 10);
    if (*m && !*end && !errno) {
        if (bits < 4 || bits > 32)
            return 0;
        *mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
        return 1;
    }
    return dotted(m, mask);
}

int net_user_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options)
{
    static const char *const keys[] = {"vlan", "name", "hostname", "restrict", "ip", "net",
                                       "host", "tftp", "bootfile", "dhcpstart", "dns", "smb",
                                       "smbserver", "hostfwd", "guestfwd", nullptr};
    char buf[1024];
    if (option_keys_check(buf, sizeof(buf), keys, options) < 0) {
        net_error_report(mon, "invalid parameter '%s' in '%s'\n", buf, options);
        return -1;
    }
    uint32_t net = 0x0a000200u, mask = 0xffffff00u;
    uint32_t host = 0x0a000202u, dhcp = 0x0a00020fu, dns = 0x0a000203u;
    int restricted = 0;

    int have_net = 0;
    if (option_value_get(buf, sizeof(buf), "net", options) > 0) {
        if (!parse_net(buf, &net, &mask))
            return -2;
        have_net = 1;
    } else if (option_value_get(buf, sizeof(buf), "ip", options) > 0) {
        if (!dotted(buf, &net))
            return -2;
        mask = 0xffffff00u;
        have_net = 1;
    }
    if (have_net) {
        net &= mask;
        host = net | (0x00000202u & ~mask);
        dhcp = net | (0x0000020fu & ~mask);
        dns = net | (0x00000203u & ~mask);
    }
    if (option_value_get(buf, sizeof(buf), "host", options) > 0) {
        if (!dotted(buf, &host) || (host & mask) != net)
            return -2;
    }
    if (option_value_get(buf, sizeof(buf), "dhcpstart", options) > 0) {
        if (!dotted(buf, &dhcp) || (dhcp & mask) != net || dhcp == host || dhcp == dns)
            return -2;
    }
    if (option_value_get(buf, sizeof(buf), "dns", options) > 0) {
        if (!dotted(buf, &dns) || (dns & mask) != net || dns == host)
            return -2;
    }
    char hostname[1024] = "", tftp[1024] = "", bootfile[1024] = "";
    int have_tftp = tftp_prefix != nullptr, have_bootfile = bootp_filename != nullptr;
    if (tftp_prefix)
        text_copy_bounded(tftp, sizeof(tftp), tftp_prefix);
    if (bootp_filename)
        text_copy_bounded(bootfile, sizeof(bootfile), bootp_filename);
    int have_hostname = option_value_get(hostname, sizeof(hostname), "hostname", options) > 0;
    if (option_value_get(buf, sizeof(buf), "tftp", options) > 0) {
        text_copy_bounded(tftp, sizeof(tftp), buf);
        have_tftp = 1;
    }
    if (option_value_get(buf, sizeof(buf), "bootfile", options) > 0) {
        text_copy_bounded(bootfile, sizeof(bootfile), buf);
        have_bootfile = 1;
    }
    if (option_value_get(buf, sizeof(buf), "restrict", options) > 0)
        restricted = buf[0] == 'y';

    // Without a stack nothing may be kept for one.
    if (!ops->create)
        return -2;

    for (const char *p = options; option_value_next(buf, sizeof(buf), "hostfwd", &p) > 0;)
        early_rule_push(EARLY_HOSTFWD, buf);
    for (const char *p = options; option_value_next(buf, sizeof(buf), "guestfwd", &p) > 0;)
        early_rule_push(EARLY_GUESTFWD, buf);

    UserNetLink *link = mem_new_zeroed<UserNetLink>();
    link->stack = ops->create(restricted, htonl(net), htonl(mask), htonl(host),
                              have_hostname ? hostname : nullptr, have_tftp ? tftp : nullptr,
                              have_bootfile ? bootfile : nullptr, htonl(dhcp), htonl(dns), link);
    UserNetLink **pp = &usernet_links;
    UserNetLink *prev = nullptr;
    while (*pp) {
        prev = *pp;
        pp = &(*pp)->next;
    }
    link->prev = prev;
    *pp = link;

    // The client exists before the rules run, so a rule that fails at once
    // still leaves a stack the monitor can list and remove.
    link->vc = vlan_client_create_basic(vlan, "user", name, usernet_vlan_receive, usernet_cleanup,
                                        link);
    vlan->host_count++;
    struct in_addr a = {htonl(net)};
    snprintf(link->vc->info_str, sizeof(link->vc->info_str), "net=%s, restricted=%c",
             inet_ntoa(a), restricted ? 'y' : 'n');

    while (EarlyForwardRule *r = early_rules) {
        early_rules = r->next;
        if (r->kind & EARLY_HOST_BIT)
            usernet_hostfwd_parse(link, mon, r->rule, r->kind & EARLY_LEGACY_BIT);
        else
            usernet_guestfwd_parse(link, mon, r->rule, r->kind & EARLY_LEGACY_BIT);
        mem_free(r);
    }
    return 0;
}

int net_channel_apply(MonitorSink *mon, const char *options)
{
    if (usernet_links)
        usernet_guestfwd_parse(usernet_links, mon, options, 1);
    else
        early_rule_push(EARLY_CHANNEL, options);
    return 0;
}

void usernet_legacy_redirect(const char *rule)
{
    if (usernet_links)
        usernet_hostfwd_parse(usernet_links, nullptr, rule, 1);
    else
        early_rule_push(EARLY_REDIR, rule);
}
