// Shifts, rotates and bit instructions against native execution (32-bit code
// in both programs), and the 64-bit forms in the bare machine.
#include <cstring>
#include "translate_diff_table.h"
#include "translate_fixture.h"
#include "x86/cc_helper.h"

namespace {

const int counts[] = {0, 1, 31, 32, 33};

// Flags a shift-group op defines for a count: none change for a masked count
// of 0; OF only by 1; AF never for the shifts; CF of SHL/SHR/SAR beyond the
// width is undefined.
uint32_t shift_mask(int op, int bits, int count)
{
    int n = count & 31;
    if (n == 0)
        return 0x8d5;
    if (op < 4)
        return n == 1 ? 0x8d5 : 0x0d5;
    uint32_t m = n == 1 ? 0x8c5 : 0x0c5;
    if (n >= bits)
        m &= ~CC_C;
    return m;
}

const char *const op_names[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};


}   // namespace

// Every op, width and count form (imm8, by 1, CL), on a register and on memory.
TEST(TranslateShift, ShiftGroupAgreesWithNativeForCounts0To33)
{
    int failures = 0;
    for (int bits : {8, 16, 32})
        for (int op = 0; op < 8; op++)
            for (int count : counts) {
                std::vector<uint8_t> pfx = bits == 16 ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{};
                uint8_t w = bits == 8 ? 0 : 1;
                uint8_t reg = uint8_t(0xc0 | op << 3), mem = uint8_t(op << 3 | 6);   // eax / [esi]
                std::string name = std::string(op_names[op]) + std::to_string(bits) + " by " + std::to_string(count);
                std::vector<DiffRow> rows = {
                    {name + " imm", cat(pfx, {uint8_t(0xc0 | w), reg, uint8_t(count)}), shift_mask(op, bits, count)},
                    {name + " cl", cat(pfx, {uint8_t(0xd2 | w), reg}), shift_mask(op, bits, count)},
                    {name + " cl [esi]", cat(pfx, {uint8_t(0xd2 | w), mem, 0x8b, 0x06}), shift_mask(op, bits, count)},
                };
                if (count == 1)
                    rows.push_back({name + " d0", cat(pfx, {uint8_t(0xd0 | w), reg}), shift_mask(op, bits, 1)});
                for (const DiffRow &row : rows)
                    for (uint32_t a : {0u, 1u, 0x80u, 0x8000u, 0x80000000u, 0xffffffffu, 0x12345678u})
                        diff_check(row, a, 0, uint32_t(count) | 0x5500, 0, &failures);
            }
    EXPECT_EQ(failures, 0);
}

// A rotate by an immediate over a known flag code keeps its operands and leaves
// OF and CF to the reader: each reader, in the block and in the next one.
TEST(TranslateShift, RotateFlagsReadAfterwardsAgreeWithNative)
{
    const std::vector<uint8_t> add = {0x01, 0xd9}, sub = {0x29, 0xd9}, logic = {0x21, 0xd9};   // op ecx, ebx
    const std::vector<uint8_t> pushf_pop = {0x9c, 0x5a}, jmp_next = {0xeb, 0x00};
    const DiffRow rows[] = {
        {"add; rol eax,1; pushf", cat(cat(add, {0xd1, 0xc0}), pushf_pop), 0x8d5},
        {"add; ror ax,1; pushf", cat(cat(add, {0x66, 0xd1, 0xc8}), pushf_pop), 0x8d5},
        {"sub; rol al,1; seto dl; setc dh", cat(sub, {0xd0, 0xc0, 0x0f, 0x90, 0xc2, 0x0f, 0x92, 0xc6}), 0x8d5},
        {"sub; ror bl,3; setc dl; adc edx,0", cat(sub, {0xc0, 0xcb, 0x03, 0x0f, 0x92, 0xc2, 0x83, 0xd2, 0x00}), 0x8d5},
        {"add; rol eax,7; sbb edx,edx", cat(add, {0xc1, 0xc0, 0x07, 0x19, 0xd2}), 0x0d5},
        {"and; ror eax,13; jc; xor", cat(logic, {0xc1, 0xc8, 0x0d, 0x72, 0x02, 0x31, 0xd2}), 0x0d5},
        {"and; ror ax,9; lahf", cat(logic, {0x66, 0xc1, 0xc8, 0x09, 0x9f}), 0x0d5},
        {"add; rol eax,3; ror eax,1; pushf", cat(cat(add, {0xc1, 0xc0, 0x03, 0xd1, 0xc8}), pushf_pop), 0x8d5},
        {"sub; rol eax,1; jmp; pushf", cat(cat(cat(sub, {0xd1, 0xc0}), jmp_next), pushf_pop), 0x8d5},
        {"add; ror bl,1; jmp; setc dl; seto dh", cat(cat(add, {0xd0, 0xcb}), cat(jmp_next, {0x0f, 0x92, 0xc2, 0x0f, 0x90, 0xc6})), 0x8d5},
    };
    int failures = 0;
    for (const DiffRow &row : rows)
        for (uint32_t a : diff_values)
            for (uint32_t b : {0u, 1u, 0x80000000u, 0x12345678u})
                diff_check(row, a, b, a ^ 0x8001, 0, &failures);
    EXPECT_EQ(failures, 0);
}

