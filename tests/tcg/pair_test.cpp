// Two guest accesses to one address with one TLB lookup: which of them take
// the slow path for each kind of page, what they read and write, and which
// op lists pair at all. The same guest backing serves the fake slow paths and
// the TLB's addend, so a wrong path shows in the slow-call list, a wrong
// address in the memory.
#include "tcg_fixture.h"

#include <cstring>
#include <string>

namespace {

const uint32_t mode = 1;

// 0x1000 plain RAM, 0x2000 not dirty (holds code), 0x3000 read-only, 0x4000
// watched (both tags flagged), 0x5000 ROM (writes flagged); 0x6000 not in the
// TLB. As the TLB fill keeps them: a write tag that hits implies a read hit.
void fill_tlb(TestEnv &env, int aw)
{
    memset(&env.tlb64, 0xff, sizeof(env.tlb64));
    struct { uint32_t page, read, write; } pages[] = {
        { 0x1000, 0x1000, 0x1000 },
        { 0x2000, 0x2000, 0x2010 },
        { 0x3000, 0x3000, 0xffffffff },
        { 0x4000, 0x4020, 0x4020 },
        { 0x5000, 0x5000, 0x5020 },
    };
    uint32_t addend = uint32_t(uintptr_t(guest_backing));
    for (const auto &p : pages) {
        ASSERT_TRUE(p.write != p.page || p.read == p.page);
        if (aw == 2) {
            TestTlbEntry64 *e = &env.tlb64[mode][p.page >> 12];
            e->read = p.read, e->write = p.write == 0xffffffff ? ~0ull : p.write, e->addend = addend;
        } else {
            TestTlbEntry32 *e = &env.tlb32[mode][p.page >> 12];
            e->read = p.read, e->write = p.write, e->addend = addend;
        }
    }
}

struct Size {
    IrOpc load, store;
    int bytes;
};
const Size sizes[] = {
    { IR_OP_vexa_ld8s, IR_OP_vexa_st8, 1 },
    { IR_OP_vexa_ld16u, IR_OP_vexa_st16, 2 },
    { IR_OP_vexa_ld32u, IR_OP_vexa_st32, 4 },
    { IR_OP_vexa_ld64, IR_OP_vexa_st64, 8 },
};

// Expected slow calls: L a load, S a store, in order.
struct PageCase {
    const char *what;
    uint32_t addr;
    const char *load_store;     // load then store back (read-modify-write)
    const char *store_load;     // store then load back (push, pop)
};
const PageCase page_cases[] = {
    { "both tags hit", 0x1ff0, "", "" },
    // (the load after a store that missed looks its page up again)
    { "not-dirty page (code)", 0x2010, "S", "S" },
    { "read-only page", 0x3010, "S", "S" },
    { "watchpoint", 0x4010, "LS", "SL" },
    { "ROM page", 0x5010, "S", "S" },
    { "page crossing", 0, "LS", "SL" },      // the address ends past 0x1fff
    { "first access on its slow path", 0x6010, "LS", "SL" },
};

// The address as the translator has it: in temporaries, copied from g4, g5.
int addr_lo_temp, addr_hi_temp;
void load_address(int aw)
{
    addr_lo_temp = ir_new_temp_i32(false);
    ir_gen_op2(IR_OP_mov_i32, addr_lo_temp, test_globals[4]);
    addr_hi_temp = -1;
    if (aw == 2) {
        addr_hi_temp = ir_new_temp_i32(false);
        ir_gen_op2(IR_OP_mov_i32, addr_hi_temp, test_globals[5]);
    }
}

// data words, address words, mode
void gen_access(IrOpc op, int lo, int hi, int aw, int addr_lo)
{
    uint32_t w[6];
    int n = 0;
    w[n++] = uint32_t(lo);
    if (op == IR_OP_vexa_ld64 || op == IR_OP_vexa_st64)
        w[n++] = uint32_t(hi);
    w[n++] = uint32_t(addr_lo);
    if (aw == 2)
        w[n++] = uint32_t(addr_hi_temp);
    w[n++] = mode;
    memcpy(ir_gen_reserve(op, n), w, size_t(n) * 4);
}

int count_ops(int lo, int hi)
{
    int n = 0;
    for (uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++)
        n += *op >= lo && *op <= hi;
    return n;
}

std::string slow_kinds()
{
    std::string k;
    for (int i = 0; i < slow_call_count && i < 64; i++)
        k += slow_calls[i].index < 4 ? 'L' : 'S';
    return k;
}

uint64_t backing(uint32_t addr, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint64_t(guest_backing[(addr + i) & 0xffff]) << (8 * i);
    return v;
}

uint64_t mask_of(int bytes) { return bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

void run_page_cases(int aw)
{
    static TestEnv env;
    for (const Size &sz : sizes) {
        for (const PageCase &c : page_cases) {
            uint32_t addr = c.addr ? c.addr : 0x2000 - uint32_t(sz.bytes / 2);
            if (!c.addr && sz.bytes == 1)
                continue;
            for (int form = 0; form < 3; form++) {
                bool rmw = form == 0, konst = form == 2;
                SCOPED_TRACE(testing::Message() << c.what << ", " << sz.bytes << " bytes, "
                                                << (rmw ? "load then store" : konst ? "constant stored, then load"
                                                                                    : "store then load")
                                                << ", address words " << aw);
                tcg_test_setup(aw);
                ir_start_function(&ir_ctx);
                load_address(aw);
                int t = ir_new_temp_i64(false);
                if (rmw) {
                    // g0 = [a]; [a] = g0 ^ 0x5a5a5a5a (high half as loaded)
                    gen_access(sz.load, t, t + 1, aw, addr_lo_temp);
                    ir_gen_op2(IR_OP_mov_i32, test_globals[0], t);
                    if (sz.bytes == 8)
                        ir_gen_op2(IR_OP_mov_i32, test_globals[1], t + 1);
                    int u = ir_new_temp_i32(false);
                    ir_gen_op3(IR_OP_xor_i32, u, t, ir_const_i32(0x5a5a5a5a));
                    gen_access(sz.store, u, t + 1, aw, addr_lo_temp);
                } else {
                    // [a] = g2:g3 (or the same as constants); g7 += 1; g0:g1 = [a]
                    if (konst)
                        gen_access(sz.store, ir_const_i32(0x89abcdef), ir_const_i32(0x01234567), aw, addr_lo_temp);
                    else
                        gen_access(sz.store, test_globals[2], test_globals[3], aw, addr_lo_temp);
                    ir_gen_op3(IR_OP_add_i32, test_globals[7], test_globals[7], ir_const_i32(1));
                    gen_access(sz.load, t, t + 1, aw, addr_lo_temp);
                    ir_gen_op2(IR_OP_mov_i32, test_globals[0], t);
                    if (sz.bytes == 8)
                        ir_gen_op2(IR_OP_mov_i32, test_globals[1], t + 1);
                }
                ir_gen_op1(IR_OP_exit_tb, 0);
                ASSERT_GT(tcg_test_generate(), 0);
                EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_keep, IR_OP_vexa_st64_keep), 1);
                EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), 1);

                memset(&env, 0, sizeof(env));
                fill_tlb(env, aw);
                for (int i = 0; i < 0x10000; i++)
                    guest_backing[i] = uint8_t(i * 7 + 0x83);
                uint64_t before = backing(addr, sz.bytes);
                env.g[4] = addr;
                env.g[2] = 0x89abcdef, env.g[3] = 0x01234567;
                slow_call_count = 0;
                tcg_test_run(&env);

                uint64_t m = mask_of(sz.bytes);
                if (rmw) {
                    EXPECT_EQ(slow_kinds(), c.load_store);
                    uint64_t want = sz.bytes == 1 ? uint64_t(uint32_t(int8_t(before))) : before;
                    EXPECT_EQ(env.g[0], uint32_t(want));
                    if (sz.bytes == 8) {
                        EXPECT_EQ(env.g[1], uint32_t(want >> 32));
                    }
                    EXPECT_EQ(backing(addr, sz.bytes), (before ^ 0x5a5a5a5a) & m);
                } else {
                    EXPECT_EQ(slow_kinds(), c.store_load);
                    uint64_t stored = 0x0123456789abcdefull & m;
                    EXPECT_EQ(backing(addr, sz.bytes), stored);
                    uint64_t want = sz.bytes == 1 ? uint64_t(uint32_t(int8_t(stored))) : stored;
                    EXPECT_EQ(env.g[0], uint32_t(want));
                    if (sz.bytes == 8) {
                        EXPECT_EQ(env.g[1], uint32_t(want >> 32));
                    }
                    EXPECT_EQ(env.g[7], 1u);
                }
                for (int i = 0; i < slow_call_count; i++) {
                    EXPECT_EQ(slow_calls[i].addr, uint64_t(addr));
                    EXPECT_TRUE(slow_calls[i].aligned);
                }
            }
        }
    }
}

