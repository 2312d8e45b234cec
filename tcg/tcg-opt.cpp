// Forwarding of loads from fixed-register bases (the CPU state) within a
// basic block: a load that reads what an earlier store wrote, or what an
// earlier load of the same kind read, becomes a move from the temporary that
// still holds that value (or a constant move).
//
// A known value is forgotten when:
//  1. a store may overlap it (a store through any other base overlaps all);
//  2. its holder is discarded (a holder written again sends the new value
//     to another temporary and the old one stays known, see def_name);
//  3. control flow joins or leaves (a label, an op that ends the block);
//     a side-exit label takes up what was known at its brcond instead;
//  4. any call runs: helpers may write the CPU state, and a value kept across
//     one would be spilled and reloaded anyway. A guest memory op forgets all
//     but the offsets the target says its slow paths never write (the guest
//     registers: a fault or a code-page write leaves the block, device
//     callbacks only post requests).
// A store that a later store overwrites before anything may read it (a load
// that is not forwarded, a load through another base) is dropped. Only calls
// and guest memory ops can leave a block in its middle (an exception, an I/O
// restart), and every such op keeps all stores before it, so the CPU state
// seen there is exact.
// Ops on known constants become constant moves, and ops that one constant
// operand makes a copy (x + 0, x & ~0) become moves; so does an AND with a
// constant that keeps every bit its other operand may have set (the bits a
// zero-extending load of the CPU state or of guest memory, an AND with a
// constant or a right shift left).
// A pure op that computes again what an earlier one of the basic block
// computed from the same values (through copies, constants by value) becomes
// a move from that result, which renaming keeps. An op whose result can have
// no bit set (the high half of a widened 32-bit value shifted or combined)
// becomes a constant zero. An add or sub that undoes an earlier one
// ((a - b) + b, (a + b) - b or - a, one word or a pair) becomes a move of
// that operand while it still holds its value (a pair: mov2). A branch
// reads the temporary a global operand was copied from, and a pair compare
// that the high halves decide alone becomes a compare of those.
// Ops are rewritten in place, one for one, so op indices (restore of the
// guest state at a host address) stay valid; parameter words are compacted.
// Renaming adds temporaries past the translator's own.
#include "tcg/tcg.h"
#include "tcg/tcg-internal.h"

#include <cstring>

