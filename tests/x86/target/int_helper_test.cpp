// Integer helpers against the host CPU: decimal adjusts, rotates through carry
// and divides over boundary tables (a host divide that traps is the #DE case),
// plus the memory helpers on a fixture page.
#include <csignal>
#include <csetjmp>
#include <vector>
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/int_helper.h"
#include "x86_fixture.h"

namespace {

const uint32_t ALL = CC_ARITH_MASK;

// The order matters: the tests pick masks and input tables with comparisons such as op <= DAS and
// op >= AAM10.
enum Bcd { DAA, DAS, AAA, AAS, AAM10, AAM7, AAD10, AAD7 };

// Runs one adjust natively with the arithmetic flags `flags` on entry.
uint32_t native_bcd(Bcd op, uint32_t ax, uint32_t flags, uint32_t *ax_out)
{
    // Bit 1 of EFLAGS always reads as 1, so it is set in the value to load. The adjust
    // instructions exist only in 32-bit mode, so the macro can push and pop the flags as 32-bit
    // values.
    uint32_t fo, fi = flags | 0x2;
#define BCD_ASM(insn)                                                                           \
    asm volatile("pushl %[fi]\n\tpopfl\n\t" insn "\n\tpushfl\n\tpopl %[fo]"                   \
                 : "+a"(ax), [fo] "=&r"(fo) : [fi] "r"(fi) : "cc")
    switch (op) {
    case DAA: BCD_ASM("daa"); break;
    case DAS: BCD_ASM("das"); break;
    case AAA: BCD_ASM("aaa"); break;
    case AAS: BCD_ASM("aas"); break;
    case AAM10: BCD_ASM("aam"); break;
    case AAM7: BCD_ASM("aam $7"); break;
    case AAD10: BCD_ASM("aad"); break;
    case AAD7: BCD_ASM("aad $7"); break;
    }
#undef BCD_ASM
    *ax_out = ax & 0xffff;
    return fo & ALL;
}

TEST_F(CpuTest, DecimalAdjustsMatchHost)
{
    const uint32_t high_bits = (uint32_t)0xabcd0000;   // above AX: never touched
    std::vector<uint32_t> al_only, with_ah;   // every AL; with AH from a few edges
    for (uint32_t al = 0; al < 256; al++) {
        al_only.push_back(al);
        for (uint32_t ah : {0x00, 0x01, 0x09, 0x7f, 0xfe, 0xff})
            with_ah.push_back(ah << 8 | al);
    }
    // DAA, DAS and AAM do not read AH, so the 256 values of AL cover them. AAA, AAS and AAD do,
    // and run over 256 * 6 = 1536 values of AX. Each value is repeated for five sets of entry
    // flags.
    for (int op = DAA; op <= AAD7; op++)
        for (uint32_t ax : op <= DAS || op == AAM10 || op == AAM7 ? al_only : with_ah)
            for (uint32_t fin : {0u, CC_A, CC_C, CC_A | CC_C, ALL}) {
                uint32_t nat_ax, nat_f = native_bcd((Bcd)op, ax, fin, &nat_ax);
                cpu->gpr[R_EAX] = (ax & 0xffff) | high_bits;
                cpu->cc_op = CC_OP_EFLAGS;
                cpu->cc_src = fin;
                // Flags the architecture leaves undefined can differ between host CPUs, so only
                // the defined ones of each instruction are compared.
                uint32_t defined;
                switch (op) {
                case DAA: daa(); defined = ALL & ~CC_O; break;
                case DAS: das(); defined = ALL & ~CC_O; break;
                case AAA: aaa(); defined = CC_A | CC_C; break;
                case AAS: aas(); defined = CC_A | CC_C; break;
                case AAM10: aam(10); defined = CC_S | CC_Z | CC_P; break;
                case AAM7: aam(7); defined = CC_S | CC_Z | CC_P; break;
                case AAD10: aad(10); defined = CC_S | CC_Z | CC_P; break;
                default: aad(7); defined = CC_S | CC_Z | CC_P; break;
                }
                // AAM and AAD leave a result from which the flags are computed later, so the test
                // selects the byte logic rule and evaluates it. The first four helpers put
                // finished flags in cc_src.
                uint32_t got_f = op >= AAM10 ? (cpu->cc_op = CC_OP_LOGICB, cpu_cc_compute_all(cpu, CC_OP_LOGICB))
                                             : (uint32_t)cpu->cc_src;
                // DAA and DAS change AL only. The second assertion checks that everything outside
                // the mask, AH included in their case, kept its value.
                uint32_t ax_mask = op <= DAS ? 0xff : 0xffff;
                ASSERT_EQ(cpu->gpr[R_EAX] & ax_mask, nat_ax & ax_mask) << "op " << op << std::hex << " ax=" << ax << " f=" << fin;
                ASSERT_EQ((uint32_t)(cpu->gpr[R_EAX] & ~(target_ulong)ax_mask), (high_bits | (ax & 0xffff)) & ~ax_mask);
                ASSERT_EQ(got_f & defined, nat_f & defined) << "op " << op << std::hex << " ax=" << ax << " f=" << fin;
            }
}

TEST_F(CpuTest, DaaKeepsTheHighDigitTestOnTheOriginalAl)
{
    // AL 0xfa-0xff wraps to 0x00-0x05 in the low-digit step; the +0x60 and CF still apply.
    for (uint32_t al = 0xfa; al <= 0xff; al++) {
        // For 0xfa the low step gives 0x100, which wraps to 0x00. The high step still has to test
        // 0xfa, not 0x00, and adds 0x60; (0xfa + 0x66) & 0xff is 0x60.
        cpu->gpr[R_EAX] = al;
        cpu->cc_op = CC_OP_EFLAGS;
        cpu->cc_src = 0;
        daa();
        EXPECT_EQ(cpu->gpr[R_EAX], (al + 0x66) & 0xff) << std::hex << al;
        EXPECT_TRUE(cpu->cc_src & CC_C);
        EXPECT_TRUE(cpu->cc_src & CC_A);
    }
}

// Native RCL/RCR with carry `cf`: result and flags.
uint32_t native_rotate(bool left, int w, uint32_t v, uint32_t count, uint32_t flags, uint32_t *res)
{
    uint32_t fo, fi = flags | 0x2;
#define ROT_ASM(insn, mod)                                                                      \
    asm volatile("pushl %[fi]\n\tpopfl\n\t" insn " %%cl, %" mod "[v]\n\tpushfl\n\tpopl %[fo]" \
                 : [v] "+q"(v), [fo] "=&r"(fo) : [fi] "r"(fi), "c"(count) : "cc")
    if (left) {
        if (w == 0) ROT_ASM("rclb", "b"); else if (w == 1) ROT_ASM("rclw", "w"); else ROT_ASM("rcll", "k");
    } else {
        if (w == 0) ROT_ASM("rcrb", "b"); else if (w == 1) ROT_ASM("rcrw", "w"); else ROT_ASM("rcrl", "k");
    }
#undef ROT_ASM
    *res = v;
    return fo & ALL;
}

TEST_F(CpuTest, RotatesThroughCarryMatchHost)
{
    typedef target_ulong Fn(target_ulong, target_ulong);
    Fn *const fns[2][3] = {{rcrb, rcrw, rcrl}, {rclb, rclw, rcll}};
    const uint32_t masks[3] = {0xff, 0xffff, 0xffffffff};
    const uint32_t values[] = {0, 1, 0x80, 0x81, 0x8000, 0x8001, 0x80000000, 0x80000001, 0xffffffff, 0x5a5a5a5a};
    // The count loop below runs past 31 to check the masking to five bits. Smaller counts already
    // exceed the 9-bit and 17-bit rings of the byte and word forms, so the reduction modulo 9 and
    // 17 is covered too.
    for (int left = 0; left < 2; left++)
        for (int w = 0; w < 3; w++)
            for (uint32_t v : values)
                for (uint32_t count = 0; count < 40; count++)
                    for (uint32_t fin : {0u, CC_C, ALL & ~CC_O, ALL}) {
                        uint32_t nat_res, nat_f = native_rotate(left, w, v, count, fin, &nat_res);
                        cpu->cc_op = CC_OP_EFLAGS;
                        cpu->cc_src = fin;
                        target_ulong res = fns[left][w](v, count);
                        // All ones in cc_tmp is the helper's sign that the rotation left the flags
                        // alone, so the flags on entry still count.
                        uint32_t got_f = cpu->cc_tmp == ~(target_ulong)0 ? fin : (uint32_t)cpu->cc_tmp;
                        // OF is defined for a rotation by one only. The count is masked first, so
                        // 33 counts as 1 and is compared in full.
                        uint32_t defined = (count & 31) == 1 ? ALL : ALL & ~CC_O;
                        ASSERT_EQ((uint32_t)res & masks[w], nat_res & masks[w])
                            << left << " w" << w << std::hex << " v=" << v << " n=" << count;
                        ASSERT_EQ(got_f & defined, nat_f & defined)
                            << left << " w" << w << std::hex << " v=" << v << " n=" << count;
                    }
}

TEST_F(CpuTest, RotateCountsThatLeaveEverythingUnchanged)
{
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->cc_src = CC_C;
    EXPECT_EQ(rclb(0x1234, 9), 0x1234u);   // 9 mod 9
    EXPECT_EQ(cpu->cc_tmp, ~(target_ulong)0);
    cpu->cc_tmp = 0;
    EXPECT_EQ(rcrw(0x12345678, 17), 0x12345678u);
    EXPECT_EQ(cpu->cc_tmp, ~(target_ulong)0);
#if VEXA_TARGET_BITS == 64
    // Quad: RCL by 1 of the top bit with CF set; RCR by 63.
    EXPECT_EQ(rclq(0x8000000000000000ull, 1), 1u);
    // The old CF enters bit 0 and the top bit becomes the new CF. OF is CF xor the new top bit,
    // here 1 xor 0.
    EXPECT_EQ(cpu->cc_tmp & (CC_C | CC_O), CC_C | CC_O);
    cpu->cc_src = 0;
    EXPECT_EQ(rcrq(1, 63), 4u);   // a 65-bit rotation: right by 63 is left by 2
    EXPECT_EQ(cpu->cc_tmp & CC_C, 0u);
    EXPECT_EQ(rclq(5, 64), 5u);   // count masked to 0
#endif
}

// ---- divides against the host --------------------------------------------------------

sigjmp_buf fpe_jump;
// Returning from the handler would run the same divide again and trap again, so it jumps out to
// native_divide.
void on_fpe(int) { siglongjmp(fpe_jump, 1); }

// Host divide of EDX:EAX (or AX) by divisor; false when the host raised #DE.
bool native_divide(int w, bool is_signed, uint32_t *eax, uint32_t *edx, uint32_t divisor)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = on_fpe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, &old);
    // Locals changed after sigsetjmp are indeterminate after the jump unless they are volatile.
    volatile uint32_t a = *eax, d = *edx;
    volatile bool ok = true;
    // SIGFPE is blocked while its handler runs. The second argument saves the signal mask, so the
    // jump unblocks it; otherwise the next trapping divide would kill the process.
    if (sigsetjmp(fpe_jump, 1) == 0) {
        uint32_t ra = a, rd = d;
#define DIV_ASM(insn, mod) asm volatile(insn " %" mod "[v]" : "+a"(ra), "+d"(rd) : [v] "q"(divisor) : "cc")
        if (is_signed) {
            if (w == 0) DIV_ASM("idivb", "b"); else if (w == 1) DIV_ASM("idivw", "w"); else DIV_ASM("idivl", "k");
        } else {
            if (w == 0) DIV_ASM("divb", "b"); else if (w == 1) DIV_ASM("divw", "w"); else DIV_ASM("divl", "k");
        }
#undef DIV_ASM
        a = ra;
        d = rd;
    } else {
        ok = false;
    }
    sigaction(SIGFPE, &old, nullptr);
    *eax = a;
    *edx = d;
    return ok;
}

