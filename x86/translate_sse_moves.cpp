// The hand-decoded MMX/SSE cells: data moves between register images and
// memory, moves between vector and general registers, and the conversions
// between integers and floating point. None checks alignment; a 16-byte access
// is one op (two 8-byte ones, low half first, on its miss path).
#include "x86/translate_sse.h"

namespace {

// A whole register image copied by the host's MOVDQA.
void copy16(int dst, int src)
{
    // A move onto itself emits nothing, since it would change no bits.
    if (dst != src)
        ir_gen_op4(IR_OP_vec_op, env, uint32_t(dst), uint32_t(src), 0x16f);
}

// The operands of one instruction, decoded once and shared by the register and memory forms. The
// int fields are offsets into the CPU state, not register numbers. The two rm offsets are filled
// in for memory forms too, where they name an unrelated register, so code must test mem before
// using them.
struct Move {
    TranslateContext *s;
    DecodeState *d;
    bool mem;
    int rx;     // XMM[reg]
    int rm_x;   // XMM[rm + REX.B]
    // Taken from the three rm bits alone: there are only eight MMX registers, so REX.B has no say
    // here.
    int rm_m;   // MM[rm]

    // Leaves the address in A0, where the loads and stores that follow expect it.
    void address() const { emit_modrm_address(s, d->modrm); }
    // XMM[reg] := the 16-byte source.
    void load_full() const
    {
        if (mem) {
            address();
            sse_load128(s, rx);
        } else {
            copy16(rx, rm_x);
        }
    }
    void store_full() const
    {
        if (mem) {
            address();
            sse_store128(s, rx);
        } else {
            copy16(rm_x, rx);
        }
    }
    // A size-wide lane: from the source lane src_lane (register form) or memory.
    void load_part(int size, int dst, int src_lane) const
    {
        // Only the lane at dst is written and the rest of the register keeps its old value, unlike
        // load_low. The memory form ignores src_lane.
        if (mem) {
            address();
            sse_load(s, size, A0, dst);
        } else {
            env_copy(dst, src_lane, size == SIZE_QUAD ? 8 : 4);
        }
    }
    // From memory, the rest of the register cleared.
    void load_low(int size, int dst) const
    {
        // There is no register form here, so callers test mem first.
        address();
        sse_load_low(s, size, A0, dst);
    }
    void store_part(int size, int src, int dst_lane) const
    {
        // dst_lane counts only in the register form; callers that have already ruled that form out
        // pass 0.
        if (mem) {
            address();
            sse_store(s, size, A0, src);
        } else {
            env_copy(dst_lane, src, size == SIZE_QUAD ? 8 : 4);
        }
    }
};

void call0(void *fn) { emit_helper(fn, 0, 0, -1, 0, nullptr); }

}   // namespace

static bool translate_movd(const Move &m, int b, int col, int reg)
{
    // Opcode 0x7e moves out of the vector register, anything else moves into it. Column 0 picks
    // the MMX image and a nonzero column the XMM one.
    TranslateContext *s = m.s;
    int modrm = m.d->modrm;
    bool q = s->op_size == 2;
    int img = col ? m.rx : mmx_off(reg);
    if (b == 0x7e) {   // MOVD/MOVQ r/m, mm or xmm
        if (q) {
            tw_ld(T0, img);
            emit_modrm_load_store(s, modrm, SIZE_QUAD, OPND_T0, true);
        } else {
            env_ld_i32(T0, img);
            // T0 may be 64 bits wide and the load filled only its low word, so the upper half is
            // cleared before use.
            tw_clear_high(T0);
            emit_modrm_load_store(s, modrm, SIZE_LONG, OPND_T0, true);
        }
        return true;
    }
    // The source is read before the vector register is touched, so a faulting load leaves the
    // register as it was.
    emit_modrm_load_store(s, modrm, q ? SIZE_QUAD : SIZE_LONG, OPND_T0, false);
#if VEXA_TARGET_BITS == 64
    if (q) {
        if (!col)
            tw_st(T0, img);
        else
            env_set_low(img, T0, hi(T0));
        return true;
    }
#endif
    if (col) {
        // There is no high word to pass, hence -1; MOVD into an XMM register zeroes everything
        // above bit 31.
        env_set_low(img, T0, -1);
        return true;
    }
    sse_ptr(P0, img);
    emit_vec_direct(helper_addr(movl_mm_T0_mmx), P0, T0);
    return true;
}