TEST(TcgPairedAccess, EachKindOfPage32BitGuest) { run_page_cases(1); }
TEST(TcgPairedAccess, EachKindOfPage64BitGuest) { run_page_cases(2); }

extern "C" void pair_test_helper() {}

// The address as the translator moves it: by a constant or a value, one
// word or a pair.
void add_to_address(int k)
{
    if (ir_ctx.target.guest_addr_words == 2)
        ir_gen_op6(IR_OP_add2_i32, addr_lo_temp, addr_hi_temp, addr_lo_temp, addr_hi_temp, k, ir_const_i32(0));
    else
        ir_gen_op3(IR_OP_add_i32, addr_lo_temp, addr_lo_temp, k);
}

// Op lists where the two accesses may or may not share a lookup: either
// way the second one reaches the address it names.
TEST(TcgPairedAccess, OnlyProvenSamePageGroups)
{
    static TestEnv env;
    struct Case {
        const char *what;
        bool pairs;
        void (*between)(int addr_copy);     // ops between the load and the store
        bool store_through_copy;            // the store names the copy, not g4
        IrOpc store;
        uint32_t store_mode;
        uint32_t store_addr = 0x1100;
    };
    const Case cases[] = {
        { "nothing between", true, [](int) {}, false, IR_OP_vexa_st32, mode },
        { "through a copy", true, [](int c) { ir_gen_op2(IR_OP_mov_i32, c, addr_lo_temp); }, true,
          IR_OP_vexa_st32, mode },
        { "address plus a constant", true,
          [](int) { add_to_address(ir_const_i32(0x40)); }, false, IR_OP_vexa_st32, mode, 0x1140 },
        { "copy taken, then the address changes", true,
          [](int c) {
              ir_gen_op2(IR_OP_mov_i32, c, addr_lo_temp);
              add_to_address(ir_const_i32(0x40));
              ir_gen_op2(IR_OP_mov_i32, c, addr_lo_temp);
          },
          true, IR_OP_vexa_st32, mode, 0x1140 },
        { "address moved past the span", false, [](int) { add_to_address(ir_const_i32(0x100)); }, false,
          IR_OP_vexa_st32, mode, 0x1200 },
        { "address plus a value", false, [](int) { add_to_address(test_globals[7]); }, false,
          IR_OP_vexa_st32, mode },
        { "a call between", false,
          [](int) {
              int f = ir_const_i32(uint32_t(uintptr_t(pair_test_helper)));
              ir_emit_call(&ir_ctx, f, 0, 0, -1, 0, nullptr);
          },
          false, IR_OP_vexa_st32, mode },
        { "a label between", false,
          [](int c) {
              ir_gen_op1(IR_OP_set_label, uint32_t(ir_new_label()));
              ir_gen_op2(IR_OP_mov_i32, c, test_globals[4]);
              if (ir_ctx.target.guest_addr_words == 2)
                  ir_gen_op2(IR_OP_mov_i32, addr_hi_temp, test_globals[5]);
          },
          true, IR_OP_vexa_st32, mode },
        { "the address read again from its global", false,
          [](int) { ir_gen_op2(IR_OP_mov_i32, addr_lo_temp, test_globals[4]); }, false, IR_OP_vexa_st32, mode },
        { "another size", true, [](int) {}, false, IR_OP_vexa_st16, mode },
        { "another MMU mode", false, [](int) {}, false, IR_OP_vexa_st32, 0 },
    };
    for (int aw : { 1, 2 }) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", address words " << aw);
            tcg_test_setup(aw);
            ir_start_function(&ir_ctx);
            load_address(aw);
            int t = ir_new_temp_i32(false), copy = ir_new_temp_i32(false);
            gen_access(IR_OP_vexa_ld32u, t, -1, aw, addr_lo_temp);
            ir_gen_op2(IR_OP_mov_i32, test_globals[0], t);
            c.between(copy);
            int u = ir_new_temp_i32(false);
            ir_gen_op3(IR_OP_add_i32, u, test_globals[0], ir_const_i32(1));
            uint32_t w[5];
            int n = 0;
            w[n++] = uint32_t(u);
            w[n++] = uint32_t(c.store_through_copy ? copy : addr_lo_temp);
            if (aw == 2)
                w[n++] = uint32_t(addr_hi_temp);
            w[n++] = c.store_mode;
            memcpy(ir_gen_reserve(c.store, n), w, size_t(n) * 4);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ASSERT_GT(tcg_test_generate(), 0);
            EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_keep, IR_OP_vexa_st64_via), c.pairs ? 2 : 0);

            memset(&env, 0, sizeof(env));
            fill_tlb(env, aw);
            if (aw == 2) {
                env.tlb64[0][1] = env.tlb64[mode][1];
            } else {
                env.tlb32[0][1] = env.tlb32[mode][1];
            }
            memset(guest_backing, 0, sizeof(guest_backing));
            guest_backing[0x1100] = 0x10;
            guest_backing[0x1140] = 0x20;
            env.g[4] = 0x1100;
            slow_call_count = 0;
            tcg_test_run(&env);
            EXPECT_EQ(slow_call_count, 0);
            EXPECT_EQ(env.g[0], 0x10u);
            uint32_t to = c.store_addr;
            EXPECT_EQ(backing(to, c.store == IR_OP_vexa_st16 ? 2 : 4), 0x11u);
            if (to != 0x1100) {
                EXPECT_EQ(guest_backing[0x1100], 0x10) << "the store went to the first address";
            }
        }
    }
}