namespace {

enum { MAX_KNOWN = 64, MAX_PENDING = 32, MAX_AVAIL = 32, MAX_ANDS = 4 };

// An operand of an available op: a constant by value, or a temporary at the
// version it had.
struct Operand {
    bool is_const;
    uint32_t value;
    uint32_t version;
};

// A result still held by its temporary: opc of a and b is out. A pair op
// (add2, sub2) has its high halves in a2, b2 and out2.
struct Avail {
    uint16_t opc;
    Operand a, b;
    uint32_t out, out_version;
    Operand a2, b2;
    uint32_t out2, out2_version;
};

// A store not read since, at its place in the rewritten buffers.
struct Pending {
    uint32_t base, offset;
    int width;
    uint16_t *op;
    uint32_t *args;
};

struct Known {
    uint32_t base, offset;
    uint16_t opc;               // the load op that reads it back: ld_i32, ld8u_i32, ...
    uint8_t width;              // bytes
    bool is_const;
    uint32_t value;             // holder temporary, or the constant
};

// out = x & y, while all three keep the versions they had then.
struct AndOf {
    uint32_t out, x, y;
    uint32_t out_version, x_version, y_version;
};

struct OptState {
    Known known[MAX_KNOWN];
    int nb_known;
    uint8_t holding[IR_MAX_TEMPS];      // known entries held by each temporary
    uint32_t const_gen[IR_MAX_TEMPS];   // const_val[t] holds while const_gen[t] == gen
    uint32_t const_val[IR_MAX_TEMPS];
    uint32_t bits_gen[IR_MAX_TEMPS];    // bits_val[t] holds while bits_gen[t] == gen
    uint32_t bits_val[IR_MAX_TEMPS];    // bits t may have set
    uint32_t version[IR_MAX_TEMPS];     // bumped at each new value
    // t is a copy of copy_src[t] while copy_gen[t] == gen and both versions hold.
    uint32_t copy_gen[IR_MAX_TEMPS], copy_src[IR_MAX_TEMPS];
    uint32_t copy_ver[IR_MAX_TEMPS], copy_src_ver[IR_MAX_TEMPS];
    uint32_t kept_gen[IR_MAX_TEMPS];    // holds an available result in this block
    Avail avail[MAX_AVAIL];
    int nb_avail;
    // The last ANDs of the basic block, newest last (a side-exit region's
    // versions are undone at its label: none is kept across one).
    AndOf ands[MAX_ANDS];
    int nb_ands;
    uint32_t gen;
    uint32_t home_lo[IR_MAX_TEMPS], home_hi[IR_MAX_TEMPS];   // global homes on the base register
    int nb_homes;
    int8_t home_reg;
    Pending pending[MAX_PENDING];
    int nb_pending;
    // Renaming: the temporary that holds what the op list calls t. A write
    // to t whose current holder still backs a known value goes elsewhere, so
    // the value stays for later loads of its offset.
    uint16_t cur[IR_MAX_TEMPS];     // valid while cur_gen[t] == name_gen, else t
    uint32_t cur_gen[IR_MAX_TEMPS];
    uint32_t name_gen;
    int nb_named;               // the op list's own temporaries
    uint32_t gen_top, name_top; // the highest generations handed out
};

OptState opt;

// Across a side-exit region (a brcond whose fall-through leaves the block
// before its label) the state at the brcond is taken up again at the
// label: the per-temporary words the region changes are logged on first
// change, the rest is copied.
struct TempWords {
    uint32_t t;
    uint32_t const_gen, const_val, bits_gen, bits_val, version;
    uint32_t copy_gen, copy_src, copy_ver, copy_src_ver, kept_gen, cur_gen;
    uint16_t cur;
};

// One open region (they nest).
struct SideFrame {
    uint32_t serial;
    int undo_start;             // its first entry in undo
    Known known[MAX_KNOWN];
    int nb_known;
    Avail avail[MAX_AVAIL];
    int nb_avail;
    uint32_t gen, name_gen;
};

struct SideState {
    SideFrame frames[IR_MAX_SIDE_DEPTH];
    int depth;
    uint32_t serial_top;
    uint32_t logged[IR_MAX_TEMPS];      // logged in the region numbered logged[t]
    TempWords undo[int(IR_MAX_TEMPS) * IR_MAX_SIDE_DEPTH];
    int nb_undo;
};

SideState side;

// Each temporary is logged once per region; an enclosing region may log it
// again after an inner one: undone newest first, the oldest words win.
void touch(uint32_t t)
{
    if (side.depth == 0 || side.logged[t] == side.frames[side.depth - 1].serial)
        return;
    side.logged[t] = side.frames[side.depth - 1].serial;
    side.undo[side.nb_undo++] = { t, opt.const_gen[t], opt.const_val[t], opt.bits_gen[t], opt.bits_val[t],
                                  opt.version[t], opt.copy_gen[t], opt.copy_src[t], opt.copy_ver[t],
                                  opt.copy_src_ver[t], opt.kept_gen[t], opt.cur_gen[t], opt.cur[t] };
}

void unhold(const Known &k)
{
    if (!k.is_const)
        opt.holding[k.value]--;
}

void forget_known()
{
    for (int i = 0; i < opt.nb_known; i++)
        unhold(opt.known[i]);
    opt.nb_known = 0;
}

void forget_all()
{
    forget_known();
    opt.nb_pending = 0;
    opt.nb_avail = 0;
    opt.nb_ands = 0;
    opt.gen = ++opt.gen_top;
    if (opt.gen == 0) {
        memset(opt.const_gen, 0, sizeof(opt.const_gen));
        memset(opt.bits_gen, 0, sizeof(opt.bits_gen));
        memset(opt.copy_gen, 0, sizeof(opt.copy_gen));
        memset(opt.kept_gen, 0, sizeof(opt.kept_gen));
        opt.gen = opt.gen_top = 1;
    }
}

bool const_known(uint32_t t) { return opt.const_gen[t] == opt.gen; }

// A call or a guest memory op: the CPU state and the globals may change;
// constants in temporaries hold, outputs aside.
void forget_at_call(IrContext *s, const uint32_t *outs, int nb_outs)
{
    forget_known();
    opt.nb_pending = 0;
    for (int g = 0; g < s->nb_globals; g++) {
        touch(g);
        opt.const_gen[g] = opt.bits_gen[g] = 0;
        opt.version[g]++;
    }
    for (int i = 0; i < nb_outs; i++) {
        touch(outs[i]);
        opt.const_gen[outs[i]] = opt.bits_gen[outs[i]] = 0;
        opt.version[outs[i]]++;
    }
}

void set_const(uint32_t t, uint32_t v)
{
    touch(t);
    opt.const_gen[t] = opt.gen;
    opt.const_val[t] = v;
}

uint32_t maybe_set_bits(uint32_t t)
{
    if (const_known(t))
        return opt.const_val[t];
    return opt.bits_gen[t] == opt.gen ? opt.bits_val[t] : ~0u;
}

void set_bits(uint32_t t, uint32_t bits)
{
    if (bits == ~0u)
        return;
    touch(t);
    opt.bits_gen[t] = opt.gen;
    opt.bits_val[t] = bits;
}

// The bits a two-input op's result may have set, from its inputs'.
uint32_t result_bits(int opc, uint32_t x, uint32_t y)
{
    uint32_t bx = maybe_set_bits(x), by = maybe_set_bits(y);
    int c = const_known(y) ? int(opt.const_val[y] & 31) : -1;
    switch (opc) {
    case IR_OP_and_i32: return bx & by;
    case IR_OP_or_i32: case IR_OP_xor_i32: return bx | by;
    case IR_OP_shr_i32: return c >= 0 ? bx >> c : ~0u;
    case IR_OP_shl_i32: return c >= 0 ? bx << c : ~0u;
    case IR_OP_sar_i32: return c >= 0 && !(bx >> 31) ? bx >> c : ~0u;
    case IR_OP_add_i32: {
        // Below twice the highest bit either may set.
        uint32_t any = bx | by;
        if (any >> 31)
            return ~0u;
        return any ? (4u << (31 - __builtin_clz(any))) - 1 : 0;
    }
    default: return ~0u;
    }
}

void forget_if(bool (*match)(const Known &, uint32_t, uint32_t, uint32_t), uint32_t a, uint32_t b,
               uint32_t c)
{
    int n = 0;
    for (int i = 0; i < opt.nb_known; i++) {
        if (!match(opt.known[i], a, b, c))
            opt.known[n++] = opt.known[i];
        else
            unhold(opt.known[i]);
    }
    opt.nb_known = n;
}

bool held_by(const Known &k, uint32_t t, uint32_t, uint32_t) { return !k.is_const && k.value == t; }
bool same_bytes(uint32_t base_a, uint32_t off_a, uint32_t width_a, uint32_t base_b, uint32_t off_b, uint32_t width_b)
{
    return base_a == base_b && off_a < off_b + width_b && off_b < off_a + width_a;
}
bool overlaps(const Known &k, uint32_t base, uint32_t off, uint32_t width)
{
    return same_bytes(k.base, k.offset, k.width, base, off, width);
}

bool fixed_base(IrContext *s, uint32_t t)
{
    return t < uint32_t(s->nb_globals) && (s->temps[t].flags & IR_TEMPF_FIXED);
}

// Temporary t takes a new value (or none).
void redefine(IrContext *s, uint32_t t)
{
    if (fixed_base(s, t)) {
        forget_all();
        return;
    }
    if (opt.holding[t])
        forget_if(held_by, t, 0, 0);
    touch(t);
    opt.const_gen[t] = opt.bits_gen[t] = opt.gen - 1;
    opt.version[t]++;
}

// Outside [lo, hi), or held by a global (which the slow path may write).
bool not_kept(const Known &k, uint32_t lo, uint32_t hi, uint32_t nb_globals)
{
    return k.offset < lo || k.offset + k.width > hi || (!k.is_const && k.value < nb_globals);
}

// A guest memory op: as a call, but values at offsets its slow paths leave
// alone stay known. Stores before it all stay (a fault restores from them).
void forget_at_mem_op(IrContext *s, const uint32_t *outs, int nb_outs)
{
    uint32_t lo = uint32_t(s->target.mem_op_kept_lo), hi = uint32_t(s->target.mem_op_kept_hi);
    forget_if(not_kept, lo, hi, uint32_t(s->nb_globals));
    opt.nb_pending = 0;
    for (int g = 0; g < s->nb_globals; g++) {
        touch(g);
        opt.const_gen[g] = opt.bits_gen[g] = 0;
        opt.version[g]++;
    }
    for (int i = 0; i < nb_outs; i++)
        redefine(s, outs[i]);
}

void remember(uint32_t base, uint32_t off, uint16_t opc, int width, uint32_t src)
{
    if (opt.nb_known == MAX_KNOWN) {
        unhold(opt.known[0]);
        memmove(opt.known, opt.known + 1, sizeof(Known) * (MAX_KNOWN - 1));
        opt.nb_known--;
    }
    Known &k = opt.known[opt.nb_known++];
    k.base = base;
    k.offset = off;
    k.opc = opc;
    k.width = uint8_t(width);
    k.is_const = const_known(src);
    k.value = k.is_const ? opt.const_val[src] : src;
    if (!k.is_const)
        opt.holding[src]++;
}

// Bytes [off, off + width) may be read: stores there are needed.
void read_back(uint32_t base, uint32_t off, int width)
{
    int n = 0;
    for (int i = 0; i < opt.nb_pending; i++) {
        const Pending &p = opt.pending[i];
        if (!same_bytes(p.base, p.offset, uint32_t(p.width), base, off, uint32_t(width)))
            opt.pending[n++] = p;
    }
    opt.nb_pending = n;
}

// A store to [off, off + width) at op / args: earlier stores inside it are dead.
void overwrite(uint32_t base, uint32_t off, int width, uint16_t *op, uint32_t *args)
{
    int n = 0;
    for (int i = 0; i < opt.nb_pending; i++) {
        const Pending &p = opt.pending[i];
        if (p.base == base && p.offset >= off && p.offset + p.width <= off + uint32_t(width)) {
            *p.op = IR_OP_nopn;
            p.args[0] = p.args[2] = 3;
        } else {
            opt.pending[n++] = p;
        }
    }
    opt.nb_pending = n;
    if (n == MAX_PENDING) {
        memmove(opt.pending, opt.pending + 1, sizeof(Pending) * (MAX_PENDING - 1));
        n--;
    }
    opt.pending[n] = { base, off, width, op, args };
    opt.nb_pending = n + 1;
}

bool renamable(IrContext *s, uint32_t t)
{
    return t >= uint32_t(s->nb_globals) && t < uint32_t(opt.nb_named) &&
           !(s->temps[t].flags & IR_TEMPF_LOCAL);
}

void reset_names()
{
    opt.name_gen = ++opt.name_top;
    if (opt.name_gen == 0) {
        memset(opt.cur_gen, 0, sizeof(opt.cur_gen));
        opt.name_gen = opt.name_top = 1;
    }
}

uint32_t cur_name(uint32_t t) { return opt.cur_gen[t] == opt.name_gen ? opt.cur[t] : t; }

void set_name(uint32_t t, uint32_t n)
{
    touch(t);
    opt.cur[t] = uint16_t(n);
    opt.cur_gen[t] = opt.name_gen;
}

uint32_t use_name(IrContext *s, uint32_t t) { return renamable(s, t) ? cur_name(t) : t; }

bool held(uint32_t t) { return opt.holding[t] != 0 || opt.kept_gen[t] == opt.gen; }

// The temporary a new value of t goes to: its current holder unless that
// backs a known value; then t itself, or a temporary of the pass's own.
uint32_t def_name(IrContext *s, uint32_t t)
{
    if (!renamable(s, t))
        return t;
    uint32_t n = cur_name(t);
    if (!held(n))
        return n;
    if (n != t && !held(t)) {
        set_name(t, t);
        return t;
    }
    if (s->nb_temps >= IR_MAX_TEMPS)
        return n;
    uint32_t f = uint32_t(s->nb_temps++);
    IrTemp *ts = &s->temps[f];
    memset(ts, 0, sizeof(*ts));
    ts->base_type = IR_TYPE_I32;
    ts->flags = IR_TEMPF_ALLOCATED;
    ts->next_free = -1;
    set_name(t, f);
    return f;
}

// Inputs read the current holders, outputs get theirs.
void rename_args(IrContext *s, int opc, const IrOpDef *def, uint32_t *args)
{
    int nb_oargs, nb_iargs;
    uint32_t *outs, *ins;
    switch (opc) {
    case IR_OP_call:
        nb_oargs = int(args[0] >> 16), nb_iargs = int(args[0] & 0xffff);
        outs = args + 1, ins = outs + nb_oargs;
        break;
    case IR_OP_discard:
        args[0] = use_name(s, args[0]);
        return;
    case IR_OP_end: case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3:
    case IR_OP_nopn: case IR_OP_debug_insn_start: case IR_OP_set_label:
        return;
    default:
        nb_oargs = def->nb_oargs, nb_iargs = def->nb_iargs;
        outs = args, ins = args + nb_oargs;
        break;
    }
    for (int i = 0; i < nb_iargs; i++)
        if (ins[i] != uint32_t(IR_CALL_DUMMY_ARG))
            ins[i] = use_name(s, ins[i]);
    for (int i = 0; i < nb_oargs; i++)
        outs[i] = def_name(s, outs[i]);
}

const Known *lookup(uint32_t base, uint32_t off, uint16_t opc)
{
    for (int i = opt.nb_known - 1; i >= 0; i--)
        if (opt.known[i].base == base && opt.known[i].offset == off && opt.known[i].opc == opc)
            return &opt.known[i];
    return nullptr;
}

int load_width(int opc)
{
    switch (opc) {
    case IR_OP_ld8u_i32: case IR_OP_ld8s_i32: case IR_OP_st8_i32: return 1;
    case IR_OP_ld16u_i32: case IR_OP_ld16s_i32: case IR_OP_st16_i32: return 2;
    default: return 4;
    }
}

// Offsets a memory global lives at are its own: the allocator may hold the
// global in a register with its home stale, so they are never forwarded.
bool global_home(IrContext *s, uint32_t base, uint32_t off, int width)
{
    int8_t reg = s->temps[base].reg;
    if (reg != opt.home_reg) {
        opt.home_reg = reg;
        opt.nb_homes = 0;
        for (int g = 0; g < s->nb_globals; g++) {
            const IrTemp *ts = &s->temps[g];
            if (!(ts->flags & IR_TEMPF_FIXED) && ts->mem_reg == reg) {
                opt.home_lo[opt.nb_homes] = uint32_t(ts->mem_offset);
                opt.home_hi[opt.nb_homes++] = uint32_t(ts->mem_offset) + 4;
            }
        }
    }
    for (int i = 0; i < opt.nb_homes; i++)
        if (opt.home_lo[i] < off + uint32_t(width) && off < opt.home_hi[i])
            return true;
    return false;
}

// The value of a one-output op whose inputs are constants; false for ops
// not folded.
bool fold(int opc, uint32_t x, uint32_t y, uint32_t *r)
{
    int c = y & 31;     // the host's shift count
    switch (opc) {
    case IR_OP_add_i32: *r = x + y; return true;
    case IR_OP_sub_i32: *r = x - y; return true;
    case IR_OP_mul_i32: *r = x * y; return true;
    case IR_OP_and_i32: *r = x & y; return true;
    case IR_OP_or_i32: *r = x | y; return true;
    case IR_OP_xor_i32: *r = x ^ y; return true;
    case IR_OP_shl_i32: *r = x << c; return true;
    case IR_OP_shr_i32: *r = x >> c; return true;
    case IR_OP_sar_i32: *r = uint32_t(int32_t(x) >> c); return true;
    case IR_OP_rotl_i32: *r = c ? (x << c) | (x >> (32 - c)) : x; return true;
    case IR_OP_rotr_i32: *r = c ? (x >> c) | (x << (32 - c)) : x; return true;
    case IR_OP_not_i32: *r = ~x; return true;
    case IR_OP_neg_i32: *r = -x; return true;
    case IR_OP_ext8s_i32: *r = uint32_t(int8_t(x)); return true;
    case IR_OP_ext16s_i32: *r = uint32_t(int16_t(x)); return true;
    case IR_OP_bswap16_i32: *r = (x & 0xffff0000u) | ((x >> 8) & 0xff) | ((x & 0xff) << 8); return true;
    case IR_OP_bswap32_i32: *r = __builtin_bswap32(x); return true;
    case IR_OP_bsf_i32: case IR_OP_bsr_i32:   // undefined for 0: left to the host
        if (!x)
            return false;
        *r = opc == IR_OP_bsf_i32 ? uint32_t(__builtin_ctz(x)) : uint32_t(31 - __builtin_clz(x));
        return true;
    default: return false;
    }
}

// An op with one constant operand that reduces to a copy of the other (the
// input index) or to a constant (-1); 0 when it does not.
int identity(int opc, bool x_const, uint32_t x, bool y_const, uint32_t y, uint32_t *r)
{
    switch (opc) {
    case IR_OP_add_i32: case IR_OP_or_i32: case IR_OP_xor_i32:
        if (y_const && y == 0) return 2;
        if (x_const && x == 0) return 3;
        break;
    case IR_OP_sub_i32:
        if (y_const && y == 0) return 2;
        break;
    case IR_OP_shl_i32: case IR_OP_shr_i32: case IR_OP_sar_i32: case IR_OP_rotl_i32:
    case IR_OP_rotr_i32:
        if (y_const && y == 0) return 2;
        // Zero (or all ones, arithmetically) stays by any count.
        if (x_const && (x == 0 || (x == ~0u && opc != IR_OP_shl_i32 && opc != IR_OP_shr_i32)))
            return *r = x, -1;
        break;
    case IR_OP_and_i32:
        if ((y_const && y == 0) || (x_const && x == 0)) return *r = 0, -1;
        if (y_const && y == ~0u) return 2;
        if (x_const && x == ~0u) return 3;
        break;
    }
    return 0;
}

// x & k is x when x may have set no bit outside k: the input index, or 0.
int and_keeps_all(uint32_t x, bool x_const, uint32_t xv, uint32_t y, bool y_const, uint32_t yv)
{
    if (y_const && (maybe_set_bits(x) & ~yv) == 0)
        return 2;
    if (x_const && (maybe_set_bits(y) & ~xv) == 0)
        return 3;
    return 0;
}

// What t is a copy of, while both still hold those values; else t.
uint32_t copied_from(uint32_t t)
{
    if (opt.copy_gen[t] == opt.gen && opt.copy_ver[t] == opt.version[t] &&
        opt.copy_src_ver[t] == opt.version[opt.copy_src[t]])
        return opt.copy_src[t];
    return t;
}

// d := s makes d a copy of what s copies.
void note_copy(uint32_t d, uint32_t src)
{
    uint32_t from = copied_from(src);
    if (from == d)
        return;
    touch(d);
    opt.copy_gen[d] = opt.gen;
    opt.copy_src[d] = from;
    opt.copy_ver[d] = opt.version[d];
    opt.copy_src_ver[d] = opt.version[from];
}

// out := src: out takes src's value and what is known of it.
void copy_known(IrContext *s, uint32_t out, uint32_t src)
{
    bool c = const_known(src);
    uint32_t v = c ? opt.const_val[src] : maybe_set_bits(src);
    redefine(s, out);
    if (c)
        set_const(out, v);
    else
        set_bits(out, v);
    note_copy(out, src);
}

Operand operand_of(uint32_t t)
{
    if (const_known(t))
        return { true, opt.const_val[t], 0 };
    t = copied_from(t);
    return { false, t, opt.version[t] };
}

bool same_operand(const Operand &a, const Operand &b)
{
    return a.is_const == b.is_const && a.value == b.value && a.version == b.version;
}

bool cse_op(int opc)
{
    switch (opc) {
    case IR_OP_add_i32: case IR_OP_sub_i32: case IR_OP_mul_i32: case IR_OP_and_i32:
    case IR_OP_or_i32: case IR_OP_xor_i32: case IR_OP_shl_i32: case IR_OP_shr_i32:
    case IR_OP_sar_i32: case IR_OP_rotl_i32: case IR_OP_rotr_i32:
        return true;
    default:
        return false;
    }
}

bool commutes(int opc)
{
    return opc == IR_OP_add_i32 || opc == IR_OP_mul_i32 || opc == IR_OP_and_i32 ||
           opc == IR_OP_or_i32 || opc == IR_OP_xor_i32;
}

// The temporary that still holds opc of a and b, or -1.
int find_avail(int opc, const Operand &a, const Operand &b)
{
    for (int i = opt.nb_avail - 1; i >= 0; i--) {
        const Avail &e = opt.avail[i];
        if (e.opc != opc || opt.version[e.out] != e.out_version)
            continue;
        if ((same_operand(e.a, a) && same_operand(e.b, b)) ||
            (commutes(opc) && same_operand(e.a, b) && same_operand(e.b, a)))
            return int(e.out);
    }
    return -1;
}

Avail &new_avail()
{
    if (opt.nb_avail == MAX_AVAIL) {
        memmove(opt.avail, opt.avail + 1, sizeof(Avail) * (MAX_AVAIL - 1));
        opt.nb_avail--;
    }
    return opt.avail[opt.nb_avail++];
}

void add_avail(int opc, const Operand &a, const Operand &b, uint32_t out)
{
    new_avail() = { uint16_t(opc), a, b, out, opt.version[out], {}, {}, 0, 0 };
    touch(out);
    opt.kept_gen[out] = opt.gen;
}

// A pair op's result, for an op that undoes or repeats it while it holds (no new name keeps it).
void add_pair_avail(int opc, const Operand *a, const Operand *b, uint32_t lo, uint32_t hi)
{
    new_avail() = { uint16_t(opc), a[0], b[0], lo, opt.version[lo], a[1], b[1], hi, opt.version[hi] };
}

bool still_holds(const Operand &x) { return x.is_const || opt.version[x.value] == x.version; }

// The first n words (one, or a pair low half first) of p and q name the same values.
bool same_words(const Operand *p, const Operand *q, int n)
{
    return same_operand(p[0], q[0]) && (n == 1 || same_operand(p[1], q[1]));
}

// The outputs of an earlier pair op of the same operands that still hold them.
bool repeated_pair(int opc, const Operand *x, const Operand *y, Operand *r)
{
    for (int i = opt.nb_avail - 1; i >= 0; i--) {
        const Avail &e = opt.avail[i];
        if (e.opc != opc || opt.version[e.out] != e.out_version || opt.version[e.out2] != e.out2_version)
            continue;
        const Operand ea[2] = { e.a, e.a2 }, eb[2] = { e.b, e.b2 };
        if ((same_words(ea, x, 2) && same_words(eb, y, 2)) ||
            (opc == IR_OP_add2_i32 && same_words(ea, y, 2) && same_words(eb, x, 2))) {
            r[0] = { false, e.out, e.out_version };
            r[1] = { false, e.out2, e.out2_version };
            return true;
        }
    }
    return false;
}

// What x + y or x - y gives back of an earlier op, one word (n = 1) or a
// pair (n = 2, low half first): p when x = p - y and the op adds, or x = p + y
// (either order) and it subtracts; false when no such op still holds.
bool undone(int opc, int n, const Operand *x, const Operand *y, Operand *r)
{
    bool add = opc == IR_OP_add_i32 || opc == IR_OP_add2_i32;
    int inverse = n == 2 ? (add ? IR_OP_sub2_i32 : IR_OP_add2_i32) : (add ? IR_OP_sub_i32 : IR_OP_add_i32);
    for (int i = opt.nb_avail - 1; i >= 0; i--) {
        const Avail &e = opt.avail[i];
        if (e.opc != inverse || opt.version[e.out] != e.out_version ||
            (n == 2 && opt.version[e.out2] != e.out2_version))
            continue;
        const Operand out[2] = { { false, e.out, e.out_version }, { false, e.out2, e.out2_version } };
        const Operand ea[2] = { e.a, e.a2 }, eb[2] = { e.b, e.b2 };
        auto same = [n](const Operand *p, const Operand *q) { return same_words(p, q, n); };
        const Operand *p = nullptr;
        if (add) {
            if ((same(x, out) && same(y, eb)) || (same(y, out) && same(x, eb)))
                p = ea;
        } else if (same(x, out)) {
            p = same(y, eb) ? ea : same(y, ea) ? eb : nullptr;
        }
        if (p && still_holds(p[0]) && (n == 1 || still_holds(p[1]))) {
            r[0] = p[0];
            if (n == 2)
                r[1] = p[1];
            return true;
        }
    }
    return false;
}

// After a side-exit brcond. Stores before it stay: the label's path may
// read them.
void begin_side_exit()
{
    opt.nb_pending = 0;
    opt.nb_ands = 0;
    SideFrame &f = side.frames[side.depth++];
    f.serial = ++side.serial_top;
    f.undo_start = side.nb_undo;
    memcpy(f.known, opt.known, sizeof(Known) * opt.nb_known);
    f.nb_known = opt.nb_known;
    memcpy(f.avail, opt.avail, sizeof(Avail) * opt.nb_avail);
    f.nb_avail = opt.nb_avail;
    f.gen = opt.gen;
    f.name_gen = opt.name_gen;
}

// At the side-exit label: back to the state after the brcond.
void end_side_exit()
{
    forget_known();
    opt.nb_pending = 0;
    opt.nb_ands = 0;
    const SideFrame &f = side.frames[--side.depth];
    for (int i = side.nb_undo - 1; i >= f.undo_start; i--) {
        const TempWords &w = side.undo[i];
        uint32_t t = w.t;
        opt.const_gen[t] = w.const_gen, opt.const_val[t] = w.const_val;
        opt.bits_gen[t] = w.bits_gen, opt.bits_val[t] = w.bits_val;
        opt.version[t] = w.version;
        opt.copy_gen[t] = w.copy_gen, opt.copy_src[t] = w.copy_src;
        opt.copy_ver[t] = w.copy_ver, opt.copy_src_ver[t] = w.copy_src_ver;
        opt.kept_gen[t] = w.kept_gen;
        opt.cur_gen[t] = w.cur_gen, opt.cur[t] = w.cur;
    }
    side.nb_undo = f.undo_start;
    memcpy(opt.known, f.known, sizeof(Known) * f.nb_known);
    opt.nb_known = f.nb_known;
    for (int i = 0; i < opt.nb_known; i++)
        if (!opt.known[i].is_const)
            opt.holding[opt.known[i].value]++;
    memcpy(opt.avail, f.avail, sizeof(Avail) * f.nb_avail);
    opt.nb_avail = f.nb_avail;
    opt.gen = f.gen;
    opt.name_gen = f.name_gen;
}

void note_and(uint32_t out, uint32_t x, uint32_t y)
{
    if (out == x || out == y)
        return;
    if (opt.nb_ands == MAX_ANDS) {
        memmove(opt.ands, opt.ands + 1, sizeof(AndOf) * (MAX_ANDS - 1));
        opt.nb_ands--;
    }
    opt.ands[opt.nb_ands++] = { out, x, y, opt.version[out], opt.version[x], opt.version[y] };
}

// brcond a, 0, eq/ne at op index `index` on a = x & y, x and y still
// holding their values: a test of x and y may replace it, which liveness
// does when nothing after the brcond reads the AND's result (else the test
// would only keep x alive longer).
void test_form(int index, const uint32_t *args)
{
    uint32_t cond = args[2];
    if ((cond != IR_COND_EQ && cond != IR_COND_NE) || !const_known(args[1]) || opt.const_val[args[1]] != 0 ||
        ir_nb_test_forms == IR_MAX_TEST_FORMS)
        return;
    uint32_t a = copied_from(args[0]);
    for (int i = opt.nb_ands - 1; i >= 0; i--) {
        const AndOf &e = opt.ands[i];
        if (e.out == a && opt.version[a] == e.out_version && opt.version[e.x] == e.x_version &&
            opt.version[e.y] == e.y_version) {
            ir_test_forms[ir_nb_test_forms++] = { index, e.x, e.y, a };
            return;
        }
    }
}

// The low-half condition of a pair compare whose high halves are known and
// equal (then the low halves decide, unsigned); -1 when they are not.
int pair_cond_on_low(const uint32_t *args)
{
    if (!const_known(args[1]) || !const_known(args[3]) || opt.const_val[args[1]] != opt.const_val[args[3]])
        return -1;
    switch (args[4]) {
    case IR_COND_EQ: case IR_COND_NE: return int(args[4]);
    case IR_COND_LT: case IR_COND_LTU: return IR_COND_LTU;
    case IR_COND_LE: case IR_COND_LEU: return IR_COND_LEU;
    case IR_COND_GT: case IR_COND_GTU: return IR_COND_GTU;
    case IR_COND_GE: case IR_COND_GEU: return IR_COND_GEU;
    default: return -1;
    }
}

// A branch reads a temporary in place of a global copied from it: by the
// branch the global may have gone to memory (a move to a global whose source
// lives on is a store), the temporary is still where it was.
void read_copy_sources(IrContext *s, uint32_t *args, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t t = args[i];
        if (t >= uint32_t(s->nb_globals) || fixed_base(s, t) || const_known(t))
            continue;
        uint32_t from = copied_from(t);
        if (from >= uint32_t(s->nb_globals) && !(s->temps[from].flags & IR_TEMPF_LOCAL))
            args[i] = from;
    }
}

