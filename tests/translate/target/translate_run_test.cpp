// Guest code run in the bare machine: the faults mended in the decoder, a
// self-checking 16-bit guest, 64-bit forms, and random byte strings.
#include <cstring>
#include <random>
#include <vector>
#include "translate_fixture.h"
#include "engine/tlb.h"
#include "x86/svm_helper.h"
#include "x86/translate_neighbours.h"

namespace {

BareRun run_code(BareMode mode, const std::vector<uint8_t> &code, int timeout_ms = 2000)
{
    bare_machine_init();
    bare_reset(mode, CODE_ADDR);
    std::vector<uint8_t> bytes = code;
    bytes.push_back(0x0f);   // ud2 ends the run
    bytes.push_back(0x0b);
    bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
    return bare_run(timeout_ms);
}

}   // namespace

TEST(TranslateRun, GuestExceptionLeavesEipAndFlagsOfTheFaultingInstruction)
{
    // add eax, ebx (CF := 1) then ud2: raise_exception finds EIP at the ud2
    // and the ADD's cc_op in the CPU, so the flags survive.
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    const uint8_t code[] = {0x01, 0xd8, 0x0f, 0x0b};
    bare_load(CODE_ADDR, code, sizeof code);
    bare_cpu()->gpr[R_EAX] = 0xffffffff;
    bare_cpu()->gpr[R_EBX] = 2;
    BareRun r = bare_run();
    EXPECT_EQ(r.end, BARE_END_EXCEPTION);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, CODE_ADDR + 2);
    EXPECT_EQ(bare_cpu()->gpr[R_EAX], 1u);
    EXPECT_EQ(bare_cpu()->eflags & CC_C, CC_C);
}

TEST(TranslateRun, MemoryFaultRestoresEipOfTheFaultingInstruction)
{
    // sub eax, ebx; mov ecx, [0x7ffffff0] (page fault: outside RAM) ; the
    // fault restore re-translates and finds the MOV's EIP and the SUB's cc_op.
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    const uint8_t code[] = {0x29, 0xd8, 0x8b, 0x0d, 0xf0, 0xff, 0xff, 0x7f, 0x0f, 0x0b};
    bare_load(CODE_ADDR, code, sizeof code);
    bare_cpu()->gpr[R_EAX] = 1;
    bare_cpu()->gpr[R_EBX] = 2;
    BareRun r = bare_run();
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, CODE_ADDR + 2);
    EXPECT_EQ(bare_cpu()->eflags & (CC_C | CC_S), CC_C | CC_S);   // 1 - 2 borrows
}