// CVTSI2SS/SD, CVT(T)SS2SI/SD2SI and the packed MMX conversions.
static bool translate_convert(const Move &m, int b, int col, int reg)
{
    TranslateContext *s = m.s;
    int modrm = m.d->modrm;
    bool q = s->op_size == 2;
    // Columns 2 and 3 are the scalar single and double forms. Table entries 0-3 convert from an
    // integer: CVTSI2SD with REX.W has col 3 and q 1, giving 1 + 2 = entry 3.
    if (col >= 2 && b == 0x2a) {
        emit_modrm_load_store(s, modrm, q ? SIZE_QUAD : SIZE_LONG, OPND_T0, false);
        sse_ptr(P0, m.rx);
        emit_vec(sse_scalar_cvt_table[(col - 2) + 2 * q], P0, T0);
        return true;
    }
    if (col >= 2) {
        int src = m.rm_x;
        // The conversion takes a pointer into the CPU state, so a memory operand goes through a
        // scratch register image. Only the 4 or 8 bytes of the scalar are read from the guest, and
        // the rest of the scratch image is stale.
        if (m.mem) {
            m.address();
            src = xmm_temp_off();
            sse_load(s, col == 2 ? SIZE_LONG : SIZE_QUAD, A0, src);
        }
        sse_ptr(P0, src);
        // Entries 4-7 truncate (0x2c) and 8-11 round (0x2d). CVTSD2SI with REX.W gives 4 + 1 + 2 +
        // 4 = 11.
        emit_vec(sse_scalar_cvt_table[4 + (col - 2) + 2 * q + 4 * (b & 1)], T0, P0);
        if (q) {
            tw_st(T0, reg_off(reg));
        } else {
            tw_clear_high(T0);
            emit_reg_write(s, SIZE_LONG, reg, T0);
        }
        return true;
    }
    // Only columns 0 and 1, the packed MMX forms, get this far.
    call0(helper_addr(enter_mmx));
    if (b == 0x2a) {   // CVTPI2PS, CVTPI2PD
        int src = m.rm_m;
        if (m.mem) {
            m.address();
            src = mmx_temp_off();
            // Both forms read 8 bytes, because the source is two 32-bit integers whether the
            // results are singles or doubles.
            sse_load(s, SIZE_QUAD, A0, src);
        }
        sse_ptr(P0, m.rx);
        sse_ptr(P1, src);
        emit_vec_direct(col ? helper_addr(cvtpi2pd) : helper_addr(cvtpi2ps), P0, P1);
        return true;
    }
    // CVT(T)PS2PI read two singles (8 bytes), CVT(T)PD2PI two doubles.
    int src = m.rm_x;
    if (m.mem) {
        m.address();
        src = xmm_temp_off();
        if (col)
            sse_load128(s, src);
        else
            sse_load(s, SIZE_QUAD, A0, src);
    }
    // 0x2c truncates; 0x2d rounds by the current MXCSR mode.
    void *fn = b == 0x2c ? (col ? helper_addr(cvttpd2pi) : helper_addr(cvttps2pi))
                         : (col ? helper_addr(cvtpd2pi) : helper_addr(cvtps2pi));
    sse_ptr(P0, mmx_off(m.d->modrm >> 3));
    sse_ptr(P1, src);
    emit_vec_direct(fn, P0, P1);
    return true;
}

