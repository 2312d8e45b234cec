// Differential test: random IR programs run natively through the back-end and
// through a small IR interpreter; both must leave the same state (globals,
// host memory, guest memory, helper call log, exit value).
#include "tcg_fixture.h"

#include <algorithm>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace {

// Helpers take no environment argument, so run_programs must point this at env_interp before
// interp_run and at env_native before ir_exec_code. A stale pointer would send the helpers' global
// writes to the wrong copy.
TestEnv *cur_env;   // the state the helpers read and change

// ---- helpers of mixed shapes, called from generated code and from the interpreter

struct CallRecord {
    int id;
    // Covers the id, the arguments in order and, unless the helper is IR_CALL_CONST, two words of
    // the globals, so a wrong argument or a stale global shows up in the log.
    uint64_t hash;
};
CallRecord call_log[256];
// Goes on counting past 256 although such records are dropped. The comparison therefore checks the
// counts first and then at most 256 records.
int call_log_count;

// The result depends on the order in which values are fed in, so two swapped arguments hash
// differently.
static uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
}

// Every helper shares this body. The return value is cut from the hash, so wrongly passed
// arguments also spoil the result. FLAGS decides at compile time what the helper may touch, and
// the body must keep to what the flags promise the back-end.
template <int ID, int FLAGS, typename R, typename... A> R helper_body(A... a)
{
    uint64_t h = uint64_t(ID) * 0x1234567;
    ((h = mix(h, uint64_t(a))), ...);
    // A helper without IR_CALL_CONST reads globals. The back-end must have written g[1] and g64[1]
    // back to memory before the call, or the hash changes.
    if (!(FLAGS & IR_CALL_CONST))
        h = mix(h, cur_env->g[1] ^ (uint64_t(cur_env->g64[1]) << 32));
    // Pure helpers stay out of the log, so the two logs still agree if the back-end drops a pure
    // call whose result is not used.
    if (!(FLAGS & IR_CALL_PURE)) {
        if (call_log_count < 256)
            call_log[call_log_count] = { ID, h };
        call_log_count++;
    }
    // Only helpers with neither flag change globals. A value of g[2] or g64[0] kept in a register
    // across such a call is then out of date and makes the final states differ.
    if (!(FLAGS & (IR_CALL_PURE | IR_CALL_CONST))) {
        cur_env->g[2] += uint32_t(h);
        cur_env->g64[0] ^= uint32_t(h >> 32);
    }
    if constexpr (!std::is_void_v<R>)
        return R(h);
}

// Takes one argument from the word list and moves the caller's pointer past it. A 64-bit value
// uses two words, low first, so the arguments u32, u64, u32 take word 0, words 1 and 2, and word
// 3.
template <typename T> T take_word(const uint32_t *&w)
{
    if constexpr (sizeof(T) == 8) {
        uint64_t v = w[0] | (uint64_t(w[1]) << 32);
        w += 2;
        return v;
    } else {
        return T(*w++);
    }
}

template <int RP, int ID, int FLAGS, typename R, typename... A> struct Helper;
// Defines the specialization for one regparm count. fn carries the calling convention under test,
// while invoke calls the same fn from an array of 32-bit words, leaving the convention to the C++
// compiler. The tuple must be filled with braces: they fix left-to-right evaluation, which
// take_word needs because each call advances w.
#define HELPER_RP(RPV, ATTR)                                                            \
    template <int ID, int FLAGS, typename R, typename... A>                             \
    struct Helper<RPV, ID, FLAGS, R, A...> {                                            \
        ATTR static R fn(A... a) { return helper_body<ID, FLAGS, R>(a...); }            \
        static uint64_t invoke(const uint32_t *w)                                       \
        {                                                                               \
            std::tuple<A...> t{ take_word<A>(w)... };                                   \
            if constexpr (std::is_void_v<R>) {                                          \
                std::apply(fn, t);                                                      \
                return 0;                                                               \
            } else {                                                                    \
                return uint64_t(std::apply(fn, t));                                     \
            }                                                                           \
        }                                                                               \
    };
// The empty attribute leaves fn with the platform's default convention.
HELPER_RP(0, )
HELPER_RP(1, __attribute__((regparm(1))))
HELPER_RP(2, __attribute__((regparm(2))))
HELPER_RP(3, __attribute__((regparm(3))))

struct HelperDesc {
    // Also the key by which the interpreter finds the helper again, since a call op carries only
    // this address.
    void *fn;
    // Expects the arguments as 32-bit words, 64-bit ones low word first, and returns 0 for a void
    // helper.
    uint64_t (*invoke)(const uint32_t *);
    int regparm;
    unsigned flags;
    int ret_bits;           // 0, 32, 64
    std::vector<int> arg_bits;
};

// Derives the descriptor from the template arguments, so the sizes given to the back-end cannot
// drift from the real signature of fn.
template <int RP, int ID, int FLAGS, typename R, typename... A> HelperDesc describe()
{
    using H = Helper<RP, ID, FLAGS, R, A...>;
    int rb = 0;
    if constexpr (!std::is_void_v<R>)
        rb = sizeof(R) == 8 ? 64 : 32;
    return { reinterpret_cast<void *>(&H::fn), &H::invoke, RP, unsigned(FLAGS), rb,
             { int(sizeof(A) * 8)... } };
}

using u32 = uint32_t;
using u64 = uint64_t;
constexpr int PURE = IR_CALL_PURE, CONSTF = IR_CALL_CONST;
// The list is built once and then stays put, so references to its entries remain valid. The second
// template argument must differ between entries: it seeds the hash and makes each fn a function of
// its own, which the lookup by address relies on.
const std::vector<HelperDesc> &helpers()
{
    static const std::vector<HelperDesc> list = {
        describe<0, 0, 0, void, u32>(),
        describe<0, 1, 0, u32, u32, u32>(),
        describe<0, 2, PURE, u64, u64, u32>(),
        describe<0, 3, CONSTF | PURE, u32, u32, u64, u32>(),
        describe<0, 4, 0, u64, u64, u64, u32, u64>(),
        describe<0, 5, CONSTF, void, u64, u32, u32, u32, u64>(),
        describe<1, 6, 0, u32, u32, u32>(),
        describe<2, 7, 0, u64, u32, u32, u64>(),
        describe<2, 8, 0, u32, u64, u32>(),
        describe<3, 9, 0, u32, u32, u32, u32, u32>(),
        describe<3, 10, 0, u64, u64, u64>(),               // second u64 cannot start in ECX
        describe<3, 11, PURE, u32, u32, u64, u32>(),        // u64 in EDX:ECX
        describe<3, 12, 0, u32, u32, u32, u64>(),           // u64 after two registers
        describe<0, 13, 0, u32, u32, u64, u32, u64, u32, u32, u64, u32, u32>(),
        describe<1, 14, CONSTF, u64, u64, u32>(),           // u64 does not fit in EAX alone
    };
    return list;
}

// ---- the interpreter

struct Interp {
    // Holds only the values of non-global temporaries. Globals are read and written in env
    // directly, so helpers and host loads see them without any syncing.
    uint32_t val[IR_MAX_TEMPS];
    // Set by a write, cleared by a discard or at the end of a block. It catches programs that read
    // a temporary with no defined value, for which the comparison would mean nothing.
    bool valid[IR_MAX_TEMPS];
    TestEnv *env;
    int nb_globals;
    // Index of the current op, kept for the message in get.
    size_t pc;
    std::vector<uint16_t> ops;
    std::vector<std::vector<uint32_t>> args;
    std::vector<bool> side_exit;    // labels whose brcond keeps every value

