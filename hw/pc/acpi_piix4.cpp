// PIIX4 power management ("PM"): PM timer and SCI, APM port, SMBus host; GPE and hot-plug ports
#include "hw/pc/acpi_piix4.h"

#include <cerrno>
#include <cstdio>

#include "engine/exec.h"
#include "engine/ioport.h"
#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "hw/pc/pc_hooks.h"
#include "hw/bus/smbus.h"
#include "hw/bus/state_walk.h"
#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

// Answers guest port accesses for power management, SMBus transfers and PCI hot-plug, and drives
// the SCI line for them. Guest writes to PMSTS and PMEN, the overflow timer and the power button
// all end in pm_sci_refresh, which derives the line level and the next timer expiry from the
// stored registers. The PM registers are mapped once bit 0 of config byte 0x80 is set, by a config
// write or a loaded state, whereas piix4_pm_create maps the APM and SMBus ports at once. The GPE
// and slot maps are file-level state that uses pm_function only to pulse its interrupt line, so
// hot-plug events are recorded even while it is null.
Piix4PowerMgmt *pm_function;
AcpiEjectHooks acpi_eject_hooks;
MonitorSink *acpi_monitor;

enum {
    PM_CONFIG_BASE = 0x40,     // PM I/O base (bits 15-6)
    PM_CONFIG_DEVACTB = 0x58,  // 0x58-0x5b cleared at reset
    PM_CONFIG_APMC_SMI = 0x5b, // bit 1: an APM control write raises an SMI
    PM_CONFIG_IO_ENABLE = 0x80,
    PM_CONFIG_SMB_BASE = 0x90,

    APM_CNT_PORT = 0xb2,
    APM_STS_PORT = 0xb3,
    PM_DEBUG_PORT = 0xb044,
    APM_ACPI_ENABLE = 0xf1,
    APM_ACPI_DISABLE = 0xf0,

    SMB_STAT_FAILED = 0x04,
    SMB_CTL_START = 0x40,

    GPE_BASE = 0xafe0,
    PCI_HOTPLUG_UP = 0xae00,
    PCI_HOTPLUG_DOWN = 0xae04,
    PCI_HOTPLUG_EJECT = 0xae08,
};

// Derives the PM timer from the virtual clock on demand, so no counter is stored or advanced. The
// result is the full tick count; pm_timer_read cuts it to 24 bits, while overflow times are
// compared uncut.
static int64_t pm_ticks_now(void)
{
    return (int64_t)u64_mul_div((uint64_t)vexa_read_clock(virtual_clock), PM_TIMER_FREQUENCY,
                                (uint32_t)ticks_per_second);
}

// ---- PM registers ------------------------------------------------------------------------
static void pm_update_overflow_status(Piix4PowerMgmt *s)
{
    // The overflow bit is latched lazily, when somebody looks. Once set it stays until the guest
    // writes it back as 1, which also moves tmr_overflow_time forward.
    if (pm_ticks_now() >= s->tmr_overflow_time)
        s->pmsts |= PM_TMROF;
}

// Must follow a change to PMSTS or PMEN that should reach the guest as an interrupt. The line is a
// level: it stays high while any enabled status bit is set.
static void pm_sci_refresh(Piix4PowerMgmt *s)
{
    pm_update_overflow_status(s);
    irq_line_set(s->irq, (s->pmsts & s->pmen & (PM_RTC | PM_PWRBTN | PM_GBL | PM_TMROF)) != 0);
    // The timer is needed only while an overflow could still raise the SCI. With the status bit
    // already latched it is cancelled, and it is armed again after the guest clears the bit.
    if ((s->pmen & PM_TMROF) && !(s->pmsts & PM_TMROF))
        vexa_arm_timer(s->tmr_timer,
                       (int64_t)u64_mul_div((uint64_t)s->tmr_overflow_time, (uint32_t)ticks_per_second,
                                            PM_TIMER_FREQUENCY));
    else
        vexa_cancel_timer(s->tmr_timer);
}

static void pm_overflow_tick(void *opaque)
{
    pm_sci_refresh(static_cast<Piix4PowerMgmt *>(opaque));
}

