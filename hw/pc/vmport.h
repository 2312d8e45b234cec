// VMware backdoor port (0x5658) and the vmmouse absolute pointer behind it.
#pragma once
#include <cstdint>

struct Ps2Mouse;
struct VmmouseState;

enum {
    VMPORT_MAGIC = 0x564d5868,
    VMPORT_ENTRIES = 44,          // commands 0-43
    VMPORT_CMD_GETVERSION = 10,
    VMPORT_CMD_GETRAMSIZE = 20,
    VMPORT_CMD_VMMOUSE_DATA = 39,
    VMPORT_CMD_VMMOUSE_STATUS = 40,
    VMPORT_CMD_VMMOUSE_COMMAND = 41,
};

// General register numbers of the executing CPU (the x86 numbering).
enum { VMPORT_EAX = 0, VMPORT_ECX = 1, VMPORT_EDX = 2, VMPORT_EBX = 3, VMPORT_ESI = 6, VMPORT_EDI = 7 };
// The executing CPU's register, low 32 bits (0 without one); a write stores
// the value zero-extended to the guest word. Word-size code: hw/pc/vmport_cpu.cpp.
uint32_t vmport_cpu_reg_read(int reg);
void vmport_cpu_reg_write(int reg, uint32_t value);

typedef uint32_t VmportCommandFn(void *opaque);

void vmport_create(void);
// Commands above 43 are ignored; otherwise the entry is replaced.
void vmport_register_command(unsigned command, VmportCommandFn *fn, void *opaque);

VmmouseState *vmmouse_create(Ps2Mouse *mouse);
