// The PC machine records; their inits build the board (hw/pc/pc.cpp).
#include "hw/pc/boards.h"
#include "hw/pc/pc.h"
#include "runtime/registry.h"

// Defines three PC machine records and hands them to the registry. A record's init is one of two
// wrappers that pass their arguments through to pc_init1 and differ only in the last one: 1 for
// the PCI boards, 0 for the ISA one. The records are registered by address and hold their own list
// link, so they are static and not const.
static void pc_machine_init_pci(uint64_t ram_size, const char *boot_order, const char *kernel_file,
                                const char *kernel_cmdline, const char *initrd_file,
                                const char *cpu_model)
{
    pc_init1(ram_size, boot_order, kernel_file, kernel_cmdline, initrd_file, cpu_model, 1);
}

static void pc_machine_init_isa(uint64_t ram_size, const char *boot_order, const char *kernel_file,
                                const char *kernel_cmdline, const char *initrd_file,
                                const char *cpu_model)
{
    pc_init1(ram_size, boot_order, kernel_file, kernel_cmdline, initrd_file, cpu_model, 0);
}

// Only pc-0.10 points at this list; pc-0.11 leaves compat null and keeps the devices' own values.
static const PropertyOverride pc_0_10_compat[] = {
    {"virtio-blk-pci", "class", "0x0180"},
    {"virtio-console-pci", "class", "0x0380"},
    {"virtio-net-pci", "vectors", "0"},
    {nullptr, nullptr, nullptr},
};

static MachineDescriptor pc_machine = {
    .name = "pc-0.11",
    .alias = "pc",
    .description = "Standard PC",
    .init = pc_machine_init_pci,
    .max_cpus = 255,
    .is_default = 1,
};

// Fields left out are zero, so this machine has no alias, is not the default and must be named in
// full.
static MachineDescriptor pc_0_10_machine = {
    .name = "pc-0.10",
    .description = "Standard PC, vexa 0.10",
    .init = pc_machine_init_pci,
    .max_cpus = 255,
    .compat = pc_0_10_compat,
};

static MachineDescriptor isapc_machine = {
    .name = "isapc",
    .description = "ISA-only PC",
    .init = pc_machine_init_isa,
    .max_cpus = 1,
};

void pc_machines_register(void)
{
    machine_descriptor_register(&pc_machine);
    machine_descriptor_register(&pc_0_10_machine);
    machine_descriptor_register(&isapc_machine);
}
