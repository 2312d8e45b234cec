// Network monitor commands: host back-ends, link state, listings, host forwards
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "net/net_monitor.h"
#include "runtime/cutils.h"

// Carries out the monitor's network commands: adding and removing host back-ends, switching links,
// listing hubs and managing the host forwards of user-mode stacks. The net_mon_ functions at the
// end unpack console arguments by position and pass them to the net_cmd_ functions, which do the
// work on a plain MonitorSink. Commands that name a client look it up first, on one hub or across
// all of them, and stop after a message when it is missing. The forwarding commands resolve their
// arguments to a stack before the rule itself is parsed.
static int is_host_model(const char *model)
{
    static const char *const kinds[] = {"tap", "socket", "dump", "user"};
    // The comparison stops at the length of the kind, so "tap" and "tap0" both match, while "nic"
    // and "channel" do not.
    for (const char *k : kinds)
        if (!strncmp(model, k, strlen(k)))
            return 1;
    return 0;
}

void net_cmd_host_net_add(MonitorSink *mon, const char *type, const char *options)
{
    if (!is_host_model(type)) {
        monitor_print(mon, "invalid host network device %s\n", type);
        return;
    }
    // With a monitor given, errors are printed there and come back as -1 instead of ending the
    // program. A null options becomes an empty text because the option code reads its first
    // character.
    if (net_option_apply(mon, type, options ? options : "") < 0)
        monitor_print(mon, "adding host network device %s failed\n", type);
}

// The client named name on hub vlan_id, after the message when missing.
static NetClient *find_on_vlan(MonitorSink *mon, int vlan_id, const char *name)
{
    NetVlan *vlan = vlan_find_or_create(vlan_id, 0);
    if (!vlan) {
        monitor_print(mon, "unknown VLAN %d\n", vlan_id);
        return nullptr;
    }
    // Names are compared on this hub only; if two clients share one, the earlier created is found.
    for (NetClient *c = vlan->first_client; c; c = c->next)
        if (!strcmp(c->name, name))
            return c;
    monitor_print(mon, "can't find device %s on VLAN %d\n", name, vlan_id);
    return nullptr;
}

void net_cmd_host_net_remove(MonitorSink *mon, int vlan_id, const char *name)
{
    NetClient *nc = find_on_vlan(mon, vlan_id, name);
    if (!nc)
        return;
    // The lookup finds any client of the hub, guest NICs included, so the model is checked before
    // anything is removed.
    if (!is_host_model(nc->model)) {
        monitor_print(mon, "invalid host network device %s\n", name);
        return;
    }
    // This runs the client's cleanup and frees it, so nc is invalid afterwards.
    vlan_client_remove(nc);
}

void net_cmd_set_link(MonitorSink *mon, const char *name, const char *status)
{
    // This command takes no hub number, so the name is searched on all hubs and the first match is
    // used.
    NetClient *nc = vlan_client_by_name(name);
    if (!nc) {
        monitor_print(mon, "could not find network device '%s'\n", name);
        return;
    }
    if (!strcmp(status, "up"))
        nc->link_down = 0;
    else if (!strcmp(status, "down"))
        nc->link_down = 1;
    else
        monitor_print(mon, "invalid link status '%s'; only 'up' or 'down' valid\n", status);
    if (nc->link_changed)
        nc->link_changed(nc);
}

void net_cmd_info_network(MonitorSink *mon)
{
    for (NetVlan *v = first_vlan; v; v = v->next) {
        monitor_print(mon, "VLAN %d devices:\n", v->id);
        for (NetClient *c = v->first_client; c; c = c->next)
            monitor_print(mon, "  %s: %s\n", c->name, c->info_str);
    }
}

// The stack and the rule the arguments name; null after the message.
static UserNetLink *usernet_find_for_monitor(MonitorSink *mon, const char *a1, const char *a2,
                                             const char *a3, const char **rule)
{
    if (!a2) {
        *rule = a1;
        // The rule alone goes to the first stack created. Without one, the null list head doubles
        // as the error result.
        if (!usernet_links)
            monitor_print(mon, "user mode network stack not in use\n");
        return usernet_links;
    }
    *rule = a3;
    // Base 0 also accepts hexadecimal such as "0x2"; text that is no number gives hub 0.
    int vlan_id = (int)strtol(a1, nullptr, 0);
    NetClient *nc = find_on_vlan(mon, vlan_id, a2);
    if (!nc)
        return nullptr;
    // The cast below fits only a "user" client: socket and dump clients keep records of other
    // types in opaque. The whole model name must therefore match, not just a prefix.
    if (strcmp(nc->model, "user")) {
        monitor_print(mon, "invalid device specified\n");
        return nullptr;
    }
    return static_cast<UserNetLink *>(nc->opaque);
}

