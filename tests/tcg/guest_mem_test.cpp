// Guest memory ops through a fake soft TLB: which path an access takes and
// what reaches the slow path, for both guest address widths.
#include "tcg_fixture.h"

#include <cstring>

namespace {

// One access that run_cases generates, runs and checks against the two pages set up by
// reset_with_two_pages. The address alone decides between hit and miss: its page must be mapped
// for that direction, and its last byte must lie in the same page as its first.
struct Case {
    const char *what;
    IrOpc op;
    uint64_t addr;
    bool hit;                   // served inline without calling the slow path
};

// The mapped pages are 0x1000 and 0x2000, so 0x1fff is the last byte of the first. A 4-byte load
// at 0x1ffd covers 0x1ffd to 0x2000 and counts as a miss although both pages are mapped, because
// the inline path compares a single tag. A misaligned access that stays inside the page, such as 2
// bytes at 0x1101, is still a hit.
const Case cases[] = {
    { "byte load", IR_OP_vexa_ld8s, 0x1ffe, true },
    { "16-bit load", IR_OP_vexa_ld16s, 0x1ffe, true },
    { "32-bit load", IR_OP_vexa_ld32u, 0x1ff8, true },
    { "64-bit load", IR_OP_vexa_ld64, 0x1ff8, true },
    { "page-crossing 32-bit load", IR_OP_vexa_ld32u, 0x1ffd, false },
    { "misaligned 16-bit load", IR_OP_vexa_ld16u, 0x1101, true },
    { "misaligned 64-bit load up to the page's last byte", IR_OP_vexa_ld64, 0x1ff7, true },
    { "64-bit load crossing the page end by one byte", IR_OP_vexa_ld64, 0x1ff9, false },
    { "16-bit load crossing the page end", IR_OP_vexa_ld16u, 0x1fff, false },
    { "unmapped page", IR_OP_vexa_ld8u, 0x3000, false },
    { "high word differs", IR_OP_vexa_ld32u, 0x100001ff8ull, false },
    { "byte store", IR_OP_vexa_st8, 0x1003, true },
    { "32-bit store", IR_OP_vexa_st32, 0x1ffc, true },
    { "64-bit store", IR_OP_vexa_st64, 0x1ff0, true },
    { "store to a not-dirty page", IR_OP_vexa_st16, 0x2010, false },
    { "64-bit store to a not-dirty page", IR_OP_vexa_st64, 0x2010, false },
    { "misaligned 64-bit store", IR_OP_vexa_st64, 0x1ff4, true },
    { "64-bit store crossing the page end by one byte", IR_OP_vexa_st64, 0x1ff9, false },
    { "misaligned 32-bit store to a not-dirty page", IR_OP_vexa_st32, 0x2011, false },
};

// Width in bytes of an op from the table. The 64-bit load and store have no label and take the
// default, so a new narrower op must get its own label, or it would be checked as 8 bytes wide.
int access_bytes(IrOpc op)
{
    switch (op) {
    case IR_OP_vexa_ld8u: case IR_OP_vexa_ld8s: case IR_OP_vexa_st8: return 1;
    case IR_OP_vexa_ld16u: case IR_OP_vexa_ld16s: case IR_OP_vexa_st16: return 2;
    case IR_OP_vexa_ld32u: case IR_OP_vexa_st32: return 4;
    default: return 8;
    }
}

// A zeroed state whose TLB (mode's) holds guest pages 0x1000, plain RAM, and
// 0x2000, not dirty (writes flagged), both at guest_backing.
void reset_with_two_pages(TestEnv &env, int aw, uint32_t mode)
{
    // This wipes the globals as well as the TLB, so callers must fill env.g and env.scratch after
    // the call, not before it.
    memset(&env, 0, sizeof(env));
    // An all-ones tag equals no page-aligned address. Left at zero, an unused entry would look
    // like a valid mapping of guest page 0.
    memset(&env.tlb64, 0xff, sizeof(env.tlb64));
    for (uint32_t page : { 0x1000u, 0x2000u }) {
        // For page 0x2000 the write tag becomes 0x2010, which no page-aligned address equals, so
        // stores miss while loads still match the read tag 0x2000. That is why the same address
        // can be a hit for a load and a miss for a store.
        uint32_t wtag = page == 0x2000 ? page | 0x10 : page;
        // The host address of an access is the guest address plus this addend, so guest 0x1ff8
        // lands on guest_backing[0x1ff8]. Both pages share one addend, and the tests can index
        // guest_backing directly by guest address. The cast relies on host pointers that fit in 32
        // bits.
        uint32_t addend = uint32_t(uintptr_t(guest_backing));
        if (aw == 2) {
            TestTlbEntry64 *e = &env.tlb64[mode][page >> 12];
            e->read = page, e->write = wtag, e->addend = addend;
        } else {
            TestTlbEntry32 *e = &env.tlb32[mode][page >> 12];
            e->read = page, e->write = wtag, e->addend = addend;
        }
    }
}

// const_hi: the address's high half is an IR constant (RIP-relative), not a
// value in the CPU state; const_data: so is a store's value (an immediate).
void run_cases(int aw, bool rorx, bool const_hi = false, bool const_data = false)
{
    static TestEnv env;
    const uint32_t mode = 1;
    // The eight bytes all differ, so a store of the wrong width, a swapped pair of words or a
    // wrong byte order changes what is found in memory.
    const uint64_t value = 0xfedcba9876543210ull;
    for (const Case &c : cases) {
        // A 32-bit guest cannot express such an address. Cut to 32 bits, 0x100001ff8 would be
        // 0x1ff8, which hits, and the expected miss would be wrong.
        if (aw == 1 && (c.addr >> 32))
            continue;
        SCOPED_TRACE(testing::Message() << c.what << (rorx ? " rorx" : "") << (const_hi ? " constant high half" : "")
                                        << (const_data ? " constant data" : ""));
        tcg_test_setup(aw, rorx);
        ir_start_function(&ir_ctx);
        // address and data in globals, so that the op's operands come from memory
        int a = test_globals[4], h = test_globals[5];
        // The run-time value in g5 is the same as this constant, so the results must not depend on
        // which of the two the op is given.
        if (const_hi)
            h = ir_const_i32(uint32_t(c.addr >> 32));
        // Operand order of a guest memory op: one data word, or two with the low one first, then
        // the address word or words, low first, then the mode. The longest form here, a 64-bit
        // access by a 64-bit guest, takes 2 + 2 + 1 = 5 words.
        uint32_t w[8];
        int n = 0;
        // This depends on the order of the opcode enum: the loads used here come no later than
        // IR_OP_vexa_ld64 and the stores come after it. A load opcode added behind it would be
        // taken for a store.
        bool load = c.op <= IR_OP_vexa_ld64;
        if (load) {
            w[n++] = test_globals[0];
            if (c.op == IR_OP_vexa_ld64)
                w[n++] = test_globals[1];
        } else if (const_data) {
            // Narrower stores than 32 bits, except the byte store, get a constant with bits above
            // their width: st16 is given 0x76543210, of which only 0x3210 may be stored.
            w[n++] = ir_const_i32(c.op == IR_OP_vexa_st8 ? 0x5a : uint32_t(value));
            if (c.op == IR_OP_vexa_st64)
                w[n++] = ir_const_i32(uint32_t(value >> 32));
        } else {
            w[n++] = c.op == IR_OP_vexa_st8 ? test_globals[6] : test_globals[2];
            if (c.op == IR_OP_vexa_st64)
                w[n++] = test_globals[3];
        }
        w[n++] = a;
        if (aw == 2)
            w[n++] = h;
        w[n++] = mode;
        // The words are collected first and the op is reserved last because ir_const_i32 emits a
        // movi_i32 of its own, which has to come before the op that reads the constant.
        memcpy(ir_gen_reserve(c.op, n), w, n * 4);
        // The run is checked for returning 0x77, which shows that control came back to the end of
        // the block after the access, on the hit path as well as the miss path.
        ir_gen_op1(IR_OP_exit_tb, 0x77);
        ASSERT_GT(tcg_test_generate(), 0);

        reset_with_two_pages(env, aw, mode);
        // Neighbouring bytes differ by 7, so a load that is off by a byte is noticed. The values
        // at 0x1ffe and 0x1fff are 0xf5 and 0xfc, both with the top bit set, which makes the
        // signed loads there show their sign extension.
        for (int i = 0; i < 0x10000; i++)
            guest_backing[i] = uint8_t(i * 7 + 3);
        env.g[4] = uint32_t(c.addr);
        env.g[5] = uint32_t(c.addr >> 32);
        env.g[2] = uint32_t(value), env.g[3] = uint32_t(value >> 32), env.g[6] = 0x5a;
        slow_call_count = 0;
        EXPECT_EQ(tcg_test_run(&env), 0x77u);

        int bytes = access_bytes(c.op);
        uint64_t mem = 0;
        // Read after the run, so it shows the result of a store, and for a load the bytes that
        // were there to be loaded. The mask on the index folds an address such as 0x100001ff8 back
        // to 0x1ff8, inside the buffer.
        for (int i = 0; i < 8; i++)
            mem |= uint64_t(guest_backing[(c.addr + i) & 0xffff]) << (8 * i);
        // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For
        // two bytes the result is 0xffff.
        uint64_t mask = bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
        if (load) {
            uint64_t want = mem & mask;
            // Sign extension stops at 32 bits because the result is one 32-bit word: 0xf5 becomes
            // 0xfffffff5, with the upper half of want left at zero.
            if (c.op == IR_OP_vexa_ld8s) want = uint32_t(int8_t(want));
            if (c.op == IR_OP_vexa_ld16s) want = uint32_t(int16_t(want));
            uint64_t got = env.g[0] | (c.op == IR_OP_vexa_ld64 ? uint64_t(env.g[1]) << 32 : 0);
            EXPECT_EQ(got, want);
        } else {
            uint64_t stored = c.op == IR_OP_vexa_st8 ? 0x5a : value;
            EXPECT_EQ(mem & mask, stored & mask);
        }
        // A page-crossing access still makes a single call: the slow path is handed the whole
        // access, not one part per page.
        EXPECT_EQ(slow_call_count, c.hit ? 0 : 1);
        if (!c.hit && slow_call_count == 1) {
            const SlowCall &sc = slow_calls[0];
            int size_log2 = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
            // Slow paths are numbered 0 to 3 for loads and 4 to 7 for stores, by the log2 of the
            // size. A 16-bit store is 4 + 1 = 5.
            EXPECT_EQ(sc.index, (load ? 0 : 4) + size_log2);
            EXPECT_EQ(sc.addr, aw == 2 ? c.addr : uint32_t(c.addr));
            EXPECT_EQ(sc.mode, int(mode));
            EXPECT_TRUE(sc.aligned) << "slow path entered with ESP misaligned";
            if (!load) {
                uint64_t want = (c.op == IR_OP_vexa_st8 ? 0x5a : value) & mask;
                // A value from a register may carry stray bits above the store's width, so it is
                // masked before the comparison. A constant must arrive already cut: the constant
                // st16 to 0x2010 has to be seen as 0x3210, not 0x76543210.
                EXPECT_EQ(const_data ? sc.value : sc.value & mask, want);
            }
        }
    }
}

// It returns its argument unchanged, so the expected address is known while the op list only sees
// a call result.
extern "C" uint32_t address_of(uint32_t a) { return a; }

// An address that arrives in a register the memory ops cannot take (a call
// result in EAX) and stays in use after them, on both paths of the op.
TEST(TcgGuestMemory, AddressFromTheWrongRegisterClassSurvivesTheAccess)
{
    static TestEnv env;
    const uint32_t mode = 0;
    // Only the entry for page 0x1000 is filled in below. The entry for 0x2000 keeps its all-ones
    // tags, so the second address takes the slow path for both stores.
    for (uint32_t addr : { 0x1ff0u, 0x2010u }) {
        SCOPED_TRACE(addr == 0x1ff0 ? "hit" : "slow path");
        tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int f = ir_const_i32(uint32_t(uintptr_t(address_of)));
        int t = ir_new_temp_i32(false);
        // The arguments after the function are the flags, the mask of 64-bit values, the result
        // and the argument list. Zero flags mean that no argument goes in a register.
        ir_emit_call(&ir_ctx, f, 0, 0, t, 1, &test_globals[4]);
        ir_gen_op3(IR_OP_vexa_st32, test_globals[2], t, mode);
        int k = ir_const_i32(4);
        int u = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, u, t, k);
        // Here t is the data while u, derived from it, is the address, so t has to outlive the
        // first store. If that store spoiled its register, the wrong word would be written, or
        // written to the wrong place.
        ir_gen_op3(IR_OP_vexa_st32, t, u, mode);
        // A last use of both after the second store. For 0x1ff0 the sum is 0x1ff0 + 0x1ff4 =
        // 0x3fe4, the 2 * addr + 4 expected at the end.
        ir_gen_op3(IR_OP_add_i32, test_globals[7], t, u);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);