// Returns false for an encoding it rejects, and does so before any op is emitted or any immediate
// fetched, so a rejected instruction leaves nothing half translated. col is the mandatory prefix:
// 0 for none, 1 for 66, 2 for F3, 3 for F2.
bool translate_sse_move(TranslateContext *s, DecodeState *d, int b, int col, int reg)
{
    Move m = { s, d, !modrm_is_reg(d), xmm_off(reg), xmm_off(modrm_rm(s, d)), mmx_off(d->modrm & 7) };
    int rx = m.rx, mm_reg = mmx_off(reg);
    // Opcode and column share one key, unique while col stays within 0-3: the MOVSD load is 0x10 *
    // 4 + 3 = 67 and the MOVUPS store 0x11 * 4 + 0 = 68.
    switch (b * 4 + col) {
    // MOVUPS, MOVUPD, MOVAPS, MOVAPD, MOVDQA, MOVDQU
    case 0x10 * 4 + 0: case 0x10 * 4 + 1: case 0x28 * 4 + 0: case 0x28 * 4 + 1:
    case 0x6f * 4 + 1: case 0x6f * 4 + 2:
        m.load_full();
        return true;
    case 0x11 * 4 + 0: case 0x11 * 4 + 1: case 0x29 * 4 + 0: case 0x29 * 4 + 1:
    case 0x7f * 4 + 1: case 0x7f * 4 + 2:
        m.store_full();
        return true;
    // MOVNTPS, MOVNTPD, MOVNTDQ; LDDQU
    case 0x2b * 4 + 0: case 0x2b * 4 + 1: case 0xe7 * 4 + 1:
        // Non-temporal stores exist only with a memory operand. The cache hint is dropped and they
        // run as plain stores.
        if (!m.mem)
            return false;
        m.store_full();
        return true;
    case 0xf0 * 4 + 3:
        if (!m.mem)
            return false;
        m.load_full();
        return true;
    // MOVSS, MOVSD: a memory load clears the rest of the register
    case 0x10 * 4 + 2:
        // The register form merges instead: it replaces the low 4 bytes and keeps the upper 12.
        if (m.mem)
            m.load_low(SIZE_LONG, rx);
        else
            env_copy(rx, m.rm_x, 4);
        return true;
    case 0x11 * 4 + 2:
        m.store_part(SIZE_LONG, rx, m.rm_x);
        return true;
    case 0x10 * 4 + 3:
        if (m.mem)
            m.load_low(SIZE_QUAD, rx);
        else
            env_copy(rx, m.rm_x, 8);
        return true;
    case 0x11 * 4 + 3:
        m.store_part(SIZE_QUAD, rx, m.rm_x);
        return true;
    // MOVHLPS / MOVLPS, MOVLPD; MOVLHPS / MOVHPS, MOVHPD
    case 0x12 * 4 + 0: case 0x12 * 4 + 1:
        // The register form takes the high half of the source, the memory form the 8 bytes at the
        // address; both write the low half.
        m.load_part(SIZE_QUAD, rx, m.rm_x + 8);
        return true;
    case 0x13 * 4 + 0: case 0x13 * 4 + 1:
        if (!m.mem)
            return false;
        m.store_part(SIZE_QUAD, rx, 0);
        return true;
    case 0x16 * 4 + 0: case 0x16 * 4 + 1:
        m.load_part(SIZE_QUAD, rx + 8, m.rm_x);
        return true;
    case 0x17 * 4 + 0: case 0x17 * 4 + 1:
        if (!m.mem)
            return false;
        m.store_part(SIZE_QUAD, rx + 8, 0);
        return true;
    // MOVSLDUP, MOVSHDUP, MOVDDUP
    case 0x12 * 4 + 2:
        // The even lanes are put in place first and then copied upwards, so source lanes 1,2,3,4
        // become 1,1,3,3. This also holds when source and destination are the same register.
        if (m.mem) {
            m.load_full();
        } else {
            env_copy(rx, m.rm_x, 4);
            env_copy(rx + 8, m.rm_x + 8, 4);
        }
        env_copy(rx + 4, rx, 4);
        env_copy(rx + 12, rx + 8, 4);
        return true;
    case 0x16 * 4 + 2:
        // The mirror image: the odd lanes come first and are copied downwards, so 1,2,3,4 becomes
        // 2,2,4,4.
        if (m.mem) {
            m.load_full();
        } else {
            env_copy(rx + 4, m.rm_x + 4, 4);
            env_copy(rx + 12, m.rm_x + 12, 4);
        }
        env_copy(rx, rx + 4, 4);
        env_copy(rx + 8, rx + 12, 4);
        return true;
    case 0x12 * 4 + 3:
        // Only 8 bytes are read from memory, then doubled into the upper half.
        m.load_part(SIZE_QUAD, rx, m.rm_x);
        env_copy(rx + 8, rx, 8);
        return true;
    // MOVQ xmm, xmm/m64; MOVQ xmm/m64, xmm
    case 0x7e * 4 + 2:
        if (m.mem) {
            m.load_low(SIZE_QUAD, rx);
        } else {
            // Both words are in temporaries before the destination is written, so source and
            // destination may be the same register.
            env_ld_i32(L0, m.rm_x);
            env_ld_i32(hi(L0), m.rm_x + 4);
            env_set_low(rx, L0, hi(L0));
        }
        return true;
    case 0xd6 * 4 + 1:
        m.store_part(SIZE_QUAD, rx, m.rm_x);
        // A register destination has its upper half cleared, while a memory destination receives
        // just 8 bytes.
        if (!m.mem)
            env_zero(m.rm_x + 8, 8);
        return true;
    // MOVQ2DQ, MOVDQ2Q: register operands whatever the mod field says
    case 0xd6 * 4 + 2:
        call0(helper_addr(enter_mmx));
        env_copy(rx, m.rm_m, 8);
        env_zero(rx + 8, 8);
        return true;
    case 0xd6 * 4 + 3:
        call0(helper_addr(enter_mmx));
        env_copy(mmx_off(d->modrm >> 3), m.rm_x, 8);
        return true;
    // MOVQ mm, mm/m64; MOVQ mm/m64, mm; MOVNTQ
    case 0x6f * 4 + 0:
        if (m.mem) {
            m.address();
            sse_load(s, SIZE_QUAD, A0, mm_reg);
        } else {
            env_copy(mm_reg, m.rm_m, 8);
        }
        return true;
    case 0x7f * 4 + 0:
    case 0xe7 * 4 + 0:
        if (m.mem) {
            m.address();
            sse_store(s, SIZE_QUAD, A0, mm_reg);
            return true;
        }
        // MOVNTQ shares the memory path above but has no register form.
        if (b == 0xe7)
            return false;
        env_copy(m.rm_m, mm_reg, 8);
        return true;
    // MOVD/MOVQ with general registers
    case 0x6e * 4 + 0: case 0x6e * 4 + 1: case 0x7e * 4 + 0: case 0x7e * 4 + 1:
        return translate_movd(m, b, col, reg);
    // MOVMSKPS, MOVMSKPD: the rm field names a register whatever the mod field says
    case 0x50 * 4 + 0: case 0x50 * 4 + 1:
        sse_ptr(P0, m.rm_x);
        emit_helper(col ? helper_addr(movmskpd) : helper_addr(movmskps), 0, 0, T0, 1, &P0);
        tw_clear_high(T0);
        emit_reg_write(s, SIZE_LONG, reg, T0);
        return true;
    case 0xd7 * 4 + 0: case 0xd7 * 4 + 1:   // PMOVMSKB
        // Unlike MOVMSKPS above, a memory form is rejected here.
        if (m.mem)
            return false;
        if (col) {
            ir_gen_op3(IR_OP_vec_movmsk, T0, env, uint32_t(m.rm_x));
        } else {
            sse_ptr(P0, m.rm_m);
            emit_helper(helper_addr(pmovmskb_mmx), 0, 0, T0, 1, &P0);
        }
        tw_clear_high(T0);
        emit_reg_write(s, SIZE_LONG, modrm_reg(s, d), T0);
        return true;
    case 0xc4 * 4 + 0: case 0xc4 * 4 + 1: {   // PINSRW
        // Must be set before the operand is decoded: a RIP-relative address counts from the end of
        // the instruction, and the immediate byte has not been fetched yet. Without it such an
        // address would be one byte short.
        s->rip_imm_bytes = 1;
        emit_modrm_load_store(s, d->modrm, SIZE_WORD, OPND_T0, false);
        uint32_t imm = fetch_u8(s);
        // The lane number wraps to the register's size: an immediate of 0x0d selects word 5 of an
        // XMM register (byte 10) but word 1 of an MMX register (byte 2).
        int lane = col ? rx + 2 * int(imm & 7) : mm_reg + 2 * int(imm & 3);
        ir_gen_op3(IR_OP_st16_i32, T0, env, uint32_t(lane));
        return true;
    }
    case 0xc5 * 4 + 0: case 0xc5 * 4 + 1: {   // PEXTRW
        if (m.mem)
            return false;
        uint32_t imm = fetch_u8(s);
        int lane = col ? m.rm_x + 2 * int(imm & 7) : m.rm_m + 2 * int(imm & 3);
        ir_gen_op3(IR_OP_ld16u_i32, T0, env, uint32_t(lane));
        tw_clear_high(T0);
        // T0 is already zero-extended, so the whole general register is written whatever the
        // operand size.
        tw_st(T0, reg_off(modrm_reg(s, d)));
        return true;
    }
    case 0x2a * 4 + 0: case 0x2a * 4 + 1: case 0x2a * 4 + 2: case 0x2a * 4 + 3:
    case 0x2c * 4 + 0: case 0x2c * 4 + 1: case 0x2c * 4 + 2: case 0x2c * 4 + 3:
    case 0x2d * 4 + 0: case 0x2d * 4 + 1: case 0x2d * 4 + 2: case 0x2d * 4 + 3:
        return translate_convert(m, b, col, reg);
    default:
        // Callers must pass only the cells listed above; where asserts are compiled out, any other
        // is rejected like a bad encoding.
        assert(!"cell not decoded by hand");
        return false;
    }
}
