// Test builds only: machine "pc-ohci", the PC board whose USB is an OHCI
// PCI function with three root ports instead of the UHCI.
#include "hw/pc/boards.h"
#include "hw/bus/pci.h"
#include "hw/usb/usb.h"
#include "hw/usb/usb_ohci.h"
#include "runtime/registry.h"

static void ohci_pc_init(uint64_t ram_size, const char *boot_order, const char *kernel_file,
                         const char *kernel_cmdline, const char *initrd_file, const char *cpu_model)
{
    int usb = usb_enabled;
    usb_enabled = 0;   // no UHCI
    machine_find("pc")->init(ram_size, boot_order, kernel_file, kernel_cmdline, initrd_file, cpu_model);
    usb_enabled = usb;
    if (usb)
        ohci_create_pci(pci_find_bus(0), 3, -1);
}

static MachineDescriptor ohci_pc = {
    .name = "pc-ohci",
    .alias = nullptr,
    .description = "Standard PC with an OHCI USB controller",
    .init = ohci_pc_init,
    .use_scsi = 0,
    .max_cpus = 255,
    .is_default = 0,
    .compat = nullptr,
    .next = nullptr,
};

static void ohci_board_register(void) { machine_descriptor_register(&ohci_pc); }

__attribute__((constructor)) static void ohci_board_constructor(void)
{
    init_registry_add(ohci_board_register, INIT_MACHINES);
}