void net_cmd_hostfwd_add(MonitorSink *mon, const char *a1, const char *a2, const char *a3)
{
    // Two arguments name a hub and a client but no rule, which would hand a null rule to the
    // parser.
    if (a2 && !a3) {
        net_error_report(mon, "invalid host forwarding rule '%s'\n", "");
        return;
    }
    const char *rule;
    UserNetLink *link = usernet_find_for_monitor(mon, a1, a2, a3, &rule);
    if (link)
        usernet_hostfwd_parse(link, mon, rule, 0);
}

// "[tcp|udp]:[hostaddr]:hostport"; 0 on bad syntax.
static int parse_remove_rule(const char *rule, int *udp, uint32_t *addr, int *port)
{
    const char *colon = strchr(rule, ':');
    if (!colon)
        return 0;
    size_t n = (size_t)(colon - rule);
    if (n == 0 || (n == 3 && !strncmp(rule, "tcp", 3)))
        *udp = 0;
    else if (n == 3 && !strncmp(rule, "udp", 3))
        *udp = 1;
    else
        return 0;
    const char *p = colon + 1;
    const char *colon2 = strchr(p, ':');
    if (!colon2)
        return 0;
    char buf[256];
    n = (size_t)(colon2 - p);
    // One byte stays free for the terminator; longer text is refused rather than cut.
    if (n > sizeof(buf) - 1)
        return 0;
    memcpy(buf, p, n);
    buf[n] = '\0';
    *addr = 0;
    struct in_addr a;
    // An empty address leaves *addr at 0, so "::8080" means TCP, address 0, port 8080. inet_pton
    // stores network order, which forward_remove expects.
    if (buf[0]) {
        if (inet_pton(AF_INET, buf, &a) != 1)
            return 0;
        *addr = a.s_addr;
    }
    p = colon2 + 1;
    // strtol would turn an empty port into 0 without complaint, so it is refused here.
    if (!*p)
        return 0;
    char *end;
    long v = strtol(p, &end, 10);
    // *end catches trailing text such as "80x"; the range test runs on the long, before the value
    // is narrowed to int.
    if (*end || v < 0 || v > 65535)
        return 0;
    *port = (int)v;
    return 1;
}

void net_cmd_hostfwd_remove(MonitorSink *mon, const char *a1, const char *a2, const char *a3)
{
    if (a2 && !a3) {
        monitor_print(mon, "invalid format\n");
        return;
    }
    const char *rule;
    UserNetLink *link = usernet_find_for_monitor(mon, a1, a2, a3, &rule);
    if (!link)
        return;
    int udp, port;
    uint32_t addr;
    if (!parse_remove_rule(rule, &udp, &addr, &port)) {
        monitor_print(mon, "invalid format\n");
        return;
    }
    const UserNetOps *ops = usernet_ops_current();
    // A stack table without forward_remove ends in the same "not found" message as an unknown
    // rule.
    int ret = ops->forward_remove ? ops->forward_remove(link->stack, udp, addr, port) : -1;
    monitor_print(mon, "host forwarding rule for %s %s\n", rule, ret < 0 ? "not found" : "removed");
}

void net_cmd_info_usernet(MonitorSink *mon)
{
    for (UserNetLink *l = usernet_links; l; l = l->next) {
        monitor_print(mon, "VLAN %d (%s):\n", l->vc->vlan->id, l->vc->name);
        // The heading above is printed for each stack even if the installed table cannot list
        // connections.
        if (usernet_ops_current()->connection_table)
            usernet_ops_current()->connection_table(l->stack, mon);
    }
}

// ---- Table rows ------------------------------------------------------------------------------

void net_mon_host_net_add(MonitorConsole *mon, const MonitorArgs *args)
{
    net_cmd_host_net_add(mon, monitor_arg_str(args, 0), monitor_arg_str(args, 1));
}

void net_mon_host_net_remove(MonitorConsole *mon, const MonitorArgs *args)
{
    // The hub is read as a number here, while the forwarding commands below take it as text.
    net_cmd_host_net_remove(mon, monitor_arg_int(args, 0), monitor_arg_str(args, 1));
}

void net_mon_hostfwd_add(MonitorConsole *mon, const MonitorArgs *args)
{
    // Position 0 holds either a whole rule or a hub number, so it stays text until
    // usernet_find_for_monitor decides by whether a2 is null.
    net_cmd_hostfwd_add(mon, monitor_arg_str(args, 0), monitor_arg_str(args, 1),
                        monitor_arg_str(args, 2));
}

void net_mon_hostfwd_remove(MonitorConsole *mon, const MonitorArgs *args)
{
    net_cmd_hostfwd_remove(mon, monitor_arg_str(args, 0), monitor_arg_str(args, 1),
                           monitor_arg_str(args, 2));
}

void net_mon_set_link(MonitorConsole *mon, const MonitorArgs *args)
{
    net_cmd_set_link(mon, monitor_arg_str(args, 0), monitor_arg_str(args, 1));
}

void net_mon_info_network(MonitorConsole *mon) { net_cmd_info_network(mon); }
void net_mon_info_usernet(MonitorConsole *mon) { net_cmd_info_usernet(mon); }