// A pair compare against a constant whose low half is zero, for the
// conditions the high halves decide alone (LT, GE and their unsigned forms:
// a low half is never below zero); -1 for the others.
int pair_cond_on_high(const uint32_t *args)
{
    if (!const_known(args[2]) || !const_known(args[3]) || opt.const_val[args[2]] != 0)
        return -1;
    switch (args[4]) {
    case IR_COND_LT: case IR_COND_GE: case IR_COND_LTU: case IR_COND_GEU: return int(args[4]);
    default: return -1;
    }
}

} // namespace

void ir_optimize(IrContext *s)
{
    if (!s->side_exit)
        ir_find_side_exits(s);
    // No generation wraps inside a block: the regions' logs hold generations.
    if (opt.gen_top > 0xf0000000u || opt.name_top > 0xf0000000u || side.serial_top > 0xf0000000u) {
        memset(opt.const_gen, 0, sizeof(opt.const_gen));
        memset(opt.bits_gen, 0, sizeof(opt.bits_gen));
        memset(opt.copy_gen, 0, sizeof(opt.copy_gen));
        memset(opt.kept_gen, 0, sizeof(opt.kept_gen));
        memset(opt.cur_gen, 0, sizeof(opt.cur_gen));
        memset(side.logged, 0, sizeof(side.logged));
        opt.gen_top = opt.name_top = side.serial_top = 0;
    }
    side.depth = 0;
    side.nb_undo = 0;
    ir_nb_test_forms = 0;
    opt.nb_known = 0;
    memset(opt.holding, 0, sizeof(opt.holding));
    forget_all();
    opt.nb_named = s->nb_temps;
    reset_names();
    opt.home_reg = -1;
    uint32_t *rd = ir_param_buffer, *wr = ir_param_buffer;
    uint16_t *op;
    // The op becomes out := src.
    auto to_move = [&](uint32_t out, uint32_t src) {
        copy_known(s, out, src);
        *op = IR_OP_mov_i32;
        wr[0] = out, wr[1] = src;
        wr += 2;
    };
    for (op = ir_op_buffer; op < ir_op_ptr; op++) {
        int opc = *op;
        const IrOpDef *def = &s->op_defs[opc];
        int nwords = ir_op_words(s, opc, rd);
        uint32_t *args = rd;
        rd += nwords;
        bool is_load = opc == IR_OP_ld_i32 || opc == IR_OP_ld8u_i32 || opc == IR_OP_ld8s_i32 ||
                       opc == IR_OP_ld16u_i32 || opc == IR_OP_ld16s_i32;
        if (!is_load)
            rename_args(s, opc, def, args);

        switch (opc) {
        case IR_OP_ld_i32: case IR_OP_ld8u_i32: case IR_OP_ld8s_i32:
        case IR_OP_ld16u_i32: case IR_OP_ld16s_i32: {
            args[1] = use_name(s, args[1]);
            uint32_t base = args[1], off = args[2];
            int width = load_width(opc);
            const Known *k = fixed_base(s, base) && !global_home(s, base, off, width)
                                 ? lookup(base, off, uint16_t(opc)) : nullptr;
            // Already where the op list reads it.
            if (k && !k->is_const && k->value == use_name(s, args[0])) {
                *op = IR_OP_nop;
                continue;
            }
            uint32_t out = args[0] = def_name(s, args[0]);
            if (!fixed_base(s, base)) {
                opt.nb_pending = 0;
                redefine(s, out);
                break;
            }
            if (global_home(s, base, off, width)) {
                read_back(base, off, width);
                redefine(s, out);
                break;
            }
            if (k && k->is_const) {
                uint32_t v = k->value;
                redefine(s, out);
                *op = IR_OP_movi_i32;
                wr[0] = out, wr[1] = v;
                wr += 2;
                set_const(out, v);
                remember(base, off, uint16_t(opc), width, out);
                continue;
            }
            if (k) {
                to_move(out, k->value);
                remember(base, off, uint16_t(opc), width, out);
                continue;
            }
            read_back(base, off, width);
            redefine(s, out);
            remember(base, off, uint16_t(opc), width, out);
            if (opc == IR_OP_ld8u_i32 || opc == IR_OP_ld16u_i32)
                set_bits(out, opc == IR_OP_ld8u_i32 ? 0xff : 0xffff);
            break;
        }
        case IR_OP_vec_op: case IR_OP_vec_movmsk: {
            // reads its slots (both for vec_op), writes the first (vec_op)
            bool op2 = opc == IR_OP_vec_op;
            uint32_t base = args[op2 ? 0 : 1], first = args[op2 ? 1 : 2];
            if (!op2)
                redefine(s, args[0]);
            if (!fixed_base(s, base)) {
                forget_known();
                opt.nb_pending = 0;
                break;
            }
            read_back(base, first, 16);
            if (op2) {
                read_back(base, args[2], 16);
                forget_if(overlaps, base, first, 16);
            }
            break;
        }
        case IR_OP_vec_ucomis: {
            // reads its two slots
            uint32_t base = args[1];
            redefine(s, args[0]);
            if (!fixed_base(s, base)) {
                forget_known();
                opt.nb_pending = 0;
                break;
            }
            read_back(base, args[2], 16);
            read_back(base, args[3], 16);
            break;
        }
        case IR_OP_vec_movd: {
            // writes its slot, reads no memory
            uint32_t base = args[0], off = args[3];
            if (!fixed_base(s, base)) {
                forget_known();
                break;
            }
            forget_if(overlaps, base, off, 16);
            break;
        }
        case IR_OP_st_i32: case IR_OP_st8_i32: case IR_OP_st16_i32: {
            uint32_t src = args[0], base = args[1], off = args[2];
            int width = load_width(opc);
            if (!fixed_base(s, base)) {
                forget_known();
                break;
            }
            forget_if(overlaps, base, off, uint32_t(width));
            if (global_home(s, base, off, width))
                break;
            overwrite(base, off, width, op, wr);
            // A narrow store writes part of the holder: reading it back would
            // need an extension the op set lacks.
            if (opc == IR_OP_st_i32)
                remember(base, off, IR_OP_ld_i32, width, src);
            break;
        }
        case IR_OP_movi_i32:
            redefine(s, args[0]);
            set_const(args[0], args[1]);
            break;
        case IR_OP_mov_i32:
            copy_known(s, args[0], args[1]);
            break;
        case IR_OP_discard:
            redefine(s, args[0]);
            break;
        case IR_OP_end: case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3:
        case IR_OP_nopn: case IR_OP_debug_insn_start:
            break;
        case IR_OP_call:
            forget_at_call(s, args + 1, int(args[0] >> 16));
            break;
        case IR_OP_set_label:
            if (s->side_exit[args[0]]) {
                end_side_exit();
                break;
            }
            forget_all();
            reset_names();
            break;
        case IR_OP_brcond2_i32: {
            read_copy_sources(s, args, 4);
            int cond = pair_cond_on_low(args);
            bool high = false;
            if (cond < 0 && (cond = pair_cond_on_high(args)) >= 0)
                high = true;
            bool side_exit = ir_side_exit_label(s, opc, args) >= 0;
            if (side_exit)
                begin_side_exit();
            else
                forget_all();
            if (cond < 0)
                break;
            uint32_t a = args[high ? 1 : 0], b = args[high ? 3 : 2], label = args[5];
            *op = IR_OP_brcond_i32;
            wr[0] = a, wr[1] = b, wr[2] = uint32_t(cond), wr[3] = label;
            test_form(int(op - ir_op_buffer), wr);
            wr += 4;
            continue;
        }
        case IR_OP_setcond_i32: {
            uint32_t out = args[0], x = args[1], y = args[2];
            if (const_known(x) && const_known(y)) {
                uint32_t xv = opt.const_val[x], yv = opt.const_val[y];
                int32_t sx = int32_t(xv), sy = int32_t(yv);
                bool r;
                switch (args[3]) {
                case IR_COND_EQ: r = xv == yv; break;
                case IR_COND_NE: r = xv != yv; break;
                case IR_COND_LT: r = sx < sy; break;
                case IR_COND_GE: r = sx >= sy; break;
                case IR_COND_LE: r = sx <= sy; break;
                case IR_COND_GT: r = sx > sy; break;
                case IR_COND_LTU: r = xv < yv; break;
                case IR_COND_GEU: r = xv >= yv; break;
                case IR_COND_LEU: r = xv <= yv; break;
                case IR_COND_GTU: r = xv > yv; break;
                case IR_COND_TSTEQ: r = (xv & yv) == 0; break;
                default: r = (xv & yv) != 0; break;
                }
                redefine(s, out);
                set_const(out, r);
                *op = IR_OP_movi_i32;
                wr[0] = out, wr[1] = r;
                wr += 2;
                continue;
            }
            redefine(s, out);
            set_bits(out, 1);
            break;
        }
        default: {
            if (opc == IR_OP_brcond_i32) {
                read_copy_sources(s, args, 2);
                test_form(int(op - ir_op_buffer), args);
            }
            if (ir_side_exit_label(s, opc, args) >= 0) {
                begin_side_exit();
                break;
            }
            if (def->flags & IR_OPF_BB_END) {
                forget_all();
                reset_names();
                break;
            }
            if (ir_loads_to_state(opc)) {   // it writes the CPU state
                forget_at_call(s, args, 0);
                break;
            }
            if (ir_guest_mem_op(opc)) {
                forget_at_mem_op(s, args, def->nb_oargs);
                // Both of their paths zero-extend.
                if (opc == IR_OP_vexa_ld8u || opc == IR_OP_vexa_ld16u)
                    set_bits(args[0], opc == IR_OP_vexa_ld8u ? 0xff : 0xffff);
                break;
            }
            if (def->flags & IR_OPF_CALL_CLOBBER) {
                forget_at_call(s, args, def->nb_oargs);
                break;
            }
            if (def->nb_oargs == 1 && def->nb_cargs == 0 && (def->nb_iargs == 1 || def->nb_iargs == 2)) {
                uint32_t out = args[0], x = args[1], y = def->nb_iargs == 2 ? args[2] : 0;
                bool xc = const_known(x), yc = def->nb_iargs == 2 && const_known(y);
                uint32_t xv = xc ? opt.const_val[x] : 0, yv = yc ? opt.const_val[y] : 0, r;
                int id = 0;
                if (xc && (yc || def->nb_iargs == 1) && fold(opc, xv, yv, &r))
                    id = -1;
                else if (def->nb_iargs == 2)
                    id = identity(opc, xc, xv, yc, yv, &r);
                if (id == 0 && opc == IR_OP_and_i32)
                    id = and_keeps_all(x, xc, xv, y, yc, yv);
                // No bit may be set: zero (the high half of a widened 32-bit value).
                if (id == 0 && def->nb_iargs == 2 && result_bits(opc, x, y) == 0)
                    id = -1, r = 0;
                if (id == -1) {
                    redefine(s, out);
                    set_const(out, r);
                    *op = IR_OP_movi_i32;
                    wr[0] = out, wr[1] = r;
                    wr += 2;
                    continue;
                }
                if (id > 0) {
                    uint32_t src = args[id - 1];
                    if (src == out) {
                        redefine(s, out);
                        *op = IR_OP_nop;
                        continue;
                    }
                    to_move(out, src);
                    continue;
                }
            }
            if (opc == IR_OP_add2_i32 || opc == IR_OP_sub2_i32) {
                Operand x[2] = { operand_of(args[2]), operand_of(args[3]) };
                Operand y[2] = { operand_of(args[4]), operand_of(args[5]) }, r[2];
                uint32_t lo = args[0], hi = args[1];
                // Two moves in turn: no output may be read after it is written.
                if ((undone(opc, 2, x, y, r) || repeated_pair(opc, x, y, r)) && !r[0].is_const &&
                    !r[1].is_const && lo != hi && r[0].value != r[1].value && lo != r[1].value && hi != r[0].value &&
                    lo != r[0].value && hi != r[1].value) {
                    copy_known(s, lo, r[0].value);
                    copy_known(s, hi, r[1].value);
                    *op = IR_OP_mov2_i32;
                    wr[0] = lo, wr[1] = hi, wr[2] = r[0].value, wr[3] = r[1].value;
                    wr += 4;
                    continue;
                }
                redefine(s, lo);
                redefine(s, hi);
                add_pair_avail(opc, x, y, lo, hi);
                break;
            }
            bool one_out = def->nb_oargs == 1 && def->nb_cargs == 0 && def->nb_iargs == 2;
            uint32_t bits = one_out ? result_bits(opc, args[1], args[2]) : ~0u;
            Operand a{}, b{};
            int prev = -1;
            if (one_out && cse_op(opc)) {
                a = operand_of(args[1]), b = operand_of(args[2]);
                prev = find_avail(opc, a, b);
            }
            Operand back;
            if (prev < 0 && (opc == IR_OP_add_i32 || opc == IR_OP_sub_i32) && undone(opc, 1, &a, &b, &back)) {
                uint32_t out = args[0];
                if (back.is_const) {
                    redefine(s, out);
                    set_const(out, back.value);
                    *op = IR_OP_movi_i32;
                    wr[0] = out, wr[1] = back.value;
                    wr += 2;
                    continue;
                }
                if (back.value == out) {
                    redefine(s, out);
                    *op = IR_OP_nop;
                    continue;
                }
                to_move(out, back.value);
                continue;
            }
            if (prev >= 0) {
                uint32_t out = args[0], src = uint32_t(prev);
                if (src == out) {
                    *op = IR_OP_nop;
                    continue;
                }
                to_move(out, src);
                continue;
            }
            for (int i = 0; i < def->nb_oargs; i++)
                redefine(s, args[i]);
            if (opc == IR_OP_and_i32)
                note_and(args[0], args[1], args[2]);
            if (one_out)
                set_bits(args[0], bits);
            if (one_out && cse_op(opc))
                add_avail(opc, a, b, args[0]);
            break;
        }
        }
        // A few words, never overlapping ahead: no library call.
        if (wr != args)
            for (int i = 0; i < nwords; i++)
                wr[i] = args[i];
        wr += nwords;
    }
    ir_param_ptr = wr;
}