static void pm_register_write(void *opaque, uint32_t port, uint32_t value)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    switch (port & 0x3f) {
    case 0x00: // PMSTS, write 1 to clear
        pm_update_overflow_status(s);
        // Moves the deadline to the next multiple of 0x800000 strictly after now, the next toggle
        // of bit 23: at tick 0x900000 the sum is 0x1100000 and the mask leaves 0x1000000. This has
        // to precede the clearing below, because the test needs the old status bit.
        if ((s->pmsts & PM_TMROF) && (value & PM_TMROF))
            s->tmr_overflow_time = (pm_ticks_now() + 0x800000) & ~(int64_t)0x7fffff;
        // With PMSTS at 0x0101, writing 0x0001 leaves 0x0100: the power-button event stays
        // pending.
        s->pmsts &= (uint16_t)~value;
        pm_sci_refresh(s);
        break;
    case 0x02: // PMEN
        s->pmen = (uint16_t)value;
        pm_sci_refresh(s);
        break;
    case 0x04: // PMCNTRL
        // The sleep-enable bit acts as a trigger only. Writing 0x2400 stores 0x0400 and requests
        // sleep type 1, since (0x2400 >> 10) & 7 is 1.
        s->pmcntrl = (uint16_t)(value & ~PM_SLP_EN);
        if (value & PM_SLP_EN) {
            switch ((value >> 10) & 7) {
            case 0: // soft off
                request_shutdown();
                break;
            case 1: // S3: a reset that the firmware sees as a resume
                // The wake bits can be set ahead of the reset because pm_reset_config leaves PMSTS
                // alone, so the firmware still finds them afterwards.
                s->pmsts |= PM_WAK | PM_PWRBTN;
                request_reset();
                pc_cmos_set_s3_resume();
                break;
            default:
                break;
            }
        }
        break;
    default:
        break;
    }
}

static uint32_t pm_register_read(void *opaque, uint32_t port)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    switch (port & 0x3f) {
    case 0x00: // PMSTS
        // A guest that polls with the overflow interrupt disabled has no timer armed, so the bit
        // must be brought up to date here.
        pm_update_overflow_status(s);
        return s->pmsts;
    case 0x02: // PMEN
        return s->pmen;
    case 0x04: // PMCNTRL
        return s->pmcntrl;
    default:
        return 0;
    }
}

// Takes 32-bit writes to the PM block and drops them, so the timer is read-only and the registers
// change through 16-bit writes.
static void pm_ioport32_write(void *opaque, uint32_t port, uint32_t value) {}

static uint32_t pm_timer_read(void *opaque, uint32_t port)
{
    if ((port & 0x3f) != 0x08)
        return 0;
    // The visible counter wraps from 0xffffff to 0, roughly every 4.7 seconds at 3579545 Hz.
    return (uint32_t)(pm_ticks_now() & 0xffffff);
}

// The guest chooses the base: ports another device holds are refused with
// a message rather than ending the program. Old bases stay registered.
static void pm_io_space_update(Piix4PowerMgmt *s)
{
    // The mask drops the I/O indicator bit and aligns the base to 64 ports: 0xb001 gives 0xb000.
    // The handlers rely on that alignment when they take port & 0x3f as the register offset.
    uint32_t base = pci_config_u32(&s->dev, PM_CONFIG_BASE) & 0xffc0;
    if (try_register_ioport_write(base, 64, 2, pm_register_write, s) < 0 ||
        try_register_ioport_read(base, 64, 2, pm_register_read, s) < 0 ||
        try_register_ioport_write(base, 64, 4, pm_ioport32_write, s) < 0 ||
        try_register_ioport_read(base, 64, 4, pm_timer_read, s) < 0)
        fprintf(stderr, "piix4_pm: PM base 0x%04x: ports in use by another device\n", base);
}

static void pm_function_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    // The default write comes first, so the test below sees the new enable bit. Changing the base
    // at 0x40 maps nothing by itself; the ports follow at the next write to 0x80 with bit 0 set.
    pci_config_write_default(d, addr, val, len);
    if (addr == PM_CONFIG_IO_ENABLE && (d->config[PM_CONFIG_IO_ENABLE] & 1))
        pm_io_space_update((Piix4PowerMgmt *)d);
}

