// Multiply, divide, decimal and exchange instructions against native execution
// (32-bit code in both programs), the divide error, and the 64-bit forms.
#include <cstring>
#include "translate_diff_table.h"
#include "translate_fixture.h"
#include "x86/cc_helper.h"

namespace {

const uint32_t MULF = CC_O | CC_C;   // MUL/IMUL define only these

// Runs the code with a ud2 appended, so a run that gets through it stops with vector 6 at the ud2.
// An earlier exception shows in the vector or, if it is also an invalid opcode, in EIP. Registers
// are set after the reset.
BareRun run_with(BareMode mode, const std::vector<uint8_t> &code, uint64_t rax, uint64_t rbx, uint64_t rcx,
                 uint64_t rdx)
{
    bare_machine_init();
    bare_reset(mode, CODE_ADDR);
    std::vector<uint8_t> bytes = cat(code, {0x0f, 0x0b});
    bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
    GuestCpuState *cpu = bare_cpu();
    cpu->gpr[R_EAX] = rax;
    cpu->gpr[R_EBX] = rbx;
    cpu->gpr[R_ECX] = rcx;
    cpu->gpr[R_EDX] = rdx;
    return bare_run();
}

}   // namespace

TEST(TranslateMulDiv, MultipliesAgreeWithNativeOverBoundaryOperands)
{
    // The last field of a row is the mask of flags to compare. TEST uses 0x8c5, which is 0x8d5
    // without AF, as TEST leaves AF undefined. NOT and BSWAP change no flags, so their full mask
    // checks that the flags survive. The memory rows add a MOV to store EBX at [ESI] first or to
    // load the result into EAX afterwards.
    std::vector<DiffRow> rows = {
        {"mul bl", {0xf6, 0xe3}, MULF},
        {"mul bx", {0x66, 0xf7, 0xe3}, MULF},
        {"mul ebx", {0xf7, 0xe3}, MULF},
        {"imul bl", {0xf6, 0xeb}, MULF},
        {"imul bx", {0x66, 0xf7, 0xeb}, MULF},
        {"imul ebx", {0xf7, 0xeb}, MULF},
        {"imul dword [esi]", {0x89, 0x1e, 0xf7, 0x2e}, MULF},
        {"imul eax, ebx", {0x0f, 0xaf, 0xc3}, MULF},
        {"imul ax, bx", {0x66, 0x0f, 0xaf, 0xc3}, MULF},
        {"imul eax, ebx, -1", {0x6b, 0xc3, 0xff}, MULF},
        {"imul ax, bx, 0x8001", {0x66, 0x69, 0xc3, 0x01, 0x80}, MULF},
        {"imul eax, ebx, 0x7fffffff", {0x69, 0xc3, 0xff, 0xff, 0xff, 0x7f}, MULF},
        {"neg eax", {0xf7, 0xd8}, 0x8d5},
        {"neg bl", {0xf6, 0xdb}, 0x8d5},
        {"not word [esi]", {0x66, 0xf7, 0x16, 0x8b, 0x06}, 0x8d5},
        {"test eax, imm", {0xf7, 0xc0, 0x00, 0x00, 0x00, 0x80}, 0x8c5},
        {"test ah, imm", {0xf6, 0xc4, 0x81}, 0x8c5},
        {"bswap ebx", {0x0f, 0xcb}, 0x8d5},
    };
    int failures = 0;
    for (const DiffRow &row : rows)
        for (uint32_t a : diff_values)
            for (uint32_t b : diff_values)
                diff_check(row, a, b, 0x11111111, 0x22222222, &failures);
    EXPECT_EQ(failures, 0);
}

