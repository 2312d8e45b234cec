// Command handlers of the monitor's own files, for the command table.
#pragma once
#include "monitor/monitor.h"

// Memory, ports and expressions (word-size code).
void do_memory_dump(MonitorConsole *mon, const MonitorArgs *args);
void do_physical_memory_dump(MonitorConsole *mon, const MonitorArgs *args);
void do_print(MonitorConsole *mon, const MonitorArgs *args);
void do_ioport_read(MonitorConsole *mon, const MonitorArgs *args);
void do_ioport_write(MonitorConsole *mon, const MonitorArgs *args);
void do_sum(MonitorConsole *mon, const MonitorArgs *args);
void do_memory_save(MonitorConsole *mon, const MonitorArgs *args);
void do_physical_memory_save(MonitorConsole *mon, const MonitorArgs *args);
// Key injection.
void do_sendkey(MonitorConsole *mon, const MonitorArgs *args);

// The machine as a whole.
void do_screendump(MonitorConsole *mon, const MonitorArgs *args);
void do_logfile(MonitorConsole *mon, const MonitorArgs *args);
void do_log(MonitorConsole *mon, const MonitorArgs *args);
void do_singlestep(MonitorConsole *mon, const MonitorArgs *args);
void do_stop(MonitorConsole *mon, const MonitorArgs *args);
void do_cont(MonitorConsole *mon, const MonitorArgs *args);
void do_system_reset(MonitorConsole *mon, const MonitorArgs *args);
void do_system_powerdown(MonitorConsole *mon, const MonitorArgs *args);
void do_mouse_move(MonitorConsole *mon, const MonitorArgs *args);
void do_mouse_button(MonitorConsole *mon, const MonitorArgs *args);
void do_mouse_set(MonitorConsole *mon, const MonitorArgs *args);
void do_boot_set(MonitorConsole *mon, const MonitorArgs *args);
void do_balloon(MonitorConsole *mon, const MonitorArgs *args);
void do_watchdog_action(MonitorConsole *mon, const MonitorArgs *args);
void do_getfd(MonitorConsole *mon, const MonitorArgs *args);
void do_closefd(MonitorConsole *mon, const MonitorArgs *args);
void do_wavcapture(MonitorConsole *mon, const MonitorArgs *args);
void do_stopcapture(MonitorConsole *mon, const MonitorArgs *args);
void info_version(MonitorConsole *mon);
void info_chardev(MonitorConsole *mon);
void info_history(MonitorConsole *mon);
void info_irq(MonitorConsole *mon);
void info_pic(MonitorConsole *mon);
void info_pci(MonitorConsole *mon);
void info_hpet(MonitorConsole *mon);
void info_jit(MonitorConsole *mon);
void info_kvm(MonitorConsole *mon);
void info_profile(MonitorConsole *mon);
void info_capture(MonitorConsole *mon);
void info_status(MonitorConsole *mon);
void info_pcmcia(MonitorConsole *mon);
void info_mice(MonitorConsole *mon);
void info_name(MonitorConsole *mon);
void info_uuid(MonitorConsole *mon);
void info_balloon(MonitorConsole *mon);
void info_vtree(MonitorConsole *mon);

// Block devices.
void do_commit(MonitorConsole *mon, const MonitorArgs *args);
void do_eject(MonitorConsole *mon, const MonitorArgs *args);
void do_change(MonitorConsole *mon, const MonitorArgs *args);
void info_block(MonitorConsole *mon);

// The VNC server and the access lists.
void monitor_change_vnc(MonitorConsole *mon, const char *target, const char *arg);
void info_vnc(MonitorConsole *mon);
void do_acl_show(MonitorConsole *mon, const MonitorArgs *args);
void do_acl_policy(MonitorConsole *mon, const MonitorArgs *args);
void do_acl_add(MonitorConsole *mon, const MonitorArgs *args);
void do_acl_remove(MonitorConsole *mon, const MonitorArgs *args);
void do_acl_reset(MonitorConsole *mon, const MonitorArgs *args);
void info_blockstats(MonitorConsole *mon);

// Snapshots.
struct BlockDevice;
void do_savevm(MonitorConsole *mon, const MonitorArgs *args);
void do_loadvm(MonitorConsole *mon, const MonitorArgs *args);
void do_delvm(MonitorConsole *mon, const MonitorArgs *args);
void info_snapshots(MonitorConsole *mon);
// The "loadvm" procedure: 0, or the error after its message (the VM then
// stays stopped when the state could not be loaded).
int snapshot_load(MonitorConsole *mon, const char *name);
// The first writable fixed drive, remembered once found; null when none.
BlockDevice *snapshot_vmstate_device(void);

// The CPUs (word-size code).
void do_cpu(MonitorConsole *mon, const MonitorArgs *args);
void do_nmi(MonitorConsole *mon, const MonitorArgs *args);
void do_mce(MonitorConsole *mon, const MonitorArgs *args);
void info_registers(MonitorConsole *mon);
void info_cpus(MonitorConsole *mon);
void info_tlb(MonitorConsole *mon);
void info_mem(MonitorConsole *mon);
void info_hovex(MonitorConsole *mon);
void info_numa(MonitorConsole *mon);
