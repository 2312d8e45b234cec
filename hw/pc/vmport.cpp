// VMware backdoor I/O port: commands in ECX, results in the CPU's registers.
#include "hw/pc/vmport.h"

#include "engine/ioport.h"
#include "runtime/settings.h"

// Accesses to port 0x5658 are dispatched through a table of handlers indexed by the command in
// ECX, each called with the opaque pointer stored beside it. Reads and writes share this one
// table, and a handler's return value is the access's result. Further registers are set by the
// handler itself.
struct VmportTable {
    VmportCommandFn *fn[VMPORT_ENTRIES];
    void *opaque[VMPORT_ENTRIES];
};

static VmportTable vmport_table;

static uint32_t vmport_port_read(void *owner, uint32_t port)
{
    VmportTable *t = (VmportTable *)owner;
    uint32_t eax = vmport_cpu_reg_read(VMPORT_EAX);
    // Returning EAX unchanged makes the access look like a no-op to a caller without the magic; an
    // unregistered command gets the same answer.
    if (eax != VMPORT_MAGIC)
        return eax;
    // The low byte alone picks the entry: 0x10027 selects command 39.
    unsigned command = vmport_cpu_reg_read(VMPORT_ECX) & 0xff;
    if (command >= VMPORT_ENTRIES || !t->fn[command])
        return eax;
    return t->fn[command](t->opaque[command]);
}

// The backdoor answers OUT as well: the result lands in EAX.
static void vmport_port_write(void *owner, uint32_t port, uint32_t value)
{
    vmport_cpu_reg_write(VMPORT_EAX, vmport_port_read(owner, port));
}

static uint32_t vmport_get_version(void *opaque)
{
    vmport_cpu_reg_write(VMPORT_EBX, VMPORT_MAGIC);
    return 6;
}

static uint32_t vmport_get_ram_size(void *opaque)
{
    vmport_cpu_reg_write(VMPORT_EBX, 0x1177);
    return (uint32_t)guest_ram_size;
}

void vmport_register_command(unsigned command, VmportCommandFn *fn, void *opaque)
{
    if (command >= VMPORT_ENTRIES)
        return;
    // A null fn empties the entry, since vmport_port_read tests for it.
    vmport_table.fn[command] = fn;
    vmport_table.opaque[command] = opaque;
}

void vmport_create(void)
{
    register_ioport_read(0x5658, 1, 4, vmport_port_read, &vmport_table);
    register_ioport_write(0x5658, 1, 4, vmport_port_write, &vmport_table);
    vmport_register_command(VMPORT_CMD_GETVERSION, vmport_get_version, nullptr);
    vmport_register_command(VMPORT_CMD_GETRAMSIZE, vmport_get_ram_size, nullptr);
}
