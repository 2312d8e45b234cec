// The command and info tables, and the handlers of "help", "info" and "quit".
//
// A row wires its handler with .cmd (commands: console and argument slots)
// or .info (info sub-commands: console only). A row with neither prints
// "<word>: not available yet".
#include "monitor/monitor.h"
#include "monitor/monitor_handlers.h"
#include "monitor/gdbstub.h"
#include "vmstate/migration.h"
#include "net/net_monitor.h"
#include "hw/pc/pci_hotplug.h"
#include "hw/usb/usb.h"

#include "runtime/log.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

// Holds the two tables that map typed words to handlers, and prints help from the same rows. The
// "info" row of monitor_commands leads to do_info, which looks the next word up in
// monitor_info_commands and calls the handler found with the console alone. monitor_show_help and
// do_info both list through monitor_list_commands, so a new row documents itself. Each table ends
// with a row whose name is null, which is where the listing loop stops. The rows are constant, and
// no state is kept here between commands.
static void do_help(MonitorConsole *mon, const MonitorArgs *args);
// Declared ahead because the command table takes the addresses of these static handlers, whose
// bodies come after the tables they read.
static void do_info(MonitorConsole *mon, const MonitorArgs *args);
static void do_quit(MonitorConsole *mon, const MonitorArgs *args);