// Dividends set up by the snippet so that the quotient fits; all flags undefined.
TEST(TranslateMulDiv, DividesAgreeWithNativeOverBoundaryOperands)
{
    // Clearing or sign-extending the high half keeps the quotient within range for the divisors
    // let through below. The last row instead takes its high half from ECX.
    std::vector<DiffRow> rows = {
        {"xor edx; div ebx", {0x31, 0xd2, 0xf7, 0xf3}, 0},
        {"cdq; idiv ebx", {0x99, 0xf7, 0xfb}, 0},
        {"xor dx; div bx", {0x66, 0x31, 0xd2, 0x66, 0xf7, 0xf3}, 0},
        {"cwd; idiv bx", {0x66, 0x99, 0x66, 0xf7, 0xfb}, 0},
        {"xor ah; div bl", {0x30, 0xe4, 0xf6, 0xf3}, 0},
        {"cbw; idiv bl", {0x66, 0x98, 0xf6, 0xfb}, 0},
        {"edx:eax / ebx, edx < ebx", {0x89, 0xca, 0xf7, 0xf3}, 0},   // mov edx, ecx; div ebx
    };
    int failures = 0;
    for (const DiffRow &row : rows)
        for (uint32_t a : diff_values)
            for (uint32_t b : diff_values) {
                // The operand size is read from the row's text, so a new byte or word row must
                // name its divisor as " bl" or " bx". The text " ebx" matches neither and counts
                // as a doubleword.
                bool byte = row.what.find(" bl") != std::string::npos, word = row.what.find(" bx") != std::string::npos;
                // Only the part of b that the instruction uses decides the zero check: b = 0x100
                // is a zero divisor for BL.
                uint32_t divisor = byte ? (b & 0xff) : word ? (b & 0xffff) : b;
                if (divisor == 0)
                    continue;
                // Signed rows skip a divisor of -1 for every dividend, not just for the minimum.
                // For a byte, -128 / -1 would be 128, one above the largest quotient.
                bool sign = row.what.find("idiv") != std::string::npos;
                if (sign && divisor == (byte ? 0xffu : word ? 0xffffu : 0xffffffffu))
                    continue;   // the minimum divided by -1 overflows
                // The third operand, ECX, becomes the largest high half whose unsigned quotient
                // still fits. With EBX = 2 and EDX = 1, the dividend is at most 0x1ffffffff and
                // the quotient at most 0xffffffff.
                diff_check(row, a, b, divisor == 1 ? 0 : divisor - 1, 0, &failures);
            }
    EXPECT_EQ(failures, 0);
}

TEST(TranslateMulDiv, ExchangesAndDecimalAdjustsAgreeWithNative)
{
    // The first CMPXCHG8B row stores EDX:EAX at [ESI] beforehand, so its comparison succeeds; the
    // second leaves memory as the run set it up. CMPXCHG8B changes only ZF. The decimal rows mask
    // out the flags their instructions leave undefined: OF for DAA and DAS, all but AF and CF for
    // AAA and AAS, all but SF, ZF and PF for AAM and AAD.
    std::vector<DiffRow> rows = {
        {"cmpxchg ebx, ecx", {0x0f, 0xb1, 0xcb}, 0x8d5},
        {"cmpxchg bl, ch", {0x0f, 0xb0, 0xeb}, 0x8d5},
        {"cmpxchg [esi], ecx", {0x89, 0x1e, 0x0f, 0xb1, 0x0e}, 0x8d5},      // [esi] := ebx first
        {"cmpxchg word [esi], cx", {0x66, 0x0f, 0xb1, 0x0e}, 0x8d5},
        {"xadd ebx, ecx", {0x0f, 0xc1, 0xcb}, 0x8d5},
        {"xadd eax, eax", {0x0f, 0xc1, 0xc0}, 0x8d5},
        {"xadd [esi], bh", {0x0f, 0xc0, 0x3e}, 0x8d5},
        {"cmpxchg8b [esi]", {0x89, 0x06, 0x89, 0x56, 0x04, 0x0f, 0xc7, 0x0e}, CC_Z},
        {"cmpxchg8b [esi] differing", {0x0f, 0xc7, 0x0e}, CC_Z},
        {"daa", {0x27}, 0x0d5},
        {"das", {0x2f}, 0x0d5},
        {"aaa", {0x37}, CC_A | CC_C},
        {"aas", {0x3f}, CC_A | CC_C},
        {"aam 10", {0xd4, 0x0a}, 0x0c4},
        {"aad 10", {0xd5, 0x0a}, 0x0c4},
        {"aad 0", {0xd5, 0x00}, 0x0c4},
    };
    // In the loop ECX is a ^ 0x5555aaaa and therefore never equals EAX, which keeps the value to
    // be stored apart from the value compared.
    int failures = 0;
    for (const DiffRow &row : rows)
        for (uint32_t a : diff_values)
            for (uint32_t b : {0u, 0x80u, 0xffffffffu, 0x12345678u})
                diff_check(row, a, b, a ^ 0x5555aaaa, b, &failures);
    // CMPXCHG with the comparison succeeding: EAX equal to the destination.
    for (uint32_t a : diff_values)
        diff_check({"cmpxchg equal", {0x0f, 0xb1, 0xcb}, 0x8d5}, a, a, ~a, 0, &failures);
    EXPECT_EQ(failures, 0);
}