TEST(TranslateShift, DoubleShiftsAgreeWithNative)
{
    int failures = 0;
    for (bool right : {false, true})
        for (int bits : {16, 32}) {
            // Beyond the width the result is undefined on hardware: counts up to 16 for words.
            std::vector<int> cs = bits == 16 ? std::vector<int>{0, 1, 4, 15, 16} : std::vector<int>{0, 1, 31, 32, 33};
            for (int count : cs) {
                std::vector<uint8_t> pfx = bits == 16 ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{};
                uint8_t op = right ? 0xac : 0xa4;
                int n = count & 31;
                uint32_t mask = n == 0 ? 0x8d5 : n == 1 ? 0x8c5 : 0x0c5;
                std::string name = std::string(right ? "shrd" : "shld") + std::to_string(bits) + " " + std::to_string(count);
                std::vector<DiffRow> rows = {
                    {name + " imm", cat(pfx, {0x0f, op, 0xd8, uint8_t(count)}), mask},            // eax, ebx, imm
                    {name + " cl", cat(pfx, {0x0f, uint8_t(op + 1), 0xd8}), mask},                // eax, ebx, cl
                    {name + " [esi] imm", cat(pfx, {0x0f, op, 0x1e, uint8_t(count), 0x8b, 0x06}), mask},
                };
                for (const DiffRow &row : rows)
                    for (uint32_t a : {0u, 0x8001u, 0x80000000u, 0xffffffffu, 0x12345678u})
                        for (uint32_t b : {0u, 0xffffffffu, 0x9abcdef0u})
                            diff_check(row, a, b, uint32_t(count), 0, &failures);
            }
        }
    EXPECT_EQ(failures, 0);
}

// BT/BTS/BTR/BTC with a register offset reach below the base for a negative
// offset; the immediate form only masks. Only CF is defined.
TEST(TranslateShift, BitTestsAgreeWithNativeAlsoBelowTheBase)
{
    const int32_t offsets[] = {0, 1, 31, 32, 33, -1, -8, -31, -32, -33, -0x7ff, -0x800, 0x7fff};
    int failures = 0;
    for (int op = 0; op < 4; op++)
        for (bool word : {false, true}) {
            uint8_t opc = uint8_t(0xa3 + op * 8);
            std::vector<uint8_t> pfx = word ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{};
            std::vector<DiffRow> rows = {
                {"bt" + std::to_string(op) + " [edi], eax", cat(pfx, {0x0f, opc, 0x07}), CC_C},
                {"bt" + std::to_string(op) + " ebx, eax", cat(pfx, {0x0f, opc, 0xc3}), CC_C},
                {"bt" + std::to_string(op) + " [edi], imm", cat(pfx, {0x0f, 0xba, uint8_t(0x27 + op * 8), 0x25}), CC_C},
            };
            for (const DiffRow &row : rows)
                for (int32_t off : offsets)
                    diff_check(row, uint32_t(off), 0x5a5aa5a5, 0, 0, &failures);
        }
    EXPECT_EQ(failures, 0);
}

// A zero source leaves the destination alone and sets ZF.
TEST(TranslateShift, BitScansAgreeWithNativeIncludingZero)
{
    int failures = 0;
    std::vector<DiffRow> rows = {
        {"bsf eax, ebx", {0x0f, 0xbc, 0xc3}, CC_Z},
        {"bsr eax, ebx", {0x0f, 0xbd, 0xc3}, CC_Z},
        {"bsf ax, bx", {0x66, 0x0f, 0xbc, 0xc3}, CC_Z},
        {"bsr ax, bx", {0x66, 0x0f, 0xbd, 0xc3}, CC_Z},
        {"bsf eax, [esi]", {0x0f, 0xbc, 0x06}, CC_Z},
    };
    for (const DiffRow &row : rows)
        for (uint32_t b : diff_values)
            diff_check(row, 0xdeadbeef, b, 0, 0, &failures);
    // [esi] holds the scratch pattern; clear it first for the zero source.
    diff_check({"bsr eax, [esi] of 0", {0x83, 0x26, 0x00, 0x0f, 0xbd, 0x06}, CC_Z}, 0xdeadbeef, 0, 0, 0, &failures);
    EXPECT_EQ(failures, 0);
}