// ---- groups: accesses at one value plus constants

// One member: a load into g[dest] (dest + 1: the high half) or a store of
// g2 (g3: the high half) at a + off.
struct Member {
    bool load;
    int bytes, off, dest;
};
// ld32 [a]; st32 [a - 4]; st64 [a + 4] (misaligned); ld16u [a - 6]; ld64 [a + 8]
const Member mixed[] = {
    { true, 4, 0, 0 }, { false, 4, -4, 0 }, { false, 8, 4, 0 }, { true, 2, -6, 1 }, { true, 8, 8, 8 },
};
const Member loads_only[] = { mixed[0], mixed[3], mixed[4] };

IrOpc member_op(const Member &m)
{
    int k = m.bytes == 1 ? 0 : m.bytes == 2 ? 1 : m.bytes == 4 ? 2 : 3;
    static const IrOpc ld[4] = { IR_OP_vexa_ld8u, IR_OP_vexa_ld16u, IR_OP_vexa_ld32u, IR_OP_vexa_ld64 };
    static const IrOpc st[4] = { IR_OP_vexa_st8, IR_OP_vexa_st16, IR_OP_vexa_st32, IR_OP_vexa_st64 };
    return m.load ? ld[k] : st[k];
}

// The members on the address in g4 (g5), each address a new temporary from
// an add or sub of a constant, as the translator computes them, or (konst)
// each a constant from address a; op_index: each member's op.
// A member's address, base + off in new temporaries (or the constant a +
// off): returns the low word, addr_hi_temp the high one.
int member_address(int off, int aw, int base_lo, int base_hi, bool konst, uint32_t a)
{
    if (konst) {
        addr_hi_temp = ir_const_i32(0);
        return ir_const_i32(a + uint32_t(off));
    }
    addr_hi_temp = base_hi;
    if (!off)
        return base_lo;
    int lo = ir_new_temp_i32(false);
    int k = ir_const_i32(uint32_t(off < 0 ? -off : off));
    if (aw == 2) {
        addr_hi_temp = ir_new_temp_i32(false);
        ir_gen_op6(off < 0 ? IR_OP_sub2_i32 : IR_OP_add2_i32, lo, addr_hi_temp, base_lo, base_hi, k, ir_const_i32(0));
    } else {
        ir_gen_op3(off < 0 ? IR_OP_sub_i32 : IR_OP_add_i32, lo, base_lo, k);
    }
    return lo;
}

