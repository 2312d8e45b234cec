// The network rows of the monitor's command and info tables.
#pragma once
#include "monitor/monitor.h"

void net_mon_host_net_add(MonitorConsole *mon, const MonitorArgs *args);
void net_mon_host_net_remove(MonitorConsole *mon, const MonitorArgs *args);
void net_mon_hostfwd_add(MonitorConsole *mon, const MonitorArgs *args);
void net_mon_hostfwd_remove(MonitorConsole *mon, const MonitorArgs *args);
void net_mon_set_link(MonitorConsole *mon, const MonitorArgs *args);
void net_mon_info_network(MonitorConsole *mon);
void net_mon_info_usernet(MonitorConsole *mon);