    // Temporary indices fall into three groups: the environment pointer, the globals below
    // nb_globals, whose value lives in env at mem_offset, and the rest in val. The pointer is
    // returned as 32 bits, so host addresses must fit in 32 bits.
    uint32_t get(uint32_t t)
    {
        if (t == uint32_t(test_env_global))
            return uint32_t(uintptr_t(env));
        if (int(t) < nb_globals)
            return *reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(env) +
                                                 ir_ctx.temps[t].mem_offset);
        // The check reports but does not stop; the run goes on with whatever val holds.
        EXPECT_TRUE(valid[t]) << "read of an undefined temporary " << t << " at op " << pc << " " << ir_ctx.op_defs[ops[pc]].name;
        return val[t];
    }
    void set(uint32_t t, uint32_t v)
    {
        EXPECT_NE(t, uint32_t(test_env_global));
        if (int(t) < nb_globals)
            *reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(env) +
                                          ir_ctx.temps[t].mem_offset) = v;
        else
            val[t] = v, valid[t] = true;
    }
    // Forgets per-block temporaries and keeps locals. Gen::bb_end does the same to the generator's
    // lists, and the two must agree on where blocks end, or valid programs would be reported as
    // reading undefined values.
    void bb_end()
    {
        for (int i = nb_globals; i < IR_MAX_TEMPS; i++)
            if (!(ir_ctx.temps[i].flags & IR_TEMPF_LOCAL))
                valid[i] = false;
    }
};

// Operands arrive zero-extended, so the unsigned tests work at either width; only the signed ones
// need wide. With wide false, 0xffffffff becomes -1 and is LT 0, yet it is not LTU 0.
static bool cond_holds(int cond, uint64_t a, uint64_t b, bool wide)
{
    int64_t sa = wide ? int64_t(a) : int32_t(a), sb = wide ? int64_t(b) : int32_t(b);
    switch (cond) {
    case IR_COND_EQ: return a == b;
    case IR_COND_NE: return a != b;
    case IR_COND_LT: return sa < sb;
    case IR_COND_GE: return sa >= sb;
    case IR_COND_LE: return sa <= sb;
    case IR_COND_GT: return sa > sb;
    case IR_COND_LTU: return a < b;
    case IR_COND_GEU: return a >= b;
    case IR_COND_LEU: return a <= b;
    case IR_COND_GTU: return a > b;
    case IR_COND_TSTEQ: return (a & b) == 0;
    case IR_COND_TSTNE: return (a & b) != 0;
    }
    ADD_FAILURE() << "bad condition";
    return false;
}

// Every guest memory access of the interpreter's run and the CPU state then:
// a miss of the generated code must see the same.
struct Access {
    // The log2 of the size for a load, 4 more for a store: a 4-byte load is 2 and a 4-byte store
    // is 6.
    int index;                      // as SlowCall
    uint64_t addr;
    int mode;
    // Copies of the globals and the scratch area taken before the access has any effect. A miss
    // must find env just so, with earlier writes stored and later ones not yet made.
    uint32_t g[TEST_NG];
    uint32_t scratch[16];
};
static std::vector<Access> interp_accesses;

// Must run before the access changes memory or its output is set, since the snapshot stands for
// the state on entry to the slow path.
static void note_access(const TestEnv *env, int index, uint64_t addr, int mode)
{
    Access a = { index, addr, mode, {}, {} };
    memcpy(a.g, env->g, sizeof(a.g));
    memcpy(a.scratch, env->scratch, sizeof(a.scratch));
    interp_accesses.push_back(a);
}

static int size_log2(int bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3; }

// Assembles the value byte by byte in little-endian order. Each byte address wraps at 64 KiB, so a
// 2-byte read at 0xffff takes bytes 0xffff and 0, and addresses beyond the area alias into it.
static uint64_t guest_read(uint64_t addr, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint64_t(guest_backing[(addr + i) & 0xffff]) << (8 * i);
    return v;
}

// Stores the low bytes of v and ignores the rest, so callers need not truncate. Wraps as
// guest_read does.
static void guest_write(uint64_t addr, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        guest_backing[(addr + i) & 0xffff] = uint8_t(v >> (8 * i));
}

// Decodes the op list (before generation rewrites dead ops).
static void interp_load(Interp *in)
{
    // The Interp object is reused from program to program, so the old lists must go first.
    in->ops.clear();
    in->args.clear();
    const uint32_t *p = ir_param_buffer;
    for (const uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++) {
        // Ops and their arguments sit in two buffers walked in step, so one wrong count would
        // shift every later op. A call has a variable count: its first word packs outputs in the
        // high half and inputs in the low half, and the total stands behind them. With 1 output
        // and 3 inputs the total is p[6].
        int n = *op == IR_OP_call ? int(p[(p[0] >> 16) + (p[0] & 0xffff) + 2])
                                  : ir_ctx.op_defs[*op].nb_args;
        in->ops.push_back(*op);
        in->args.emplace_back(p, p + n);
        p += n;
    }
}