#if VEXA_TARGET_BITS == 64
// 64-bit forms: the count mask of 63, the high half of 32-bit destinations,
// BSF of zero leaving all of RAX.
TEST(TranslateShift, SixtyFourBitFormsInTheBareMachine)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> code;
        uint64_t rax, rbx, rcx, want_rax;
        uint32_t flags_mask, want_flags;
    } cases[] = {
        {"shl eax, 0 clears the high half", {0xc1, 0xe0, 0x00}, 0xffffffff00000001ull, 0, 0, 1, 0, 0},
        {"shl eax, cl with cl 0", {0xd3, 0xe0}, 0xffffffff00000001ull, 0, 0, 1, 0, 0},
        {"shl rax, cl with cl 65 shifts by 1", {0x48, 0xd3, 0xe0}, 0x8000000000000001ull, 0, 65, 2, CC_C, CC_C},
        {"shr rax, 63", {0x48, 0xc1, 0xe8, 0x3f}, 0x8000000000000000ull, 0, 0, 1, CC_C | CC_Z, 0},
        {"sar rax, cl 63", {0x48, 0xd3, 0xf8}, 0x8000000000000000ull, 0, 63, ~0ull, CC_C | CC_S, CC_S},
        {"rol rax, 4", {0x48, 0xc1, 0xc0, 0x04}, 0xf000000000000001ull, 0, 0, 0x1full, CC_C, CC_C},
        {"ror rax, cl 1", {0x48, 0xd3, 0xc8}, 3, 0, 1, 0x8000000000000001ull, CC_C | CC_O, CC_C | CC_O},
        {"rcl rax, 1 with CF", {0xf9, 0x48, 0xd1, 0xd0}, 0x8000000000000000ull, 0, 0, 1, CC_C, CC_C},
        {"rcr rax, cl 64 is rcr by 0", {0xf9, 0x48, 0xd3, 0xd8}, 6, 0, 64, 6, CC_C, CC_C},
        {"shld rax, rbx, 8", {0x48, 0x0f, 0xa4, 0xd8, 0x08}, 0x00ffffffffffffffull, 0xab00000000000000ull, 0,
         0xffffffffffffffabull, CC_C, 0},
        {"shrd rax, rbx, cl 60", {0x48, 0x0f, 0xad, 0xd8}, 0xf000000000000000ull, 0x1ull, 60, 0x1full, 0, 0},
        {"bsf eax, ebx of 0 keeps rax", {0x0f, 0xbc, 0xc3}, 0x123456789abcdef0ull, 0, 0, 0x123456789abcdef0ull, CC_Z,
         CC_Z},
        {"bsr rax, rbx", {0x48, 0x0f, 0xbd, 0xc3}, 0, 0x8000000000000010ull, 0, 63, CC_Z, 0},
        {"bt rax, 63", {0x48, 0x0f, 0xba, 0xe0, 0x3f}, 0x8000000000000000ull, 0, 0, 0x8000000000000000ull, CC_C, CC_C},
        {"btc rax, rbx 70 flips bit 6", {0x48, 0x0f, 0xbb, 0xd8}, 0, 70, 0, 0x40, CC_C, 0},
    };
    for (const Case &c : cases) {
        bare_machine_init();
        bare_reset(BARE_LONG64, CODE_ADDR);
        std::vector<uint8_t> bytes = cat(c.code, {0x0f, 0x0b});
        bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
        GuestCpuState *cpu = bare_cpu();
        cpu->gpr[R_EAX] = c.rax;
        cpu->gpr[R_EBX] = c.rbx;
        cpu->gpr[R_ECX] = c.rcx;
        BareRun r = bare_run();
        EXPECT_EQ(r.vector, 6) << c.what;
        EXPECT_EQ(cpu->gpr[R_EAX], c.want_rax) << c.what;
        EXPECT_EQ(cpu->eflags & c.flags_mask, c.want_flags) << c.what;
    }
}
#endif