TEST_F(CpuTest, DividesMatchHostAndOverflowsRaiseDivideError)
{
    typedef void Fn(target_ulong);
    Fn *const fns[2][3] = {{divb_AL, divw_AX, divl_EAX}, {idivb_AL, idivw_AX, idivl_EAX}};
    const uint32_t dividends[] = {0, 1, 7, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xff80, 0xffff,
                                  0x10000, 0x7fffffff, 0x80000000, 0xfffffff9, 0xffffffff};
    // Many divisors are wider than the operand. The host uses only the low part, so 0x8000 is a
    // zero divisor for the byte forms, and the helpers have to truncate in the same way.
    const uint32_t divisors[] = {0, 1, 2, 3, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                                 0x7fffffff, 0x80000000, 0xffffffff};
    const uint32_t high_words[] = {0, 1, 0x7f, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};
    const target_ulong junk = (target_ulong)0x5a5a5a5a5a5a5a5aull;
    for (int sgn = 0; sgn < 2; sgn++)
        for (int w = 0; w < 3; w++)
            for (uint32_t lo : dividends)
                for (uint32_t hi : high_words)
                    for (uint32_t dv : divisors) {
                        uint32_t eax = lo, edx = hi;
                        // The low byte of hi becomes AH: hi 0x7fff and lo 0x80 give AX 0xff80,
                        // which is -128 for the signed form.
                        if (w == 0) {   // AX only
                            eax = (hi << 8 | (lo & 0xff)) & 0xffff;
                            edx = 0;
                        }
                        uint32_t n_eax = eax, n_edx = edx;
                        bool ok = native_divide(w, sgn, &n_eax, &n_edx, dv);
                        target_ulong rax = (junk & ~(target_ulong)0xffffffff) | eax;
                        target_ulong rdx = (junk & ~(target_ulong)0xffffffff) | edx;
                        cpu->gpr[R_EAX] = rax;
                        cpu->gpr[R_EDX] = rdx;
                        int v = run_catching([&] { fns[sgn][w](dv); });
                        SCOPED_TRACE(testing::Message() << (sgn ? "idiv" : "div") << " w" << w << std::hex
                                                        << " edx:eax=" << edx << ":" << eax << " by " << dv);
                        if (!ok) {
                            ASSERT_EQ(v, EXCP_DE);
                            ASSERT_EQ(cpu->gpr[R_EAX], rax);   // nothing written
                            ASSERT_EQ(cpu->gpr[R_EDX], rdx);
                            continue;
                        }
                        ASSERT_EQ(v, -1);
                        if (w == 2) {   // zero-extended into RAX and RDX
                            ASSERT_EQ(cpu->gpr[R_EAX], (target_ulong)n_eax);
                            ASSERT_EQ(cpu->gpr[R_EDX], (target_ulong)n_edx);
                        } else {
                            // The byte forms put quotient and remainder in AL and AH, so the low
                            // 16 bits of RAX change and RDX does not; the word forms change the
                            // low 16 bits of both.
                            ASSERT_EQ(cpu->gpr[R_EAX], (rax & ~(target_ulong)0xffff) | (n_eax & 0xffff));
                            ASSERT_EQ(cpu->gpr[R_EDX], w == 1 ? (rdx & ~(target_ulong)0xffff) | (n_edx & 0xffff) : rdx);
                        }
                    }
}

