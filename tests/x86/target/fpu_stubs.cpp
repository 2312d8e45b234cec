// Stand-ins for the board's FPU error line and the byte slow paths that the
// x87 and SIMD helpers call. Weak, so real definitions take over; every byte
// slow path reached here is a page fault (the fixture maps only its page).
#include "engine/softmmu.h"
#include "fpu_stubs.h"
#include "x86/exception.h"
#include "x86_fixture.h"

int fpu_error_raised;
SlowByteLog slow_bytes;

__attribute__((weak)) void pc_raise_fpu_error(void) { fpu_error_raised++; }

__attribute__((weak)) SLOW_PATH_CALL uint32_t slow_load_u8(target_ulong vaddr, int mmu_mode)
{
    slow_paths.loads++;
    raise_exception_with_code(EXCP_PF, mmu_mode << 2);
}
__attribute__((weak)) SLOW_PATH_CALL void slow_store_u8_entry(target_ulong vaddr, uint8_t value, int mmu_mode)
{
    slow_paths.stores++;
    slow_bytes.last_addr = vaddr;
    raise_exception_with_code(EXCP_PF, 2 | mmu_mode << 2);
}