// A #DE from the divide helper sees the flags of the instruction before it:
// the lazy flags are in the CPU before the helper can raise.
TEST(TranslateMulDiv, DivideErrorKeepsThePrecedingFlags)
{
    // cmp eax, ebx (1 - 2: CF, SF); div ecx with ecx = 0
    BareRun r = run_with(BARE_PROT32, {0x39, 0xd8, 0xf7, 0xf1}, 1, 2, 0, 0);
    EXPECT_EQ(r.vector, 0);
    // The CMP takes two bytes, and a divide error reports the address of the DIV itself, not of
    // the next instruction.
    EXPECT_EQ(r.eip, CODE_ADDR + 2);
    // 1 - 2 = 0xffffffff borrows into bit 31 and out of bit 3, giving CF, SF and AF; the low byte
    // 0xff has eight set bits, giving PF. ZF and OF stay clear.
    EXPECT_EQ(bare_cpu()->eflags & 0x8d5, CC_C | CC_S | CC_A | CC_P);
    // quotient overflow: edx:eax = 0x100000000 / 1
    r = run_with(BARE_PROT32, {0x39, 0xd8, 0xf7, 0xf1}, 0, 0, 1, 1);
    EXPECT_EQ(r.vector, 0);
    // The failed division must leave EAX as it was.
    EXPECT_EQ(bare_cpu()->gpr[R_EAX], 0u);
    EXPECT_EQ(bare_cpu()->eflags & 0x8d5, CC_Z | CC_P);
    // AAM 0 raises #DE at the instruction; SALC copies CF without changing flags
    r = run_with(BARE_PROT32, {0xf9, 0xd4, 0x00}, 0x37, 0, 0, 0);
    EXPECT_EQ(r.vector, 0);
    // STC takes one byte, so the AAM starts at CODE_ADDR + 1.
    EXPECT_EQ(r.eip, CODE_ADDR + 1);
    r = run_with(BARE_PROT32, {0xf9, 0xd6}, 0x1234, 0, 0, 0);
    // With CF set, SALC fills AL with ones and leaves AH alone: 0x1234 becomes 0x12ff.
    EXPECT_EQ(bare_cpu()->gpr[R_EAX], 0x12ffu);
    EXPECT_EQ(bare_cpu()->eflags & CC_C, CC_C);
}

TEST(TranslateMulDiv, CmpxchgEightNeedsItsFeatureAndMemory)
{
    GuestCpuState *cpu = bare_cpu();
    bare_machine_init();
    cpu = bare_cpu();
    uint32_t saved = cpu->cpuid_1_edx;
    // Bit 8 of CPUID leaf 1 EDX announces CMPXCHG8B. The change has to outlast the initialisation
    // and reset that run_with performs.
    cpu->cpuid_1_edx = saved & ~0x100u;
    BareRun r = run_with(BARE_PROT32, {0x0f, 0xc7, 0x0e}, 0, 0, 0, 0);
    // Restored before the second run, so that the register form is refused for its encoding and
    // not for the absent feature.
    cpu->cpuid_1_edx = saved;
    EXPECT_EQ(r.vector, 6);
    // The vector alone proves nothing here, because the appended ud2 raises 6 as well, but at
    // CODE_ADDR + 3.
    EXPECT_EQ(r.eip, CODE_ADDR);
    r = run_with(BARE_PROT32, {0x0f, 0xc7, 0xc8}, 0, 0, 0, 0);   // register form
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, CODE_ADDR);
}

