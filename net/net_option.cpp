// -net option texts: the type dispatch, key checks and the host back-ends
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/monitor_print.h"
#include "net/net_backends.h"
#include "net/net_config.h"
#include "net/net_named_fd.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"

// Turns the text of a network option into clients on a hub. net_option_parse splits off the type
// and calls net_option_apply without a monitor, while monitor commands call the latter directly.
// That function finds or makes the hub, reads the client name and hands over to one function per
// type; those for host back-ends read their own keys and call through the backends table, which
// can be replaced. net_error_report returns only when there is a monitor, so its callers must
// still return an error after it.
static const NetBackendOps builtin_backends = {
    .tap = net_tap_create,
    .socket_fd = net_socket_fd_create,
    .socket_listen = net_socket_listen_create,
    .socket_connect = net_socket_connect_create,
    .socket_mcast = net_socket_mcast_create,
    .dump = net_dump_create,
};
static const NetBackendOps *backends = &builtin_backends;

// The table is kept by pointer, not copied, so it must stay valid for as long as it is installed.
void net_backend_ops_install(const NetBackendOps *ops) { backends = ops ? ops : &builtin_backends; }

void net_error_report(MonitorSink *mon, const char *fmt, ...)
{
    // Longer messages are cut to 1023 characters.
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (mon) {
        // The text goes through "%s" because it can contain user input with percent signs.
        monitor_print(mon, "%s", msg);
        return;
    }
    fprintf(stderr, "vexa: %s", msg);
    exit(1);
}

// 0 when every key of options is in keys, else -1 after the message.
static int check_keys(MonitorSink *mon, const char *const *keys, const char *options)
{
    char buf[1024];
    if (option_keys_check(buf, sizeof(buf), keys, options) < 0) {
        net_error_report(mon, "invalid parameter '%s' in '%s'\n", buf, options);
        return -1;
    }
    return 0;
}

static int tap_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options)
{
    static const char *const keys[] = {"vlan", "name", "ifname", nullptr};
    if (check_keys(mon, keys, options) < 0)
        return -1;
    char ifname[64];
    if (option_value_get(ifname, sizeof(ifname), "ifname", options) <= 0) {
        net_error_report(mon, "tap: no interface name\n");
        return -1;
    }
    vlan->host_count++;
    // An empty slot ends like a failed set-up: -2 makes net_option_apply print its general
    // message.
    if (!backends->tap || backends->tap(vlan, "tap", name, ifname) < 0)
        return -2;
    return 0;
}

// A descriptor number, or a name the monitor received with "getfd".
static int socket_fd_from_text(MonitorSink *mon, const char *text)
{
    // The first character decides: "7" is descriptor 7, "net7" is looked up by name. Base 0 also
    // reads "0x10" as 16.
    if (isdigit((unsigned char)text[0]))
        return (int)strtol(text, nullptr, 0);
    int fd = net_take_named_fd(mon, text);
    if (fd == -1)
        net_error_report(mon, "No file descriptor named %s found", text);
    return fd;
}

static int socket_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options)
{
    static const char *const fd_keys[] = {"vlan", "name", "fd", nullptr};
    static const char *const listen_keys[] = {"vlan", "name", "listen", nullptr};
    static const char *const connect_keys[] = {"vlan", "name", "connect", nullptr};
    static const char *const mcast_keys[] = {"vlan", "name", "mcast", nullptr};
    char buf[1024];
    // The first key found among fd, listen, connect and mcast picks the mode, and the key check
    // for that mode refuses the others. With both listen and connect given, listen is picked and
    // connect is reported as invalid.
    if (option_value_get(buf, sizeof(buf), "fd", options) > 0) {
        if (check_keys(mon, fd_keys, options) < 0)
            return -1;
        int fd = socket_fd_from_text(mon, buf);
        if (fd == -1)
            return -1;
        vlan->host_count++;
        if (!backends->socket_fd)
            return -2;
        return backends->socket_fd(vlan, "socket", name, fd) < 0 ? -1 : 0;
    }
    struct Mode {
        const char *key;
        const char *const *keys;
        int (*NetBackendOps::*setup)(NetVlan *, const char *, const char *, const char *);
    };
    static const Mode modes[] = {
        {"listen", listen_keys, &NetBackendOps::socket_listen},
        {"connect", connect_keys, &NetBackendOps::socket_connect},
        {"mcast", mcast_keys, &NetBackendOps::socket_mcast},
    };
    for (const Mode &m : modes) {
        if (option_value_get(buf, sizeof(buf), m.key, options) <= 0)
            continue;
        if (check_keys(mon, m.keys, options) < 0)
            return -1;
        vlan->host_count++;
        // The member pointer is resolved on each call, so the static modes table keeps working
        // after another back-end table is installed.
        auto setup = backends->*m.setup;
        if (!setup || setup(vlan, "socket", name, buf) < 0)
            return -2;
        return 0;
    }
    net_error_report(mon, "Unknown socket options: %s\n", options);
    return -1;
}

