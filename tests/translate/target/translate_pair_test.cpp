// Which translated instructions give a pair of guest accesses sharing one TLB
// lookup once the optimizer has seen them: the read-modify-write forms, a
// load stored back to the same operand, PUSH then POP.
#include "translate_fixture.h"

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

}   // namespace