// POPCNT needs F3 alone and the CPUID bit; 66 F3 counts 16 bits.
TEST(TranslateShift, PopcntCountsBySizeAndNeedsItsPrefixAndFeature)
{
    struct Case {
        std::vector<uint8_t> code;
        bool feature;
        int vector;
        uint32_t want_eax;
        uint32_t want_flags;
    } cases[] = {
        {{0xf3, 0x0f, 0xb8, 0xc3}, true, 6, 32, 0},
        {{0x66, 0xf3, 0x0f, 0xb8, 0xc3}, true, 6, 0x12340010, 0},
        {{0xf3, 0x0f, 0xb8, 0xc1}, true, 6, 0, CC_Z},              // popcnt eax, ecx (0)
        {{0xf2, 0xf3, 0x0f, 0xb8, 0xc3}, true, 6, 0x12345678, 0},  // #UD at the first byte
        {{0x0f, 0xb8, 0xc3}, true, 6, 0x12345678, 0},
        {{0xf3, 0x0f, 0xb8, 0xc3}, false, 6, 0x12345678, 0},
    };
    for (const Case &c : cases) {
        bare_machine_init();
        bare_reset(BARE_PROT32, CODE_ADDR);
        GuestCpuState *cpu = bare_cpu();
        uint32_t saved = cpu->cpuid_1_ecx;
        cpu->cpuid_1_ecx = c.feature ? saved | 0x800000 : saved & ~0x800000u;
        std::vector<uint8_t> bytes = cat(c.code, {0x0f, 0x0b});
        bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
        cpu->gpr[R_EAX] = 0x12345678;
        cpu->gpr[R_EBX] = 0xffffffff;
        cpu->gpr[R_ECX] = 0;
        cpu->eflags |= CC_C | CC_O;
        BareRun r = bare_run();
        cpu->cpuid_1_ecx = saved;
        EXPECT_EQ(r.vector, c.vector);
        EXPECT_EQ((uint32_t)cpu->gpr[R_EAX], c.want_eax);
        bool executed = c.want_eax != 0x12345678;
        if (executed) {
            EXPECT_EQ(r.eip, CODE_ADDR + c.code.size());
            EXPECT_EQ(cpu->eflags & 0x8d5, c.want_flags);
        } else {
            EXPECT_EQ(r.eip, CODE_ADDR);
        }
    }
}

// The heaviest forms of these families, repeated: every instruction stays
// within its share of the op buffer (the block driver asserts it).
TEST(TranslateShift, HeaviestFormsStayWithinTheirOpShare)
{
    struct Case {
        BareMode mode;
        std::vector<uint8_t> insn;
        uint32_t hflags;
    } cases[] = {
        {BARE_PROT32, {0x66, 0x0f, 0xa5, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},   // shld [sib+disp32], ax, cl
        {BARE_PROT32, {0x0f, 0xad, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},         // shrd [sib+disp32], eax, cl
        {BARE_PROT32, {0xd3, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},               // rol [sib+disp32], cl
        {BARE_PROT32, {0xd3, 0x94, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},               // rcl [sib+disp32], cl
        {BARE_PROT32, {0x0f, 0xbb, 0x84, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},         // btc [sib+disp32], eax
        {BARE_PROT32, {0x0f, 0xb1, 0x8c, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},         // cmpxchg [sib+disp32], ecx
        {BARE_PROT32, {0xf7, 0xac, 0x98, 0x00, 0x10, 0x00, 0x00}, 0},               // imul dword [sib+disp32]
        {BARE_PROT32, {0x26, 0xf3, 0xa7}, 0},                                       // repe cmpsd es:
        {BARE_PROT32, {0x66, 0xf3, 0x6d}, HF_SVMI | 3},                             // rep insw, bitmap and SVM
        {BARE_REAL16, {0x26, 0xf2, 0xa7}, 0},                                       // repne cmpsw, 16-bit
#if VEXA_TARGET_BITS == 64
        {BARE_LONG64, {0x48, 0x0f, 0xa5, 0x84, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},   // shld [rax+rbx*8+disp], rax, cl
        {BARE_LONG64, {0x66, 0x0f, 0xad, 0x84, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},   // shrd word
        {BARE_LONG64, {0x48, 0xd3, 0x84, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},         // rol qword, cl
        {BARE_LONG64, {0x48, 0xd3, 0xbc, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},         // sar qword, cl
        {BARE_LONG64, {0x48, 0x0f, 0xbb, 0x84, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},   // btc qword
        {BARE_LONG64, {0x48, 0x0f, 0xb1, 0x8c, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},   // cmpxchg qword
        {BARE_LONG64, {0xf7, 0xac, 0xd8, 0x00, 0x10, 0x00, 0x00}, 0},               // imul dword
        {BARE_LONG64, {0x48, 0xf3, 0xa7}, 0},                                       // repe cmpsq
        {BARE_LONG64, {0x67, 0x65, 0xf3, 0xa7}, 0},                                 // repe cmpsd gs:, 32-bit addresses
#endif
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> code;
        while (code.size() + c.insn.size() < 3000)
            code.insert(code.end(), c.insn.begin(), c.insn.end());
        Translation t = translate_bytes(c.mode, code, 0, c.hflags);
        EXPECT_LE((int)t.ops.size() / (int)t.tb.icount, INSN_MAX_OPS);
        EXPECT_LE((int)t.ops.size(), int(IR_MAX_OPS) - int(BLOCK_CLOSE_OPS) + 1);
    }
}
