// Monitor commands and reports about the machine as a whole: run state,
// system requests, the debug log, mouse, boot order, balloon, watchdog,
// named descriptors, audio captures, and the reports other subsystems print.
#include "monitor/monitor_handlers.h"

#include "display/console.h"
#include "hw/pc/i8259.h"
#include "hw/bus/pci.h"
#include "hw/bus/vdev.h"
#include "hw/pc/watchdog_select.h"
#include "engine/exec.h"
#include "monitor/line_editor.h"
#include "runtime/chardev.h"
#include "runtime/input.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

MonitorCapture *monitor_captures;
static int mouse_button_state;

// ---- Commands -----------------------------------------------------------------

void do_screendump(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *path = monitor_arg_str(args, 0);
    // The adapters report a file they cannot create only on standard
    // error: the user at the monitor learns it here.
    FILE *f = fopen(path, "wb");
    if (!f) {
        monitor_print(mon, "could not open '%s': %s\n", path, strerror(errno));
        return;
    }
    fclose(f);
    console_hw_screen_dump(path);
}

void do_logfile(MonitorConsole *mon, const MonitorArgs *args)
{
    log_set_filename(monitor_arg_str(args, 0));
}

void do_log(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *items = monitor_arg_str(args, 0);
    int mask = 0;
    if (strcmp(items, "none")) {
        mask = log_parse_items(items);
        if (!mask) {
            monitor_show_help(mon, "log");
            return;
        }
    }
    log_set_mask(mask);
}

void do_singlestep(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *option = monitor_arg_str(args, 0);
    if (!option || !strcmp(option, "on"))
        singlestep = 1;
    else if (!strcmp(option, "off"))
        singlestep = 0;
    else
        monitor_print(mon, "unexpected option %s\n", option);
}

void do_stop(MonitorConsole *mon, const MonitorArgs *args)
{
    vm_pause(0x10000);
}

void do_system_reset(MonitorConsole *mon, const MonitorArgs *args)
{
    request_reset();
}

void do_system_powerdown(MonitorConsole *mon, const MonitorArgs *args)
{
    request_powerdown();
}

void do_mouse_move(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *dz = monitor_arg_str(args, 2);
    mouse_send_event((int)strtol(monitor_arg_str(args, 0), nullptr, 0),
                     (int)strtol(monitor_arg_str(args, 1), nullptr, 0), dz ? (int)strtol(dz, nullptr, 0) : 0,
                     mouse_button_state);
}

void do_mouse_button(MonitorConsole *mon, const MonitorArgs *args)
{
    mouse_button_state = monitor_arg_int(args, 0);
    mouse_send_event(0, 0, 0, mouse_button_state);
}

void do_mouse_set(MonitorConsole *mon, const MonitorArgs *args)
{
    monitor_cmd_mouse_set(mon, monitor_arg_int(args, 0));
}

void do_boot_set(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *order = monitor_arg_str(args, 0);
    int r = boot_order_change(order);
    if (r == 0)
        monitor_print(mon, "boot device list now set to %s\n", order);
    else if (r > 0)
        monitor_print(mon, "setting boot device list failed\n");
    else
        monitor_print(mon, "no function defined to set boot device list for this architecture\n");
}

// The hook takes a 32-bit byte count: a larger target asks for the most it
// can express instead of wrapping to a small one.
void do_balloon(MonitorConsole *mon, const MonitorArgs *args)
{
    uint64_t bytes = (uint64_t)(uint32_t)monitor_arg_int(args, 0) << 20;
    if (bytes > 0xfff00000u)
        bytes = 0xfff00000u;
    balloon_request((uint32_t)bytes);
}

void do_watchdog_action(MonitorConsole *mon, const MonitorArgs *args)
{
    monitor_cmd_watchdog_action(mon, monitor_arg_str(args, 0));
}

void do_getfd(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *name = monitor_arg_str(args, 0);
    int passed = chardev_get_passed_fd(mon->chardev);
    if (passed == -1) {
        monitor_print(mon, "getfd: no file descriptor supplied via SCM_RIGHTS\n");
        return;
    }
    if (name[0] >= '0' && name[0] <= '9') {
        monitor_print(mon, "getfd: monitor names may not begin with a number\n");
        return;
    }
    int fd = dup(passed);
    if (fd < 0) {
        monitor_print(mon, "Failed to dup() file descriptor: %s\n", strerror(errno));
        return;
    }
    for (NamedFd *e = mon->named_fds; e; e = e->next) {
        if (!strcmp(e->name, name)) {
            close(e->fd);
            e->fd = fd;
            return;
        }
    }
    NamedFd *e = (NamedFd *)calloc(1, sizeof(NamedFd));
    e->name = strdup(name);
    e->fd = fd;
    e->next = mon->named_fds;
    mon->named_fds = e;
}