TEST_F(CpuTest, MostNegativeDividendByMinusOneRaisesDivideError)
{
    // The fields name EAX before EDX, so the first row is EDX:EAX = 0x80000000:00000000. Each
    // quotient is too large for its register. In the first row it is 2^63, which does not fit
    // int64_t either, so a 64-bit C++ division would itself overflow.
    struct {
        void (*fn)(target_ulong);
        uint32_t eax, edx, divisor;
    } const cases[] = {
        {idivl_EAX, 0, 0x80000000, 0xffffffff},   // -2^63 / -1
        {idivl_EAX, 0x80000000, 0xffffffff, 0xffffffff},   // -2^31 / -1: quotient 2^31
        {idivw_AX, 0, 0x8000, 0xffff},            // -2^31 / -1
        {idivb_AL, 0xff80, 0, 0xff},              // -128 / -1
    };
    for (const auto &c : cases) {
        cpu->gpr[R_EAX] = c.eax;
        cpu->gpr[R_EDX] = c.edx;
        EXPECT_EQ(run_catching([&] { c.fn(c.divisor); }), EXCP_DE) << std::hex << c.edx << ":" << c.eax;
    }
}

#if VEXA_TARGET_BITS == 64
TEST_F(CpuTest, QuadDividesAndMultiplies)
{
    // The expected results are written out here instead of being taken from the host. vector is -1
    // when no fault is expected, and q and r count only then. Signed division truncates toward
    // zero and the remainder takes the sign of the dividend: -7 / 2 gives -3 and -1, 7 / -2 gives
    // -3 and 1.
    struct {
        bool is_signed;
        uint64_t rdx, rax, divisor;
        int vector;
        uint64_t q, r;
    } const cases[] = {
        {false, 1, 0, 2, -1, 1ull << 63, 0},
        {false, 1, 0, 1, EXCP_DE, 0, 0},
        {false, 0, 0, 0, EXCP_DE, 0, 0},
        {false, 0x123, 0x456789abcdef0123ull, 0x1000, -1, 0x123456789abcdef0ull, 0x123},
        {true, ~0ull, 1ull << 63, ~0ull, EXCP_DE, 0, 0},   // -2^63 / -1
        {true, ~0ull, 1ull << 63, 1, -1, 1ull << 63, 0},
        {true, ~0ull, (uint64_t)-7, 2, -1, (uint64_t)-3, (uint64_t)-1},
        {true, 0, 7, (uint64_t)-2, -1, (uint64_t)-3, 1},
        {true, 0, 1ull << 63, (uint64_t)-1, -1, 1ull << 63, 0},   // 2^63 / -1 = -2^63 still fits
        {true, 0, 1ull << 63, 1, EXCP_DE, 0, 0},
    };
    for (const auto &c : cases) {
        cpu->gpr[R_EAX] = c.rax;
        cpu->gpr[R_EDX] = c.rdx;
        int v = run_catching([&] { c.is_signed ? idivq_EAX(c.divisor) : divq_EAX(c.divisor); });
        SCOPED_TRACE(testing::Message() << std::hex << c.rdx << ":" << c.rax << " / " << c.divisor);
        EXPECT_EQ(v, c.vector);
        EXPECT_EQ(cpu->gpr[R_EAX], v < 0 ? c.q : c.rax);
        EXPECT_EQ(cpu->gpr[R_EDX], v < 0 ? c.r : c.rdx);
    }

    // Products: the 128-bit result divides back into the factors.
    const uint64_t f[] = {0, 1, 3, 0xffffffff, 0x100000000ull, 0x7fffffffffffffffull, 1ull << 63, ~0ull};
    for (uint64_t a : f)
        for (uint64_t b : f) {
            uint64_t lo, hi;
            mul64_unsigned_128(&lo, &hi, a, b);
            if (b) {
                // The quotient is the factor a and always fits, so no overflow is reported; the
                // call replaces lo with the quotient and hi with the remainder. A zero b is
                // skipped because it cannot divide.
                EXPECT_EQ(div128_unsigned(&lo, &hi, b), 0);
                EXPECT_EQ(lo, a);
                EXPECT_EQ(hi, 0u);
            }
            cpu->gpr[R_EAX] = a;
            imulq_EAX_T0(b);
            uint64_t slo, shi;
            mul64_signed_128(&slo, &shi, (int64_t)a, (int64_t)b);
            EXPECT_EQ(cpu->gpr[R_EAX], slo);
            EXPECT_EQ(cpu->gpr[R_EDX], shi);
            EXPECT_EQ(imulq_T0_T1(a, b), a * b);
            // Overflow means that the high half is not the sign extension of the low half. For
            // 0xffffffff squared the low half is 0xfffffffe00000001, negative as signed, while the
            // high half is 0, so cc_src is 1.
            EXPECT_EQ(cpu->cc_src, (uint64_t)(shi != ((int64_t)slo < 0 ? ~0ull : 0)));
        }
    cpu->gpr[R_EAX] = ~0ull;
    mulq_EAX_T0(~0ull);   // (2^64-1)^2 = 2^128 - 2^65 + 1
    EXPECT_EQ(cpu->gpr[R_EAX], 1u);
    EXPECT_EQ(cpu->gpr[R_EDX], ~0ull - 1);
    EXPECT_EQ(cpu->cc_src, ~0ull - 1);
    cpu->gpr[R_EAX] = (uint64_t)-1;
    imulq_EAX_T0(1ull << 63);   // -1 x -2^63 = 2^63: overflows
    EXPECT_EQ(cpu->gpr[R_EDX], 0u);
    EXPECT_EQ(cpu->cc_src, 1u);
}
#endif