// busy: values computed from the globals the members leave alone (g6, g7,
// g10) before the members and stored back to them after (plus one), so that
// they hold host registers all along; with enough of them no free one is
// left for the group's addend.
const int busy_globals[] = { 6, 7, 10 };
void gen_group(const Member *ms, int n, int aw, int *op_index, bool konst = false, uint32_t a = 0, int busy = 0)
{
    int held[3];
    for (int j = 0; j < busy; j++) {
        held[j] = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, held[j], test_globals[busy_globals[j]], ir_const_i32(1));
    }
    load_address(aw);
    int base_lo = addr_lo_temp, base_hi = addr_hi_temp;
    for (int i = 0; i < n; i++) {
        const Member &m = ms[i];
        int lo = member_address(m.off, aw, base_lo, base_hi, konst, a);
        int t = ir_new_temp_i64(false);
        op_index[i] = int(ir_op_ptr - ir_op_buffer);
        if (m.load) {
            gen_access(member_op(m), t, t + 1, aw, lo);
            ir_gen_op2(IR_OP_mov_i32, test_globals[m.dest], t);
            if (m.bytes == 8)
                ir_gen_op2(IR_OP_mov_i32, test_globals[m.dest + 1], t + 1);
        } else {
            gen_access(member_op(m), test_globals[2], test_globals[3], aw, lo);
        }
    }
    for (int j = 0; j < busy; j++)
        ir_gen_op2(IR_OP_mov_i32, test_globals[busy_globals[j]], held[j]);
    ir_gen_op1(IR_OP_exit_tb, 0);
}

