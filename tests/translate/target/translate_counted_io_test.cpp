// Instruction counting and device memory: a device sees the exact count of the
// instructions before and including the one that reaches it, whatever block
// ran before.
#include <vector>
#include "translate_fixture.h"
#include "engine/physmem.h"
#include "runtime/clock.h"

namespace {

const uint32_t DEV_PAGE = 0x800000;   // past the bare machine's RAM
const uint16_t BUDGET = 10000;

std::vector<int> seen;   // instructions counted at each device access

void note_access()
{
    seen.push_back(BUDGET - bare_cpu()->common.decrementer.half.low);
}
uint32_t dev_read(void *, phys_addr_t)
{
    note_access();
    return 0;
}
void dev_write(void *, phys_addr_t, uint32_t) { note_access(); }

uint32_t device_code()
{
    static int code = -1;
    if (code < 0) {
        IoMemReadFn *r[3] = {dev_read, dev_read, dev_read};
        IoMemWriteFn *w[3] = {dev_write, dev_write, dev_write};
        code = register_io_slot(r, w, nullptr);
    }
    return (uint32_t)code;
}

}   // namespace

// The first device access is redone in a block that ends with it and may do
// I/O; the next access, in the middle of a later block, must be redone too.
TEST(TranslateCountedIo, DeviceAccessAfterABlockEndingInIoIsCountedExactly)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> code;   // at CODE_ADDR, 32-bit, ends by the exit port
        std::vector<int> counts;
    } cases[] = {
        {"the block ends by its instruction limit",
         {0x90,                                 // nop
          0xa1, 0x00, 0x00, 0x80, 0x00,         // mov eax, [DEV_PAGE]
          0x90, 0x90,                           // nop, nop
          0x8b, 0x1d, 0x04, 0x00, 0x80, 0x00,   // mov ebx, [DEV_PAGE + 4]
          0x90,                                 // nop
          0x66, 0xba, 0x01, 0x05, 0xee},        // mov dx, 0x501 / out dx, al
         {2, 5}},
        // REP STOSD leaves through a chained jump; on the second pass the
        // block after it reads the device.
        {"the block ends by a chained jump",
         {0xbe, 0x00, 0x00, 0x02, 0x00,         // mov esi, 0x20000 (RAM)
          0xbd, 0x02, 0x00, 0x00, 0x00,         // mov ebp, 2
          0xbf, 0x00, 0x00, 0x80, 0x00,         // again: mov edi, DEV_PAGE
          0xb9, 0x01, 0x00, 0x00, 0x00,         // mov ecx, 1
          0xf3, 0xab,                           // rep stosd (its last pass counts too)
          0x90,                                 // nop
          0x8b, 0x1e,                           // mov ebx, [esi]
          0x90,                                 // nop
          0xbe, 0x04, 0x00, 0x80, 0x00,         // mov esi, DEV_PAGE + 4
          0x4d,                                 // dec ebp
          0x75, 0xe8,                           // jnz again
          0x66, 0xba, 0x01, 0x05, 0xee},        // mov dx, 0x501 / out dx, al
         {5, 15, 18}},
    };
    bare_machine_init();
    map_physical_range(DEV_PAGE, 4096, device_code(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bare_reset(BARE_PROT32, CODE_ADDR);
        bare_map_window(DEV_PAGE, DEV_PAGE);
        bare_load(CODE_ADDR, c.code.data(), (uint32_t)c.code.size());
        seen.clear();
        icount_mode = 1;
        bare_cpu()->common.decrementer.word = BUDGET;
        bare_cpu()->common.extra_count = 0;
        BareRun r = bare_run();
        icount_mode = 0;
        EXPECT_EQ(r.end, BARE_END_EXIT);
        EXPECT_EQ(seen, c.counts);
    }
    map_physical_range(DEV_PAGE, 4096, PAGE_CODE_UNASSIGNED, 0);
    flush_code_cache(bare_cpu());
}