// A fault after a rotate (or inside it) sees SF ZF AF PF of the ADD before it
// and CF OF of the rotate (or the ADD's): 0x7fffffff + 1 sets OF SF AF PF.
TEST(TranslateRun, MemoryFaultSeesTheFlagsOfARotate)
{
    const std::vector<uint8_t> add = {0x01, 0xd8}, fault = {0x8b, 0x0d, 0xf0, 0xff, 0xff, 0x7f};
    const std::vector<uint8_t> rol1 = {0xd1, 0xc0}, jmp0 = {0xeb, 0x00};
    struct Case { const char *what; std::vector<std::vector<uint8_t>> parts; uint8_t cl; uint32_t flags; } cases[] = {
        { "rol in the block", {add, rol1, fault}, 0, 0x895 },
        { "rol at a block start", {add, jmp0, rol1, fault}, 0, 0x895 },
        { "two rols", {add, rol1, rol1, fault}, 0, 0x094 },
        { "rol by cl", {add, {0xd3, 0xc0}, fault}, 1, 0x895 },
        { "rol by cl = 0", {add, {0xd3, 0xc0}, fault}, 0, 0x894 },
        { "the rol's own operand faults", {add, {0xd1, 0x05, 0xf0, 0xff, 0xff, 0x7f}}, 0, 0x894 },
        { "ror ebx by 1", {add, {0xd1, 0xcb}, fault}, 0, 0x895 },
        { "ror bl by 1", {add, {0xd0, 0xcb}, fault}, 0, 0x895 },
        { "ror ebx by 3", {add, {0xc1, 0xcb, 0x03}, fault}, 0, 0x094 },
        { "ror ebx by 1 at a block start", {add, jmp0, {0xd1, 0xcb}, fault}, 0, 0x895 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> code;
        for (const auto &p : c.parts)
            code.insert(code.end(), p.begin(), p.end());
        bare_machine_init();
        bare_reset(BARE_PROT32, CODE_ADDR);
        bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
        bare_cpu()->gpr[R_EAX] = 0x7fffffff;
        bare_cpu()->gpr[R_EBX] = 1;
        bare_cpu()->gpr[R_ECX] = c.cl;
        BareRun r = bare_run();
        EXPECT_EQ(r.vector, 14);
        EXPECT_EQ(r.eip, CODE_ADDR + code.size() - 6);
        EXPECT_EQ(bare_cpu()->eflags & 0x8d5, c.flags);
    }
}

// ADC, SBB, INC and DEC take CF before their memory operand, through the
// guess at a block start or the ADD/SUB pair after an SBB: a fault there
// still sees the flags of the SBB before it (0x80000004 - 5 - 1: OF AF).
TEST(TranslateRun, MemoryFaultSeesTheFlagsBeforeACarryReader)
{
    const std::vector<uint8_t> sub = {0x29, 0xd8}, sbb = {0x19, 0xd1}, jmp0 = {0xeb, 0x00};
    struct Case { const char *what; std::vector<std::vector<uint8_t>> parts; uint32_t flags; } cases[] = {
        { "adc [m], eax after sbb", {sub, sbb, {0x11, 0x05, 0xf0, 0xff, 0xff, 0x7f}}, 0x810 },
        { "adc [m], 1 after sbb", {sub, sbb, {0x83, 0x15, 0xf0, 0xff, 0xff, 0x7f, 0x01}}, 0x810 },
        { "inc [m] at a block start", {sub, sbb, jmp0, {0xff, 0x05, 0xf0, 0xff, 0xff, 0x7f}}, 0x810 },
        { "sbb ecx, [m] at a block start", {sub, sbb, jmp0, {0x1b, 0x0d, 0xf0, 0xff, 0xff, 0x7f}}, 0x810 },
        { "dec byte [m] at a block start", {sub, jmp0, {0xfe, 0x0d, 0xf0, 0xff, 0xff, 0x7f}}, 0x095 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> code, last = c.parts.back();
        for (const auto &p : c.parts)
            code.insert(code.end(), p.begin(), p.end());
        bare_machine_init();
        bare_reset(BARE_PROT32, CODE_ADDR);
        bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
        bare_cpu()->gpr[R_EAX] = 1;
        bare_cpu()->gpr[R_EBX] = 2;
        bare_cpu()->gpr[R_ECX] = 0x80000004;
        bare_cpu()->gpr[R_EDX] = 5;
        BareRun r = bare_run();
        EXPECT_EQ(r.vector, 14);
        EXPECT_EQ(r.eip, CODE_ADDR + code.size() - last.size());
        EXPECT_EQ(bare_cpu()->eflags & 0x8d5, c.flags);
    }
}

// Register writes around a faulting load in one block: the fault sees every
// write before it, whether or not a later one in the block overwrites it.
TEST(TranslateRun, MemoryFaultSeesTheRegisterWritesBeforeIt)
{
    struct Case { const char *what; std::vector<uint8_t> code; uint32_t fault_at, eax, ebx; } cases[] = {
        { "overwritten after the fault",
          {0xbb, 1, 0, 0, 0, 0x8b, 0x0d, 0xf0, 0xff, 0xff, 0x7f, 0xbb, 2, 0, 0, 0}, 5, 0, 1 },
        { "overwritten before the fault",
          {0xbb, 1, 0, 0, 0, 0xbb, 2, 0, 0, 0, 0x8b, 0x0d, 0xf0, 0xff, 0xff, 0x7f}, 10, 0, 2 },
        { "byte register into a word",
          {0xb8, 0x44, 0x33, 0x22, 0x11, 0xb4, 0x55, 0x8b, 0x0d, 0xf0, 0xff, 0xff, 0x7f, 0xb0, 0x66},
          7, 0x11225544, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BareRun r = run_code(BARE_PROT32, c.code);
        EXPECT_EQ(r.vector, 14);
        EXPECT_EQ(r.eip, CODE_ADDR + c.fault_at);
        EXPECT_EQ(bare_cpu()->gpr[R_EAX], c.eax);
        EXPECT_EQ(bare_cpu()->gpr[R_EBX], c.ebx);
    }
}

// Every helper call that may raise is preceded, within its instruction, by
// the EIP store and by the cc_op store of a known cc_op.
TEST(TranslateRun, RaisingHelpersFollowEipAndCcOpStores)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> code;
        uint32_t hflags;
        void *helper;
    } cases[] = {
        {"ud2 after add", {0x01, 0xd8, 0x0f, 0x0b}, 0, (void *)raise_exception},
        {"pause under SVM intercepts", {0x01, 0xd8, 0xf3, 0x90}, HF_SVMI, (void *)svm_check_intercept_param},
        {"jmp with TF", {0x01, 0xd8, 0xeb, 0x00}, TF_MASK, (void *)single_step},
    };
    for (const Case &c : cases) {
        if (c.hflags == TF_MASK) {
            // TF comes into the block flags from EFLAGS: one instruction per block.
            bare_reset(BARE_PROT32, CODE_ADDR);
            bare_cpu()->eflags |= TF_MASK;
            bare_load(CODE_ADDR, c.code.data(), (uint32_t)c.code.size());
            TranslatedBlock tb = {};
            tb.pc = CODE_ADDR;
            tb.flags = bare_cpu()->hidden_flags | TF_MASK;
            tb.cflags = 0;
            executing_cpu = bare_cpu();
            ir_start_function(&ir_ctx);
            translate_block(bare_cpu(), &tb);
            executing_cpu = nullptr;
            EXPECT_EQ(tb.icount, 1u) << c.what;
            // the ADD's block ends through single_step after storing ADDL and EIP 2
            bool cc_stored = false, eip_stored = false;
            const uint32_t *args = ir_param_buffer;
            for (const uint16_t *p = ir_op_buffer; p < ir_op_ptr; p++) {
                if (*p == IR_OP_movi_i32 && args[0] == (uint32_t)cc_op && args[1] == CC_OP_ADDL)
                    cc_stored = true;
                if (*p == IR_OP_st_i32 && args[2] == (uint32_t)eip_offset())
                    eip_stored = true;
                if (*p == IR_OP_call)
                    break;
                args += *p == IR_OP_call ? 0 : ir_ctx.op_defs[*p].nb_args;
            }
            EXPECT_TRUE(cc_stored && eip_stored) << c.what;
            continue;
        }
        Translation t = translate_bytes(BARE_PROT32, c.code, 0, c.hflags);
        int call = t.index_of_call(c.helper);
        ASSERT_GE(call, 0) << c.what;
        bool cc_stored = false, eip_stored = false;
        for (int i = 0; i < call; i++) {
            const IrOp &op = t.ops[i];
            if (op.opc == IR_OP_movi_i32 && op.args[0] == (uint32_t)cc_op && op.args[1] == CC_OP_ADDL)
                cc_stored = true;
            if (op.opc == IR_OP_st_i32 && op.args[2] == (uint32_t)eip_offset())
                eip_stored = true;
        }
        EXPECT_TRUE(cc_stored) << c.what;
        EXPECT_TRUE(eip_stored) << c.what;
    }
}

// The heaviest instructions, repeated: every instruction stays within its
// share of the op buffer and the block stops while room is left.
TEST(TranslateRun, LongestInstructionsStayInsideTheOpBuffer)
{
    struct Case {
        BareMode mode;
        std::vector<uint8_t> insn;
    } cases[] = {
        {BARE_PROT32, {0x61}},                                   // popad
        {BARE_PROT32, {0x60}},                                   // pushad
        {BARE_REAL16, {0x66, 0x61}},                             // popad, 16-bit stack
        {BARE_PROT32, {0x0f, 0x4e, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}},   // cmovle eax, [eax+ebx*4+disp32]
        {BARE_PROT32, {0xf0, 0x11, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}},   // lock adc [sib+disp32], eax
        {BARE_PROT32, {0x0f, 0x9e, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}},   // setle [sib+disp32]
        {BARE_PROT32, {0x8f, 0x84, 0x24, 0x00, 0x10, 0x00, 0x00}},         // pop [esp+disp32]
#if VEXA_TARGET_BITS == 64
        {BARE_LONG64, {0x4c, 0x0f, 0x4e, 0x84, 0xd8, 0x00, 0x10, 0x00, 0x00}},   // cmovle r8, [rax+rbx*8+disp]
        {BARE_LONG64, {0x48, 0x13, 0x05, 0x00, 0x10, 0x00, 0x00}},               // adc rax, [rip+disp]
#endif
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> code;
        while (code.size() + c.insn.size() < 3000)
            code.insert(code.end(), c.insn.begin(), c.insn.end());
        Translation t = translate_bytes(c.mode, code, 0);
        int per_insn = (int)t.ops.size() / (int)t.tb.icount;
        EXPECT_LE((int)t.ops.size(), int(IR_MAX_OPS) - int(BLOCK_CLOSE_OPS) + 1);
        EXPECT_LE(per_insn, INSN_MAX_OPS);
        EXPECT_GT(t.tb.icount, 1u);
        EXPECT_EQ(t.tb.size % c.insn.size(), 0u);
    }
}

TEST(TranslateRun, RealModeGuestChecksAddressingAndConditions)
{
    bare_machine_init();
    bare_reset(BARE_REAL16, 0x7c00);
    ASSERT_TRUE(bare_load_guest("real16_addressing", 0x7c00));
    load_segment_cache(bare_cpu(), R_SS, 0x100, 0x1000, 0xffff, DESC_P | DESC_S | DESC_W | DESC_A);
    BareRun r = bare_run();
    EXPECT_EQ(r.mailbox, 0x600Du) << "failing check " << r.mailbox;
}

#if VEXA_TARGET_BITS == 64
TEST(TranslateRun, LegacyPrefixAfterRexCancelsIt)
{
    // 48 66 89 D8: the REX is cancelled, a 16-bit move; 66 48 89 D8: 64 bits.
    struct {
        std::vector<uint8_t> code;
        uint64_t rax;
    } cases[] = {
        {{0x48, 0x66, 0x89, 0xd8}, 0xaaaaaaaaaaaa3210ull},
        {{0x66, 0x48, 0x89, 0xd8}, 0xfedcba9876543210ull},
        {{0x48, 0x41, 0x89, 0xd8}, 0xaaaaaaaaaaaaaaaaull},   // writes r8d instead
    };
    for (auto &c : cases) {
        bare_machine_init();
        bare_reset(BARE_LONG64, CODE_ADDR);
        std::vector<uint8_t> code = c.code;
        code.push_back(0x0f);
        code.push_back(0x0b);
        bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
        bare_cpu()->gpr[R_EAX] = 0xaaaaaaaaaaaaaaaaull;
        bare_cpu()->gpr[R_EBX] = 0xfedcba9876543210ull;
        BareRun r = bare_run();
        EXPECT_EQ(r.vector, 6);
        EXPECT_EQ(bare_cpu()->gpr[R_EAX], c.rax);
    }
    EXPECT_EQ(bare_cpu()->gpr[8], 0x76543210ull);
}

TEST(TranslateRun, AddressSizePrefixTruncatesBeforeTheFsBase)
{
    // mov eax, fs:[eax] with 67: EA = EAX (32 bits) = 0xfffff800, FS base
    // 0x100000000: the linear address is 0x1fffff800, not 0xfffff800.
    bare_machine_init();
    bare_reset(BARE_LONG64, CODE_ADDR);
    const uint8_t code[] = {0x64, 0x67, 0x8b, 0x00, 0x0f, 0x0b};
    bare_load(CODE_ADDR, code, sizeof code);
    bare_map_window(0x1fffff000ull, 0x300000);
    const uint32_t marker = 0x600dcafe;
    bare_load(0x300800, &marker, 4);
    bare_cpu()->seg[R_FS].base = 0x100000000ull;
    bare_cpu()->gpr[R_EAX] = 0x12345678fffff800ull;
    BareRun r = bare_run();
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(bare_cpu()->gpr[R_EAX], marker);
}

TEST(TranslateRun, RipRelativeAddressCountsTheTrailingImmediate)
{
    // c7 05 disp32 imm32: mov dword [rip+disp], imm: the address is taken
    // after the immediate. 48 8b 05 disp32 then reads it back.
    const uint8_t code[] = {0xc7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,   // [next+0x10]
                            0x48, 0x8b, 0x05, 0x09, 0x00, 0x00, 0x00,                     // rax := [next+9], the same dword
                            0x0f, 0x0b};
    bare_machine_init();
    bare_reset(BARE_LONG64, CODE_ADDR);
    bare_load(CODE_ADDR, code, sizeof code);
    BareRun r = bare_run();
    EXPECT_EQ(r.eip, CODE_ADDR + 17);
    uint32_t stored;
    memcpy(&stored, bare_ram() + CODE_ADDR + 10 + 0x10, 4);
    EXPECT_EQ(stored, 0x12345678u);
    EXPECT_EQ(bare_cpu()->gpr[R_EAX] & 0xffffffffu, 0x12345678u);
}
#endif

// A logic result has OF clear: SETO, then JNO in the same block (AAM sets
// the logic flags in a helper, so the block never wrote the condition's
// temporary before: a 64-bit guest word once kept its high half undefined).
TEST(TranslateRun, OverflowAfterALogicOpIsClear)
{
    // aam 10; seto cl; jno +2; mov cl, 7; ud2
    const std::vector<uint8_t> code = {0xd4, 0x0a, 0x0f, 0x90, 0xc1, 0x71, 0x02, 0xb1, 0x07};
    BareRun r = run_code(BARE_PROT32, code);
    EXPECT_EQ(r.end, BARE_END_EXCEPTION);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, CODE_ADDR + code.size());
    EXPECT_EQ(bare_cpu()->gpr[R_ECX] & 0xff, 0u);
}