static uint32_t interp_run(Interp *in)
{
    // Label positions are collected up front because most branches go forward to labels the run
    // has not reached yet.
    std::vector<int> label_pos(IR_MAX_LABELS, -1);
    for (size_t i = 0; i < in->ops.size(); i++)
        if (in->ops[i] == IR_OP_set_label)
            label_pos[in->args[i][0]] = int(i);
    int aw = ir_ctx.target.guest_addr_words;
    long steps = 0;
    for (size_t pc = 0; pc < in->ops.size(); pc++) {
        // The generator's loops run at most 3 times and nest two deep, so a sound program stays
        // far below this limit. Reaching it means control flow went wrong.
        if (++steps > 200000) {
            ADD_FAILURE() << "interpreter ran away";
            return 0;
        }
        const std::vector<uint32_t> &a = in->args[pc];
        in->pc = pc;
        uint32_t x, y;
        switch (in->ops[pc]) {
        case IR_OP_set_label:
            // Falling through into a label ends the block just as jumping there does. A side-exit
            // label is the exception, where values from before its branch stay readable.
            if (!in->side_exit[a[0]])
                in->bb_end();
            break;
        case IR_OP_discard: in->valid[a[0]] = false; break;
        case IR_OP_mov_i32: in->set(a[0], in->get(a[1])); break;
        case IR_OP_movi_i32: in->set(a[0], a[1]); break;
        // Host accesses add base and offset in 32 bits and then really touch memory, so the
        // interpreter's stores land in env_interp and can be compared afterwards.
        case IR_OP_ld8u_i32: in->set(a[0], *(uint8_t *)(uintptr_t)(in->get(a[1]) + a[2])); break;
        case IR_OP_ld8s_i32: in->set(a[0], uint32_t(*(int8_t *)(uintptr_t)(in->get(a[1]) + a[2]))); break;
        case IR_OP_ld16u_i32: in->set(a[0], *(uint16_t *)(uintptr_t)(in->get(a[1]) + a[2])); break;
        case IR_OP_ld16s_i32: in->set(a[0], uint32_t(*(int16_t *)(uintptr_t)(in->get(a[1]) + a[2]))); break;
        case IR_OP_ld_i32: in->set(a[0], *(uint32_t *)(uintptr_t)(in->get(a[1]) + a[2])); break;
        case IR_OP_st8_i32: *(uint8_t *)(uintptr_t)(in->get(a[1]) + a[2]) = uint8_t(in->get(a[0])); break;
        case IR_OP_st16_i32: *(uint16_t *)(uintptr_t)(in->get(a[1]) + a[2]) = uint16_t(in->get(a[0])); break;
        case IR_OP_st_i32: *(uint32_t *)(uintptr_t)(in->get(a[1]) + a[2]) = in->get(a[0]); break;
        case IR_OP_add_i32: in->set(a[0], in->get(a[1]) + in->get(a[2])); break;
        case IR_OP_sub_i32: in->set(a[0], in->get(a[1]) - in->get(a[2])); break;
        case IR_OP_mul_i32: in->set(a[0], in->get(a[1]) * in->get(a[2])); break;
        case IR_OP_and_i32: in->set(a[0], in->get(a[1]) & in->get(a[2])); break;
        case IR_OP_or_i32: in->set(a[0], in->get(a[1]) | in->get(a[2])); break;
        case IR_OP_xor_i32: in->set(a[0], in->get(a[1]) ^ in->get(a[2])); break;
        // The masks keep the C++ shifts defined. The generator supplies counts from 0 to 31 only,
        // so they do not alter a result.
        case IR_OP_shl_i32: in->set(a[0], in->get(a[1]) << (in->get(a[2]) & 31)); break;
        case IR_OP_shr_i32: in->set(a[0], in->get(a[1]) >> (in->get(a[2]) & 31)); break;
        case IR_OP_sar_i32: in->set(a[0], uint32_t(int32_t(in->get(a[1])) >> (in->get(a[2]) & 31))); break;
        case IR_OP_rotl_i32:
            x = in->get(a[1]), y = in->get(a[2]) & 31;
            // A count of 0 needs its own case, because the other half would shift by 32, which C++
            // leaves undefined.
            in->set(a[0], y ? (x << y) | (x >> (32 - y)) : x);
            break;
        case IR_OP_rotr_i32:
            x = in->get(a[1]), y = in->get(a[2]) & 31;
            in->set(a[0], y ? (x >> y) | (x << (32 - y)) : x);
            break;
        case IR_OP_div2_i32: case IR_OP_divu2_i32: {
            uint64_t n = in->get(a[2]) | (uint64_t(in->get(a[3])) << 32);
            uint32_t d = in->get(a[4]);
            uint32_t q, r;
            // Relies on emit_double: the divisor lies between 1 and 0x7fff and the quotient fits
            // in 32 bits, so there is no division by zero and no truncation.
            if (in->ops[pc] == IR_OP_div2_i32)
                q = uint32_t(int64_t(n) / int32_t(d)), r = uint32_t(int64_t(n) % int32_t(d));
            else
                q = uint32_t(n / d), r = uint32_t(n % d);
            // Outputs are set only after every input has been read, since an output may be the
            // same temporary as an input. The other two-output ops follow the same order.
            in->set(a[0], q);
            in->set(a[1], r);
            break;
        }
        case IR_OP_add2_i32: case IR_OP_sub2_i32: {
            // Joining the halves to 64 bits lets the carry or borrow cross by itself: 0xffffffff
            // plus 1 gives low 0 and high 1.
            uint64_t p = in->get(a[2]) | (uint64_t(in->get(a[3])) << 32);
            uint64_t q = in->get(a[4]) | (uint64_t(in->get(a[5])) << 32);
            uint64_t r = in->ops[pc] == IR_OP_add2_i32 ? p + q : p - q;
            in->set(a[0], uint32_t(r));
            in->set(a[1], uint32_t(r >> 32));
            break;
        }
        case IR_OP_mulu2_i32: {
            uint64_t r = uint64_t(in->get(a[2])) * in->get(a[3]);
            in->set(a[0], uint32_t(r));
            in->set(a[1], uint32_t(r >> 32));
            break;
        }
        case IR_OP_ext8s_i32: in->set(a[0], uint32_t(int8_t(in->get(a[1])))); break;
        case IR_OP_ext16s_i32: in->set(a[0], uint32_t(int16_t(in->get(a[1])))); break;
        case IR_OP_bswap16_i32:
            x = in->get(a[1]);
            // Swaps the two low bytes and keeps the upper half of the input: 0x1234abcd becomes
            // 0x1234cdab. Generated code has to keep those upper bits too.
            in->set(a[0], (x & 0xffff0000) | ((x >> 8) & 0xff) | ((x & 0xff) << 8));
            break;
        case IR_OP_bswap32_i32: in->set(a[0], __builtin_bswap32(in->get(a[1]))); break;
        case IR_OP_not_i32: in->set(a[0], ~in->get(a[1])); break;
        case IR_OP_neg_i32: in->set(a[0], 0 - in->get(a[1])); break;
        case IR_OP_setcond_i32: in->set(a[0], cond_holds(int(a[3]), in->get(a[1]), in->get(a[2]), false)); break;
        case IR_OP_brcond_i32: {
            // The condition is worked out before bb_end, which would mark the operands as
            // undefined.
            bool taken = cond_holds(int(a[2]), in->get(a[0]), in->get(a[1]), false);
            if (!in->side_exit[a[3]])
                in->bb_end();
            // pc is set to the set_label op and the loop's increment then steps over it. The block
            // has already been ended above where needed, so skipping the label loses nothing.
            if (taken)
                pc = size_t(label_pos[a[3]]);
            break;
        }
        case IR_OP_brcond2_i32: {
            uint64_t p = in->get(a[0]) | (uint64_t(in->get(a[1])) << 32);
            uint64_t q = in->get(a[2]) | (uint64_t(in->get(a[3])) << 32);
            bool taken = cond_holds(int(a[4]), p, q, true);
            if (!in->side_exit[a[5]])
                in->bb_end();
            if (taken)
                pc = size_t(label_pos[a[5]]);
            break;
        }
        case IR_OP_br:
            in->bb_end();
            pc = size_t(label_pos[a[0]]);
            break;
        case IR_OP_exit_tb:
            // The regular way out of a program; the argument is the exit value that the native run
            // must return as well.
            return a[0];
        case IR_OP_vexa_ld8u: case IR_OP_vexa_ld8s: case IR_OP_vexa_ld16u:
        case IR_OP_vexa_ld16s: case IR_OP_vexa_ld32u: case IR_OP_vexa_ld64: {
            int op = in->ops[pc];
            // Outputs come first, then one or two address words, then the mode. For a 64-bit load
            // with two address words the address is a[2] and a[3] and the mode is a[4].
            int no = op == IR_OP_vexa_ld64 ? 2 : 1;
            uint64_t addr = in->get(a[no]) | (aw == 2 ? uint64_t(in->get(a[no + 1])) << 32 : 0);
            int bytes = op == IR_OP_vexa_ld64 ? 8 : op == IR_OP_vexa_ld32u ? 4
                      : (op == IR_OP_vexa_ld16u || op == IR_OP_vexa_ld16s) ? 2 : 1;
            // Noted before the outputs are set, because an output may be a global and the snapshot
            // must not contain the loaded value.
            note_access(in->env, size_log2(bytes), addr, int(a[no + (aw == 2 ? 2 : 1)]));
            uint64_t v = guest_read(addr, bytes);
            if (op == IR_OP_vexa_ld8s) v = uint32_t(int8_t(v));
            if (op == IR_OP_vexa_ld16s) v = uint32_t(int16_t(v));
            in->set(a[0], uint32_t(v));
            if (no == 2)
                in->set(a[1], uint32_t(v >> 32));
            break;
        }
        case IR_OP_vexa_st8: case IR_OP_vexa_st16: case IR_OP_vexa_st32: case IR_OP_vexa_st64: {
            int op = in->ops[pc];
            int nd = op == IR_OP_vexa_st64 ? 2 : 1;
            uint64_t v = in->get(a[0]) | (nd == 2 ? uint64_t(in->get(a[1])) << 32 : 0);
            uint64_t addr = in->get(a[nd]) | (aw == 2 ? uint64_t(in->get(a[nd + 1])) << 32 : 0);
            int bytes = op == IR_OP_vexa_st64 ? 8 : op == IR_OP_vexa_st32 ? 4 : op == IR_OP_vexa_st16 ? 2 : 1;
            // Noted before the write, with 4 added to tell stores from loads.
            note_access(in->env, 4 + size_log2(bytes), addr, int(a[nd + (aw == 2 ? 2 : 1)]));
            guest_write(addr, v, bytes);
            break;
        }
        case IR_OP_call: {
            // The outputs are a[1] to a[no], the argument words follow, and the last input is the
            // function address. With no = 2 and ni = 4 the arguments are a[3] to a[5] and the
            // function is a[6].
            int no = int(a[0] >> 16), ni = int(a[0] & 0xffff);
            // The helper with the most arguments, id 13, needs 12 words.
            uint32_t words[64];
            for (int i = 0; i < ni - 1; i++)
                words[i] = in->get(a[1 + no + i]);
            uint32_t fn = in->get(a[no + ni]);
            const HelperDesc *h = nullptr;
            for (const HelperDesc &d : helpers())
                if (uint32_t(uintptr_t(d.fn)) == fn)
                    h = &d;
            if (!h) {
                ADD_FAILURE() << "unknown helper";
                return 0;
            }
            uint64_t r = h->invoke(words);
            // Results are set after the helper has run, so a global used as the output gets the
            // return value even if the helper itself wrote that global.
            if (no >= 1) in->set(a[1], uint32_t(r));
            if (no == 2) in->set(a[2], uint32_t(r >> 32));
            break;
        }
        default:
            ADD_FAILURE() << "interpreter lacks op " << in->ops[pc];
            return 0;
        }
    }
    ADD_FAILURE() << "program fell off the end";
    return 0;
}

