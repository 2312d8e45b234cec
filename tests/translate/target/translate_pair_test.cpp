// Which translated instructions give a pair of guest accesses sharing one TLB
// lookup once the optimizer has seen them: the read-modify-write forms, a
// load stored back to the same operand, PUSH then POP.
#include "translate_fixture.h"
#include "engine/physmem.h"
#include "engine/tlb.h"

namespace {

int count_in_buffer(int lo, int hi)
{
    int n = 0;
    for (uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++)
        n += *op >= lo && *op <= hi;
    return n;
}

TEST(TranslatePair, ReadModifyWriteFormsShareOneLookup)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        int pairs;
    };
    const Row rows[] = {
        { "add [ebx], eax", { 0x01, 0x03 }, 1 },
        { "sub byte [ebx], 5", { 0x80, 0x2b, 0x05 }, 1 },
        { "inc dword [ebx]", { 0xff, 0x03 }, 1 },
        { "not dword [ebx]", { 0xf7, 0x13 }, 1 },
        { "neg word [ebx]", { 0x66, 0xf7, 0x1b }, 1 },
        { "shl dword [ebx], cl", { 0xd3, 0x23 }, 1 },
        { "rol dword [ebx], 3", { 0xc1, 0x03, 0x03 }, 1 },
        { "xchg [ebx], eax", { 0x87, 0x03 }, 1 },
        { "xadd [ebx], eax", { 0x0f, 0xc1, 0x03 }, 1 },
        { "cmpxchg [ebx], ecx: a branch between", { 0x0f, 0xb1, 0x0b }, 0 },
        { "bts dword [ebx], 3", { 0x0f, 0xba, 0x2b, 0x03 }, 1 },
        { "lock or [ebx], eax", { 0xf0, 0x09, 0x03 }, 1 },
        { "mov eax, [ebx+esi*4]; add eax, ecx; mov [ebx+esi*4], eax",
          { 0x8b, 0x04, 0xb3, 0x01, 0xc8, 0x89, 0x04, 0xb3 }, 1 },
        { "push eax; pop ecx", { 0x50, 0x59 }, 1 },
        { "mov eax, [ebx]; mov [ecx], eax: two addresses", { 0x8b, 0x03, 0x89, 0x01 }, 0 },
        { "mov eax, [ebx]; mov ecx, [esi]; mov [ebx], edx; mov [esi], edi: two addresses in turn",
          { 0x8b, 0x03, 0x8b, 0x0e, 0x89, 0x13, 0x89, 0x3e }, 2 },
        { "[ebx], [ecx], [edx], [esi], then [ebx] again: the oldest group closed",
          { 0x8b, 0x03, 0x8b, 0x01, 0x8b, 0x02, 0x8b, 0x06, 0x89, 0x3b }, 0 },
        { "cmp [ebx], eax: no store", { 0x39, 0x03 }, 0 },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // the whole row in one block, then a HLT to end it
        std::vector<uint8_t> code = r.bytes;
        code.push_back(0xf4);
        translate_bytes(BARE_PROT32, code, 0);
        ir_optimize(&ir_ctx);
        ir_pair_accesses(&ir_ctx);
        EXPECT_EQ(count_in_buffer(IR_OP_vexa_ld8u_keep, IR_OP_vexa_st64_keep), r.pairs);
        EXPECT_EQ(count_in_buffer(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), r.pairs);
    }
}

// A device write between two members of a group remaps the group's page
// (as a chipset register does): the later member reads the page mapped now.
const uint32_t GROUP_PAGE = 0x30000, OTHER_PAGE = 0x31000, REMAP_DEVICE = 0x800000;

uint32_t no_read(void *, phys_addr_t) { return 0; }
void remap_write(void *, phys_addr_t, uint32_t)
{
    map_physical_range(GROUP_PAGE, 4096, physical_page_code(OTHER_PAGE), 0);
    tlb_evict_all(bare_cpu(), 1);
}

TEST(TranslatePair, AMemberAfterAnotherAccessRemapsItsPageReadsTheNewPage)
{
    bare_machine_init();
    uint32_t own_code = physical_page_code(GROUP_PAGE);
    IoMemReadFn *r[3] = { no_read, no_read, no_read };
    IoMemWriteFn *w[3] = { remap_write, remap_write, remap_write };
    int device = register_io_slot(r, w, nullptr);
    map_physical_range(REMAP_DEVICE, 4096, uint32_t(device), 0);
    const std::vector<uint8_t> code = {
        0xbb, 0x00, 0x00, 0x03, 0x00,         // mov ebx, GROUP_PAGE
        0x8b, 0x13,                           // mov edx, [ebx]: the page's TLB entry filled
        0xb8, 0x10, 0x00, 0x01, 0x00,         // mov eax, CODE_ADDR + 0x10
        0xff, 0xe0,                           // jmp eax: a block of its own from here,
        0x90, 0x90,                           // whose first member hits
        0x8b, 0x03,                           // mov eax, [ebx]
        0xa3, 0x00, 0x00, 0x80, 0x00,         // mov [REMAP_DEVICE], eax
        0x8b, 0x0b,                           // mov ecx, [ebx]
        0x66, 0xba, 0x01, 0x05, 0xee,         // mov dx, 0x501 / out dx, al
    };
    for (int pass = 0; pass < 2; pass++) {    // translated, then from the cache
        SCOPED_TRACE(pass);
        map_physical_range(GROUP_PAGE, 4096, own_code, 0);
        bare_reset(BARE_PROT32, CODE_ADDR);
        bare_map_window(REMAP_DEVICE, REMAP_DEVICE);
        bare_load(CODE_ADDR, code.data(), uint32_t(code.size()));
        const uint32_t before = 0x11111111, after = 0x22222222;
        bare_load(GROUP_PAGE, &before, 4);
        bare_load(OTHER_PAGE, &after, 4);
        BareRun run = bare_run();
        EXPECT_EQ(run.end, BARE_END_EXIT);
        EXPECT_EQ(uint32_t(bare_cpu()->gpr[R_ECX]), after);
    }
    map_physical_range(GROUP_PAGE, 4096, own_code, 0);
    map_physical_range(REMAP_DEVICE, 4096, PAGE_CODE_UNASSIGNED, 0);
    release_io_slot(device);
    flush_code_cache(bare_cpu());
}

}   // namespace