#if VEXA_TARGET_BITS == 64
// SETcc after CMP of quads and of their low words, the high halves differing
// from the low: Z, B, L and BE of a quad read both halves, of a long only the low.
TEST(TranslateRun, ConditionsOfQuadsAndLongsAfterCmp)
{
    struct Case { uint64_t rax, rbx; uint32_t cx, dx, ax; } cases[] = {
        { 0x100000005ull, 0x200000005ull, 0x100, 0x101, 0x001 },
        { 0x500000001ull, 0x500000002ull, 0x100, 0x101, 0x100 },
        { 0x700000003ull, 0x700000003ull, 0x001, 0x100, 0x001 },
        { 0xffffffff00000001ull, 0x100000001ull, 0x100, 0x000, 0x001 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rax << " " << c.rbx);
        std::vector<uint8_t> code = {0x48, 0xb8}, b = {0x48, 0xbb};
        for (int i = 0; i < 8; i++)
            code.push_back(uint8_t(c.rax >> (8 * i)));
        for (int i = 0; i < 8; i++)
            b.push_back(uint8_t(c.rbx >> (8 * i)));
        code.insert(code.end(), b.begin(), b.end());
        const uint8_t tail[] = {
            0x48, 0x39, 0xd8,   // cmp rax, rbx
            0x0f, 0x94, 0xc1,   // sete cl
            0x0f, 0x92, 0xc2,   // setb dl
            0x0f, 0x9c, 0xc5,   // setl ch
            0x0f, 0x96, 0xc6,   // setbe dh
            0x39, 0xd8,         // cmp eax, ebx
            0x0f, 0x94, 0xc0,   // sete al
            0x0f, 0x92, 0xc4,   // setb ah
        };
        code.insert(code.end(), tail, tail + sizeof tail);
        BareRun r = run_code(BARE_LONG64, code);
        EXPECT_EQ(r.vector, 6);
        EXPECT_EQ(bare_cpu()->gpr[R_ECX] & 0xffff, c.cx);
        EXPECT_EQ(bare_cpu()->gpr[R_EDX] & 0xffff, c.dx);
        EXPECT_EQ(bare_cpu()->gpr[R_EAX] & 0xffff, c.ax);
    }
}
#endif

