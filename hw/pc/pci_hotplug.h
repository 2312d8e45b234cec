// PCI and drive hot-plug: the monitor's pci_add, pci_del and drive_add, and
// the clean-up of an ejected function's drives and NICs.
#pragma once

struct MonitorSink;
struct MonitorConsole;
struct MonitorArgs;

// A drive from an option text: the drive-table index, or -1 with nothing left behind.
int drive_add_from_text(const char *text);

void monitor_pci_add(MonitorSink *mon, const char *addr, const char *type, const char *opts);
void monitor_pci_del(MonitorSink *mon, const char *addr);
void monitor_drive_add(MonitorSink *mon, const char *addr, const char *opts);

// Drives whose block device belongs to a device that match(owner, device)
// accepts, once their pending requests are done; NIC entries likewise.
void hotplug_destroy_drives(int (*match)(void *owner, void *device), void *device);
void hotplug_destroy_nics(int (*match)(void *owner, void *device), void *device);
// Fills acpi_eject_hooks.
void pci_hotplug_install(void);

// Monitor table rows.
void do_pci_add(MonitorConsole *mon, const MonitorArgs *args);
void do_pci_del(MonitorConsole *mon, const MonitorArgs *args);
void do_drive_add(MonitorConsole *mon, const MonitorArgs *args);