// ---- groups of guest accesses to one page

namespace {

// A value as the grouping walk knows it: a constant, or a value number. Two
// temporaries with one key hold the same value, whoever holds it now.
struct ValueKey {
    bool is_const;
    uint32_t v;
    bool operator==(const ValueKey &o) const { return is_const == o.is_const && v == o.v; }
};

enum { MAX_PURE = 64, DERIV_SLOTS = 4096 };

// Bytes that one lookup covers at most. A span that crosses a page end sends
// every later member to its slow path, for about span / 4096 of the
// addresses: 128 keeps that rare and still covers a prologue's pushes, a
// structure's hot fields or a run of 16-byte stores (longer runs split).
enum { GROUP_SPAN = 128 };

// A pure op seen in the basic block: its outputs' keys for its inputs' keys.
struct PureOp {
    uint16_t opc;
    uint8_t nb_in, nb_out;
    ValueKey in[6], out[2];
    uint32_t cargs[2];
};

// An address as root + off: the root's keys (both halves on 64-bit guests,
// zero for constants) and a constant, modulo the address width; root_t: the
// temporaries that held the root when it was seen (-1 for constants).
struct AddrBase {
    ValueKey root[2];
    uint64_t off;
    int root_t[2];
};

// The base of value number tag - 1 (a 64-bit one: with high half hi), and
// the sum that gave it: its other operand's keys and temporaries, and the
// constant (near), for when the root has gone from its temporaries.
struct Deriv {
    uint32_t tag;
    ValueKey hi;
    AddrBase base;
    AddrBase near;
};

struct Insert {
    int pos;                    // before this word of the parameters as they are
    uint32_t value;
    bool after_op;              // after the op that ends at pos: before the next op's own
};

// Groups open at once: accesses through two or three bases often alternate.
enum { OPEN_GROUPS = int(sizeof(IrContext::addend_temps) / sizeof(int)) };

// The open group: its first access and the bytes it covers relative to it.
struct Group {
    uint16_t *first;
    int pos, nwords, ndata;
    bool load, later_stores;
    int index;                  // among the paired forms
    int members, span_at;       // span_at: the keep's span words in inserts
    uint32_t used;              // when last joined or opened
    uint32_t mode;
    AddrBase base;
    int64_t lo, end;
};

struct PairState {
    ValueKey key[IR_MAX_TEMPS];
    // key[t] holds while key_gen[t] == gen (globals: also global_gen[t] ==
    // globals_gen, which a guest memory op bumps: its slow path may write them)
    uint32_t key_gen[IR_MAX_TEMPS], global_gen[IR_MAX_TEMPS];
    uint32_t gen, globals_gen, next_number;
    int nb_globals;
    PureOp pure[MAX_PURE];
    int nb_pure;
    Deriv deriv[DERIV_SLOTS];
    Insert inserts[3 * IR_MAX_OPS];
};

PairState pair;

// Index of a plain guest access among the paired forms, -1 none: loads
// 0-5, stores 6-9, then the 16-byte load and store.
enum { INDEX_LD128 = 10, INDEX_ST128 = 11 };

int pair_index(int opc)
{
    if (opc == IR_OP_vexa_ld128 || opc == IR_OP_vexa_st128)
        return opc == IR_OP_vexa_ld128 ? INDEX_LD128 : INDEX_ST128;
    if (opc < IR_OP_vexa_ld8u || opc > IR_OP_vexa_st64 || opc == IR_OP_vexa_ld32s)
        return -1;
    int k = opc - IR_OP_vexa_ld8u;
    return opc > IR_OP_vexa_ld32s ? k - 1 : k;
}

int pair_size(int index)
{
    static const int8_t sizes[12] = { 0, 0, 1, 1, 2, 3, 0, 1, 2, 3, 4, 4 };
    return sizes[index];
}

bool pair_load(int index) { return index < 6 || index == INDEX_LD128; }

// Data words before the address: none for 16 bytes, whose data is the CPU state's.
int pair_data_words(int index) { return index >= INDEX_LD128 ? 0 : pair_size(index) == 3 ? 2 : 1; }

uint16_t keep_form(int index)
{
    return uint16_t(index >= INDEX_LD128 ? IR_OP_vexa_ld128_keep + (index - INDEX_LD128) : IR_OP_vexa_ld8u_keep + index);
}

uint16_t via_form(int index)
{
    return uint16_t(index >= INDEX_LD128 ? IR_OP_vexa_ld128_via + (index - INDEX_LD128) : IR_OP_vexa_ld8u_via + index);
}

void set_key(uint32_t t, ValueKey k)
{
    pair.key[t] = k;
    pair.key_gen[t] = pair.gen;
    pair.global_gen[t] = pair.globals_gen;
}

ValueKey fresh_key() { return { false, pair.next_number++ }; }

void write_temp(uint32_t t) { set_key(t, fresh_key()); }

ValueKey value_key(uint32_t t)
{
    if (pair.key_gen[t] != pair.gen || (int(t) < pair.nb_globals && pair.global_gen[t] != pair.globals_gen &&
                                        !(ir_ctx.temps[t].flags & IR_TEMPF_FIXED)))
        write_temp(t);
    return pair.key[t];
}

// An op without side effects: its outputs get the keys of an earlier one with
// the same inputs.
void pure_op(int opc, const IrOpDef *def, const uint32_t *args)
{
    int nb_out = def->nb_oargs, nb_in = def->nb_iargs, nb_c = def->nb_cargs;
    if (nb_out < 1 || nb_out > 2 || nb_in > 6 || nb_c > 2) {
        for (int i = 0; i < nb_out; i++)
            write_temp(args[i]);
        return;
    }
    PureOp cur;
    cur.opc = uint16_t(opc);
    cur.nb_in = uint8_t(nb_in), cur.nb_out = uint8_t(nb_out);
    for (int i = 0; i < nb_in; i++)
        cur.in[i] = value_key(args[nb_out + i]);
    for (int i = 0; i < nb_c; i++)
        cur.cargs[i] = args[nb_out + nb_in + i];
    for (int k = 0; k < pair.nb_pure; k++) {
        const PureOp &p = pair.pure[k];
        bool same = p.opc == cur.opc;
        for (int i = 0; same && i < nb_in; i++)
            same = p.in[i] == cur.in[i];
        for (int i = 0; same && i < nb_c; i++)
            same = p.cargs[i] == cur.cargs[i];
        if (same) {
            for (int i = 0; i < nb_out; i++)
                set_key(args[i], p.out[i]);
            return;
        }
    }
    for (int i = 0; i < nb_out; i++) {
        write_temp(args[i]);
        cur.out[i] = pair.key[args[i]];
    }
    if (pair.nb_pure < MAX_PURE)
        pair.pure[pair.nb_pure++] = cur;
}

// The base of an address in t_lo (t_hi; aw words, hi unused for one); near:
// the operand and constant of the sum that gave it, or the base itself.
AddrBase resolve(uint32_t t_lo, int t_hi, int aw, AddrBase *near = nullptr)
{
    ValueKey lo = value_key(t_lo), hi = aw == 2 ? value_key(uint32_t(t_hi)) : ValueKey{};
    AddrBase b = { { lo, aw == 2 ? hi : ValueKey{ true, 0 } }, 0, { int(t_lo), aw == 2 ? t_hi : -1 } };
    if (lo.is_const && (aw == 1 || hi.is_const))
        b = { { { true, 0 }, { true, 0 } }, lo.v | (aw == 2 ? uint64_t(hi.v) << 32 : 0), { -1, -1 } };
    if (!lo.is_const) {
        const Deriv &d = pair.deriv[lo.v % DERIV_SLOTS];
        if (d.tag == lo.v + 1 && (aw == 1 || d.hi == hi)) {
            if (near)
                *near = d.near;
            return d.base;
        }
    }
    if (near)
        *near = b;
    return b;
}

// Whether the value of temporary t goes unread after the op at op (its
// parameter words end at next): written again or dead at a basic block's
// end before any read, within a few ops. A guess for what pays: the
// accesses are right either way.
bool unread_after(const IrContext *s, const uint16_t *op, const uint32_t *next, uint32_t t)
{
    enum { HORIZON = 32 };
    const uint32_t *rd = next;
    for (int k = 0; k < HORIZON && ++op < ir_op_ptr; k++) {
        int opc = *op;
        const IrOpDef *def = &s->op_defs[opc];
        const uint32_t *args = rd;
        rd += ir_op_words(s, opc, rd);
        if (opc == IR_OP_call)
            return false;
        for (int i = def->nb_oargs; i < def->nb_oargs + def->nb_iargs; i++)
            if (args[i] == t)
                return false;
        if (opc == IR_OP_set_label || opc == IR_OP_end || (def->flags & IR_OPF_BB_END))
            return int(t) >= s->nb_globals && !(s->temps[t].flags & IR_TEMPF_LOCAL);
        for (int i = 0; i < def->nb_oargs; i++)
            if (args[i] == t)
                return true;
    }
    return false;
}

// Whether the temporaries seen holding b's root hold it still.
bool root_held(const AddrBase &b, int aw)
{
    return b.root_t[0] >= 0 && value_key(uint32_t(b.root_t[0])) == b.root[0] &&
           (aw == 1 || (b.root_t[1] >= 0 && value_key(uint32_t(b.root_t[1])) == b.root[1]));
}

// Value out (with high half hi) is b + delta, and the sum of delta and the
// operand x: its keys before the sum and its temporaries.
void derive(ValueKey out, ValueKey hi, AddrBase b, uint64_t delta, int aw, AddrBase x)
{
    if (out.is_const)
        return;
    Deriv &d = pair.deriv[out.v % DERIV_SLOTS];
    d.tag = out.v + 1;
    d.hi = hi;
    d.base = b;
    d.base.off = aw == 2 ? b.off + delta : uint32_t(b.off + delta);
    d.near = x;
    d.near.off = aw == 2 ? delta : uint32_t(delta);
}

// A group of two or more: the keep's span words; else it stays plain.
void close_group(Group &g)
{
    if (g.first && g.members > 1) {
        pair.inserts[g.span_at].value = uint32_t(int32_t(g.lo));
        pair.inserts[g.span_at + 1].value = uint32_t(g.end - g.lo) | (g.later_stores ? IR_KEEP_CHECK_WRITE : 0);
    }
    g.first = nullptr;
}

} // namespace