// ---- the program generator

struct Gen {
    std::mt19937 rng;
    std::vector<int> live;          // readable 32-bit per-block temporaries
    std::vector<int> live_pairs;    // readable 64-bit per-block pairs (low index)
    // These stay readable across blocks. program() gives each one a value before any branch, so
    // they are defined on every path.
    std::vector<int> locals, local_pairs;
    // Each label here already has a branch to it and must be placed before the program ends;
    // flush_labels sees to that.
    std::vector<int> pending;       // forward labels not yet placed
    // Handed to the interpreter, which has no other way to tell side-exit labels from ordinary
    // ones.
    std::vector<bool> side_exit = std::vector<bool>(IR_MAX_LABELS);
    // Loop counters, one for each nesting level. They are kept out of locals so that no random op
    // can overwrite them and keep a loop from ending.
    int counters[2];
    int depth = 0;
    int ops_left;

    explicit Gen(uint32_t seed) : rng(seed) {}
    // Uniform enough for tests, in the range 0 to n - 1; n must be positive.
    int rnd(int n) { return int(rng() % uint32_t(n)); }
    bool chance(int pct) { return rnd(100) < pct; }

    uint32_t interesting()
    {
        static const uint32_t k[] = { 0, 1, 2, 31, 32, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000,
                                      0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe };
        // Half the constants come from edges: shift limits, the ends of 8-, 16- and 32-bit ranges
        // and the sign changes between them. Plain random words would rarely hit these.
        return chance(50) ? k[rnd(sizeof(k) / sizeof(k[0]))] : uint32_t(rng());
    }

    int temps_in_use() { return ir_ctx.nb_temps - ir_ctx.nb_globals; }

    // Picks a readable 32-bit operand. One draw is tested against rising limits, so an empty list
    // passes its share to the next choice: with r = 2 and no live temporaries a local is taken.
    // Halves of 64-bit globals are offered as plain words as well.
    int value()
    {
        int r = rnd(10);
        if (r < 5 && !live.empty())
            return live[rnd(int(live.size()))];
        if (r < 7 && !locals.empty())
            return locals[rnd(int(locals.size()))];
        if (r < 8)
            return test_globals64[rnd(TEST_NG64)] + rnd(2);
        return test_globals[rnd(TEST_NG)];
    }
    // Returns the low index of a pair; the high half is always the next index.
    int pair_value()
    {
        int r = rnd(10);
        if (r < 4 && !live_pairs.empty())
            return live_pairs[rnd(int(live_pairs.size()))];
        if (r < 6 && !local_pairs.empty())
            return local_pairs[rnd(int(local_pairs.size()))];
        return test_globals64[rnd(TEST_NG64)];
    }
    // The temporary counts as readable at once, before the op that writes it exists. Callers must
    // therefore pick their inputs first, or an op could read its own undefined output.
    int new_temp()
    {
        int t = ir_new_temp_i32(false);
        live.push_back(t);
        return t;
    }
    // Picks an output: a fresh temporary, or one to overwrite. From 90 temporaries on it mostly
    // reuses existing ones to bound their number. A live choice may be an input of the same op,
    // which tests outputs that overlap inputs.
    int dest()
    {
        int r = rnd(10);
        if ((r < 4 && temps_in_use() < 90) || (r < 6 && live.empty()))
            return new_temp();
        if (r < 6)
            return live[rnd(int(live.size()))];
        if (r < 8 && !locals.empty())
            return locals[rnd(int(locals.size()))];
        return test_globals[rnd(TEST_NG)];
    }
    int pair_dest()
    {
        int r = rnd(10);
        if (r < 4 && temps_in_use() < 88) {
            int t = ir_new_temp_i64(false);
            live_pairs.push_back(t);
            // Both halves also go on the 32-bit list, so later ops can read or overwrite one half
            // alone.
            live.push_back(t);
            live.push_back(t + 1);
            return t;
        }
        if (r < 6 && !local_pairs.empty())
            return local_pairs[rnd(int(local_pairs.size()))];
        return test_globals64[rnd(TEST_NG64)];
    }
    std::vector<int> consts;        // freed after the op that uses them
    // Until free_consts runs, the constant sits in live as well, so another operand or even an
    // output of the same op may pick it.
    int constant(uint32_t v)
    {
        int t = ir_const_i32(v);
        live.push_back(t);
        consts.push_back(t);
        return t;
    }
    // Must run after the op that uses the constants and before live is saved or the next step
    // begins. A freed temporary left in live would be picked again. After bb_end the search finds
    // nothing, but the temporary still has to be freed.
    void free_consts()
    {
        for (int t : consts) {
            for (size_t i = 0; i < live.size(); i++)
                if (live[i] == t) {
                    live.erase(live.begin() + i);
                    break;
                }
            ir_free_temp_i32(t);
        }
        consts.clear();
    }
    // Follows each op after which the interpreter forgets per-block values: ordinary branches and
    // labels.
    void bb_end()
    {
        live.clear();
        live_pairs.clear();
    }