// What the first n members leave in the globals and the backing, done one
// by one on copies.
void model_group(const Member *ms, int n, uint32_t a, uint32_t *g, uint8_t *mem)
{
    for (int i = 0; i < n; i++) {
        const Member &m = ms[i];
        uint32_t at = a + uint32_t(m.off);
        if (m.load) {
            uint64_t v = 0;
            for (int b = 0; b < m.bytes; b++)
                v |= uint64_t(mem[(at + b) & 0xffff]) << (8 * b);
            g[m.dest] = uint32_t(v);
            if (m.bytes == 8)
                g[m.dest + 1] = uint32_t(v >> 32);
        } else {
            uint64_t v = g[2] | uint64_t(g[3]) << 32;
            for (int b = 0; b < m.bytes; b++)
                mem[(at + b) & 0xffff] = uint8_t(v >> (8 * b));
        }
    }
}

std::string group_slow_calls(const Member *ms, uint32_t a, bool *addresses_right)
{
    *addresses_right = true;
    std::string k = slow_kinds();
    // each slow call is a member's own access, in program order
    int next = 0;
    for (int i = 0; i < slow_call_count && i < 64; i++) {
        while (next < 5 && slow_calls[i].addr != uint64_t(uint32_t(a + uint32_t(ms[next].off))))
            next++;
        if (next == 5 || ms[next].load != (slow_calls[i].index < 4))
            *addresses_right = false;
        next++;
    }
    return k;
}

void run_group_cases(int aw)
{
    static TestEnv env;
    struct GroupCase {
        const char *what;
        uint32_t addr;
        const char *mixed, *loads;     // slow calls (L load, S store) of each member list
    };
    const GroupCase cases[] = {
        { "plain RAM", 0x1100, "", "" },
        // A failed group check leaves each member its own lookup.
        { "not-dirty page (code): loads go fast", 0x2100, "SS", "" },
        { "read-only page", 0x3100, "SS", "" },
        { "watchpoint", 0x4100, "LSSLL", "LLL" },
        { "ROM page", 0x5100, "SS", "" },
        // the 8-byte store at a + 4 crosses the page end or lands on 0x2000
        { "span crosses into the next page", 0x1ff8, "S", "" },
        { "span starts on the page before", 0x2000, "S", "" },
        { "first access misses the TLB", 0x6100, "LSSLL", "LLL" },
    };
    for (const GroupCase &c : cases) {
        for (int form = 0; form < 4; form++) {
            // 2: the mixed list at constant addresses (global variables); 3:
            // with every register the accesses keep but the address's busy,
            // so that the addend stays in one they use
            const Member *ms = form == 1 ? loads_only : mixed;
            int n = form == 1 ? 3 : 5;
            const char *forms[] = { "", ", loads only", ", constant addresses", ", kept registers busy" };
            SCOPED_TRACE(testing::Message() << c.what << forms[form] << ", address words " << aw);
            tcg_test_setup(aw);
            ir_start_function(&ir_ctx);
            int op_index[5];
            int busy = form == 3 ? 4 - aw : 0;
            gen_group(ms, n, aw, op_index, form == 2, c.addr, busy);
            ASSERT_GT(tcg_test_generate(), 0);
            EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_keep, IR_OP_vexa_st64_keep), 1);
            EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), n - 1);

            memset(&env, 0, sizeof(env));
            fill_tlb(env, aw);
            for (int i = 0; i < 0x10000; i++)
                guest_backing[i] = uint8_t(i * 13 + 0x29);
            static uint8_t want_mem[0x10000];
            memcpy(want_mem, guest_backing, sizeof(want_mem));
            env.g[4] = c.addr;
            env.g[2] = 0x89abcdef, env.g[3] = 0x01234567;
            uint32_t want_g[TEST_NG];
            for (int j = 0; j < busy; j++)
                env.g[busy_globals[j]] = 0x1000u * uint32_t(j + 1);
            memcpy(want_g, env.g, sizeof(want_g));
            model_group(ms, n, c.addr, want_g, want_mem);
            for (int j = 0; j < busy; j++)
                want_g[busy_globals[j]] += 1;
            slow_call_count = 0;
            tcg_test_run(&env);

            bool addresses_right;
            EXPECT_EQ(group_slow_calls(ms, c.addr, &addresses_right), form == 1 ? c.loads : c.mixed);
            EXPECT_TRUE(addresses_right);
            for (int i = 0; i < TEST_NG; i++)
                EXPECT_EQ(env.g[i], want_g[i]) << "g" << i;
            EXPECT_EQ(memcmp(guest_backing, want_mem, sizeof(want_mem)), 0);
        }
    }
}

TEST(TcgAccessGroup, EachKindOfPage32BitGuest) { run_group_cases(1); }
TEST(TcgAccessGroup, EachKindOfPage64BitGuest) { run_group_cases(2); }