void ir_pair_accesses(IrContext *s)
{
    int accesses = 0;
    for (const uint16_t *op = ir_op_buffer; op < ir_op_ptr && accesses < 2; op++)
        accesses += pair_index(*op) >= 0;
    if (accesses < 2)
        return;
    pair.gen++;
    pair.nb_pure = 0;
    pair.nb_globals = s->nb_globals;
    int aw = s->target.guest_addr_words;
    // one addend temporary per open group, taken again by later groups there
    int haddr[OPEN_GROUPS];
    for (int &h : haddr)
        h = -1;
    int total = int(ir_param_ptr - ir_param_buffer);
    Insert *inserts = pair.inserts;
    int nb_inserts = 0;
    Group groups[OPEN_GROUPS]{};
    uint32_t clock = 0;
    const uint32_t *rd = ir_param_buffer;
    for (uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++) {
        int opc = *op;
        const IrOpDef *def = &s->op_defs[opc];
        int nwords = ir_op_words(s, opc, rd);
        const uint32_t *args = rd;
        int pos = int(rd - ir_param_buffer);
        rd += nwords;
        int index = pair_index(opc);
        if (index >= 0) {
            int ndata = pair_data_words(index);
            // (a 16-byte access's state offset comes before its mode)
            uint32_t mode = args[ndata + aw + (index >= INDEX_LD128)];
            AddrBase near;
            AddrBase b = resolve(args[ndata], aw == 2 ? int(args[ndata + 1]) : -1, aw, &near);
            bool load = pair_load(index);
            int64_t bytes = int64_t(1) << pair_size(index);
            Group *joined = nullptr;
            for (int k = 0; k < OPEN_GROUPS && !joined; k++) {
                Group &g = groups[k];
                if (!g.first || mode != g.mode || !(b.root[0] == g.base.root[0]) || !(b.root[1] == g.base.root[1]))
                    continue;
                // the offset from the first access, in the address width
                int64_t rel = aw == 2 ? int64_t(b.off - g.base.off) : int64_t(int32_t(uint32_t(b.off - g.base.off)));
                int64_t lo = rel < g.lo ? rel : g.lo, end = rel + bytes > g.end ? rel + bytes : g.end;
                int need = g.members == 1 ? 5 : 2;
                if (rel < -GROUP_SPAN || rel > GROUP_SPAN || end - lo > GROUP_SPAN ||
                    total + nb_inserts + need > int(IR_MAX_PARAMS))
                    continue;
                if (haddr[k] < 0) {
                    if (s->nb_temps >= IR_MAX_TEMPS)
                        IR_FATAL();
                    haddr[k] = s->nb_temps++;
                    IrTemp *ts = &s->temps[haddr[k]];
                    memset(ts, 0, sizeof(*ts));
                    ts->base_type = IR_TYPE_I32;
                    ts->flags = IR_TEMPF_ALLOCATED;
                    ts->next_free = -1;
                    ts->alias_reg = -1;
                    s->addend_temps[s->nb_addend_temps++] = haddr[k];
                }
                uint32_t h = uint32_t(haddr[k]);
                if (g.members == 1) {
                    // The first access: the addend after a load's data,
                    // first for a store; the span after its mode.
                    inserts[nb_inserts++] = { g.pos + (g.load ? g.ndata : 0), h, false };
                    g.span_at = nb_inserts;
                    inserts[nb_inserts++] = { g.pos + g.nwords, 0, true };
                    inserts[nb_inserts++] = { g.pos + g.nwords, 0, true };
                    *g.first = keep_form(g.index);
                }
                // A later one: the addend after its data, and after its
                // mode a displacement. Where the sum that gave its own
                // address serves it alone, and the root is still at
                // hand (else the operand of that sum), the access is at
                // root + displacement instead.
                int32_t disp = 0;
                const AddrBase *at = nullptr;
                if (root_held(b, aw))
                    at = &b;
                else if (near.root_t[0] >= 0 && root_held(near, aw))
                    at = &near;
                if (at && (aw == 1 || int64_t(at->off) == int64_t(int32_t(at->off))) &&
                    unread_after(s, op, rd, args[ndata]) && (aw == 1 || unread_after(s, op, rd, args[ndata + 1]))) {
                    disp = int32_t(at->off);
                    ir_param_buffer[pos + ndata] = uint32_t(at->root_t[0]);
                    if (aw == 2)
                        ir_param_buffer[pos + ndata + 1] = uint32_t(at->root_t[1]);
                }
                inserts[nb_inserts++] = { pos + ndata, h, false };
                inserts[nb_inserts++] = { pos + nwords, uint32_t(disp), true };
                *op = via_form(index);
                g.lo = lo, g.end = end;
                g.members++;
                g.later_stores |= !load;
                joined = &g;
            }
            if (!joined) {
                // a free place, else the group joined longest ago
                Group *g = &groups[0];
                for (Group &o : groups)
                    if (!o.first || (g->first && o.used < g->used))
                        g = &o;
                close_group(*g);
                g->first = op;
                g->pos = pos, g->nwords = nwords, g->ndata = ndata, g->index = index;
                g->load = load, g->later_stores = false;
                g->members = 1;
                g->mode = mode;
                g->base = b;
                g->lo = 0, g->end = bytes;
                joined = g;
            }
            joined->used = ++clock;
            if (load)
                for (int i = 0; i < def->nb_oargs; i++)
                    write_temp(args[i]);
            pair.globals_gen++;
            continue;
        }
        switch (opc) {
        case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3: case IR_OP_nopn:
        case IR_OP_debug_insn_start:
            continue;
        case IR_OP_discard:
            write_temp(args[0]);
            continue;
        case IR_OP_mov_i32:
            set_key(args[0], value_key(args[1]));
            continue;
        case IR_OP_mov2_i32: {
            ValueKey lo = value_key(args[2]), hi = value_key(args[3]);
            set_key(args[0], lo);
            set_key(args[1], hi);
            continue;
        }
        case IR_OP_movi_i32:
            set_key(args[0], { true, args[1] });
            continue;
        // what they read may be stored to between two of them
        case IR_OP_ld8u_i32: case IR_OP_ld8s_i32: case IR_OP_ld16u_i32: case IR_OP_ld16s_i32:
        case IR_OP_ld_i32:
            write_temp(args[0]);
            continue;
        // it may write a global's home
        case IR_OP_st8_i32: case IR_OP_st16_i32: case IR_OP_st_i32:
            pair.globals_gen++;
            continue;
        case IR_OP_add_i32: case IR_OP_sub_i32: {
            // a 32-bit address plus or minus a constant
            ValueKey x = value_key(args[1]), y = value_key(args[2]);
            // (the bases before the output may overwrite an operand)
            AddrBase bx = resolve(args[1], -1, 1), by = resolve(args[2], -1, 1);
            write_temp(args[0]);
            ValueKey out = pair.key[args[0]];
            bool add = opc == IR_OP_add_i32;
            AddrBase nx = { { x, { true, 0 } }, 0, { int(args[1]), -1 } };
            AddrBase ny = { { y, { true, 0 } }, 0, { int(args[2]), -1 } };
            if (aw == 1 && y.is_const)
                derive(out, {}, bx, add ? uint64_t(y.v) : uint64_t(-y.v), 1, nx);
            else if (aw == 1 && add && x.is_const)
                derive(out, {}, by, x.v, 1, ny);
            continue;
        }
        case IR_OP_add2_i32: case IR_OP_sub2_i32: {
            // 64-bit sums are not moves yet (ir_optimize keeps them); a
            // 64-bit address plus or minus a constant
            ValueKey x0 = value_key(args[2]), x1 = value_key(args[3]);
            ValueKey y0 = value_key(args[4]), y1 = value_key(args[5]);
            AddrBase bx = resolve(args[2], int(args[3]), 2), by = resolve(args[4], int(args[5]), 2);
            pure_op(opc, def, args);
            ValueKey o0 = pair.key[args[0]], o1 = pair.key[args[1]];
            bool add = opc == IR_OP_add2_i32;
            uint64_t cx = x0.v | uint64_t(x1.v) << 32, cy = y0.v | uint64_t(y1.v) << 32;
            AddrBase nx = { { x0, x1 }, 0, { int(args[2]), int(args[3]) } };
            AddrBase ny = { { y0, y1 }, 0, { int(args[4]), int(args[5]) } };
            if (aw == 2 && y0.is_const && y1.is_const)
                derive(o0, o1, bx, add ? cy : -cy, 2, nx);
            else if (aw == 2 && add && x0.is_const && x1.is_const)
                derive(o0, o1, by, cx, 2, ny);
            continue;
        }
        default:
            break;
        }
        // Only pure ops may stand between two members: anything that may
        // call out, join or leave ends the group, and what was known of
        // copies with it.
        if (opc == IR_OP_call || opc == IR_OP_set_label || opc == IR_OP_end ||
            (def->flags & (IR_OPF_BB_END | IR_OPF_CALL_CLOBBER))) {
            for (Group &g : groups)
                close_group(g);
            pair.gen++;
            pair.nb_pure = 0;
            continue;
        }
        for (int i = 0; i < def->nb_oargs; i++)
            write_temp(args[i]);
    }
    for (Group &g : groups)
        close_group(g);
    if (!nb_inserts)
        return;
    // Groups open together add their words out of order: by place, and at
    // one place the words that end an op before those of the next. Nearly
    // in order already: an insertion sort, which keeps equal ones in turn.
    auto before = [](const Insert &x, const Insert &y) {
        return x.pos != y.pos ? x.pos < y.pos : x.after_op && !y.after_op;
    };
    for (int k = 1; k < nb_inserts; k++) {
        Insert v = inserts[k];
        int j = k;
        for (; j > 0 && before(v, inserts[j - 1]); j--)
            inserts[j] = inserts[j - 1];
        inserts[j] = v;
    }
    // Open the gaps from the end: each word moves up by the inserts before it.
    int end = total;
    for (int k = nb_inserts - 1; k >= 0; k--) {
        int at = inserts[k].pos;
        memmove(&ir_param_buffer[at + k + 1], &ir_param_buffer[at], size_t(end - at) * 4);
        ir_param_buffer[at + k] = inserts[k].value;
        end = at;
    }
    ir_param_ptr = ir_param_buffer + total + nb_inserts;
}