    void emit_alu()
    {
        static const IrOpc alu[] = { IR_OP_add_i32, IR_OP_sub_i32, IR_OP_mul_i32, IR_OP_and_i32,
                                     IR_OP_or_i32, IR_OP_xor_i32 };
        int b = chance(30) ? constant(interesting()) : value();
        // Inputs are drawn in statements of their own. C++ does not fix the order of call
        // arguments, so a dest() in the same call could otherwise make a fresh temporary that
        // value() then reads.
        int a = value();
        if (chance(10))
            ir_gen_op4(IR_OP_setcond_i32, dest(), a, b, uint32_t(rnd(12)));
        else
            ir_gen_op3(alu[rnd(6)], dest(), a, b);
    }
    // An AND only a compare with zero reads (through a copy at times): a
    // test, with the AND's output maybe one of its inputs.
    void emit_and_compare(int label)
    {
        int b = chance(50) ? constant(interesting()) : value();
        int a = value();
        // Reusing a as the output destroys an input. When the output is a global or a local, the
        // AND's result also stays needed after the compare, so it cannot simply be turned into a
        // test.
        int t = chance(30) ? a : dest();
        ir_gen_op3(IR_OP_and_i32, t, a, b);
        if (chance(30)) {
            int c = new_temp();
            ir_gen_op2(IR_OP_mov_i32, c, t);
            t = c;
        }
        ir_gen_op4(IR_OP_brcond_i32, t, constant(0), chance(50) ? IR_COND_EQ : IR_COND_NE, label);
    }
    void emit_shift()
    {
        static const IrOpc sh[] = { IR_OP_shl_i32, IR_OP_shr_i32, IR_OP_sar_i32, IR_OP_rotl_i32,
                                    IR_OP_rotr_i32 };
        int count;
        if (chance(50)) {
            count = constant(uint32_t(rnd(32)));
        } else {
            int v = value();
            count = new_temp();
            // Brings a variable count into 0 to 31, the same range as the constant ones.
            ir_gen_op3(IR_OP_and_i32, count, v, constant(31));
        }
        int a = value();
        ir_gen_op3(sh[rnd(5)], dest(), a, count);
    }
    // The shape of a scaled address: shl by 1-3, an add, maybe a constant add.
    void emit_scaled_sum()
    {
        // inputs before outputs: a fresh output is not yet a value to read
        int x = value(), k = constant(uint32_t(1 + rnd(3)));
        int t = dest();
        ir_gen_op3(IR_OP_shl_i32, t, x, k);
        int b = value(), sum = dest();
        // Both operand orders occur, since the shifted value may be on either side of the add.
        if (chance(50))
            ir_gen_op3(IR_OP_add_i32, sum, b, t);
        else
            ir_gen_op3(IR_OP_add_i32, sum, t, b);
        if (chance(50)) {
            int c = constant(interesting());
            ir_gen_op3(chance(50) ? IR_OP_add_i32 : IR_OP_sub_i32, dest(), sum, c);
        }
    }
    void emit_unary()
    {
        static const IrOpc un[] = { IR_OP_ext8s_i32, IR_OP_ext16s_i32, IR_OP_bswap16_i32,
                                    IR_OP_bswap32_i32, IR_OP_not_i32, IR_OP_neg_i32, IR_OP_mov_i32 };
        int a = value();
        ir_gen_op2(un[rnd(7)], dest(), a);
    }
    void two_dests(int *lo, int *hi)
    {
        if (chance(40)) {
            *lo = pair_dest();
            *hi = *lo + 1;
            return;
        }
        *lo = dest();
        *hi = dest();
        // The two outputs must differ, or the op would write two results to one temporary and the
        // final value would depend on the order of the writes.
        if (*hi == *lo)
            *hi = new_temp();
    }
    // t := a - b (or a + b), maybe an operand or t written, then an add (or
    // sub) of t and b, a or another value: the second op may undo the first.
    void emit_undo()
    {
        bool pair = chance(60), sub = chance(50);
        // Words per operand, so that rnd(w) below can hit either half of a pair.
        int w = pair ? 2 : 1;
        int a = pair ? pair_value() : value(), b = pair ? pair_value() : value();
        int t = pair ? pair_dest() : dest();
        if (pair)
            ir_gen_op6(sub ? IR_OP_sub2_i32 : IR_OP_add2_i32, t, t + 1, a, a + 1, b, b + 1);
        else
            ir_gen_op3(sub ? IR_OP_sub_i32 : IR_OP_add_i32, t, a, b);
        // Changing a, b or t in between makes the undo invalid. After t = a - b and then b = 5, t
        // + b is no longer a, and a back-end that still replaces it with a is caught.
        if (chance(25)) {
            int v[3] = { a, b, t };
            ir_gen_op2(IR_OP_movi_i32, v[rnd(3)] + rnd(w), interesting());
        }
        // Works out to b in 60% of cases, a in 20% and another value in 20%; b is the one that can
        // really undo the first op.
        int c = chance(60) ? b : chance(50) ? a : pair ? pair_value() : value();
        // Swapping is harmless for an add but not for a subtraction: after t = a + b, b - t gives
        // -a rather than a.
        bool swap = chance(30);
        int x = swap ? c : t, y = swap ? t : c;
        IrOpc back = pair ? (sub ? IR_OP_add2_i32 : IR_OP_sub2_i32) : (sub ? IR_OP_add_i32 : IR_OP_sub_i32);
        if (pair) {
            int lo, hi;
            two_dests(&lo, &hi);
            ir_gen_op6(back, lo, hi, x, x + 1, y, y + 1);
        } else {
            ir_gen_op3(back, dest(), x, y);
        }
    }
    void emit_double()
    {
        int lo, hi;
        switch (rnd(4)) {
        case 0: case 1: {       // add2 / sub2, inputs sometimes repeated
            int al, ah, bl, bh;
            if (chance(50)) {
                // Half the time the operand is a true pair, otherwise two unrelated words, so the
                // back-end cannot count on neighbouring halves.
                al = pair_value(), ah = al + 1;
            } else {
                al = value(), ah = value();
            }
            // Reusing al as a later input matters when the low output overwrites it: the high half
            // still needs the old value.
            bl = chance(20) ? al : chance(30) ? constant(interesting()) : value();
            bh = chance(20) ? al : chance(30) ? constant(interesting()) : value();
            two_dests(&lo, &hi);
            ir_gen_op6(rnd(2) ? IR_OP_add2_i32 : IR_OP_sub2_i32, lo, hi, al, ah, bl, bh);
            break;
        }
        case 2: {
            int a = value(), b = value();
            two_dests(&lo, &hi);
            ir_gen_op4(IR_OP_mulu2_i32, lo, hi, a, b);
            break;
        }
        case 3: {               // division with a positive divisor and a fitting quotient
            bool sign = chance(50);
            int v = value();
            int d = new_temp();
            ir_gen_op3(IR_OP_and_i32, d, v, constant(0x7fff));
            // The mask followed by the OR gives an odd divisor from 1 to 0x7fff. An x86 divide
            // faults on a zero divisor and on a quotient that does not fit.
            ir_gen_op3(IR_OP_or_i32, d, d, constant(1));
            int nl = value(), nh = new_temp();
            // The high word is the sign extension of the low word, or zero when unsigned, so the
            // dividend has the magnitude of a 32-bit number. Dividing it by at least 1 gives a
            // quotient that fits.
            if (sign)
                ir_gen_op3(IR_OP_sar_i32, nh, nl, constant(31));
            else
                ir_gen_op2(IR_OP_movi_i32, nh, 0);
            two_dests(&lo, &hi);
            ir_gen_op5(sign ? IR_OP_div2_i32 : IR_OP_divu2_i32, lo, hi, nl, nh, d);
            break;
        }
        }
    }
    void emit_host_mem()
    {
        int kind = rnd(8);
        // Direct host accesses stay inside scratch, away from the memory slots of the globals, so
        // they cannot change a global behind the back-end's back.
        int off = int(offsetof(TestEnv, scratch));
        if (kind < 5) {
            static const IrOpc ld[] = { IR_OP_ld8u_i32, IR_OP_ld8s_i32, IR_OP_ld16u_i32,
                                        IR_OP_ld16s_i32, IR_OP_ld_i32 };
            // Offsets are multiples of the access size and end within the 64 bytes of scratch: 0
            // to 63 for bytes, 0 to 62 for halves, 0 to 60 for words.
            int o = kind < 2 ? rnd(64) : kind < 4 ? 2 * rnd(32) : 4 * rnd(16);
            ir_gen_op3(ld[kind], dest(), test_env_global, uint32_t(off + o));
        } else {
            static const IrOpc st[] = { IR_OP_st8_i32, IR_OP_st16_i32, IR_OP_st_i32 };
            int k = kind - 5;
            int o = k == 0 ? rnd(64) : k == 1 ? 2 * rnd(32) : 4 * rnd(16);
            ir_gen_op3(st[k], value(), test_env_global, uint32_t(off + o));
        }
    }
    void guest_address(int *lo, int *hi)
    {
        if (chance(10)) {
            // a global variable's
            *lo = constant(uint32_t(rnd(0x10000)));
            *hi = constant(0);
            return;
        }
        int v = value();
        // Most addresses are cut to the 64 KiB that the fake TLB covers; the rest can be any
        // 32-bit value. The high word is filled in for both address sizes but goes unused with one
        // address word.
        uint32_t mask = chance(80) ? 0xffff : 0xffffffff;
        int k = constant(mask);
        *lo = new_temp();
        ir_gen_op3(IR_OP_and_i32, *lo, v, k);
        *hi = chance(85) ? constant(0) : value();
    }
    // Readable here: a global, or a per-block or local temporary still valid.
    bool readable(int t)
    {
        // Loop counters are in none of these lists, so they count as not readable here.
        return t < ir_ctx.nb_globals || std::find(live.begin(), live.end(), t) != live.end() ||
               std::find(locals.begin(), locals.end(), t) != locals.end();
    }
    // Address of the access before, -1 while there is none. last_hi is also -1 after a near access
    // with one address word, where it is not looked at.
    int last_lo = -1, last_hi = -1;
    uint32_t last_mode = 0;
    int last_kind = 0;
    // one access, or a run of them (a group when near each other)
    void emit_guest_mem()
    {
        // A run has 2 to 8 accesses. Constants are freed only after the whole run, so even a
        // constant address can be used again within it.
        int n = chance(30) ? 2 + rnd(7) : 1;
        for (int i = 0; i < n; i++)
            emit_guest_access();
    }
    void emit_guest_access()
    {
        int aw = ir_ctx.target.guest_addr_words;
        int lo, hi;
        uint32_t mode;
        // often the address and mode of the access before: a pair to share a lookup
        int kind = rnd(10);
        // Only readability is checked, not that the value is unchanged. An op in between, or the
        // last load itself, may have written the address temporary; a lookup must then not be
        // shared although the operand looks the same.
        if (last_lo >= 0 && chance(50) && readable(last_lo) && (aw == 1 || readable(last_hi))) {
            lo = last_lo, hi = last_hi, mode = last_mode;
            // mostly the other direction at the same size
            static const int8_t size_of[10] = { 0, 0, 1, 1, 2, 3, 0, 1, 2, 3 };
            static const int8_t load_of[4][2] = { { 0, 1 }, { 2, 3 }, { 4, 4 }, { 5, 5 } };
            // Kinds 0 to 5 are loads and 6 to 9 stores. After kind 3, a signed 16-bit load,
            // size_of gives 1 and the next is kind 7, the 16-bit store. After kind 9, the 64-bit
            // store, it is kind 5, the 64-bit load.
            if (chance(80))
                kind = last_kind < 6 ? 6 + size_of[last_kind] : load_of[size_of[last_kind]][rnd(2)];
        } else if (last_lo >= 0 && chance(60) && readable(last_lo) && (aw == 1 || readable(last_hi))) {
            // or near it, as a push or a field does: a group to share a lookup
            int d = rnd(161) - 80;
            IrOpc op = d < 0 ? (aw == 2 ? IR_OP_sub2_i32 : IR_OP_sub_i32) : (aw == 2 ? IR_OP_add2_i32 : IR_OP_add_i32);
            int k = constant(uint32_t(d < 0 ? -d : d));
            lo = new_temp();
            if (aw == 2) {
                hi = new_temp();
                ir_gen_op6(op, lo, hi, last_lo, last_hi, k, constant(0));
            } else {
                hi = -1;
                ir_gen_op3(op, lo, last_lo, k);
            }
            // Now and then the mode differs, and a nearby address must then not share the lookup.
            mode = chance(90) ? last_mode : last_mode ^ 1;
        } else {
            guest_address(&lo, &hi);
            mode = uint32_t(rnd(2));
        }
        last_lo = lo, last_hi = hi, last_mode = mode, last_kind = kind;
        // Operands in the order interp_run decodes them: data, address, mode. At most 5 words are
        // used.
        uint32_t w[8];
        int n = 0;
        IrOpc op;
        if (kind < 6) {
            static const IrOpc ld[] = { IR_OP_vexa_ld8u, IR_OP_vexa_ld8s, IR_OP_vexa_ld16u,
                                        IR_OP_vexa_ld16s, IR_OP_vexa_ld32u, IR_OP_vexa_ld64 };
            op = ld[kind];
            if (op == IR_OP_vexa_ld64) {
                int dl, dh;
                two_dests(&dl, &dh);
                w[n++] = dl, w[n++] = dh;
            } else {
                w[n++] = dest();
            }
        } else {
            static const IrOpc st[] = { IR_OP_vexa_st8, IR_OP_vexa_st16, IR_OP_vexa_st32,
                                        IR_OP_vexa_st64 };
            op = st[kind - 6];
            // constants too: stored as immediates
            w[n++] = chance(20) ? constant(interesting()) : value();
            if (op == IR_OP_vexa_st64)
                w[n++] = chance(20) ? constant(interesting()) : value();
        }
        w[n++] = lo;
        if (aw == 2)
            w[n++] = hi;
        w[n++] = mode;
        uint32_t *p = ir_gen_reserve(op, n);
        memcpy(p, w, n * 4);
    }
    void emit_call()
    {
        const std::vector<HelperDesc> &hs = helpers();
        const HelperDesc &h = hs[rnd(int(hs.size()))];
        int args[16];
        unsigned sizemask = 0;
        for (size_t i = 0; i < h.arg_bits.size(); i++) {
            if (h.arg_bits[i] == 64) {
                // Bit 0 marks a 64-bit result and bit i + 1 a 64-bit argument i. Helper 2, with a
                // u64 result and arguments u64 and u32, gives 3; helper 11, with only its second
                // argument 64-bit, gives 4.
                sizemask |= 1u << (i + 1);
                args[i] = pair_value();
            } else {
                args[i] = chance(20) ? constant(interesting()) : value();
            }
        }
        // Stays -1 for a void helper. Otherwise it is chosen after the arguments, so a fresh
        // output cannot be passed as an input.
        int ret = -1;
        if (h.ret_bits == 64) {
            sizemask |= 1;
            ret = pair_dest();
        } else if (h.ret_bits == 32) {
            ret = dest();
        }
        int f = ir_const_i32(uint32_t(uintptr_t(h.fn)));
        // The regparm count shares a word with the call flags.
        ir_emit_call(&ir_ctx, f, h.flags | unsigned(h.regparm), sizemask, ret,
                     int(h.arg_bits.size()), args);
        ir_free_temp_i32(f);
    }
    void emit_branch()
    {
        int label = ir_new_label();
        // The label is placed by a later step, so the branch goes forward and skips a random
        // stretch of ops.
        pending.push_back(label);
        if (chance(15)) {
            emit_and_compare(label);
        } else if (chance(60)) {
            int b = chance(40) ? constant(chance(50) ? 0 : interesting()) : value();
            int a = value();
            ir_gen_op4(IR_OP_brcond_i32, a, b, uint32_t(rnd(12)), label);
        } else {
            int al = pair_value();
            int bl, bh;
            if (chance(30)) {
                bl = constant(interesting()), bh = constant(interesting());
            } else {
                bl = pair_value(), bh = bl + 1;
            }
            ir_gen_op6(IR_OP_brcond2_i32, al, al + 1, bl, bh, uint32_t(rnd(10)), label);
        }
        // Per-block values end here on both paths, taken or not.
        bb_end();
    }
    // brcond L; a few ops; exit_tb; L: what was readable before the brcond
    // still is after L.
    int side_depth = 0;
    void emit_side_exit()
    {
        side_depth++;
        int label = ir_new_label();
        // Without this mark the interpreter would forget the kept values at the branch and report
        // their later reads as undefined.
        side_exit[label] = true;
        if (chance(40))
            ir_label_taken_mostly(label);   // the region goes after the block
        if (chance(20)) {
            emit_and_compare(label);
        } else if (chance(20)) {
            // a pair compare whose operands may live on past it, on both paths
            int a = pair_value(), b = pair_value();
            ir_gen_op6(IR_OP_brcond2_i32, a, a + 1, b, b + 1, uint32_t(rnd(10)), label);
        } else {
            int b = chance(40) ? constant(interesting()) : value();
            int a = value();
            ir_gen_op4(IR_OP_brcond_i32, a, b, uint32_t(rnd(12)), label);
        }
        // The compare's constants must be gone before live is copied, or the restored list would
        // name temporaries that have been freed.
        free_consts();
        std::vector<int> kept = live, kept_pairs = live_pairs;
        for (int n = 1 + rnd(5); n > 0; n--) {
            // drop_temp is missing from the choices on purpose: discarding or freeing a kept
            // temporary here would take it from the code after L. Writing to one is fine, because
            // this path leaves the program.
            int r = rnd(10);
            if (r < 1) emit_branch();
            else if (r < 2 && side_depth < 3) emit_side_exit();
            else if (r < 4) emit_guest_mem();
            else if (r < 5) emit_call();
            else if (r < 6) emit_host_mem();
            else if (r < 7) ir_gen_op2(IR_OP_movi_i32, dest(), interesting());
            else emit_alu();
            free_consts();
        }
        ir_gen_op1(IR_OP_exit_tb, uint32_t(rng()));
        ir_gen_op1(IR_OP_set_label, label);
        // Brings back what was readable at the branch. Temporaries made in the region drop out, so
        // readable() also turns down an access address left over from it.
        live = kept, live_pairs = kept_pairs;
        side_depth--;
    }
    void place_label(int idx)
    {
        int label = pending[idx];
        pending.erase(pending.begin() + idx);
        ir_gen_op1(IR_OP_set_label, label);
        bb_end();
    }
    void flush_labels(size_t keep)
    {
        // Places the newest labels first until only the oldest keep remain.
        while (pending.size() > keep)
            place_label(int(pending.size() - 1));
    }
    void drop_temp()
    {
        if (live.empty())
            return;
        int i = rnd(int(live.size()));
        int t = live[i];
        // pair halves are freed as pairs only
        for (int p : live_pairs)
            if (t == p || t == p + 1)
                return;
        live.erase(live.begin() + i);
        // A discard forgets the value but leaves the temporary allocated; a free lets its index be
        // handed out again. Either way it has left live and is not read again.
        if (chance(50))
            ir_gen_op1(IR_OP_discard, t);
        else
            ir_free_temp_i32(t);
    }