// CMOVcc and SETcc right after CMP, ADD and TEST of each size, for all
// sixteen conditions, against flags worked out here; in 64-bit code a 32-bit
// CMOV clears the high half whether it moves or not. Where the condition is
// one compare the CMOV takes no branch.
TEST(TranslateRun, CmovAndSetccFollowEachConditionAfterEachOperation)
{
    enum Op { CMP, ADD, TEST_OP };
    const uint8_t opcode[3] = { 0x38, 0x00, 0x84 };   // +1 for 16 bits and more
    const uint64_t pairs[][2] = {
        { 5, 5 }, { 5, 7 }, { 7, 5 }, { 0x80, 0x7f }, { 0x7fff, 0xffff }, { 0x80000000u, 1 },
        { 0xffffffffu, 1 }, { 0, 0xffffffffu }, { 0x8000000000000000ull, 1 }, { 0x100000000ull, 0x1 },
    };
    std::vector<BareMode> modes = { BARE_PROT32 };
#if VEXA_TARGET_BITS == 64
    modes.push_back(BARE_LONG64);
#endif
    for (BareMode mode : modes) {
        for (int bits : { 8, 16, 32, 64 }) {
            if (bits == 64 && mode != BARE_LONG64)
                continue;
            uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
            for (Op op : { CMP, ADD, TEST_OP }) {
                for (const auto &pr : pairs) {
                    uint64_t a = pr[0] & mask, b = pr[1] & mask, r;
                    bool cf = false, of = false;
                    if (op == CMP) {
                        r = (a - b) & mask;
                        cf = a < b;
                        of = (((a ^ b) & (a ^ r)) >> (bits - 1)) & 1;
                    } else if (op == ADD) {
                        r = (a + b) & mask;
                        cf = r < a;
                        of = ((~(a ^ b) & (a ^ r)) >> (bits - 1)) & 1;
                    } else {
                        r = a & b;
                    }
                    bool zf = r == 0, sf = (r >> (bits - 1)) & 1, pf = !__builtin_parity(unsigned(r & 0xff));
                    const bool holds[8] = { of, cf, zf, cf || zf, sf, pf, sf != of, zf || sf != of };
                    for (int cc = 0; cc < 16; cc++) {
                        SCOPED_TRACE(testing::Message() << "mode " << mode << " bits " << bits << " op " << op << " "
                                                        << std::hex << a << " " << b << " cc " << cc);
                        bool want = holds[cc >> 1] != (cc & 1);
                        std::vector<uint8_t> code;
                        auto mov64 = [&](uint8_t reg, uint64_t v) {
                            if (mode == BARE_LONG64)
                                code.push_back(0x48);
                            code.push_back(uint8_t(0xb8 + reg));
                            for (int i = 0; i < (mode == BARE_LONG64 ? 8 : 4); i++)
                                code.push_back(uint8_t(v >> (8 * i)));
                        };
                        mov64(0, pr[0]);
                        mov64(3, pr[1]);
                        mov64(1, 0xdeadbeef00001111ull);
                        mov64(2, 0xcafef00d00002222ull);
                        if (bits == 16)
                            code.push_back(0x66);
                        if (bits == 64)
                            code.push_back(0x48);
                        code.push_back(uint8_t(opcode[op] + (bits > 8)));
                        code.push_back(0xd8);                   // al/ax/eax/rax, bl/bx/ebx/rbx
                        if (bits == 64)
                            code.push_back(0x48);
                        code.insert(code.end(), { 0x0f, uint8_t(0x40 + cc), 0xca });   // cmovcc ecx/rcx, edx/rdx
                        code.insert(code.end(), { 0x0f, uint8_t(0x90 + cc), 0xc7 });   // setcc bh
                        BareRun run = run_code(mode, code);
                        EXPECT_EQ(run.vector, 6);
                        uint64_t rcx = bare_cpu()->gpr[R_ECX];
                        if (bits == 64)
                            EXPECT_EQ(rcx, want ? 0xcafef00d00002222ull : 0xdeadbeef00001111ull);
                        else
                            EXPECT_EQ(rcx & (mode == BARE_LONG64 ? ~0ull : 0xffffffffull), want ? 0x2222u : 0x1111u);
                        EXPECT_EQ((bare_cpu()->gpr[R_EBX] >> 8) & 0xff, uint64_t(want));
                    }
                }
            }
        }
    }
    // cmp eax, ebx; cmove ecx, edx; cmovb ecx, edx; hlt: one basic block
    Translation t = translate_bytes(BARE_PROT32, { 0x39, 0xd8, 0x0f, 0x44, 0xca, 0x0f, 0x42, 0xca, 0xf4 }, 0);
    EXPECT_EQ(t.count(IR_OP_brcond_i32) + t.count(IR_OP_brcond2_i32), 0);
}