// A member that faults on its slow path (on a page the TLB lacks, so all of
// them take theirs): the members before it have done their accesses, the
// later ones none, and its host address maps back to its own op.
TEST(TcgAccessGroup, MemberFaultLeavesLaterMembersUndone)
{
    static TestEnv env;
    const uint32_t a = 0x6100;
    for (int aw : { 1, 2 }) {
        for (int faulting = 0; faulting < 5; faulting++) {
            SCOPED_TRACE(testing::Message() << "member " << faulting << " faults, address words " << aw);
            tcg_test_setup(aw);
            ir_start_function(&ir_ctx);
            int op_index[5];
            gen_group(mixed, 5, aw, op_index);
            ASSERT_GT(tcg_test_generate(), 0);

            memset(&env, 0, sizeof(env));
            fill_tlb(env, aw);
            for (int i = 0; i < 0x10000; i++)
                guest_backing[i] = uint8_t(i * 13 + 0x29);
            static uint8_t want_mem[0x10000];
            memcpy(want_mem, guest_backing, sizeof(want_mem));
            env.g[4] = a;
            env.g[2] = 0x89abcdef, env.g[3] = 0x01234567;
            uint32_t want_g[TEST_NG];
            memcpy(want_g, env.g, sizeof(want_g));
            model_group(mixed, faulting, a, want_g, want_mem);
            slow_call_count = 0;
            std::jmp_buf jb;
            slow_fault_addr = a + uint32_t(mixed[faulting].off);
            slow_fault_jmp = &jb;
            if (setjmp(jb) == 0) {
                tcg_test_run(&env);
                slow_fault_jmp = nullptr;
                ADD_FAILURE() << "no fault";
                continue;
            }
            EXPECT_EQ(slow_call_count, faulting + 1);
            EXPECT_EQ(memcmp(guest_backing, want_mem, sizeof(want_mem)), 0);
            long offset = long(fake_slow_ret - 1 - uint32_t(uintptr_t(tcg_test_code())));
            EXPECT_EQ(ir_generate_search_pc(&ir_ctx, tcg_test_code(), offset), op_index[faulting]);
        }
    }
}

// 16-byte members between guest memory and the CPU state (scratch[0-3] is
// stored, loads go to scratch[8-11]) mixed with a narrower one: st128 [a];
// ld64 [a + 16]; ld128 [a - 16]; st128 [a + 24] (misaligned). Each slow
// 16-byte access is two 8-byte calls.
TEST(TcgAccessGroup, SixteenByteMembersShareTheLookup)
{
    static TestEnv env;
    const uint32_t src = uint32_t(offsetof(TestEnv, scratch)), dst = src + 32;
    struct Wide {
        bool load;
        int bytes, off;
    };
    const Wide ws[] = { { false, 16, 0 }, { true, 8, 16 }, { true, 16, -16 }, { false, 16, 24 } };
    struct GroupCase {
        const char *what;
        uint32_t addr;
        const char *slow;
    };
    const GroupCase cases[] = {
        { "plain RAM", 0x1100, "" },
        { "not-dirty page (code): loads go fast", 0x2100, "SSSS" },
        { "read-only page", 0x3100, "SSSS" },
        { "watchpoint", 0x4100, "SSLLLSS" },
        { "ROM page", 0x5100, "SSSS" },
        // the last store crosses the page end: the others look up their own
        { "span crosses into the next page", 0x1fe0, "SS" },
        { "first access misses the TLB", 0x6100, "SSLLLSS" },
    };
    for (int aw : { 1, 2 }) {
        for (const GroupCase &c : cases) {
            for (bool konst : { false, true }) {
                SCOPED_TRACE(testing::Message() << c.what << (konst ? ", constant addresses" : "")
                                                << ", address words " << aw);
                tcg_test_setup(aw);
                ir_start_function(&ir_ctx);
                load_address(aw);
                int base_lo = addr_lo_temp, base_hi = addr_hi_temp;
                for (const Wide &m : ws) {
                    int lo = member_address(m.off, aw, base_lo, base_hi, konst, c.addr);
                    if (m.bytes == 8) {
                        int t = ir_new_temp_i64(false);
                        gen_access(IR_OP_vexa_ld64, t, t + 1, aw, lo);
                        ir_gen_op2(IR_OP_mov_i32, test_globals[0], t);
                        ir_gen_op2(IR_OP_mov_i32, test_globals[1], t + 1);
                        continue;
                    }
                    uint32_t w[4];
                    int n = 0;
                    w[n++] = uint32_t(lo);
                    if (aw == 2)
                        w[n++] = uint32_t(addr_hi_temp);
                    w[n++] = m.load ? dst : src;
                    w[n++] = mode;
                    memcpy(ir_gen_reserve(m.load ? IR_OP_vexa_ld128 : IR_OP_vexa_st128, n), w, size_t(n) * 4);
                }
                ir_gen_op1(IR_OP_exit_tb, 0);
                ASSERT_GT(tcg_test_generate(), 0);
                EXPECT_EQ(count_ops(IR_OP_vexa_ld128_keep, IR_OP_vexa_st128_keep), 1);
                EXPECT_EQ(count_ops(IR_OP_vexa_ld128_via, IR_OP_vexa_st128_via) +
                              count_ops(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), 3);

                memset(&env, 0, sizeof(env));
                fill_tlb(env, aw);
                for (int i = 0; i < 0x10000; i++)
                    guest_backing[i] = uint8_t(i * 13 + 0x29);
                for (int i = 0; i < 16; i++)
                    env.scratch[i] = 0x01010101u * uint32_t(i + 0x40);
                env.g[4] = c.addr;
                // the model, member by member
                static uint8_t want_mem[0x10000];
                memcpy(want_mem, guest_backing, sizeof(want_mem));
                uint8_t want_state[64];
                memcpy(want_state, env.scratch, 64);
                uint64_t want_g01 = 0;
                for (const Wide &m : ws) {
                    uint32_t at = c.addr + uint32_t(m.off);
                    for (int b = 0; b < m.bytes; b++) {
                        uint8_t &mem = want_mem[(at + b) & 0xffff];
                        if (m.bytes == 8)
                            want_g01 |= uint64_t(mem) << (8 * b);
                        else if (m.load)
                            want_state[32 + b] = mem;
                        else
                            mem = want_state[b];
                    }
                }
                slow_call_count = 0;
                tcg_test_run(&env);

                EXPECT_EQ(slow_kinds(), c.slow);
                EXPECT_EQ(env.g[0] | uint64_t(env.g[1]) << 32, want_g01);
                EXPECT_EQ(memcmp(env.scratch, want_state, 64), 0);
                EXPECT_EQ(memcmp(guest_backing, want_mem, sizeof(want_mem)), 0);
            }
        }
    }
}