        memset(&env, 0, sizeof(env));
        memset(&env.tlb32, 0xff, sizeof(env.tlb32));
        TestTlbEntry32 *e = &env.tlb32[mode][1];
        e->read = e->write = 0x1000, e->addend = uint32_t(uintptr_t(guest_backing));
        memset(guest_backing, 0, sizeof(guest_backing));
        env.g[4] = addr, env.g[2] = 0xcafe;
        tcg_test_run(&env);
        uint32_t got[2];
        // The two stores are adjacent, so one 8-byte copy picks up both: 0xcafe at addr, and the
        // address itself at addr + 4.
        memcpy(got, &guest_backing[addr], 8);
        EXPECT_EQ(got[0], 0xcafeu);
        EXPECT_EQ(got[1], addr);
        EXPECT_EQ(env.g[7], 2 * addr + 4);
    }
}

// Values computed before a memory op and read after it, from fewer than the
// registers the op leaves free to more (some then sit in EAX/EDX); the fake
// slow paths garble every call-clobbered register they may. As globals, the
// values changed before the op must also be in memory when its slow path runs.
TEST(TcgGuestMemory, ValuesLiveAcrossTheAccessSurviveBothPaths)
{
    static TestEnv env;
    const uint32_t mode = 1;
    const IrOpc ops[] = { IR_OP_vexa_ld8s, IR_OP_vexa_ld16u, IR_OP_vexa_ld32u, IR_OP_vexa_ld64,
                          IR_OP_vexa_st8, IR_OP_vexa_st16, IR_OP_vexa_st32, IR_OP_vexa_st64 };
    for (int aw : { 1, 2 }) {
        for (IrOpc op : ops) {
            for (int live : { 3, 4, 6 }) {
                for (uint32_t addr : { 0x1ff0u, 0x2010u }) {
                  // Selects what is live across the access: temporaries, which have no home in the
                  // CPU state, or globals, which do and which the slow path may look at.
                  for (bool globals : { false, true }) {
                    SCOPED_TRACE(testing::Message() << "words " << aw << " op " << int(op) << " live "
                                                    << live << (addr == 0x1ff0 ? " hit" : " miss")
                                                    << (globals ? " globals" : ""));
                    tcg_test_setup(aw);
                    ir_start_function(&ir_ctx);
                    int t[6];
                    for (int i = 0; i < live && globals; i++)
                        ir_gen_op3(IR_OP_add_i32, test_globals[6 + i], test_globals[6 + i], ir_const_i32(i + 1));
                    for (int i = 0; i < live && !globals; i++) {
                        // loaded from the CPU state, then changed: no copy of it there
                        int v = ir_new_temp_i32(false);
                        // The scratch slots and g6 onwards are later filled with the same numbers,
                        // so one expected value serves both variants.
                        ir_gen_op3(IR_OP_ld_i32, v, test_env_global, uint32_t(offsetof(TestEnv, scratch) + 4 * i));
                        t[i] = ir_new_temp_i32(false);
                        ir_gen_op3(IR_OP_add_i32, t[i], v, ir_const_i32(i + 1));
                    }
                    bool load = op <= IR_OP_vexa_ld64;
                    uint32_t w[8];
                    int n = 0;
                    if (load) {
                        w[n++] = test_globals[0];
                        if (op == IR_OP_vexa_ld64)
                            w[n++] = test_globals[1];
                    } else {
                        w[n++] = test_globals[2];
                        if (op == IR_OP_vexa_st64)
                            w[n++] = test_globals[3];
                    }
                    w[n++] = test_globals[4];
                    if (aw == 2)
                        w[n++] = test_globals[5];
                    w[n++] = mode;
                    memcpy(ir_gen_reserve(op, n), w, n * 4);
                    // These reads after the access are what keep the values live across it. In the
                    // globals variant the extra 0x100 also tells the value at the slow path apart
                    // from the final one.
                    for (int i = 0; i < live; i++) {
                        if (globals)
                            ir_gen_op3(IR_OP_add_i32, test_globals[6 + i], test_globals[6 + i], ir_const_i32(0x100));
                        else
                            ir_gen_op2(IR_OP_mov_i32, test_globals[6 + i], t[i]);
                    }
                    ir_gen_op1(IR_OP_exit_tb, 0);
                    ASSERT_GT(tcg_test_generate(), 0);

                    // 0x2000 is not mapped: every access there misses
                    tcg_test_reset_with_page_1000(env, aw, mode);
                    for (int i = 0; i < 0x10000; i++)
                        guest_backing[i] = uint8_t(i * 5 + 1);
                    env.g[4] = addr;
                    env.g[2] = 0x89abcdef, env.g[3] = 0x01234567;
                    for (int i = 0; i < live; i++)
                        env.scratch[i] = env.g[6 + i] = 0x10101010u * uint32_t(i + 1);
                    slow_call_count = 0;
                    tcg_test_run(&env);
                    EXPECT_EQ(slow_call_count, addr == 0x1ff0 ? 0 : 1);
                    for (int i = 0; i < live; i++) {
                        // For i = 2 the start is 0x30303030 and the addition before the access
                        // gives 0x30303033. The globals variant ends at 0x30303133, but the slow
                        // path must have seen 0x30303033.
                        uint32_t before = 0x10101010u * uint32_t(i + 1) + uint32_t(i + 1);
                        EXPECT_EQ(env.g[6 + i], before + (globals ? 0x100 : 0)) << "value " << i;
                        if (globals && slow_call_count == 1) {
                            EXPECT_EQ(slow_calls[0].g[6 + i], before) << "value " << i << " at the slow path";
                        }
                    }
                    uint64_t mem = 0;
                    memcpy(&mem, &guest_backing[addr], 8);
                    if (load) {
                        int bytes = op == IR_OP_vexa_ld8s ? 1 : op == IR_OP_vexa_ld16u ? 2 : op == IR_OP_vexa_ld32u ? 4 : 8;
                        uint64_t want = bytes == 8 ? mem : mem & ((1ull << (8 * bytes)) - 1);
                        // With this fill the byte at 0x1ff0 is 0xb1 and extends to 0xffffffb1,
                        // while the byte at 0x2010 is 0x51 and stays positive. The hit path
                        // therefore meets a negative byte and the miss path a positive one.
                        if (op == IR_OP_vexa_ld8s)
                            want = uint32_t(int8_t(want));
                        EXPECT_EQ(env.g[0], uint32_t(want));
                        if (op == IR_OP_vexa_ld64) {
                            EXPECT_EQ(env.g[1], uint32_t(want >> 32));
                        }
                    } else {
                        int bytes = op == IR_OP_vexa_st8 ? 1 : op == IR_OP_vexa_st16 ? 2 : op == IR_OP_vexa_st32 ? 4 : 8;
                        // The pair g3:g2 as one 64-bit number, low word in g2. A 16-bit store has
                        // to leave 0xcdef at the address.
                        uint64_t v = 0x0123456789abcdefull;
                        uint64_t mask = bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
                        EXPECT_EQ(mem & mask, v & mask);
                    }
                  }
                }
            }
        }
    }
}