// ---- APM ports ---------------------------------------------------------------------------
static void apm_control_write(void *opaque, uint32_t port, uint32_t value)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    if (port == APM_CNT_PORT) {
        s->apmc = (uint8_t)value;
        if (value == APM_ACPI_ENABLE)
            s->pmcntrl |= PM_SCI_EN;
        else if (value == APM_ACPI_DISABLE)
            s->pmcntrl &= (uint16_t)~PM_SCI_EN;
        // The command is already in apmc at this point, so an SMI handler can read it back from
        // port 0xb2.
        if ((s->dev.config[PM_CONFIG_APMC_SMI] & 2) && first_cpu)
            post_interrupt_request(first_cpu, INTREQ_SMI);
    } else {
        s->apms = (uint8_t)value;
    }
}

static uint32_t pm_apm_read(void *opaque, uint32_t port)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    return port == APM_CNT_PORT ? s->apmc : s->apms;
}

static void pm_debug_port_write(void *opaque, uint32_t port, uint32_t value) {}

// ---- SMBus host --------------------------------------------------------------------------
static void smb_transaction(Piix4PowerMgmt *s)
{
    // Control 0x48 is the start bit plus protocol 2, byte data. Address 0xa1 splits into a read
    // from device 0x50.
    int prot = (s->smb_ctl >> 2) & 7;
    int read = s->smb_addr & 1;
    int addr = s->smb_addr >> 1;
    I2cBusState *bus = s->smbus;
    switch (prot) {
    case 0: // quick
        smb_host_quick(bus, addr, read);
        break;
    case 1: // byte
        if (read)
            s->smb_data0 = smb_host_receive_byte(bus, addr);
        else
            smb_host_send_byte(bus, addr, s->smb_cmd);
        break;
    case 2: // byte data
        if (read)
            s->smb_data0 = smb_host_read_byte(bus, addr, s->smb_cmd);
        else
            smb_host_write_byte(bus, addr, s->smb_cmd, s->smb_data0);
        break;
    case 3: // word data
        if (read) {
            uint16_t w = smb_host_read_word(bus, addr, s->smb_cmd);
            // Words travel low byte first: 0x1234 puts 0x34 in data 0 and 0x12 in data 1, and the
            // write path joins them the same way.
            s->smb_data0 = (uint8_t)w;
            s->smb_data1 = (uint8_t)(w >> 8);
        } else {
            smb_host_write_word(bus, addr, s->smb_cmd, (uint16_t)(s->smb_data1 << 8 | s->smb_data0));
        }
        break;
    case 5: // block
        if (read)
            s->smb_data0 = (uint8_t)smb_host_read_block(bus, addr, s->smb_cmd, s->smb_data);
        else
            smb_host_write_block(bus, addr, s->smb_cmd, s->smb_data, s->smb_data0);
        break;
    default:
        // Protocols 4, 6 and 7 start no bus transfer. The failure bit remains until the guest
        // writes the status register.
        s->smb_stat |= SMB_STAT_FAILED;
        break;
    }
}

static void smbus_host_write(void *opaque, uint32_t port, uint32_t value)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    switch (port & 0x3f) {
    case 0: // status
        // The value written does not matter: any write clears the whole status and rewinds the
        // block buffer.
        s->smb_stat = 0;
        s->smb_index = 0;
        break;
    case 2: // control
        s->smb_ctl = (uint8_t)value;
        // The transfer runs to completion inside this port write, so the guest must have loaded
        // the command, address and data registers beforehand.
        if (value & SMB_CTL_START)
            smb_transaction(s);
        break;
    case 3: // command
        s->smb_cmd = (uint8_t)value;
        break;
    case 4: // address
        s->smb_addr = (uint8_t)value;
        break;
    case 5: // data 0
        s->smb_data0 = (uint8_t)value;
        break;
    case 6: // data 1
        s->smb_data1 = (uint8_t)value;
        break;
    case 7: // block data
        // Reads and writes of block data share smb_index. Wrapping after the 32nd byte keeps it
        // within smb_data.
        s->smb_data[s->smb_index++] = (uint8_t)value;
        if (s->smb_index > 31)
            s->smb_index = 0;
        break;
    default:
        break;
    }
}

