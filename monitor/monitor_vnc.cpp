// Monitor commands of the VNC server and the access lists: "change vnc",
// "info vnc", "acl_show", "acl_policy", "acl_add", "acl_remove", "acl_reset".
#include "monitor/monitor_handlers.h"

#include "display/acl.h"
#include "display/vnc.h"

#include <cstring>

static void set_vnc_password(MonitorConsole *mon, const char *password)
{
    if (vnc_set_password(nullptr, password) < 0)
        monitor_print(mon, "could not set VNC server password\n");
}

// An empty answer at the prompt is more often a stray key than a wish to
// open the server to everyone: the password stays. Removing it takes the
// explicit empty argument.
static void vnc_password_entered(MonitorConsole *mon, const char *password)
{
    if (!password[0]) {
        monitor_print(mon, "empty answer: VNC password unchanged "
                           "(change vnc password \"\" removes it)\n");
        return;
    }
    set_vnc_password(mon, password);
}

void monitor_change_vnc(MonitorConsole *mon, const char *target, const char *arg)
{
    if (!strcmp(target, "passwd") || !strcmp(target, "password")) {
        if (arg) {
            char password[9];
            strncpy(password, arg, 8);
            password[8] = 0;
            set_vnc_password(mon, password);
        } else if (monitor_read_password(mon, vnc_password_entered) < 0) {
            monitor_print(mon, "terminal does not support password prompting\n");
        }
        return;
    }
    if (vnc_open_display(nullptr, target) < 0)
        monitor_print(mon, "could not start VNC server on %s\n", target);
}

void info_vnc(MonitorConsole *mon)
{
    vnc_show_info(mon);
}

static AccessList *find_list(MonitorConsole *mon, const char *name)
{
    AccessList *acl = acl_lookup(name);
    if (!acl)
        monitor_print(mon, "acl: unknown list '%s'\n", name);
    return acl;
}

// 1 deny, 0 allow, -1 after the message.
static int policy_word(MonitorConsole *mon, const char *word)
{
    if (!strcmp(word, "allow"))
        return 0;
    if (!strcmp(word, "deny"))
        return 1;
    monitor_print(mon, "acl: unknown policy '%s', expected 'deny' or 'allow'\n", word);
    return -1;
}

void do_acl_show(MonitorConsole *mon, const MonitorArgs *args)
{
    AccessList *acl = find_list(mon, monitor_arg_str(args, 0));
    if (!acl)
        return;
    monitor_print(mon, "policy: %s\n", acl->default_deny ? "deny" : "allow");
    int i = 1;
    for (AccessRule *r = acl->first; r; r = r->next, i++)
        monitor_print(mon, "%d: %s %s\n", i, r->deny ? "deny" : "allow", r->match);
}

void do_acl_policy(MonitorConsole *mon, const MonitorArgs *args)
{
    AccessList *acl = find_list(mon, monitor_arg_str(args, 0));
    if (!acl)
        return;
    int deny = policy_word(mon, monitor_arg_str(args, 1));
    if (deny < 0)
        return;
    acl->default_deny = deny;
    monitor_print(mon, "acl: policy set to '%s'\n", deny ? "deny" : "allow");
}

void do_acl_add(MonitorConsole *mon, const MonitorArgs *args)
{
    AccessList *acl = find_list(mon, monitor_arg_str(args, 0));
    if (!acl)
        return;
    int deny = policy_word(mon, monitor_arg_str(args, 2));
    if (deny < 0)
        return;
    const char *match = monitor_arg_str(args, 1);
    int r = monitor_arg_int(args, 3) ? acl_insert_rule(acl, deny, match, monitor_arg_int(args, 4))
                                  : acl_add_rule(acl, deny, match);
    if (r < 0)
        monitor_print(mon, "acl: unable to add acl entry\n");
    else
        monitor_print(mon, "acl: added rule at position %d\n", r);
}

void do_acl_remove(MonitorConsole *mon, const MonitorArgs *args)
{
    AccessList *acl = find_list(mon, monitor_arg_str(args, 0));
    if (!acl)
        return;
    int r = acl_drop_rule(acl, monitor_arg_str(args, 1));
    if (r < 0)
        monitor_print(mon, "acl: no matching acl entry\n");
    else
        monitor_print(mon, "acl: removed rule at position %d\n", r);
}

void do_acl_reset(MonitorConsole *mon, const MonitorArgs *args)
{
    AccessList *acl = find_list(mon, monitor_arg_str(args, 0));
    if (!acl)
        return;
    acl_clear(acl);
    monitor_print(mon, "acl: removed all rules\n");
}