    void body(int budget)
    {
        // stay inside the op budget a block driver keeps
        while (budget-- > 0 && ir_op_ptr - ir_op_buffer < 380) {
            int r = rnd(100);
            // The limits are cumulative percentages. A choice whose extra condition fails falls to
            // the next one: r = 7 with no pending label starts a loop if the depth allows it.
            if (r < 6) emit_branch();
            else if (r < 10 && !pending.empty()) place_label(rnd(int(pending.size())));
            else if (r < 12 && depth < 2) loop();
            else if (r < 20) emit_call();
            else if (r < 27) emit_guest_mem();
            else if (r < 33) emit_host_mem();
            else if (r < 40) emit_double();
            else if (r < 42) emit_undo();
            else if (r < 47) emit_shift();
            else if (r < 50) emit_scaled_sum();
            else if (r < 58) emit_unary();
            else if (r < 60) drop_temp();
            else if (r < 62) emit_side_exit();
            else if (r < 70) ir_gen_op2(IR_OP_movi_i32, dest(), interesting());
            else emit_alu();
            free_consts();
        }
    }
    // counter = n; L: body; counter -= 1; if counter != 0 goto L
    void loop()
    {
        free_consts();
        flush_labels(0);    // no branch may jump into the loop past its counter set-up
        int c = counters[depth];
        // The body runs 1 to 3 times.
        ir_gen_op2(IR_OP_movi_i32, c, uint32_t(1 + rnd(3)));
        int top = ir_new_label();
        ir_gen_op1(IR_OP_set_label, top);
        bb_end();
        depth++;
        size_t outer = pending.size();
        body(4 + rnd(12));
        // Labels opened in the body are placed before the decrement, so every path through the
        // body reaches the counter update.
        flush_labels(outer);
        depth--;
        ir_gen_op3(IR_OP_sub_i32, c, c, constant(1));
        ir_gen_op4(IR_OP_brcond_i32, c, constant(0), IR_COND_NE, top);
        free_consts();
        bb_end();
    }

