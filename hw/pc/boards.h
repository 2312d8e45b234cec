// Machine descriptors and the PC machines.
#pragma once
#include <cstdint>

// A compatibility row: a property value given to every device of one kind.
// A list ends with a row whose driver is nullptr.
struct PropertyOverride {
    const char *driver; // device kind name
    const char *property;
    const char *value;
};

typedef void MachineInit(uint64_t ram_size, const char *boot_order, const char *kernel_file,
                         const char *kernel_cmdline, const char *initrd_file,
                         const char *cpu_model);

struct MachineDescriptor {
    const char *name;        // chosen with -M
    const char *alias;       // second name, or nullptr
    const char *description; // shown by "-M ?"
    MachineInit *init;
    int use_scsi;                   // drives without an interface are SCSI
    int max_cpus;                   // largest accepted -smp; 0 means 1
    int is_default;                 // used without -M
    const PropertyOverride *compat; // installed before init, or nullptr
    MachineDescriptor *next;        // machine list link
};

// Registers "pc-0.11" (alias "pc"), "pc-0.10" and "isapc", in that order.
void pc_machines_register(void);