// A later member's address as the group's base plus a displacement, where
// the sum carries into (or borrows from) the high half of a 64-bit address:
// with the group check failed, its own lookup must not compare the base's
// high half. The TLB maps the page the low half wraps to, under the base's
// high half, so a lookup with the wrong half hits.
TEST(TcgAccessGroup, DisplacementAcrossFourGiBTakesTheFullAddress)
{
    static TestEnv env;
    struct Case {
        const char *what;
        uint64_t base;
        int disp;
        uint64_t wrong_page;    // mapped: the member's low half under the base's high half
    };
    const Case cases[] = {
        { "carry", 0xfffffff0ull, 0x20, 0x0ull },
        { "borrow", 0x100000010ull, -0x20, 0x1fffff000ull },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcg_test_setup(2);
        ir_start_function(&ir_ctx);
        const Member ms[] = { { true, 4, 0, 0 }, { true, 4, c.disp, 1 } };
        int op_index[2];
        gen_group(ms, 2, 2, op_index);
        ASSERT_GT(tcg_test_generate(), 0);
        ASSERT_EQ(count_ops(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), 1);

        memset(&env, 0, sizeof(env));
        fill_tlb(env, 2);
        TestTlbEntry64 *e = &env.tlb64[mode][(c.wrong_page >> 12) & (IR_TLB_ENTRIES - 1)];
        e->read = e->write = c.wrong_page, e->addend = uint32_t(uintptr_t(guest_backing));
        for (int i = 0; i < 0x10000; i++)
            guest_backing[i] = uint8_t(i * 13 + 0x29);
        env.g[4] = uint32_t(c.base), env.g[5] = uint32_t(c.base >> 32);
        slow_call_count = 0;
        tcg_test_run(&env);
        uint64_t at = c.base + uint64_t(int64_t(c.disp));
        ASSERT_EQ(slow_call_count, 2);
        EXPECT_EQ(slow_calls[0].addr, c.base);
        EXPECT_EQ(slow_calls[1].addr, at);
        EXPECT_EQ(env.g[1], uint32_t(backing(uint32_t(at), 4)));
    }
}

