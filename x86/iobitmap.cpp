// The I/O permission bitmap of the current TSS, consulted before a port access
// at CPL > IOPL or in virtual-8086 mode. Helpers of generated code: no frame
// here owns anything the raise long jump could skip.
#include "engine/exec.h"
#include "x86/exception.h"
#include "x86/kernel_access.h"
#include "x86/sys_helper.h"

bool io_bitmap_allows(GuestCpuState *cpu, uint32_t port, uint32_t mask)
{
    const SegDescCache &tr = cpu->tr;
    // Only an available 32-bit TSS (type 9) has a bitmap.
    if (!(tr.attributes & DESC_P) || ((tr.attributes >> 8) & 0xf) != 9 || tr.limit < 103)
        return false;
    uint32_t map_base = kernel_load_u16(cpu, tr.base + 0x66);
    uint32_t offset = map_base + ((port & 0xffff) >> 3);
    // Two bytes are read: the port's and the next, for accesses across a byte.
    if (offset + 1 > tr.limit)
        return false;
    uint32_t bits = kernel_load_u16(cpu, tr.base + offset) >> (port & 7);
    return (bits & mask) == 0;
}

static void check_io(uint32_t port, uint32_t mask)
{
    if (!io_bitmap_allows(executing_cpu, port, mask))
        raise_exception_with_code(EXCP_GP, 0);
}

void check_iob(uint32_t port) { check_io(port, 1); }
void check_iow(uint32_t port) { check_io(port, 3); }
void check_iol(uint32_t port) { check_io(port, 0xf); }