void do_closefd(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *name = monitor_arg_str(args, 0);
    int fd = monitor_take_named_fd(mon, name);
    if (fd < 0) {
        monitor_print(mon, "Failed to find file descriptor named %s\n", name);
        return;
    }
    close(fd);
}

enum { CAPTURE_FREQ = 44100, CAPTURE_BITS = 16, CAPTURE_CHANNELS = 2 };

void do_wavcapture(MonitorConsole *mon, const MonitorArgs *args)
{
    // Slots: path, then a presence flag and a value for each optional number.
    int freq = monitor_arg_int(args, 1) ? monitor_arg_int(args, 2) : CAPTURE_FREQ;
    int bits = monitor_arg_int(args, 3) ? monitor_arg_int(args, 4) : CAPTURE_BITS;
    int channels = monitor_arg_int(args, 5) ? monitor_arg_int(args, 6) : CAPTURE_CHANNELS;
    MonitorCapture *c = (MonitorCapture *)calloc(1, sizeof(MonitorCapture));
    if (wavcap_open(&c->entry, monitor_arg_str(args, 0), freq, bits, channels) < 0) {
        monitor_print(mon, "Faied to add wave capture\n");
        free(c);
        return;
    }
    c->next = monitor_captures;
    monitor_captures = c;
}

void do_stopcapture(MonitorConsole *mon, const MonitorArgs *args)
{
    int index = monitor_arg_int(args, 0);
    if (index < 0)
        return;
    MonitorCapture **link = &monitor_captures;
    for (int i = 0; *link && i < index; i++)
        link = &(*link)->next;
    MonitorCapture *c = *link;
    if (!c)
        return;
    c->entry.destroy(c->entry.opaque);
    *link = c->next;
    free(c);
}

// ---- Reports --------------------------------------------------------------------

void info_version(MonitorConsole *mon)
{
    monitor_print(mon, "%s\n", "0.11.0");
}

static void print_on_console(MonitorConsole *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprint(mon, fmt, ap);
    va_end(ap);
}

void info_chardev(MonitorConsole *mon)
{
    monitor_info_chardev(mon, print_on_console);
}

void info_history(MonitorConsole *mon)
{
    if (!mon->editor)
        return;
    for (int n = 0;; n++) {
        const char *line = line_editor_history_entry(mon->editor, n);
        if (!line)
            break;
        monitor_print(mon, "%d: '%s'\n", n, line);
    }
}

void info_irq(MonitorConsole *mon)
{
    pic_irq_statistics_info(mon);
}

void info_pic(MonitorConsole *mon)
{
    pic_info_print(mon);
}

void info_pci(MonitorConsole *mon)
{
    pci_info_show(mon);
}

void info_hpet(MonitorConsole *mon)
{
    monitor_print(mon, "HPET is %s by VEXA\n", hpet_disabled ? "disabled" : "enabled");
}

void info_jit(MonitorConsole *mon)
{
    dump_block_cache_stats((FILE *)static_cast<MonitorSink *>(mon), monitor_print_cb);
}

void info_kvm(MonitorConsole *mon)
{
    monitor_print(mon, "kvm support: not compiled\n");
}

void info_profile(MonitorConsole *mon)
{
    monitor_print(mon, "Internal profiler not compiled\n");
}

void info_capture(MonitorConsole *mon)
{
    int i = 0;
    for (MonitorCapture *c = monitor_captures; c; c = c->next, i++) {
        monitor_print(mon, "[%d]: ", i);
        c->entry.info(c->entry.opaque);
    }
}

void info_status(MonitorConsole *mon)
{
    if (!vm_run_flag)
        monitor_print(mon, "VM status: paused\n");
    else if (singlestep)
        monitor_print(mon, "VM status: running (single step mode)\n");
    else
        monitor_print(mon, "VM status: running\n");
}

void info_pcmcia(MonitorConsole *mon)
{
    monitor_info_pcmcia(mon);
}

void info_mice(MonitorConsole *mon)
{
    monitor_info_mice(mon);
}

void info_name(MonitorConsole *mon)
{
    if (guest_name)
        monitor_print(mon, "%s\n", guest_name);
}

void info_uuid(MonitorConsole *mon)
{
    const uint8_t *u = machine_uuid;
    monitor_print(mon,
                  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx\n",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                  u[15]);
}

void info_balloon(MonitorConsole *mon)
{
    uint64_t actual = balloon_query();
    if (actual)
        monitor_print(mon, "balloon: actual=%d\n", (int)(actual >> 20));
    else
        monitor_print(mon, "Ballooning not activated in VM\n");
}

void info_vtree(MonitorConsole *mon)
{
    vdev_info_tree(mon);
}