// A later member at a copy of an earlier sum plus a constant, after the
// temporaries of the root under both took other values (a run of pops: the
// stack pointer moved, copied, each address the copy plus the run's offset
// so far). The access may go at the copy plus that constant, unless the copy
// too was written first: there a copy-based access would read 0x100 off.
TEST(TcgAccessGroup, MemberAtACopyOfASumPlusAConstant)
{
    static TestEnv env;
    for (int aw : { 1, 2 }) {
        for (bool copy_written : { false, true }) {
            SCOPED_TRACE(testing::Message() << "address words " << aw << (copy_written ? ", copy written" : ""));
            tcg_test_setup(aw);
            ir_start_function(&ir_ctx);
            load_address(aw);
            int a = addr_lo_temp, a_hi = addr_hi_temp;
            auto pair_temp = [aw](int *hi) {
                *hi = aw == 2 ? ir_new_temp_i32(false) : -1;
                return ir_new_temp_i32(false);
            };
            int d_hi, p_hi, t_hi;
            int d = pair_temp(&d_hi), p = pair_temp(&p_hi), t = pair_temp(&t_hi);
            auto add_const = [aw](int out, int out_hi, int in, int in_hi, uint32_t k) {
                if (aw == 2)
                    ir_gen_op6(IR_OP_add2_i32, out, out_hi, in, in_hi, ir_const_i32(k), ir_const_i32(0));
                else
                    ir_gen_op3(IR_OP_add_i32, out, in, ir_const_i32(k));
            };
            auto set = [aw](int lo, int hi, uint32_t v) {
                ir_gen_op2(IR_OP_movi_i32, lo, v);
                if (aw == 2)
                    ir_gen_op2(IR_OP_movi_i32, hi, 0);
            };
            add_const(d, d_hi, a, a_hi, 0x10);
            ir_gen_op2(IR_OP_mov_i32, p, d);
            if (aw == 2)
                ir_gen_op2(IR_OP_mov_i32, p_hi, d_hi);
            addr_hi_temp = d_hi;
            gen_access(IR_OP_vexa_ld32u, test_globals[0], -1, aw, d);
            set(a, a_hi, 0x1a00);
            set(d, d_hi, 0x1a00);
            add_const(t, t_hi, p, p_hi, 8);
            if (copy_written)
                set(p, p_hi, 0x1900);
            addr_hi_temp = t_hi;
            gen_access(IR_OP_vexa_ld32u, test_globals[1], -1, aw, t);
            // the copy stays read after the access
            ir_gen_op2(IR_OP_mov_i32, test_globals[2], p);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ASSERT_GT(tcg_test_generate(), 0);
            EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), 1);

            memset(&env, 0, sizeof(env));
            fill_tlb(env, aw);
            for (int i = 0; i < 0x10000; i++)
                guest_backing[i] = uint8_t(i * 13 + 0x29);
            env.g[4] = 0x1800;
            slow_call_count = 0;
            tcg_test_run(&env);
            EXPECT_EQ(slow_call_count, 0);
            EXPECT_EQ(env.g[0], uint32_t(backing(0x1810, 4)));
            EXPECT_EQ(env.g[1], uint32_t(backing(0x1818, 4)));
            EXPECT_EQ(env.g[2], copy_written ? 0x1900u : 0x1810u);
        }
    }
}

// The hot shape: a run of pushes, each address 4 below the last. One lookup
// per 128 bytes, and each later push is a test of the addend and a store.
TEST(TcgAccessGroup, PushRunSharesOneLookupPer128Bytes)
{
    static TestEnv env;
    for (int aw : { 1, 2 }) {
        SCOPED_TRACE(testing::Message() << "address words " << aw);
        tcg_test_setup(aw);
        ir_start_function(&ir_ctx);
        load_address(aw);
        int sp = addr_lo_temp, sp_hi = addr_hi_temp;
        for (int i = 0; i < 64; i++) {
            int k = ir_const_i32(4);
            if (aw == 2)
                ir_gen_op6(IR_OP_sub2_i32, sp, sp_hi, sp, sp_hi, k, ir_const_i32(0));
            else
                ir_gen_op3(IR_OP_sub_i32, sp, sp, k);
            gen_access(IR_OP_vexa_st32, test_globals[2], -1, aw, sp);
        }
        ir_gen_op2(IR_OP_mov_i32, test_globals[4], sp);
        ir_gen_op1(IR_OP_exit_tb, 0);
        int size = tcg_test_generate();
        ASSERT_GT(size, 0);
        EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_keep, IR_OP_vexa_st64_keep), 2);
        EXPECT_EQ(count_ops(IR_OP_vexa_ld8u_via, IR_OP_vexa_st64_via), 62);
        printf("64 pushes, address words %d: %d bytes of host code\n", aw, size);

        memset(&env, 0, sizeof(env));
        fill_tlb(env, aw);
        memset(guest_backing, 0, sizeof(guest_backing));
        env.g[4] = 0x1800;
        env.g[2] = 0x5a5a5a5a;
        slow_call_count = 0;
        tcg_test_run(&env);
        EXPECT_EQ(slow_call_count, 0);
        EXPECT_EQ(env.g[4], 0x1700u);
        for (uint32_t at = 0x16f0; at < 0x1810; at += 4)
            EXPECT_EQ(backing(at, 4), at >= 0x1700 && at < 0x1800 ? 0x5a5a5a5au : 0u) << std::hex << at;
    }
}

} // namespace