// ---- memory helpers ----------------------------------------------------------------

TEST_F(CpuTest, Cmpxchg8bMatchAndMismatch)
{
    map_page();
    const target_ulong a = GUEST_PAGE + 0x10;
    uint64_t old = 0x1111111122222222ull;
    memcpy(at(a), &old, 8);
    // CF is set beforehand so that both checks below can show it survives while ZF changes.
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->cc_src = CC_C;
    cpu->gpr[R_EAX] = 0x22222222;
    cpu->gpr[R_EDX] = 0x11111111;
    cpu->gpr[R_EBX] = 0x44444444;
    cpu->gpr[R_ECX] = 0x33333333;
    cmpxchg8b(a);
    uint64_t now;
    memcpy(&now, at(a), 8);
    EXPECT_EQ(now, 0x3333333344444444ull);
    EXPECT_EQ(cpu->cc_src, CC_C | CC_Z);

    cmpxchg8b(a);   // EDX:EAX no longer match: loaded into them
    EXPECT_EQ(cpu->gpr[R_EAX], 0x44444444u);
    EXPECT_EQ(cpu->gpr[R_EDX], 0x33333333u);
    EXPECT_EQ(cpu->cc_src, CC_C);
}

TEST_F(CpuTest, Cmpxchg8bMismatchWritesSoAReadOnlyPageFaults)
{
    map_page(true);
    const target_ulong a = GUEST_PAGE + 0x10;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->gpr[R_EAX] = 1;   // memory holds 0: mismatch
    EXPECT_EQ(run_catching([&] { cmpxchg8b(a); }), EXCP_PF);
    // The load went through; the fault came from the store that a mismatch makes as well.
    EXPECT_EQ(slow_paths.stores, 1);
    EXPECT_EQ(cpu->gpr[R_EAX], 1u);   // the fault came before any register changed
    EXPECT_EQ(cpu->gpr[R_EDX], 0u);
}