// args_type and the handler form a pair: a handler reads its slots by position, so reordering or
// adding letters means changing its indexes too. For "eject", "-fB" puts the flag in slot 0 and
// the device in slot 1, as do_eject reads them. An 'l' takes two slots: "lis" of "memsave" puts
// the address in slots 0 and 1, the size in 2 and the file name in 3. "iillll" of "mce" fills 2 +
// 4 * 2 = 10 slots, exactly MONITOR_MAX_HANDLER_SLOTS. A '?' marks the argument before it as
// optional; an absent string leaves null in its slot.
const MonitorCommand monitor_commands[] = {
    {.name = "help|?", .args_type = "s?", .cmd = do_help,
     .params = "[cmd]",
     .help = "show the help"},
    {.name = "commit", .args_type = "s", .cmd = do_commit, .params = "device|all",
     .help = "commit changes to the disk images (if -snapshot is used) or backing files"},
    {.name = "info", .args_type = "s?", .cmd = do_info,
     .params = "[subcommand]",
     .help = "show various information about the system state"},
    {.name = "q|quit", .args_type = "", .cmd = do_quit,
     .params = "",
     .help = "quit the emulator"},
    {.name = "eject", .args_type = "-fB", .cmd = do_eject, .params = "[-f] device",
     .help = "eject a removable medium (use -f to force it)"},
    {.name = "change", .args_type = "BFs?", .cmd = do_change, .params = "device filename [format]",
     .help = "change a removable medium, optional format"},
    {.name = "screendump", .args_type = "F", .cmd = do_screendump, .params = "filename",
     .help = "save screen into PPM image 'filename'"},
    {.name = "logfile", .args_type = "F", .cmd = do_logfile, .params = "filename",
     .help = "output logs to 'filename'"},
    {.name = "log", .args_type = "s", .cmd = do_log, .params = "item1[,...]",
     .help = "activate logging of the specified items to '/tmp/vexa.log'"},
    {.name = "savevm", .args_type = "s?", .cmd = do_savevm, .params = "[tag|id]",
     .help = "save a VM snapshot. If no tag or id are provided, a new snapshot is created"},
    {.name = "loadvm", .args_type = "s", .cmd = do_loadvm, .params = "tag|id",
     .help = "restore a VM snapshot from its tag or id"},
    {.name = "delvm", .args_type = "s", .cmd = do_delvm, .params = "tag|id",
     .help = "delete a VM snapshot from its tag or id"},
    {.name = "singlestep", .args_type = "s?", .cmd = do_singlestep, .params = "[on|off]",
     .help = "run emulation in singlestep mode or switch to normal mode"},
    {.name = "stop", .args_type = "", .cmd = do_stop, .params = "",
     .help = "stop emulation"},
    {.name = "c|cont", .args_type = "", .cmd = do_cont, .params = "",
     .help = "resume emulation"},
    {.name = "gdbserver", .args_type = "s?", .cmd = monitor_cmd_gdbserver, .params = "[device]",
     .help = "start gdbserver on given device (default 'tcp::1234'), stop with 'none'"},
    {.name = "x", .args_type = "/l", .cmd = do_memory_dump,
     .params = "/fmt addr",
     .help = "virtual memory dump starting at 'addr'"},
    {.name = "xp", .args_type = "/l", .cmd = do_physical_memory_dump,
     .params = "/fmt addr",
     .help = "physical memory dump starting at 'addr'"},
    {.name = "p|print", .args_type = "/l", .cmd = do_print,
     .params = "/fmt expr",
     .help = "print expression value (use $reg for CPU register access)"},
    {.name = "i", .args_type = "/ii.", .cmd = do_ioport_read,
     .params = "/fmt addr",
     .help = "I/O port read"},
    {.name = "o", .args_type = "/ii", .cmd = do_ioport_write,
     .params = "/fmt addr value",
     .help = "I/O port write"},
    {.name = "sendkey", .args_type = "si?", .cmd = do_sendkey,
     .params = "keys [hold_ms]",
     .help = "send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)"},
    {.name = "system_reset", .args_type = "", .cmd = do_system_reset, .params = "",
     .help = "reset the system"},
    {.name = "system_powerdown", .args_type = "", .cmd = do_system_powerdown, .params = "",
     .help = "send system power down event"},
    {.name = "sum", .args_type = "ii", .cmd = do_sum,
     .params = "addr size",
     .help = "compute the checksum of a memory region"},
    {.name = "usb_add", .args_type = "s", .cmd = usb_mon_usb_add, .params = "device",
     .help = "add USB device (e.g. 'host:bus.addr' or 'host:vendor_id:product_id')"},
    {.name = "usb_del", .args_type = "s", .cmd = usb_mon_usb_del, .params = "device",
     .help = "remove USB device 'bus.addr'"},
    {.name = "cpu", .args_type = "i", .cmd = do_cpu, .params = "index",
     .help = "set the default CPU"},
    {.name = "mouse_move", .args_type = "sss?", .cmd = do_mouse_move, .params = "dx dy [dz]",
     .help = "send mouse move events"},
    {.name = "mouse_button", .args_type = "i", .cmd = do_mouse_button, .params = "state",
     .help = "change mouse button state (1=L, 2=R, 4=M)"},
    {.name = "mouse_set", .args_type = "i", .cmd = do_mouse_set, .params = "index",
     .help = "set which mouse device receives events"},
    {.name = "wavcapture", .args_type = "si?i?i?", .cmd = do_wavcapture, .params = "path [frequency [bits [channels]]]",
     .help = "capture audio to a wave file (default frequency=44100 bits=16 channels=2)"},
    {.name = "stopcapture", .args_type = "i", .cmd = do_stopcapture, .params = "capture index",
     .help = "stop capture"},
    {.name = "memsave", .args_type = "lis", .cmd = do_memory_save,
     .params = "addr size file",
     .help = "save to disk virtual memory dump starting at 'addr' of size 'size'"},
    {.name = "pmemsave", .args_type = "lis", .cmd = do_physical_memory_save,
     .params = "addr size file",
     .help = "save to disk physical memory dump starting at 'addr' of size 'size'"},
    {.name = "boot_set", .args_type = "s", .cmd = do_boot_set, .params = "bootdevice",
     .help = "define new values for the boot device list"},
    {.name = "nmi", .args_type = "i", .cmd = do_nmi, .params = "cpu",
     .help = "inject an NMI on the given CPU"},
    {.name = "migrate", .args_type = "-ds", .cmd = do_migrate, .params = "[-d] uri",
     .help = "migrate to URI (using -d to not wait for completion)"},
    {.name = "migrate_cancel", .args_type = "", .cmd = do_migrate_cancel, .params = "",
     .help = "cancel the current VM migration"},
    {.name = "migrate_set_speed", .args_type = "s", .cmd = do_migrate_set_speed, .params = "value",
     .help = "set maximum speed (in bytes) for migrations"},
    {.name = "migrate_set_downtime", .args_type = "s", .cmd = do_migrate_set_downtime, .params = "value",
     .help = "set maximum tolerated downtime (in seconds) for migrations"},
    {.name = "drive_add", .args_type = "ss", .cmd = do_drive_add, .params = "[[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n[,unit=m][,media=d][index=i]\n[,cyls=c,heads=h,secs=s[,trans=t]]\n[snapshot=on|off][,cache=on|off]",
     .help = "add drive to PCI storage controller"},
    {.name = "pci_add", .args_type = "sss?", .cmd = do_pci_add, .params = "auto|[[<domain>:]<bus>:]<slot> nic|storage [[vlan=n][,macaddr=addr][,model=type]] [file=file][,if=type][,bus=nr]...",
     .help = "hot-add PCI device"},
    {.name = "pci_del", .args_type = "s", .cmd = do_pci_del, .params = "[[<domain>:]<bus>:]<slot>",
     .help = "hot remove PCI device"},
    {.name = "host_net_add", .args_type = "ss?", .cmd = net_mon_host_net_add, .params = "tap|user|socket|vde|dump [options]",
     .help = "add host VLAN client"},
    {.name = "host_net_remove", .args_type = "is", .cmd = net_mon_host_net_remove, .params = "vlan_id name",
     .help = "remove host VLAN client"},
    {.name = "hostfwd_add", .args_type = "ss?s?", .cmd = net_mon_hostfwd_add, .params = "[vlan_id name] [tcp|udp]:[hostaddr]:hostport-[guestaddr]:guestport",
     .help = "redirect TCP or UDP connections from host to guest (requires -net user)"},
    {.name = "hostfwd_remove", .args_type = "ss?s?", .cmd = net_mon_hostfwd_remove, .params = "[vlan_id name] [tcp|udp]:[hostaddr]:hostport",
     .help = "remove host-to-guest TCP or UDP redirection"},
    {.name = "balloon", .args_type = "i", .cmd = do_balloon, .params = "target",
     .help = "request VM to change it's memory allocation (in MB)"},
    {.name = "set_link", .args_type = "ss", .cmd = net_mon_set_link, .params = "name up|down",
     .help = "change the link status of a network adapter"},
    {.name = "watchdog_action", .args_type = "s", .cmd = do_watchdog_action, .params = "[reset|shutdown|poweroff|pause|debug|none]",
     .help = "change watchdog action"},
    {.name = "acl_show", .args_type = "s", .cmd = do_acl_show, .params = "aclname",
     .help = "list rules in the access control list"},
    {.name = "acl_policy", .args_type = "ss", .cmd = do_acl_policy, .params = "aclname allow|deny",
     .help = "set default access control list policy"},
    {.name = "acl_add", .args_type = "sssi?", .cmd = do_acl_add, .params = "aclname match allow|deny [index]",
     .help = "add a match rule to the access control list"},
    {.name = "acl_remove", .args_type = "ss", .cmd = do_acl_remove, .params = "aclname match",
     .help = "remove a match rule from the access control list"},
    {.name = "acl_reset", .args_type = "s", .cmd = do_acl_reset, .params = "aclname",
     .help = "reset the access control list"},
    {.name = "mce", .args_type = "iillll", .cmd = do_mce, .params = "cpu bank status mcgstatus addr misc",
     .help = "inject a MCE on the given CPU"},
    {.name = "getfd", .args_type = "s", .cmd = do_getfd, .params = "getfd name",
     .help = "receive a file descriptor via SCM rights and assign it a name"},
    {.name = "closefd", .args_type = "s", .cmd = do_closefd, .params = "closefd name",
     .help = "close a file descriptor previously passed via SCM rights"},

    {.name = nullptr},
};
// The count includes the closing null row: 59 commands make 60 elements. monitor.h declares the
// table without a bound, so code elsewhere cannot take its size and has only the constant; adding
// or removing a row without changing MONITOR_COMMAND_ROWS stops the build here.
static_assert(std::size(monitor_commands) == MONITOR_COMMAND_ROWS + 1);

