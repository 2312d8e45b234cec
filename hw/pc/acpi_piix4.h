// ACPI on the PC: the PIIX4 power-management function (PM timer, SCI, APM
// port, SMBus host), the GPE block and PCI hot-plug ports, the power button
// and the -acpitable blob of extra tables for the firmware.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/bus/pci.h"

struct ClockTimer;
struct I2cBusState;
struct MonitorSink;

constexpr uint32_t PM_TIMER_FREQUENCY = 3579545;   // Hz

struct Piix4PowerMgmt {
    PciFunction dev;            // must stay first
    uint16_t pmsts;             // bit 0 timer overflow, 8 power button, 10 RTC, 15 resume
    uint16_t pmen;              // the same bits enabled; bit 5 global
    uint16_t pmcntrl;           // bit 0 SCI_EN, bits 12-10 sleep type (bit 13 never stored)
    uint8_t apmc;               // port 0xb2
    uint8_t apms;               // port 0xb3
    ClockTimer *tmr_timer;      // armed for the next overflow while it is enabled
    int64_t tmr_overflow_time;  // PM-timer ticks of the next overflow
    I2cBusState *smbus;
    uint8_t smb_stat, smb_ctl, smb_cmd, smb_addr, smb_data0, smb_data1;   // not saved
    uint8_t smb_data[32];       // block buffer, not saved
    uint8_t smb_index;          // 0-31, not saved
    IrqLine *irq;               // SCI
};
static_assert(offsetof(Piix4PowerMgmt, dev) == 0);

enum : uint16_t {
    PM_TMROF = 0x0001,
    PM_GBL = 0x0020,
    PM_PWRBTN = 0x0100,
    PM_RTC = 0x0400,
    PM_WAK = 0x8000,
    PM_SCI_EN = 0x0001,
    PM_SLP_EN = 0x2000,
};

extern Piix4PowerMgmt *pm_function;   // null without ACPI

// The "PM" function at devfn with the SMBus host at smb_io_base (64 ports)
// and the SCI on sci_irq. Returns the SMBus.
I2cBusState *piix4_pm_create(PciBusState *bus, int devfn, uint32_t smb_io_base, IrqLine *sci_irq);
// The main loop's power-down request: the power-button event when the PM
// function enables it, nothing when it does not, a shutdown without ACPI.
void acpi_power_button_press(void);

// Hot-plug: GPE block at 0xafe0-0xafe3, slot bitmaps at 0xae00/0xae04,
// eject at 0xae08. Every PC machine has them.
void acpi_hotplug_ports_create(void);
typedef int AcpiHotplugHook(int bus, int slot, int state);
// state 1 insert, 0 remove: the hook's result, 0 without a hook.
int acpi_hotplug_signal(int bus, int slot, int state);
void acpi_hotplug_hook_set(AcpiHotplugHook *hook);
// What an eject releases besides the PCI function (the drives of a storage
// function, the NIC configurations of a network function); null slots do
// nothing. The hot-plug commands install them.
struct AcpiEjectHooks {
    void (*destroy_drives)(PciFunction *d);
    void (*destroy_nics)(PciFunction *d);
};
extern AcpiEjectHooks acpi_eject_hooks;
// Where "invalid slot %d\n" goes; null: standard error.
extern MonitorSink *acpi_monitor;

// One -acpitable text: 0, or -1 with the whole blob discarded.
int acpi_table_option_add(const char *text);
extern uint8_t *acpi_table_blob;       // u16 table count, then the records; null when none
extern size_t acpi_table_blob_len;