    void program()
    {
        counters[0] = ir_new_temp_i32(true);
        counters[1] = ir_new_temp_i32(true);
        for (int i = 0; i < 3; i++) {
            int t = ir_new_temp_i32(true);
            ir_gen_op2(IR_OP_movi_i32, t, interesting());
            locals.push_back(t);
        }
        int t = ir_new_temp_i64(true);
        ir_gen_op2(IR_OP_movi_i32, t, interesting());
        ir_gen_op2(IR_OP_movi_i32, t + 1, interesting());
        local_pairs.push_back(t);
        // The halves are offered as single locals too, so 32-bit ops touch parts of a long-lived
        // pair.
        locals.push_back(t);
        locals.push_back(t + 1);
        body(40 + rnd(60));
        flush_labels(0);
        ir_gen_op1(IR_OP_exit_tb, uint32_t(rng()));
    }
};

static void init_state(TestEnv *env, std::mt19937 &rng)
{
    for (int i = 0; i < TEST_NG; i++) env->g[i] = rng();
    for (int i = 0; i < TEST_NG64 * 2; i++) env->g64[i] = rng();
    for (int i = 0; i < 16; i++) env->scratch[i] = rng();
    // The spill area gets a fixed pattern and is left out of the final comparison, since only
    // generated code has a use for it.
    memset(env->spill, 0xcc, sizeof(env->spill));
    for (int i = 0; i < 0x10000; i++) guest_backing[i] = uint8_t(rng());
}

// The fake TLB maps some pages of the 64 KiB guest area onto guest_backing;
// the others miss. Either way the access reaches the same bytes.
static void init_tlb(TestEnv *env, int aw, std::mt19937 &rng)
{
    memset(&env->tlb64, 0xff, sizeof(env->tlb64));
    for (int mode = 0; mode < 2; mode++) {
        for (uint32_t page = 0; page < 16; page++) {
            if (rng() % 3 == 0)
                continue;
            uint32_t va = page << 12;
            // The host address is addend plus the guest address, so page 3 at 0x3000 maps to
            // guest_backing + 0x3000.
            uint32_t addend = uint32_t(uintptr_t(guest_backing));
            // The extra bit makes the write tag differ from the page address, so loads from such a
            // page hit while stores miss. For page 3 the tags are 0x3000 and 0x3010.
            uint32_t wflags = rng() % 4 == 0 ? 0x10 : 0;    // some pages not dirty
            if (aw == 2) {
                TestTlbEntry64 *e = &env->tlb64[mode][page];
                e->read = va;
                e->write = va | wflags;
                e->addend = addend;
            } else {
                TestTlbEntry32 *e = &env->tlb32[mode][page];
                e->read = va;
                e->write = va | wflags;
                e->addend = addend;
            }
        }
    }
}

