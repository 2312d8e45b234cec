// Whether the code at a direct jump's target writes every arithmetic flag
// before it reads one: then the jump need not leave the flags in the CPU
// state. The target's first instructions are decoded for their length and
// flag use only; anything not known here (a shift, a string op, a branch, a
// prefix such as F2/F3) counts as reading the flags, and so does anything
// that may fault on the way (a memory operand, a push or pop), whose
// exception frame must hold the flags. An INC or DEC on the way keeps CF,
// which a later writer of all of them still makes dead.
#include "x86/translate.h"
#include "engine/tlb.h"

namespace {

enum Effect { FX_NONE, FX_ALL, FX_STOP };
enum Imm { IM_0, IM_B, IM_Z, IM_V };   // none, a byte, 2 or 4 by operand size, MOV's 2/4/8

struct Reader {
    const uint8_t *p;
    int avail, pos;
    bool take(int n)
    {
        if (pos + n > avail)
            return false;
        pos += n;
        return true;
    }
    int next() { return pos < avail ? p[pos++] : -1; }
};

// Skips a ModRM's SIB and displacement (32- and 64-bit addressing).
bool skip_address(Reader &r, int modrm)
{
    int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3)
        return true;
    if (rm == 4) {
        int sib = r.next();
        if (sib < 0)
            return false;
        if (mod == 0 && (sib & 7) == 5)
            return r.take(4);
    } else if (mod == 0 && rm == 5) {
        return r.take(4);
    }
    return r.take(mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

struct Shape {
    bool modrm;
    Imm imm;
    Effect fx;
};

// The one-byte opcode b (0x100 + the second byte after 0F); the ModRM's reg
// field picks the member of a group, read once the byte is fetched.
Shape shape_of(int b, bool code_64)
{
    if (b < 0x40 && (b & 7) < 6 && (b & 0x38) != 0x10 && (b & 0x38) != 0x18) {
        static const Shape alu[6] = { { true, IM_0, FX_ALL }, { true, IM_0, FX_ALL }, { true, IM_0, FX_ALL },
                                      { true, IM_0, FX_ALL }, { false, IM_B, FX_ALL }, { false, IM_Z, FX_ALL } };
        return alu[b & 7];
    }
    if (b >= 0x40 && b < 0x50)
        return { false, IM_0, code_64 ? FX_STOP : FX_NONE };   // INC/DEC reg (CF stays); REX is taken earlier
    if (b >= 0x50 && b < 0x60)
        return { false, IM_0, FX_STOP };   // PUSH/POP reg: the stack may fault
    if (b >= 0x88 && b <= 0x8c)
        return { true, IM_0, FX_NONE };
    if (b >= 0x90 && b <= 0x99)
        return { false, IM_0, FX_NONE };
    if (b >= 0xb0 && b < 0xb8)
        return { false, IM_B, FX_NONE };
    if (b >= 0xb8 && b < 0xc0)
        return { false, IM_V, FX_NONE };
    switch (b) {
    case 0x63: return { true, IM_0, code_64 ? FX_NONE : FX_STOP };   // MOVSXD; ARPL writes ZF
    case 0x68: return { false, IM_Z, FX_STOP };
    case 0x69: return { true, IM_Z, FX_ALL };
    case 0x6a: return { false, IM_B, FX_STOP };
    case 0x6b: return { true, IM_B, FX_ALL };
    case 0x80: case 0x83: return { true, IM_B, FX_ALL };
    case 0x82: return { true, IM_B, code_64 ? FX_STOP : FX_ALL };
    case 0x81: return { true, IM_Z, FX_ALL };
    case 0x84: case 0x85: return { true, IM_0, FX_ALL };
    case 0x86: case 0x87: return { true, IM_0, FX_NONE };
    case 0x8d: return { true, IM_0, FX_NONE };
    case 0xa8: return { false, IM_B, FX_ALL };
    case 0xa9: return { false, IM_Z, FX_ALL };
    case 0xc6: return { true, IM_B, FX_NONE };
    case 0xc7: return { true, IM_Z, FX_NONE };
    case 0xf6: case 0xf7: return { true, IM_0, FX_ALL };   // TEST's immediate by member
    case 0xfc: case 0xfd: return { false, IM_0, FX_NONE };
    case 0xfe: case 0xff: return { true, IM_0, FX_NONE };
    case 0x11f: return { true, IM_0, FX_NONE };
    case 0x1af: return { true, IM_0, FX_ALL };
    case 0x1b6: case 0x1b7: case 0x1be: case 0x1bf: return { true, IM_0, FX_NONE };
    default: return { false, IM_0, FX_STOP };
    }
}

// A group opcode's member by the ModRM's reg field, and TEST's immediate;
// other opcodes keep their row's effect.
Effect member(int b, int reg, Effect fx, Imm *imm)
{
    switch (b) {
    case 0x80: case 0x81: case 0x82: case 0x83:
        return reg == 2 || reg == 3 ? FX_STOP : FX_ALL;   // ADC, SBB read CF
    case 0xc6: case 0xc7:
        return reg == 0 ? FX_NONE : FX_STOP;
    case 0xf6: case 0xf7:
        if (reg < 2)
            *imm = b == 0xf6 ? IM_B : IM_Z;
        return reg == 2 ? FX_NONE : reg < 6 ? FX_ALL : FX_STOP;   // DIV/IDIV leave them undefined
    case 0xfe: case 0xff:
        return reg < 2 ? FX_NONE : FX_STOP;   // INC, DEC; not a call, jump or push
    default:
        return fx;
    }
}

}   // namespace

bool flags_written_ahead(const TranslateContext *s, target_ulong pc, target_ulong *end)
{
    enum { MAX_INSNS = 12 };
    if (!s->code_32)
        return false;
    const uint8_t *p = code_peek(pc, s->cpl == 3 ? 1 : 0);
    if (!p)
        return false;
    bool code_64 = code64(s);
    Reader r{ p, int(TARGET_PAGE_SIZE - (pc & ~TARGET_PAGE_MASK)), 0 };
    for (int n = 0; n < MAX_INSNS; n++) {
        bool opsize16 = false, rex_w = false;
        int b;
        for (;;) {
            b = r.next();
            if (b == 0x66)
                opsize16 = true;
            else if (b == 0x67 && !code_64)
                return false;   // 16-bit addressing
            else if (b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || b == 0x64 || b == 0x65 || b == 0xf0 ||
                     b == 0x67)
                continue;
            else
                break;
        }
        if (code_64 && b >= 0x40 && b < 0x50) {
            rex_w = (b & 8) != 0;
            b = r.next();
        }
        if (b < 0)
            return false;
        if (b == 0x0f) {
            b = r.next();
            if (b < 0)
                return false;
            b += 0x100;
        }
        Shape sh = shape_of(b, code_64);
        if (sh.fx == FX_STOP)
            return false;
        Effect fx = sh.fx;
        Imm imm = sh.imm;
        if (sh.modrm) {
            int modrm = r.next();
            if (modrm < 0 || !skip_address(r, modrm))
                return false;
            if ((modrm >> 6) != 3 && b != 0x8d)
                return false;   // guest memory
            fx = member(b, (modrm >> 3) & 7, fx, &imm);
            if (b == 0x8d && (modrm >> 6) == 3)
                return false;
        }
        int z = opsize16 ? 2 : 4;
        int bytes = imm == IM_B ? 1 : imm == IM_Z ? z : imm == IM_V ? (rex_w ? 8 : z) : 0;
        if (!r.take(bytes))
            return false;
        if (fx == FX_STOP)
            return false;
        if (fx == FX_ALL) {
            *end = pc + target_ulong(r.pos);
            // A breakpoint in the bytes read may stop there and show the
            // flags; one set there later drops the block, which covers them.
            for (const DebugBreakpoint *bp = s->cpu->common.breakpoints; bp; bp = bp->next)
                if (bp->pc - pc < target_ulong(r.pos))
                    return false;
            return true;
        }
    }
    return false;
}