// What a miss sees in the CPU state: every global as the op list has it
// just before the access, whatever the hit path keeps in registers or as
// constants; and after either path the globals carry on from the same values.
// Per row, g6..g11 are each u (unchanged), d (changed), c (set to a constant)
// or r (read only); the address, the stored value and the load's target are
// changed just before the access.
TEST(TcgGuestMemory, MissSeesEveryGlobalAsTheOpListHasIt)
{
    static TestEnv env;
    const uint32_t mode = 1;
    const char *rows[] = { "dddddd", "cccccc", "dcdcdc", "rrrddd", "ududud", "crdurc", "dddccc" };
    const IrOpc ops[] = { IR_OP_vexa_ld8s, IR_OP_vexa_ld32u, IR_OP_vexa_ld64,
                          IR_OP_vexa_st16, IR_OP_vexa_st32, IR_OP_vexa_st64 };
    for (int aw : { 1, 2 }) {
        for (IrOpc op : ops) {
            for (const char *row : rows) {
                for (uint32_t addr : { 0x1ff0u, 0x2010u }) {
                    SCOPED_TRACE(testing::Message() << "words " << aw << " op " << int(op) << " row " << row
                                                    << (addr == 0x1ff0 ? " hit" : " miss"));
                    bool load = op <= IR_OP_vexa_ld64;
                    tcg_test_setup(aw);
                    ir_start_function(&ir_ctx);
                    // init is what the CPU state holds when the block starts. before is a model of
                    // the globals just ahead of the access, updated next to each op emitted below;
                    // the two must be kept in step when ops are added.
                    uint32_t init[TEST_NG], before[TEST_NG];
                    for (int i = 0; i < TEST_NG; i++)
                        init[i] = before[i] = 0x01010101u * uint32_t(i + 1);
                    // The state starts with an address 8 too low, and an add emitted just before
                    // the access corrects it. A miss that finds addr - 8 in g4 shows that the new
                    // value was left in a register.
                    init[4] = addr - 8, before[4] = addr;
                    init[5] = before[5] = 0;
                    // Collects the globals marked 'r' before the access and is used after it, so
                    // it is also a temporary that must survive both paths.
                    int sum = ir_new_temp_i32(false);
                    ir_gen_op2(IR_OP_movi_i32, sum, 0);
                    for (int i = 0; i < 6; i++) {
                        int g = test_globals[6 + i];
                        // The letter 'u' has no case on purpose of the row format: no op is
                        // emitted ahead of the access and before keeps the initial value.
                        switch (row[i]) {
                        case 'd':
                            ir_gen_op3(IR_OP_add_i32, g, g, ir_const_i32(0x100 + i));
                            before[6 + i] += 0x100 + i;
                            break;
                        case 'c':
                            ir_gen_op2(IR_OP_movi_i32, g, 0xc0de00 + i);
                            before[6 + i] = 0xc0de00 + i;
                            break;
                        case 'r':
                            ir_gen_op3(IR_OP_add_i32, sum, sum, g);
                            break;
                        }
                    }
                    ir_gen_op3(IR_OP_add_i32, test_globals[4], test_globals[4], ir_const_i32(8));
                    // Loads write g0, and g1 for 64 bits; stores read g2, and g3 for 64 bits.
                    int data = load ? 0 : 2;
                    // For a load this changes a global that the access is about to overwrite. The
                    // change may not be dropped as dead, since a miss has to find it: g0 must read
                    // 0x01010101 ^ 0x5a5a = 0x01015b5b.
                    ir_gen_op3(IR_OP_xor_i32, test_globals[data], test_globals[data], ir_const_i32(0x5a5a));
                    before[data] ^= 0x5a5a;
                    uint32_t w[8];
                    int n = 0;
                    w[n++] = test_globals[data];
                    if (op == IR_OP_vexa_ld64 || op == IR_OP_vexa_st64)
                        w[n++] = test_globals[data + 1];
                    w[n++] = test_globals[4];
                    if (aw == 2)
                        w[n++] = test_globals[5];
                    w[n++] = mode;
                    memcpy(ir_gen_reserve(op, n), w, n * 4);
                    // read everything again after the access
                    for (int i = 0; i < 6; i++)
                        ir_gen_op3(IR_OP_add_i32, test_globals[6 + i], test_globals[6 + i], ir_const_i32(1));
                    ir_gen_op3(IR_OP_add_i32, test_globals[11], test_globals[11], sum);
                    // Reads the address global after the access, so g4 must still be right there
                    // even when its register was needed for the TLB lookup.
                    ir_gen_op3(IR_OP_sub_i32, test_globals[10], test_globals[10], test_globals[4]);
                    ir_gen_op1(IR_OP_exit_tb, 0);
                    ASSERT_GT(tcg_test_generate(), 0);

                    tcg_test_reset_with_page_1000(env, aw, mode);
                    for (int i = 0; i < 0x10000; i++)
                        guest_backing[i] = uint8_t(i * 3 + 7);
                    memcpy(env.g, init, sizeof(init));
                    slow_call_count = 0;
                    tcg_test_run(&env);
                    bool miss = addr != 0x1ff0;
                    // An assertion rather than an expectation, because slow_calls[0] is read next
                    // and describes this run only if the call took place.
                    ASSERT_EQ(slow_call_count, miss ? 1 : 0);
                    if (miss) {
                        for (int i = 0; i < TEST_NG; i++)
                            EXPECT_EQ(slow_calls[0].g[i], before[i]) << "g" << i << " at the miss";
                    }
                    // Summing init is enough, as a global marked 'r' is not changed before the
                    // access. For "crdurc" these are g7 and g10: 0x08080808 + 0x0b0b0b0b =
                    // 0x13131313.
                    uint32_t sum_v = 0;
                    for (int i = 0; i < 6; i++)
                        if (row[i] == 'r')
                            sum_v += init[6 + i];
                    uint32_t after[TEST_NG];
                    // Starting from before means that globals the access does not write are
                    // checked too: a 32-bit load must leave g1 alone, and a store must leave its
                    // data words as they were.
                    memcpy(after, before, sizeof(after));
                    uint64_t mem = 0;
                    memcpy(&mem, &guest_backing[addr], 8);
                    if (load) {
                        after[0] = op == IR_OP_vexa_ld8s ? uint32_t(int8_t(mem)) : uint32_t(mem);
                        if (op == IR_OP_vexa_ld64)
                            after[1] = uint32_t(mem >> 32);
                    } else {
                        uint64_t v = before[2] | uint64_t(before[3]) << 32;
                        uint64_t mask = op == IR_OP_vexa_st16 ? 0xffff : op == IR_OP_vexa_st32 ? 0xffffffffu : ~0ull;
                        EXPECT_EQ(mem & mask, v & mask);
                    }
                    for (int i = 6; i < TEST_NG; i++)
                        after[i] += 1;
                    after[11] += sum_v;
                    after[10] -= before[4];
                    for (int i = 0; i < TEST_NG; i++)
                        EXPECT_EQ(env.g[i], after[i]) << "g" << i << " at the end";
                }
            }
        }
    }
}