#if VEXA_TARGET_BITS == 64
TEST(TranslateMulDiv, SixtyFourBitFormsClearHighHalvesAndUseTheWideHelpers)
{
    // RCX is an input whose final value is not compared. A flags_mask of 0 leaves the flags
    // unchecked. In the "idiv ebx" case EDX:EAX is -7, and dividing by 2 gives -3 remainder -1, so
    // RAX is 0xfffffffd and RDX 0xffffffff with their upper halves cleared. In the equal CMPXCHG
    // case RBX is written and loses its upper half, while RAX keeps its own.
    struct Case {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t rax, rbx, rcx, rdx;
        uint64_t want_rax, want_rdx, want_rbx;
        uint32_t flags_mask, want_flags;
    } cases[] = {
        {"mul ebx", {0xf7, 0xe3}, 0xaaaaaaaaffffffffull, 0xffffffff, 0, 0x5555555555555555ull, 1, 0xfffffffe,
         0xffffffff, MULF, MULF},
        {"mul bl keeps rdx", {0xf6, 0xe3}, 0xff, 0x02, 0, 0x77, 0x1fe, 0x77, 2, MULF, MULF},
        {"mul rbx", {0x48, 0xf7, 0xe3}, ~0ull, ~0ull, 0, 0, 1, ~0ull - 1, ~0ull, MULF, MULF},
        {"imul rbx", {0x48, 0xf7, 0xeb}, ~0ull, 2, 0, 0, ~0ull - 1, ~0ull, 2, MULF, 0},
        {"imul rax, rbx, -1", {0x48, 0x6b, 0xc3, 0xff}, 0, 0x8000000000000000ull, 0, 0, 0x8000000000000000ull, 0,
         0x8000000000000000ull, MULF, MULF},
        {"imul eax, ebx", {0x0f, 0xaf, 0xc3}, 0xffffffff00000003ull, 0x100000005ull, 0, 0, 15, 0, 0x100000005ull, MULF,
         0},
        {"div rbx", {0x48, 0xf7, 0xf3}, 7, 2, 0, 1, 0x8000000000000003ull, 1, 2, 0, 0},
        {"idiv ebx", {0xf7, 0xfb}, 0xfffffff9, 2, 0, 0xffffffff, 0xfffffffd, 0xffffffff, 2, 0, 0},
        {"cmpxchg ebx, ecx equal", {0x0f, 0xb1, 0xcb}, 0x1111111122222222ull, 0x3333333322222222ull, 0xffffffff44444444ull,
         0, 0x1111111122222222ull, 0, 0x44444444, CC_Z, CC_Z},
        {"cmpxchg ebx, ecx differ", {0x0f, 0xb1, 0xcb}, 0x1111111122222222ull, 0x3333333355555555ull, 0, 0,
         0x55555555, 0, 0x3333333355555555ull, CC_Z, 0},
        {"xadd eax, eax", {0x0f, 0xc1, 0xc0}, 0xffffffff40000000ull, 0, 0, 0, 0x80000000, 0, 0, CC_O, CC_O},
        {"bswap rbx", {0x48, 0x0f, 0xcb}, 0, 0x0102030405060708ull, 0, 0, 0, 0, 0x0807060504030201ull, 0, 0},
        {"bswap bx with 66", {0x66, 0x0f, 0xcb}, 0, 0xff00000001020304ull, 0, 0, 0, 0, 0x04030201, 0, 0},
    };
    for (const Case &c : cases) {
        BareRun r = run_with(BARE_LONG64, c.code, c.rax, c.rbx, c.rcx, c.rdx);
        GuestCpuState *cpu = bare_cpu();
        // Vector 6 is the expected end for every row: it comes from the appended ud2, whereas a
        // divide error would give 0.
        EXPECT_EQ(r.vector, 6) << c.what;
        EXPECT_EQ(cpu->gpr[R_EAX], c.want_rax) << c.what;
        EXPECT_EQ(cpu->gpr[R_EDX], c.want_rdx) << c.what;
        EXPECT_EQ(cpu->gpr[R_EBX], c.want_rbx) << c.what;
        EXPECT_EQ(cpu->eflags & c.flags_mask, c.want_flags) << c.what;
    }
}
#endif
