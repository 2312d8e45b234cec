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