// Handlers in this table get only the console, so args_type and params are empty throughout, and a
// report that needs an argument does not fit here. .cmd is left out of the rows and is therefore
// null. "migrate" and "balloon" also name rows of the command table without clashing, because a
// lookup is given one table: "info balloon" runs info_balloon, while "balloon 256" belongs to
// do_balloon. The order of rows is the order of the listing.
const MonitorCommand monitor_info_commands[] = {
    {.name = "version", .args_type = "", .info = info_version, .params = "", .help = "show the version of VEXA"},
    {.name = "network", .args_type = "", .info = net_mon_info_network, .params = "", .help = "show the network state"},
    {.name = "chardev", .args_type = "", .info = info_chardev, .params = "", .help = "show the character devices"},
    {.name = "block", .args_type = "", .info = info_block, .params = "", .help = "show the block devices"},
    {.name = "blockstats", .args_type = "", .info = info_blockstats, .params = "", .help = "show block device statistics"},
    {.name = "registers", .args_type = "", .info = info_registers, .params = "", .help = "show the cpu registers"},
    {.name = "cpus", .args_type = "", .info = info_cpus, .params = "", .help = "show infos for each CPU"},
    {.name = "history", .args_type = "", .info = info_history, .params = "", .help = "show the command line history"},
    {.name = "irq", .args_type = "", .info = info_irq, .params = "", .help = "show the interrupts statistics (if available)"},
    {.name = "pic", .args_type = "", .info = info_pic, .params = "", .help = "show i8259 (PIC) state"},
    {.name = "pci", .args_type = "", .info = info_pci, .params = "", .help = "show PCI info"},
    {.name = "tlb", .args_type = "", .info = info_tlb, .params = "", .help = "show virtual to physical memory mappings"},
    {.name = "mem", .args_type = "", .info = info_mem, .params = "", .help = "show the active virtual memory mappings"},
    {.name = "hpet", .args_type = "", .info = info_hpet, .params = "", .help = "show state of HPET"},
    {.name = "jit", .args_type = "", .info = info_jit, .params = "", .help = "show dynamic compiler info"},
    {.name = "hovex", .args_type = "", .info = info_hovex, .params = "", .help = "show HOVEX information"},
    {.name = "kvm", .args_type = "", .info = info_kvm, .params = "", .help = "show KVM information"},
    {.name = "numa", .args_type = "", .info = info_numa, .params = "", .help = "show NUMA information"},
    {.name = "usb", .args_type = "", .info = usb_mon_info_usb, .params = "", .help = "show guest USB devices"},
    {.name = "usbhost", .args_type = "", .info = usb_mon_info_usbhost, .params = "", .help = "show host USB devices"},
    {.name = "profile", .args_type = "", .info = info_profile, .params = "", .help = "show profiling information"},
    {.name = "capture", .args_type = "", .info = info_capture, .params = "", .help = "show capture information"},
    {.name = "snapshots", .args_type = "", .info = info_snapshots, .params = "", .help = "show the currently saved VM snapshots"},
    {.name = "status", .args_type = "", .info = info_status, .params = "", .help = "show the current VM status (running|paused)"},
    {.name = "pcmcia", .args_type = "", .info = info_pcmcia, .params = "", .help = "show guest PCMCIA status"},
    {.name = "mice", .args_type = "", .info = info_mice, .params = "", .help = "show which guest mouse is receiving events"},
    {.name = "vnc", .args_type = "", .info = info_vnc, .params = "", .help = "show the vnc server status"},
    {.name = "name", .args_type = "", .info = info_name, .params = "", .help = "show the current VM name"},
    {.name = "uuid", .args_type = "", .info = info_uuid, .params = "", .help = "show the current VM UUID"},
    {.name = "usernet", .args_type = "", .info = net_mon_info_usernet, .params = "", .help = "show user network stack connection states"},
    {.name = "migrate", .args_type = "", .info = info_migrate, .params = "", .help = "show migration status"},
    {.name = "balloon", .args_type = "", .info = info_balloon, .params = "", .help = "show balloon information"},
    {.name = "vtree", .args_type = "", .info = info_vtree, .params = "", .help = "show device tree"},
    {.name = nullptr},
};
// 33 reports and the null row make 34 elements, so MONITOR_INFO_ROWS has to change together with
// the table. Dropping the null row would also fail here, before a loop could run past the end.
static_assert(std::size(monitor_info_commands) == MONITOR_INFO_ROWS + 1);