static uint32_t smbus_host_read(void *opaque, uint32_t port)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    switch (port & 0x3f) {
    case 0: // status
        return s->smb_stat;
    case 2: // control
        // Reading control rewinds the block buffer, so the next block-data read starts at byte 0.
        // The start bit is masked from the result: 0x48 reads back as 0x08.
        s->smb_index = 0;
        return s->smb_ctl & 0x1f;
    case 3: // command
        return s->smb_cmd;
    case 4: // address
        return s->smb_addr;
    case 5: // data 0
        return s->smb_data0;
    case 6: // data 1
        return s->smb_data1;
    case 7: { // block data
        uint8_t v = s->smb_data[s->smb_index++];
        if (s->smb_index > 31)
            s->smb_index = 0;
        return v;
    }
    default:
        return 0;
    }
}

// ---- state section -----------------------------------------------------------------------
enum { PM_SECTION_VERSION = 1 };

// One walk serves both directions, so saving and loading cannot disagree on field order. That
// order is the stream format; changing it breaks states already saved under the same version.
static void pm_state_walk(StateStream *f, Piix4PowerMgmt *s, StateDir dir, uint64_t *timer)
{
    walk_u16(f, dir, &s->pmsts);
    walk_u16(f, dir, &s->pmen);
    walk_u16(f, dir, &s->pmcntrl);
    walk_u8(f, dir, &s->apmc);
    walk_u8(f, dir, &s->apms);
    walk_timer(f, dir, s->tmr_timer, timer);
    walk_i64(f, dir, &s->tmr_overflow_time);
}

static void pm_state_save(StateStream *f, void *opaque)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    pci_config_save(f, &s->dev);
    pm_state_walk(f, s, STATE_SAVE, nullptr);
}

static int pm_state_load(StateStream *f, void *opaque, int version)
{
    if (version > PM_SECTION_VERSION)
        return -EINVAL;
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    int r = pci_config_load(f, &s->dev);
    if (r < 0)
        return r;
    uint64_t timer = ~(uint64_t)0;
    pm_state_walk(f, s, STATE_LOAD, &timer);
    walk_timer_apply(s->tmr_timer, timer);
    // Port mappings are not part of the section, so they are rebuilt from the restored config
    // space.
    if (s->dev.config[PM_CONFIG_IO_ENABLE] & 1)
        pm_io_space_update(s);
    return 0;
}

// ---- reset and creation ------------------------------------------------------------------
// PMSTS, PMEN, PMCNTRL, the timer and the SMBus registers survive a reset.
static void pm_reset_config(void *opaque)
{
    Piix4PowerMgmt *s = static_cast<Piix4PowerMgmt *>(opaque);
    // This also clears the SMI enable in 0x5b, so APM control writes raise no SMI until that bit
    // is set again.
    for (int i = 0; i < 4; i++)
        s->dev.config[PM_CONFIG_DEVACTB + i] = 0;
}

