// Translation throughput of the code generator: IR ops per second and bytes
// of host code per IR op, over a mix of blocks shaped like translated guest
// code (global loads and stores, ALU work, guest memory accesses, helper
// calls, compare-and-branch, 64-bit pairs, block exits).
#include "tcg/tcg.h"
#include "tcg/i386/tcg-target.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Builds IR blocks from six instruction shapes and times their translation into host code; the
// generated code is never run. main describes BenchEnv to the generator, creates the globals whose
// handles env, regs and cc keep, and then loops over the blocks. For each block, build_block
// records ops into the shared ir_ctx through guest_insn, and ir_generate turns them into bytes.
// The handles must therefore be set before the first build_block, and each block must be generated
// before the next one starts.
struct BenchEnv {
    uint32_t regs[16];
    uint32_t cc[4];
    uint8_t spill[512];
    uint8_t tlb[2][256][32];
};

// The generator only needs the addresses of these functions, so the bodies do no more than satisfy
// the signatures.
extern "C" __attribute__((regparm(3))) uint32_t bench_slow_load(uint64_t, int) { return 0; }
extern "C" __attribute__((regparm(3))) void bench_slow_store(uint64_t, uint32_t, int) {}
extern "C" uint32_t bench_helper(uint32_t a, uint32_t b) { return a ^ b; }

int env, regs[16], cc[4];

// One guest instruction's worth of IR in a handful of typical shapes.
void guest_insn(unsigned k)
{
    // The two indices differ by 3 modulo 8, so a and b are always different registers.
    int a = regs[k % 8], b = regs[(k + 3) % 8];
    switch (k % 6) {
    case 0: {       // add reg, reg with flags
        int t = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, t, a, b);
        ir_gen_op2(IR_OP_mov_i32, cc[0], t);
        ir_gen_op2(IR_OP_mov_i32, a, t);
        ir_gen_op2(IR_OP_movi_i32, cc[1], 3);
        ir_free_temp_i32(t);
        break;
    }
    case 1: {       // load from memory through the soft TLB
        int t = ir_new_temp_i32(false), addr = ir_new_temp_i32(false);
        int disp = ir_const_i32(0x10 + k);
        ir_gen_op3(IR_OP_add_i32, addr, b, disp);
        int hi = ir_const_i32(0);
        ir_gen_op4(IR_OP_vexa_ld32u, t, addr, hi, 0);
        ir_gen_op2(IR_OP_mov_i32, a, t);
        break;
    }
    case 2: {       // store to memory
        int addr = ir_new_temp_i32(false), hi = ir_const_i32(0);
        ir_gen_op3(IR_OP_add_i32, addr, b, ir_const_i32(8));
        ir_gen_op4(IR_OP_vexa_st32, a, addr, hi, 1);
        break;
    }
    case 3: {       // shift by a constant and a logic op
        int t = ir_new_temp_i32(false);
        // The shift count stays in 1 to 31, which is valid for a 32-bit shift and never a plain
        // copy.
        ir_gen_op3(IR_OP_shl_i32, t, a, ir_const_i32(k % 31 + 1));
        ir_gen_op3(IR_OP_xor_i32, a, t, b);
        break;
    }
    case 4: {       // helper call
        int f = ir_const_i32(uint32_t(uintptr_t(bench_helper)));
        int args[2] = { a, b };
        ir_emit_call(&ir_ctx, f, 0, 0, a, 2, args);
        ir_free_temp_i32(f);
        break;
    }
    case 5: {       // 64-bit pair arithmetic
        int t = ir_new_temp_i64(false);
        // A 64-bit temporary takes two consecutive handles, t for the low half and t + 1 for the
        // high half.
        ir_gen_op6(IR_OP_add2_i32, t, t + 1, a, b, cc[2], cc[3]);
        ir_gen_op2(IR_OP_mov_i32, cc[2], t);
        ir_gen_op2(IR_OP_mov_i32, cc[3], t + 1);
        break;
    }
    }
}