#if VEXA_TARGET_BITS == 64
TEST_F(CpuTest, Cmpxchg16b)
{
    map_page();
    cpu->cc_op = CC_OP_EFLAGS;
    // GUEST_PAGE + 8 is not a multiple of 16; the check comes before memory is touched, as the
    // zero counters show.
    EXPECT_EQ(run_catching([&] { cmpxchg16b(GUEST_PAGE + 8); }), EXCP_GP);
    EXPECT_EQ(slow_paths.loads + slow_paths.stores, 0);

    const target_ulong a = GUEST_PAGE + 0x20;
    uint64_t mem[2] = {5, 6};
    memcpy(at(a), mem, 16);
    cpu->gpr[R_EAX] = 5;
    cpu->gpr[R_EDX] = 6;
    cpu->gpr[R_EBX] = 7;
    cpu->gpr[R_ECX] = 8;
    cmpxchg16b(a);
    memcpy(mem, at(a), 16);
    EXPECT_EQ(mem[0], 7u);
    EXPECT_EQ(mem[1], 8u);
    EXPECT_EQ(cpu->cc_src, CC_Z);
    // Memory now holds 7 and 8 while RDX:RAX is still 6:5, so this is the mismatch case: the old
    // value is loaded and ZF cleared.
    cmpxchg16b(a);
    EXPECT_EQ(cpu->gpr[R_EAX], 7u);
    EXPECT_EQ(cpu->gpr[R_EDX], 8u);
    EXPECT_EQ(cpu->cc_src, 0u);
}
#endif