static int dump_apply(MonitorSink *mon, NetVlan *vlan, const char *name, const char *options)
{
    char file[1024], buf[64];
    int len = 65536;
    if (option_value_get(buf, sizeof(buf), "len", options) > 0)
        len = (int)strtol(buf, nullptr, 0);
    // The default name carries the hub number, so dumps of hubs 0 and 3 go to vexa-vlan0.pcap and
    // vexa-vlan3.pcap.
    if (option_value_get(file, sizeof(file), "file", options) <= 0)
        snprintf(file, sizeof(file), "vexa-vlan%d.pcap", vlan->id);
    if (!backends->dump || backends->dump(vlan, "dump", name, file, len) < 0)
        return -2;
    return 0;
}

int net_option_apply(MonitorSink *mon, const char *type, const char *options)
{
    // "none" and "channel" are settled before the hub lookup, which would otherwise create hub 0
    // for them.
    if (!strcmp(type, "none")) {
        if (options[0]) {
            net_error_report(mon, "'none' takes no parameters\n");
            return -1;
        }
        return 0;
    }
    if (!strcmp(type, "channel"))
        return net_channel_apply(mon, options);

    typedef int ApplyFn(MonitorSink *, NetVlan *, const char *, const char *);
    static const struct {
        const char *type;
        ApplyFn *apply;
    } types[] = {
        {"nic", net_nic_apply},
        {"user", net_user_apply},
        {"tap", tap_apply},
        {"socket", socket_apply},
        {"dump", dump_apply},
    };
    ApplyFn *apply = nullptr;
    for (const auto &t : types)
        if (!strcmp(type, t.type))
            apply = t.apply;
    if (!apply) {
        net_error_report(mon, "Unknown network device: %s\n", type);
        return -1;
    }

    char buf[1024];
    int vlan_id = 0;
    // Without vlan= the client goes to hub 0.
    if (option_value_get(buf, sizeof(buf), "vlan", options) > 0)
        vlan_id = (int)strtol(buf, nullptr, 0);
    NetVlan *vlan = vlan_find_or_create(vlan_id, 1);
    char *name = nullptr;
    if (option_value_get(buf, sizeof(buf), "name", options) > 0)
        name = text_dup(buf);

    // -2: the set-up failed after its own message (or has no back-end yet).
    int ret = apply(mon, vlan, name, options);
    // The type functions only borrow name. Whatever needs it after they return must hold its own
    // copy, as the socket listener does.
    mem_free(name);
    if (ret == -2) {
        net_error_report(mon, "Could not initialize device '%s'\n", type);
        return -1;
    }
    // A result of 0 or more passes through unchanged, which is how the index of a new NIC reaches
    // the caller.
    return ret;
}

int net_option_parse(const char *text)
{
    char type[64];
    // For "tap,ifname=t0" type becomes "tap" and p ends up at "ifname=t0". Without a comma p stops
    // at the terminator and the options are empty.
    const char *p = option_copy_name(type, sizeof(type), text, ',');
    // Only the first 63 characters of an over-long word count.
    while (*p && *p != ',')
        p++;
    if (*p == ',')
        p++;
    return net_option_apply(nullptr, type, p);
}
