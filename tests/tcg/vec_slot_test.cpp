// 16-byte ops on the CPU state's slots go through host XMM0, and the code
// generator reads a slot back only where XMM0 may no longer hold it: after
// a label another path reaches, a store to the state, a call, or a 16-byte
// load's miss path. Each case makes a stale XMM0 give a wrong byte mask.
#include "tcg_fixture.h"

#include <cstring>

namespace {

const uint32_t mode = 1;
const uint32_t slot_a = uint32_t(offsetof(TestEnv, scratch)), slot_b = slot_a + 16, slot_c = slot_a + 32;

enum : uint32_t { PXOR = 0x1ef, PCMPEQB = 0x174 };

void vec_op(uint32_t dst, uint32_t src, uint32_t code)
{
    uint32_t w[4] = { uint32_t(test_env_global), dst, src, code };
    memcpy(ir_gen_reserve(IR_OP_vec_op, 4), w, sizeof w);
}

// g[out] := the byte mask of the slot
void movmsk(int out, uint32_t slot)
{
    uint32_t w[3] = { uint32_t(test_globals[out]), uint32_t(test_env_global), slot };
    memcpy(ir_gen_reserve(IR_OP_vec_movmsk, 3), w, sizeof w);
}

uint32_t mask_of(const uint8_t *slot)
{
    uint32_t m = 0;
    for (int i = 0; i < 16; i++)
        m |= uint32_t(slot[i] >> 7) << i;
    return m;
}

}   // namespace

TEST(TcgVecSlot, AStaleXmm0IsNeverTakenForASlot)
{
    static TestEnv env;
    // what runs before the mask of slot A is taken into g1
    enum Case { JOINED_LABEL, STATE_STORE, LOAD_MISS, LOAD_HIT };
    const char *names[] = { "a label reached with C in XMM0", "a store into A after A was in XMM0",
                            "a 16-byte load into A on its miss path", "a 16-byte load into A that hits" };
    for (int aw : { 1, 2 }) {
        for (int c = JOINED_LABEL; c <= LOAD_HIT; c++) {
            SCOPED_TRACE(testing::Message() << names[c] << ", address words " << aw);
            tcg_test_setup(aw);
            ir_start_function(&ir_ctx);
            switch (c) {
            case JOINED_LABEL: {
                // C ^= B (XMM0: C); if g0 go to L; A ^= B (XMM0: A); L:
                int l = ir_new_label();
                vec_op(slot_c, slot_b, PXOR);
                ir_gen_op4(IR_OP_brcond_i32, test_globals[0], ir_const_i32(0), IR_COND_NE, uint32_t(l));
                vec_op(slot_a, slot_b, PXOR);
                ir_gen_op1(IR_OP_set_label, uint32_t(l));
                break;
            }
            case STATE_STORE:
                // A := (A == B) bytewise, then its first word from g2
                vec_op(slot_a, slot_b, PCMPEQB);
                ir_gen_op3(IR_OP_st_i32, test_globals[2], test_env_global, slot_a);
                break;
            case LOAD_MISS: case LOAD_HIT: {
                // C ^= B (XMM0: C), then A := 16 bytes at g4
                vec_op(slot_c, slot_b, PXOR);
                uint32_t w[4];
                int n = 0;
                w[n++] = uint32_t(test_globals[4]);
                if (aw == 2)
                    w[n++] = uint32_t(ir_const_i32(0));
                w[n++] = slot_a;
                w[n++] = mode;
                memcpy(ir_gen_reserve(IR_OP_vexa_ld128, n), w, size_t(n) * 4);
                break;
            }
            }
            movmsk(1, slot_a);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ASSERT_GT(tcg_test_generate(), 0);

            tcg_test_reset_with_page_1000(env, aw, mode);
            uint8_t *state = reinterpret_cast<uint8_t *>(env.scratch);
            for (int i = 0; i < 16; i++) {
                state[i] = uint8_t(0x80 | i * 7);       // A: every top bit set
                state[16 + i] = uint8_t(i & 1 ? 0x80 : 0);
                state[32 + i] = uint8_t(i * 5);         // C: none set
            }
            for (int i = 0; i < 0x10000; i++)
                guest_backing[i] = uint8_t(i & 4 ? 0x90 : 0x10);
            env.g[0] = 1;
            env.g[2] = 0x00800080;
            env.g[4] = c == LOAD_MISS ? 0x6100 : 0x1100;
            uint8_t want[16];
            memcpy(want, state, 16);
            switch (c) {
            case JOINED_LABEL:
                break;      // the branch is taken: A as it was
            case STATE_STORE:
                for (int i = 0; i < 16; i++)
                    want[i] = state[i] == state[16 + i] ? 0xff : 0;
                memcpy(want, &env.g[2], 4);
                break;
            case LOAD_MISS: case LOAD_HIT:
                for (int i = 0; i < 16; i++)
                    want[i] = guest_backing[(env.g[4] + i) & 0xffff];
                break;
            }
            slow_call_count = 0;
            tcg_test_run(&env);
            EXPECT_EQ(slow_call_count, c == LOAD_MISS ? 2 : 0);
            EXPECT_EQ(memcmp(state, want, 16), 0);
            EXPECT_EQ(env.g[1], mask_of(want));
        }
    }
}

// The low-element compare takes XMM0 for its first slot only when XMM0 holds
// that slot whole (after a 16-byte op on it), and gives the host's ZF, PF
// and CF: equal, below, above, and unordered for a NaN, also against itself.
TEST(TcgVecSlot, CompareGivesTheHostFlagsAndTakesXmm0OnlyForItsOwnSlot)
{
    static TestEnv env;
    const double nan = __builtin_nan("");
    struct Row {
        const char *what;
        double a, c;
        bool first_in_xmm0;   // A in XMM0 before the compare, else C
        bool self;            // A against itself
        uint32_t flags;
    } rows[] = {
        { "equal, A in XMM0", 2.0, 2.0, true, false, 0x40 },
        { "below, C in XMM0", 1.0, 2.0, false, false, 0x01 },
        { "above, A in XMM0", 3.0, 2.0, true, false, 0x00 },
        { "a NaN, C in XMM0", nan, 2.0, false, false, 0x45 },
        { "A against itself", 5.0, 0.0, true, true, 0x40 },
        { "a NaN against itself", nan, 0.0, false, true, 0x45 },
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        // slot ^= B, B all zeros: the slot unchanged, XMM0 holding it
        vec_op(r.first_in_xmm0 ? slot_a : slot_c, slot_b, PXOR);
        uint32_t w[5] = { uint32_t(test_globals[1]), uint32_t(test_env_global), slot_a,
                          r.self ? slot_a : slot_c, 1 };
        memcpy(ir_gen_reserve(IR_OP_vec_ucomis, 5), w, sizeof w);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);
        memset(&env, 0, sizeof env);
        memcpy(&env.scratch[0], &r.a, 8);
        memcpy(&env.scratch[8], &r.c, 8);
        env.scratch[2] = 0x12345678;   // above the low element: never compared
        tcg_test_run(&env);
        EXPECT_EQ(env.g[1], r.flags);
    }
}