TEST_F(CpuTest, BoundChecksSignedLimits)
{
    map_page();
    const target_ulong a = GUEST_PAGE + 0x40;
    // Each pair is the lower limit followed by the upper one. Both limits are inclusive: -5 and
    // 100 pass, -6 and 101 raise EXCP_BR.
    int16_t w[2] = {-5, 100};
    int32_t l[2] = {-70000, 70000};
    memcpy(at(a), w, 4);
    memcpy(at(a + 8), l, 8);
    struct {
        bool is_long;
        int32_t index;
        int vector;
    } const cases[] = {
        {false, -5, -1}, {false, 100, -1}, {false, -6, EXCP_BR}, {false, 101, EXCP_BR},
        {false, 0x10000 + 50, -1},   // the index is taken as 16-bit
        {true, -70000, -1}, {true, 70000, -1}, {true, 70001, EXCP_BR}, {true, -70001, EXCP_BR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_catching([&] { c.is_long ? boundl(a + 8, c.index) : boundw(a, c.index); }), c.vector)
            << c.is_long << " " << c.index;
}

TEST_F(CpuTest, EnterCopiesFramePointers)
{
    map_page();
    // With this base, stack offsets are offsets into the page. DESC_B selects the 32-bit stack, so
    // all of ESP is used.
    cpu->seg[R_SS].base = GUEST_PAGE;
    cpu->seg[R_SS].attributes = DESC_B;
    // Frame pointers of the outer levels at EBP-4, EBP-8; ESP already has the pushed EBP.
    uint32_t outer[2] = {0xaaaa0001, 0xbbbb0002};
    memcpy(at(GUEST_PAGE + 0x800 - 4), &outer[0], 4);
    memcpy(at(GUEST_PAGE + 0x800 - 8), &outer[1], 4);
    cpu->gpr[R_EBP] = 0x800;
    cpu->gpr[R_ESP] = 0x400;
    // Level 3 copies two outer pointers and then stores the new frame value. From ESP 0x400 the
    // slot at 0x3fc is skipped, the pointers go to 0x3f8 and 0x3f4, and 0x12345678 goes to 0x3f0.
    enter_level(3, 1, 0x12345678);
    uint32_t got[4];
    memcpy(got, at(GUEST_PAGE + 0x400 - 16), 16);
    EXPECT_EQ(got[3], 0u);            // the slot of the pushed EBP is left alone
    EXPECT_EQ(got[2], outer[0]);
    EXPECT_EQ(got[1], outer[1]);
    EXPECT_EQ(got[0], 0x12345678u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x400u);   // the decoder sets ESP and EBP

    // Level 1, 16-bit stack: only the frame value at SP - 2 units, wrapping at 64 KiB.
    memset(page, 0, sizeof(page));
    cpu->seg[R_SS].attributes = 0;
    // Without DESC_B only SP counts; the full value 0x10200 would lie outside the mapped page. One
    // unit is 2 bytes, so the slot at 0x1fe is skipped and the frame value goes to 0x1fc.
    cpu->gpr[R_ESP] = 0x10200;   // SP = 0x200
    enter_level(1, 0, 0xbeef);
    uint16_t v;
    memcpy(&v, at(GUEST_PAGE + 0x200 - 4), 2);
    EXPECT_EQ(v, 0xbeef);
}

} // namespace