static void run_programs(int aw, int count, uint32_t base_seed)
{
    static TestEnv env_native, env_interp;
    static uint8_t backing_interp[0x10000];
    static Interp in;
    int total_bytes = 0, total_ops = 0, total_keeps = 0, total_vias = 0;
    for (int n = 0; n < count; n++) {
        uint32_t seed = base_seed + uint32_t(n);
        SCOPED_TRACE(testing::Message() << "program seed " << seed << " (address words " << aw << ")");
        tcg_test_setup(aw);
        ir_start_function(&ir_ctx);
        Gen gen(seed);
        gen.program();
        ir_gen_end();
        total_ops += int(ir_op_ptr - ir_op_buffer);

        if (getenv("TCG_DUMP_SEED") && uint32_t(atoi(getenv("TCG_DUMP_SEED"))) == seed)
            ir_dump_ops(&ir_ctx, stderr);
        // A second generator makes the start state depend on the seed alone and not on how many
        // draws the program took.
        std::mt19937 srng(seed * 7919u);
        init_state(&env_interp, srng);
        init_tlb(&env_interp, aw, srng);
        // Copied after the TLB is filled, so both runs start from the same environment. Guest
        // memory is a single shared array and is saved and restored apart.
        env_native = env_interp;
        uint8_t backing_start[0x10000];
        memcpy(backing_start, guest_backing, sizeof(backing_start));

        // Clears what the program before left behind, or its valid flags could hide a read of an
        // undefined temporary.
        memset(in.val, 0, sizeof(in.val));
        memset(in.valid, 0, sizeof(in.valid));
        in.env = &env_interp;
        in.nb_globals = ir_ctx.nb_globals;
        in.side_exit = gen.side_exit;
        interp_load(&in);
        cur_env = &env_interp;
        call_log_count = 0;
        interp_accesses.clear();
        uint32_t want = interp_run(&in);
        CallRecord want_log[256];
        int want_log_count = call_log_count;
        memcpy(want_log, call_log, sizeof(call_log));
        memcpy(backing_interp, guest_backing, sizeof(backing_interp));

        // The interpreter has changed guest memory, so the native run must get the starting bytes
        // back.
        memcpy(guest_backing, backing_start, sizeof(backing_start));
        int size = ir_generate(&ir_ctx, tcg_test_code());
        ASSERT_GT(size, 0);
        total_bytes += size;
        // Counted after generation, which is what turns guest accesses into their keep and via
        // forms.
        for (const uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++) {
            total_keeps += *op >= IR_OP_vexa_ld8u_keep && *op <= IR_OP_vexa_st64_keep;
            total_vias += *op >= IR_OP_vexa_ld8u_via && *op <= IR_OP_vexa_st64_via;
        }
        cur_env = &env_native;
        call_log_count = 0;
        slow_call_count = 0;
        uint32_t got = ir_exec_code(&ir_ctx, &env_native, tcg_test_code());

        // Covers the exit value, both sets of globals, scratch, guest memory and the helper log.
        // The counts are compared before the records, so equal counts bound the final memcmp.
        bool same = got == want &&
                    memcmp(env_native.g, env_interp.g, sizeof(env_native.g)) == 0 &&
                    memcmp(env_native.g64, env_interp.g64, sizeof(env_native.g64)) == 0 &&
                    memcmp(env_native.scratch, env_interp.scratch, sizeof(env_native.scratch)) == 0 &&
                    memcmp(guest_backing, backing_interp, sizeof(backing_interp)) == 0 &&
                    call_log_count == want_log_count &&
                    memcmp(call_log, want_log, sizeof(CallRecord) * std::min(want_log_count, 256)) == 0;
        // Each miss is one of the interpreter's accesses, in order, and sees
        // the CPU state as it was there. Of two accesses alike (kind,
        // address, mode) only the later may miss (a group member is fast
        // where a plain access is misaligned): the first alike one with the
        // same state matches.
        auto alike = [](const Access &ac, const SlowCall &sc) {
            return ac.index == sc.index && ac.addr == sc.addr && ac.mode == sc.mode;
        };
        auto same_state = [](const Access &ac, const SlowCall &sc) {
            return memcmp(ac.g, sc.g, sizeof(ac.g)) == 0 && memcmp(ac.scratch, sc.scratch, sizeof(ac.scratch)) == 0;
        };
        // First access a miss may still match. Moving it past each match enforces the order and
        // keeps one access from serving two misses.
        size_t k = 0;
        for (int i = 0; i < slow_call_count && i < 64 && same; i++) {
            const SlowCall &sc = slow_calls[i];
            // The list size stands for none found. first is the earliest access alike in kind,
            // address and mode, match the earliest that also has the same state. If two alike
            // accesses differ in state and the miss shows the second state, match is the second.
            size_t first = interp_accesses.size(), match = first;
            for (size_t j = k; j < interp_accesses.size() && match == interp_accesses.size(); j++) {
                if (!alike(interp_accesses[j], sc))
                    continue;
                if (first == interp_accesses.size())
                    first = j;
                if (same_state(interp_accesses[j], sc))
                    match = j;
            }
            if (first == interp_accesses.size()) {
                ADD_FAILURE() << "miss " << i << " matches no access";
                same = false;
                break;
            }
            bool state = match < interp_accesses.size();
            // An alike access without the same state means a global or a scratch word was stored
            // too late or too early around the miss.
            EXPECT_TRUE(state) << "CPU state at miss " << i;
            same &= state;
            k = (state ? match : first) + 1;
        }
        EXPECT_TRUE(same);
        for (int i = 0; i < slow_call_count && i < 64; i++)
            EXPECT_TRUE(slow_calls[i].aligned) << "slow path entered with a misaligned stack";
        // Spells out the differences and dumps the ops, which generation may have rewritten by
        // now. Setting TCG_DUMP_SEED to the traced seed prints them as they were before. The
        // remaining programs are skipped.
        if (!same) {
            EXPECT_EQ(got, want);
            for (int i = 0; i < TEST_NG; i++)
                EXPECT_EQ(env_native.g[i], env_interp.g[i]) << "g" << i;
            for (int i = 0; i < TEST_NG64 * 2; i++)
                EXPECT_EQ(env_native.g64[i], env_interp.g64[i]) << "q word " << i;
            EXPECT_EQ(call_log_count, want_log_count);
            ir_dump_ops(&ir_ctx, stderr);
            return;
        }
    }
    printf("%d programs, %d ops, %d bytes of host code, %d lookups shared by %d more accesses\n", count,
           total_ops, total_bytes, total_keeps, total_vias);
    // groups of more than two come up
    EXPECT_GT(total_vias, total_keeps + total_keeps / 4);
}

TEST(TcgDifferential, RandomProgramsMatchTheInterpreter64BitGuest)
{
    // Uses seeds 1000 to 1399, apart from the 50000 to 50299 of the other test, so a seed in a
    // failure message points to one test.
    run_programs(2, 400, 1000);
}

TEST(TcgDifferential, RandomProgramsMatchTheInterpreter32BitGuest)
{
    run_programs(1, 300, 50000);
}

} // namespace