I2cBusState *piix4_pm_create(PciBusState *bus, int devfn, uint32_t smb_io_base, IrqLine *sci_irq)
{
    // The casts between PciFunction and Piix4PowerMgmt, here and in the config write handler,
    // depend on dev being the first member.
    Piix4PowerMgmt *s = (Piix4PowerMgmt *)pci_function_register(
        bus, "PM", sizeof(Piix4PowerMgmt), devfn, nullptr, pm_function_config_write);
    // Leaving before pm_function is assigned keeps acpi_power_button_press on its plain shutdown
    // path.
    if (!s)
        return nullptr;
    pm_function = s;
    uint8_t *c = s->dev.config;
    pci_config_set_u16(&s->dev, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(&s->dev, PCI_DEVICE_ID, 0x7113);
    c[PCI_STATUS] = 0x80;
    c[PCI_STATUS + 1] = 0x02;
    c[PCI_REVISION_ID] = 0x03;
    c[PCI_CLASS_PROG] = 0x00;
    pci_config_set_u16(&s->dev, PCI_CLASS_DEVICE, 0x0680);
    c[PCI_HEADER_TYPE] = 0x00;
    c[PCI_INTERRUPT_PIN] = 0x01;
    c[PM_CONFIG_BASE] = 0x01;   // I/O-space indicator of the PM base

    register_ioport_write(APM_CNT_PORT, 2, 1, apm_control_write, s);
    register_ioport_read(APM_CNT_PORT, 2, 1, pm_apm_read, s);
    register_ioport_write(PM_DEBUG_PORT, 4, 4, pm_debug_port_write, s);

    c[0x5f] = parallel_devices[0] ? 0x90 : 0x10;
    c[0x63] = 0x60;
    // Reflects the configured serial ports: 0x08 with only the first, 0x90 with only the second,
    // 0x98 with both.
    c[0x67] = (uint8_t)((serial_devices[0] ? 0x08 : 0) | (serial_devices[1] ? 0x90 : 0));
    // Base 0xb100 is stored as 0x01 and 0xb1. Config writes here do not move the ports registered
    // below, and smb_io_base must be a multiple of 64 because the handlers decode port & 0x3f.
    c[PM_CONFIG_SMB_BASE] = (uint8_t)(smb_io_base | 1);
    c[PM_CONFIG_SMB_BASE + 1] = (uint8_t)(smb_io_base >> 8);
    c[0xd2] = 0x09;
    register_ioport_write(smb_io_base, 64, 1, smbus_host_write, s);
    register_ioport_read(smb_io_base, 64, 1, smbus_host_read, s);

    s->tmr_timer = vexa_new_timer(virtual_clock, pm_overflow_tick, s);
    register_state_section("piix4_pm", 0, PM_SECTION_VERSION, pm_state_save, pm_state_load, s);
    s->smbus = i2c_bus_create(nullptr, "i2c");
    s->irq = sci_irq;
    reset_handler_add(pm_reset_config, s);
    return s->smbus;
}

void acpi_power_button_press(void)
{
    Piix4PowerMgmt *s = pm_function;
    if (!s) {
        request_shutdown();
        return;
    }
    // A press while the event is disabled is dropped rather than latched, so enabling it later
    // does not reveal an old press.
    if (s->pmen & PM_PWRBTN) {
        s->pmsts |= PM_PWRBTN;
        pm_sci_refresh(s);
    }
}

// ---- GPE block and PCI hot-plug ----------------------------------------------------------
static struct {
    uint16_t sts;   // write 1 to clear
    // Bit 1 lets a hot-plug event pulse the SCI; the status bit is recorded either way.
    uint16_t en;
} gpe;
// One bit per slot: slot 5 is 0x20. Each event replaces both maps.
static struct {
    uint32_t up;    // slots inserted
    uint32_t down;  // slots removed
} pci_slots;
static AcpiHotplugHook *acpi_hotplug_hook;

static uint32_t gpe_block_read(void *opaque, uint32_t port)
{
    switch (port - GPE_BASE) {
    case 0: // status low
        return gpe.sts & 0xff;
    case 1: // status high
        return gpe.sts >> 8;
    case 2: // enable low
        return gpe.en & 0xff;
    case 3: // enable high
        return gpe.en >> 8;
    default:
        return 0;
    }
}

static void gpe_block_write(void *opaque, uint32_t port, uint32_t value)
{
    switch (port - GPE_BASE) {
    case 0: // status low
        gpe.sts &= (uint16_t)~(value & 0xff);
        break;
    case 1: // status high
        // The byte is shifted into place before inverting, so writing 0x01 here clears only bit 8
        // and leaves the low half untouched.
        gpe.sts &= (uint16_t)~((value & 0xff) << 8);
        break;
    case 2: // enable low
        gpe.en = (uint16_t)((gpe.en & 0xff00) | (value & 0xff));
        break;
    case 3: // enable high
        gpe.en = (uint16_t)((gpe.en & 0x00ff) | (value & 0xff) << 8);
        break;
    default:
        break;
    }
}

static uint32_t hotplug_slots_read(void *opaque, uint32_t port)
{
    return port == PCI_HOTPLUG_UP ? pci_slots.up : pci_slots.down;
}

static void hotplug_slots_write(void *opaque, uint32_t port, uint32_t value)
{
    if (port == PCI_HOTPLUG_UP)
        pci_slots.up = value;
    else
        pci_slots.down = value;
}

static uint32_t hotplug_eject_read(void *opaque, uint32_t port) { return 0; }

// fmt must consume exactly one int, since slot is the sole argument.
static void hotplug_report(const char *fmt, int slot)
{
    if (acpi_monitor)
        monitor_print(acpi_monitor, fmt, slot);
    else
        fprintf(stderr, fmt, slot);
}

// Slots 0 and 1 hold the host bridge and the ISA bridge: the machine cannot
// run without them, so the guest may not eject them.
static void hotplug_eject_write(void *opaque, uint32_t port, uint32_t value)
{
    // Only the lowest set bit counts: 0x60 ejects slot 5 and ignores slot 6. Zero is handled apart
    // because __builtin_ctz(0) is undefined; it becomes -1 and is reported as invalid.
    int slot = value ? __builtin_ctz(value) : -1;
    PciFunction *d = slot >= 2 ? pci_find_function(0, slot, 0) : nullptr;
    if (!d) {
        hotplug_report("invalid slot %d\n", slot);
        return;
    }
    // Fetches the PCI base class, through the function's own config reader if it has one: 0x01 is
    // storage, 0x02 is network.
    uint32_t cls = d->config_read ? d->config_read(d, PCI_CLASS_DEVICE + 1, 1)
                                  : d->config[PCI_CLASS_DEVICE + 1];
    if (cls == 0x01 && acpi_eject_hooks.destroy_drives)
        acpi_eject_hooks.destroy_drives(d);
    else if (cls == 0x02 && acpi_eject_hooks.destroy_nics)
        acpi_eject_hooks.destroy_nics(d);
    // Unregistering comes last because the hooks above are handed d and need it still in place.
    pci_function_unregister(d);
}

static int acpi_hotplug_event(int bus, int slot, int state)
{
    // Both maps are cleared first, so the guest sees just the latest event.
    pci_slots.up = pci_slots.down = 0;
    gpe.sts |= 0x02;
    if (state)
        pci_slots.up = 1u << (slot & 31);
    else
        pci_slots.down = 1u << (slot & 31);
    // The line is pulsed rather than held, so clearing the GPE status has no level to lower.
    if ((gpe.en & 0x02) && pm_function)
        irq_line_pulse(pm_function->irq);
    return 0;
}

void acpi_hotplug_ports_create(void)
{
    register_ioport_write(GPE_BASE, 4, 1, gpe_block_write, &gpe);
    register_ioport_read(GPE_BASE, 4, 1, gpe_block_read, &gpe);
    // Eight ports cover both maps, 0xae00 for insertions and 0xae04 for removals, which the
    // handlers tell apart by port.
    register_ioport_write(PCI_HOTPLUG_UP, 8, 4, hotplug_slots_write, &pci_slots);
    register_ioport_read(PCI_HOTPLUG_UP, 8, 4, hotplug_slots_read, &pci_slots);
    register_ioport_write(PCI_HOTPLUG_EJECT, 4, 4, hotplug_eject_write, &pci_slots);
    register_ioport_read(PCI_HOTPLUG_EJECT, 4, 4, hotplug_eject_read, &pci_slots);
    // Until this runs, or another hook is set, acpi_hotplug_signal does nothing and returns 0.
    acpi_hotplug_hook = acpi_hotplug_event;
}

int acpi_hotplug_signal(int bus, int slot, int state)
{
    return acpi_hotplug_hook ? acpi_hotplug_hook(bus, slot, state) : 0;
}

void acpi_hotplug_hook_set(AcpiHotplugHook *hook) { acpi_hotplug_hook = hook; }