void build_block(unsigned seed, int insns)
{
    ir_start_function(&ir_ctx);
    int skip = ir_new_label();
    for (int i = 0; i < insns; i++) {
        // A step of 7 is 1 modulo 6, so successive instructions go through the six shapes in turn:
        // seed 0 gives k = 0, 7, 14 and cases 0, 1, 2.
        guest_insn(seed + unsigned(i) * 7);
        if (i == insns / 2) {
            // One forward branch from the middle to the end gives the block two paths that meet at
            // the label.
            ir_gen_op4(IR_OP_brcond_i32, regs[0], ir_const_i32(0), IR_COND_EQ, skip);
        }
    }
    ir_gen_op1(IR_OP_set_label, skip);
    ir_gen_op1(IR_OP_goto_tb, 0);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ir_gen_end();
}

} // namespace

int main()
{
    IrCodeMemory mem = ir_map_code_memory(1 << 20);
    IrTargetConfig cfg = {};
    cfg.guest_addr_words = 2;
    // The TLB values must match BenchEnv: 5 entry bits are the 32 bytes of the innermost array,
    // and the tags at 0 and 8 and the addend at 24 lie inside one entry.
    cfg.tlb_offset = offsetof(BenchEnv, tlb);
    cfg.tlb_entry_bits = 5;
    cfg.tlb_read_tag = 0;
    cfg.tlb_write_tag = 8;
    cfg.tlb_addend = 24;
    for (int i = 0; i < 4; i++) {
        cfg.slow_load[i] = reinterpret_cast<void *>(bench_slow_load);
        cfg.slow_store[i] = reinterpret_cast<void *>(bench_slow_store);
    }
    cfg.block_entry_area = mem.block_entry_area;
    ir_init_context(&ir_ctx, &cfg);
    ir_set_frame(&ir_ctx, IR_REG_EBP, offsetof(BenchEnv, spill), 512);
    ir_ctx.code_limit = mem.code_buffer + mem.code_size;
    static char names[20][8];
    env = ir_new_global_reg(IR_REG_EBP, "env");
    for (int i = 0; i < 16; i++) {
        snprintf(names[i], sizeof(names[i]), "r%d", i);
        regs[i] = ir_new_global_mem_i32(IR_REG_EBP, int(offsetof(BenchEnv, regs) + 4 * i), names[i]);
    }
    for (int i = 0; i < 4; i++) {
        snprintf(names[16 + i], sizeof(names[0]), "cc%d", i);
        cc[i] = ir_new_global_mem_i32(IR_REG_EBP, int(offsetof(BenchEnv, cc) + 4 * i), names[16 + i]);
    }
    void *jump_target[2];
    uint16_t reset[2];
    ir_ctx.jump_target = jump_target;
    ir_ctx.jump_reset_offset = reset;

    const int blocks = 200000;
    long ops = 0, bytes = 0;
    auto start = std::chrono::steady_clock::now();
    uint8_t *code = mem.code_buffer;
    for (int n = 0; n < blocks; n++) {
        int insns = 4 + n % 12;
        build_block(unsigned(n), insns);
        // Taken before ir_generate, so the count is of the ops as they were built.
        ops += ir_op_ptr - ir_op_buffer;
        // With less than 8192 bytes left, emission starts over at the front and overwrites old
        // blocks, which are no longer needed.
        if (mem.code_buffer + mem.code_size - code < 8192)
            code = mem.code_buffer;
        int size = ir_generate(&ir_ctx, code);
        if (size < 0) {
            fprintf(stderr, "code buffer overflow\n");
            return 1;
        }
        bytes += size;
        // The next block starts on a 16-byte step, so a size of 33 advances by 48, while bytes
        // counts only the 33.
        code += (size + 15) & ~15;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("blocks: %d, IR ops: %ld, host code: %ld bytes\n", blocks, ops, bytes);
    printf("translation (IR construction + liveness + allocation + emission): %.1f M IR ops/s, %.0f blocks/s\n",
           ops / secs / 1e6, blocks / secs);
    printf("host code: %.2f bytes per IR op\n", double(bytes) / double(ops));
    return 0;
}