// Prints prefix, name, params and help for a row: with "info " the row "pci" gives "info pci  --
// show PCI info", where the two spaces surround its empty params. A null name selects every row;
// otherwise the name field has to equal it. The table must end in a null name, since no length is
// passed. params may hold line breaks, as in "drive_add", whose entry spreads over five lines.
void monitor_list_commands(MonitorConsole *mon, const char *prefix, const MonitorCommand *table,
                           const char *name)
{
    for (const MonitorCommand *c = table; c->name; c++) {
        // The null test comes first, as strcmp must not get a null pointer.
        if (!name || !strcmp(name, c->name))
            monitor_print(mon, "%s%s %s -- %s\n", prefix, c->name, c->params, c->help);
    }
}

// Slot 0 is null when "help" is typed alone, thanks to the "s?" of its row, and that null is
// passed on as the request for every command.
static void do_help(MonitorConsole *mon, const MonitorArgs *args)
{
    monitor_show_help(mon, monitor_arg_str(args, 0));
}

// Takes a plain name rather than argument slots, so a caller needs no MonitorArgs to show help.
// "info" gives the sub-command listing, "log" gives its row plus the log items, and other names go
// to the command table only.
void monitor_show_help(MonitorConsole *mon, const char *name)
{
    if (name && !strcmp(name, "info")) {
        monitor_list_commands(mon, "info ", monitor_info_commands, nullptr);
        // Without this return the "info" row of the command table would follow the sub-commands.
        return;
    }
    monitor_list_commands(mon, "", monitor_commands, name);
    // The row for "log" says only item1[,...], so the item names are added here. They come from
    // log_items, and an item added there shows up without a change in this function.
    if (name && !strcmp(name, "log")) {
        monitor_print(mon, "Log items (comma separated):\n");
        monitor_print(mon, "%-10s %s\n", "none", "remove all logs");
        // log_items is closed by an entry with mask 0, so an item with a zero mask would cut the
        // listing short.
        for (const LogItem *item = log_items; item->mask; item++)
            monitor_print(mon, "%-10s %s\n", item->name, item->help);
    }
}

// Runs one report. A missing word and an unknown one end the same way, with the full listing
// instead of an error: "info" and "info xyz" print the same text as "help info". A known word
// gives its report, or a notice when its row has no handler.
static void do_info(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *name = monitor_arg_str(args, 0);
    // name is tested before the lookup, so monitor_find_command is not handed null here. The match
    // is exact: "info blocks" does not find "block" and falls through to the listing.
    const MonitorCommand *c = name ? monitor_find_command(monitor_info_commands, name) : nullptr;
    if (!c) {
        monitor_list_commands(mon, "info ", monitor_info_commands, nullptr);
        return;
    }
    // A row may lack a handler, and calling a null pointer would crash. c is set only when name
    // was, so the message can print name.
    if (c->info)
        c->info(mon);
    else
        monitor_print(mon, "%s: not available yet\n", name);
}

// The row of this command has an empty type string, so args carries nothing and is not read. It
// acts at once, without asking the user to confirm.
static void do_quit(MonitorConsole *mon, const MonitorArgs *args)
{
    // exit does not return: it runs the functions registered with atexit and the destructors of
    // static objects, then ends the process with status 0. Clean-up that has to happen on "quit"
    // must hang on one of those or come before this call.
    exit(0);
}