// Random byte strings: every run ends in a guest exception, the exit port or
// the watchdog; none crashes or hangs the emulator.
TEST(TranslateRun, RandomBytesNeverCrashOrHang)
{
    std::mt19937 rng(1234);
    const BareMode modes[] = {BARE_PROT32, BARE_REAL16,
#if VEXA_TARGET_BITS == 64
                              BARE_LONG64
#endif
    };
    bare_machine_init();
    memset(bare_ram(), 0xf1, BARE_RAM_SIZE);   // INT1 (#UD) wherever a jump lands
    int ended = 0, cases = 0, timeouts = 0;
    for (int i = 0; i < 6000; i++) {
        std::vector<uint8_t> code(24);
        for (uint8_t &b : code)
            b = uint8_t(rng());
        BareMode mode = modes[i % (sizeof modes / sizeof modes[0])];
        BareRun r = run_code(mode, code, 20);
        cases++;
        timeouts += r.end == BARE_END_TIMEOUT;
        ended += r.end == BARE_END_EXCEPTION || r.end == BARE_END_EXIT || r.end == BARE_END_TIMEOUT ||
                 r.end == BARE_END_HALT;
    }
    EXPECT_EQ(ended, cases);
    // Most end by an exception, so the runs are real; loops in random code and
    // a loaded machine account for the rest within the 20 ms budget.
    EXPECT_LT(timeouts, cases / 4);
}