// Both forms of the TLB index, whichever this host has.
TEST(TcgGuestMemory, FastAndSlowPaths64BitGuest)
{
    for (bool const_hi : { false, true }) {
        run_cases(2, true, const_hi);
        run_cases(2, false, const_hi);
    }
}
// There is no high address word here, so const_hi would change nothing and keeps its default.
TEST(TcgGuestMemory, FastAndSlowPaths32BitGuest) { run_cases(1, true); run_cases(1, false); }

// A constant's bytes beyond the store's width reach neither memory nor the slow path.
TEST(TcgGuestMemory, ConstantStoresBothPaths)
{
    for (int aw : { 1, 2 })
        run_cases(aw, true, false, true);
}

} // namespace

// 16-byte accesses between guest memory and the CPU state (scratch[0..3],
// where other memory ops leave known values in place): inline at any
// alignment inside a page, else two 8-byte slow paths, low first; a fault on
// the second half of a load leaves the state as it was; a load of the state
// after a 16-byte load reads what it brought.
TEST(TcgGuestMemory, SixteenByteAccessesMoveWholeOrInTwoHalves)
{
    static TestEnv env;
    const uint32_t mode = 1;
    // Byte offset of the 16-byte operand within the CPU state. The op takes this offset in place
    // of data words.
    const uint32_t slot = uint32_t(offsetof(TestEnv, scratch));
    struct Case {
        const char *what;
        uint32_t addr;
        bool hit;
        bool fault_high;        // the second half's slow path faults
    };
    // The access at 0x1ffc splits into 0x1ffc to 0x2003 and 0x2004 to 0x200b. The first half
    // crosses the page end itself and is still one slow call. The fault case makes only the half
    // at 0x2004 fail.
    const Case cases[] = {
        { "aligned", 0x1ff0, true, false },
        { "misaligned inside the page", 0x1f03, true, false },
        { "crossing the page end", 0x1ffc, false, false },
        { "not-dirty page: stores go slow", 0x2010, false, false },
        { "second half faults", 0x1ffc, false, true },
    };
    for (int aw : { 1, 2 }) {
        for (const Case &c : cases) {
            for (bool load : { true, false }) {
                SCOPED_TRACE(testing::Message() << c.what << (load ? ", load" : ", store") << ", address words " << aw);
                tcg_test_setup(aw);
                ir_start_function(&ir_ctx);
                int before = ir_new_temp_i32(false), after = ir_new_temp_i32(false);
                // g0 := scratch[0] before, g1 := after; a store first writes g2 into scratch[1]
                ir_gen_op3(IR_OP_ld_i32, before, test_env_global, slot);
                // Keeps the value read before the access in use, while the same slot is read again
                // afterwards. If the first read were reused for the second, g1 would show
                // 0x11111111 after a load instead of the first word from memory.
                ir_gen_op2(IR_OP_mov_i32, test_globals[0], before);
                // This write must have reached the state by the time the 16-byte store reads it.
                // If it were still waiting in a register, the second word in memory would be
                // 0x22222222 instead of 0xcafef00d.
                if (!load)
                    ir_gen_op3(IR_OP_st_i32, test_globals[2], test_env_global, slot + 4);
                uint32_t w[4];
                int n = 0;
                w[n++] = uint32_t(test_globals[4]);
                if (aw == 2)
                    w[n++] = uint32_t(test_globals[5]);
                w[n++] = slot;
                w[n++] = mode;
                IrOpc op = load ? IR_OP_vexa_ld128 : IR_OP_vexa_st128;
                memcpy(ir_gen_reserve(op, n), w, size_t(n) * 4);
                ir_gen_op3(IR_OP_ld_i32, after, test_env_global, slot);
                ir_gen_op2(IR_OP_mov_i32, test_globals[1], after);
                ir_gen_op1(IR_OP_exit_tb, 0x77);
                ASSERT_GT(tcg_test_generate(), 0);

                reset_with_two_pages(env, aw, mode);
                for (int i = 0; i < 0x10000; i++)
                    guest_backing[i] = uint8_t(i * 7 + 3);
                uint8_t mem_before[16], state[16];
                memcpy(mem_before, &guest_backing[c.addr], 16);
                for (int i = 0; i < 4; i++)
                    env.scratch[i] = 0x11111111u * uint32_t(i + 1);
                // A marker right behind the 16 bytes, checked on both outcomes to catch a write
                // that goes too far.
                env.scratch[4] = 0xdeadbeef;
                env.g[2] = 0xcafef00d;
                env.g[4] = c.addr;
                uint32_t want_state[4];
                memcpy(want_state, env.scratch, 16);
                if (!load)
                    want_state[1] = 0xcafef00d;
                slow_call_count = 0;
                std::jmp_buf jb;
                // The fault address is that of the second half, so the first slow call completes
                // before the second one jumps out.
                slow_fault_addr = c.fault_high ? c.addr + 8 : ~0ull;
                slow_fault_jmp = c.fault_high ? &jb : nullptr;
                // What the else branch reads from local variables is set before setjmp and not
                // changed afterwards, so it is still valid when the jump arrives. Keep it that way
                // when adding checks.
                if (setjmp(jb) == 0) {
                    EXPECT_EQ(tcg_test_run(&env), 0x77u);
                    EXPECT_FALSE(c.fault_high) << "no fault";
                } else {
                    // The faulting call is counted as well. For a load the half already fetched
                    // must not have been written to the state, whereas for a store the low 8 bytes
                    // are already in guest memory.
                    EXPECT_EQ(slow_call_count, 2);
                    if (load)
                        EXPECT_EQ(memcmp(env.scratch, want_state, 16), 0) << "the state changed before the fault";
                    else
                        EXPECT_EQ(memcmp(&guest_backing[c.addr], want_state, 8), 0) << "the low half goes first";
                    EXPECT_EQ(env.scratch[4], 0xdeadbeefu);
                    continue;
                }
                slow_fault_jmp = nullptr;
                // The table's hit flag describes stores for page 0x2000. Its read tag matches, so
                // a load from 0x2010 is served inline.
                bool hit = c.hit || (load && c.addr == 0x2010);
                EXPECT_EQ(slow_call_count, hit ? 0 : 2);
                for (int i = 0; !hit && i < slow_call_count && i < 2; i++) {
                    // Slow paths 3 and 7 are the 64-bit load and store. For 0x1ffc the two
                    // addresses must be 0x1ffc and then 0x2004.
                    EXPECT_EQ(slow_calls[i].index, load ? 3 : 7);
                    EXPECT_EQ(slow_calls[i].addr, uint64_t(c.addr + 8 * i));
                    EXPECT_TRUE(slow_calls[i].aligned);
                }
                memcpy(state, env.scratch, 16);
                if (load) {
                    EXPECT_EQ(memcmp(state, mem_before, 16), 0);
                    uint32_t first;
                    memcpy(&first, mem_before, 4);
                    EXPECT_EQ(env.g[1], first) << "a load of the state after it saw the old value";
                } else {
                    EXPECT_EQ(memcmp(&guest_backing[c.addr], want_state, 16), 0);
                    EXPECT_EQ(memcmp(state, want_state, 16), 0);
                }
                EXPECT_EQ(env.g[0], 0x11111111u);
                EXPECT_EQ(env.scratch[4], 0xdeadbeefu) << "past the 16 bytes";
            }
        }
    }
}
