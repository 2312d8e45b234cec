/*
 * Puts guest bytes into the bare machine, translates them as one block and decodes the resulting
 * op and parameter buffers into a list that tests can search. The buffers are global, so the list
 * has to be read before the next translation. Each decoded op keeps a pointer into the parameter
 * buffer and not a copy, so its arguments should be examined before translating again.
 */
#include "translate_fixture.h"
#include <cstdio>
#include <cstring>
#include "engine/exec.h"
#include "engine/exec_cpu.h"
#include "engine/tlb.h"

int eip_offset() { return (int)offsetof(GuestCpuState, eip); }

int Translation::count(int opc) const
{
    int n = 0;
    for (const IrOp &op : ops)
        n += op.opc == opc;
    return n;
}
int Translation::calls_to(void *fn) const
{
    int n = 0;
    for (const IrOp &op : ops)
        n += op.opc == IR_OP_call && op.helper == (uintptr_t)fn;
    return n;
}
// Returns -1 when no call matches at or after from; passing the previous result plus one finds the
// next call.
int Translation::index_of_call(void *fn, int from) const
{
    for (int i = from; i < (int)ops.size(); i++)
        if (ops[i].opc == IR_OP_call && ops[i].helper == (uintptr_t)fn)
            return i;
    return -1;
}

static std::vector<IrOp> read_ops()
{
    std::vector<IrOp> out;
    const uint32_t *args = ir_param_buffer;
    for (const uint16_t *p = ir_op_buffer; p < ir_op_ptr; p++) {
        IrOp op = { *p, args, 0, 0 };
        const IrOpDef *def = &ir_ctx.op_defs[op.opc];
        if (op.opc == IR_OP_call) {
            // A header of 0x00010003 means one output and three inputs: args[1] is the output,
            // args[2] to args[4] the inputs, the last being the function temp, args[5] the flags
            // and args[6] the op's total argument length.
            uint32_t header = args[0];
            int nb_oargs = header >> 16, nb_iargs = header & 0xffff;
            const uint32_t *ins = args + 1 + nb_oargs;
            uint32_t func = ins[nb_iargs - 1];
            op.call_flags = ins[nb_iargs];
            // Searching backwards finds the latest constant loaded into the function temp; without
            // one, helper stays 0.
            for (int k = (int)out.size() - 1; k >= 0; k--)
                if (out[k].opc == IR_OP_movi_i32 && out[k].args[0] == func) {
                    op.helper = out[k].args[1];
                    break;
                }
            args += ins[nb_iargs + 1];
        } else {
            int n = def->nb_args;
            // This op has a variable length and carries its own argument count first.
            if (op.opc == IR_OP_nopn)
                n = (int)args[0];
            args += n;
        }
        out.push_back(op);
    }
    return out;
}

Translation translate_bytes(BareMode mode, const std::vector<uint8_t> &bytes, uint16_t cflags,
                            uint32_t extra_hflags, bool search)
{
    bare_machine_init();
    bare_reset(mode, CODE_ADDR);
    // The block runs on to its page end: zeros there, whatever earlier tests left.
    memset(bare_ram() + CODE_ADDR, 0, (bytes.size() + 2 * TARGET_PAGE_SIZE) & TARGET_PAGE_MASK);
    bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
    GuestCpuState *cpu = bare_cpu();
    // Has to precede block_key, which reads the block's flags from the CPU.
    cpu->hidden_flags |= extra_hflags;
    Translation t;
    memset(&t.tb, 0, sizeof t.tb);
    target_ulong pc, cs_base;
    uint32_t flags;
    exec_cpu_hooks.block_key(cpu, &pc, &cs_base, &flags);
    t.tb.pc = pc;
    t.tb.cs_base = cs_base;
    t.tb.flags = flags;
    t.tb.cflags = cflags;
    executing_cpu = cpu;
    ir_start_function(&ir_ctx);
    if (search)
        translate_block_search_pc(cpu, &t.tb);
    else
        translate_block(cpu, &t.tb);
    executing_cpu = nullptr;
    t.ops = read_ops();
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ir_dump_ops(&ir_ctx, f);
    // The stream's buffer and length are valid only once it is flushed or closed.
    fclose(f);
    t.dump = buf;
    free(buf);
    return t;
}
