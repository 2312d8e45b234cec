// The engine tests' guest: see test_frontend.h.
#include "test_frontend.h"
#include <cstddef>
#include <cstdio>
#include <cstring>
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "tcg/i386/tcg-target.h"

int events[EVENT_MAX];
uint64_t event_pc[EVENT_MAX];
int event_count;
target_ulong handler_base = 0x8000;
int hard_vector = 0x20;
uint8_t *guest_ram;
int walk_calls;
int frontend_default_limit = 64;

static int reg_globals[4];
static int env_global;

// ---- page walk -----------------------------------------------------------------
struct WalkEntry {
    target_ulong vpage;
    uint64_t ppage;
    int rights;
};
static WalkEntry walk_table[256];
static int walk_count;

void walk_reset_identity(int pages)
{
    walk_count = 0;
    for (int i = 0; i < pages; i++)
        walk_table[walk_count++] = {(target_ulong)i << 12, (uint64_t)i << 12, 7};
}

void walk_set(target_ulong vpage, uint64_t ppage, int rights)
{
    for (int i = 0; i < walk_count; i++) {
        if (walk_table[i].vpage == vpage) {
            walk_table[i] = {vpage, ppage, rights};
            return;
        }
    }
    walk_table[walk_count++] = {vpage, ppage, rights};
}

void walk_unmap(target_ulong vpage)
{
    for (int i = 0; i < walk_count; i++)
        if (walk_table[i].vpage == vpage)
            walk_table[i] = walk_table[--walk_count];
}

static uint64_t fake_debug_walk(GuestCpuState *, target_ulong vpage)
{
    for (int i = 0; i < walk_count; i++)
        if (walk_table[i].vpage == vpage)
            return walk_table[i].ppage;
    return ~(uint64_t)0;
}

static int fake_walk(GuestCpuState *g, target_ulong vaddr, int access, int mode, int)
{
    walk_calls++;
    static const int need[3] = {PAGE_READ, PAGE_WRITE, PAGE_EXEC};
    for (int i = 0; i < walk_count; i++) {
        const WalkEntry &w = walk_table[i];
        if (w.vpage == (vaddr & TARGET_PAGE_MASK) && (w.rights & need[access])) {
            tlb_install_page(g, vaddr, w.ppage, w.rights, mode, 1);
            return 0;
        }
    }
    test_cpu(g)->cr2 = vaddr;
    cpu_common(g)->exception_index = 14;
    return 1;
}

// ---- CPU hooks -----------------------------------------------------------------------
static void record(TestCpu *t, int what)
{
    if (event_count < EVENT_MAX) {
        events[event_count] = what;
        event_pc[event_count] = t->pc;
    }
    event_count++;
}

static void key(GuestCpuState *g, target_ulong *pc, target_ulong *cs_base, uint32_t *flags)
{
    TestCpu *t = test_cpu(g);
    *pc = t->cs_base + t->pc;
    *cs_base = t->cs_base;
    *flags = t->flags;
}
static void set_pc_of_block(GuestCpuState *g, const TranslatedBlock *tb) { test_cpu(g)->pc = tb->pc - tb->cs_base; }
static void enter_exec(GuestCpuState *g) { test_cpu(g)->lazy = 1; }
static void leave_exec(GuestCpuState *g) { test_cpu(g)->lazy = 0; }
static int interrupts_enabled(GuestCpuState *g) { return test_cpu(g)->if_flag; }
static void deliver_exception(GuestCpuState *g)
{
    TestCpu *t = test_cpu(g);
    int vec = t->common.exception_index;
    record(t, vec);
    t->pc = handler_base + 16 * vec;
}
static uint32_t irq_state(GuestCpuState *g)
{
    TestCpu *t = test_cpu(g);
    return (t->gif ? IRQ_STATE_GIF : 0) | (t->in_smm ? IRQ_STATE_IN_SMM : 0) |
           (t->nmi_blocked ? IRQ_STATE_NMI_BLOCKED : 0) | (t->if_flag ? IRQ_STATE_HARD_OK | IRQ_STATE_VINTR_OK : 0);
}
static void take_interrupt(GuestCpuState *g, int kind)
{
    TestCpu *t = test_cpu(g);
    if (kind == IRQ_KIND_NMI)
        t->nmi_blocked = 1;
    record(t, 0x100 + kind);
    t->pc = handler_base + 16 * (0x10 + kind);
}
uintptr_t last_restore_host_pc;
static void restore_eip(GuestCpuState *g, TranslatedBlock *tb, uintptr_t host_pc, int op)
{
    last_restore_host_pc = host_pc;
    test_cpu(g)->pc = (target_ulong)search_ops[op].pc - tb->cs_base;
}
static void dump_state(GuestCpuState *g, FILE *out, int)
{
    TestCpu *t = test_cpu(g);
    fprintf(out, "r0=%08x r1=%08x r2=%08x r3=%08x pc=" TARGET_ADDR_FMT "\n", t->regs[0], t->regs[1], t->regs[2],
            t->regs[3], t->pc);
}

// ---- helpers called from generated code -----------------------------------------
static void helper_out(uint32_t port, uint32_t value) { port_write_byte(executing_cpu, port, value); }
[[noreturn]] static void helper_raise(uint32_t vec)
{
    cpu_common(executing_cpu)->exception_index = (int32_t)vec;
    leave_execution_loop();
}
[[noreturn]] static void helper_debug(void)
{
    cpu_common(executing_cpu)->exception_index = EXEC_EXIT_DEBUG;
    leave_execution_loop();
}
[[noreturn]] static void helper_halt(void)
{
    CpuCommon *c = cpu_common(executing_cpu);
    c->halted = 1;
    c->exception_index = EXEC_EXIT_HLT;
    leave_execution_loop();
}

// ---- translation -------------------------------------------------------------------
constexpr int AW = sizeof(target_ulong) / 4;

static void store_pc(target_ulong pc)
{
    int t = ir_new_temp_i32(false);
    ir_gen_op2(IR_OP_movi_i32, t, (uint32_t)pc);
    ir_gen_op3(IR_OP_st_i32, t, env_global, offsetof(TestCpu, pc));
    if (AW == 2) {
        ir_gen_op2(IR_OP_movi_i32, t, (uint32_t)((uint64_t)pc >> 32));
        ir_gen_op3(IR_OP_st_i32, t, env_global, offsetof(TestCpu, pc) + 4);
    }
    ir_free_temp_i32(t);
}

static void goto_block(TranslatedBlock *tb, int n, target_ulong dest)
{
    if ((dest & TARGET_PAGE_MASK) == (tb->pc & TARGET_PAGE_MASK)) {
        ir_gen_op1(IR_OP_goto_tb, (uint32_t)n);
        store_pc(dest - tb->cs_base);
        ir_gen_op1(IR_OP_exit_tb, (uint32_t)(uintptr_t)tb + (uint32_t)n);
    } else {
        store_pc(dest - tb->cs_base);
        ir_gen_op1(IR_OP_exit_tb, 0);
    }
}

static void call(void *fn, int nargs, const int *args)
{
    int f = ir_const_i32((uint32_t)(uintptr_t)fn);
    ir_emit_call(&ir_ctx, f, 0, 0, -1, nargs, args);
}

static void mem_op(IrOpc opc, int data, int data_hi, int addr, int mode)
{
    uint32_t w[6];
    int n = 0;
    w[n++] = (uint32_t)data;
    if (data_hi >= 0)
        w[n++] = (uint32_t)data_hi;
    w[n++] = (uint32_t)addr;
    if (AW == 2)
        w[n++] = (uint32_t)ir_const_i32(0);
    w[n++] = (uint32_t)mode;
    uint32_t *p = ir_gen_reserve(opc, n);
    memcpy(p, w, n * sizeof(uint32_t));
}

static void translate(GuestCpuState *g, TranslatedBlock *tb, bool search)
{
    int mode = (tb->flags & 3) == 3 ? 1 : 0;
    int limit = tb->cflags & CFLAG_INSN_LIMIT;
    if (!limit)
        limit = frontend_default_limit;
    target_ulong pc = tb->pc, page = pc & TARGET_PAGE_MASK;
    int n = 0;
    uint32_t *count_param = nullptr;
    size_t dec = offsetof(TestCpu, common) + offsetof(CpuCommon, decrementer);

    if (exec_icount_enabled()) {
        int d = ir_new_temp_i32(true), k = ir_new_temp_i32(false);
        int ok = ir_new_label();
        ir_gen_op3(IR_OP_ld_i32, d, env_global, (uint32_t)dec);
        ir_gen_op2(IR_OP_movi_i32, k, 0);
        count_param = ir_param_ptr - 1;
        ir_gen_op3(IR_OP_sub_i32, d, d, k);
        ir_gen_op4(IR_OP_brcond_i32, d, ir_const_i32(0), IR_COND_GE, ok);
        ir_gen_op1(IR_OP_exit_tb, (uint32_t)(uintptr_t)tb + 2);
        ir_gen_op1(IR_OP_set_label, ok);
        ir_gen_op3(IR_OP_st16_i32, d, env_global, (uint32_t)dec);
    }

    bool ended = false;
    while (!ended) {
        if (n >= limit || ir_op_ptr - ir_op_buffer > 400 || (n > 0 && (pc & TARGET_PAGE_MASK) != page)) {
            store_pc(pc - tb->cs_base);
            ir_gen_op1(IR_OP_exit_tb, 0);
            break;
        }
        bool at_breakpoint = false;
        for (DebugBreakpoint *bp = cpu_common(g)->breakpoints; bp; bp = bp->next)
            at_breakpoint |= bp->pc == pc;
        if (at_breakpoint) {
            store_pc(pc - tb->cs_base);
            call((void *)helper_debug, 0, nullptr);
            ir_gen_op1(IR_OP_exit_tb, 0);
            pc++;   // the block covers the byte, so removing the breakpoint drops it
            break;
        }
        int idx = (int)(ir_op_ptr - ir_op_buffer);
        if (search)
            search_ops[idx] = {(uint64_t)pc, 0, 1, (uint16_t)n};
        if (AW == 2)
            ir_gen_op2(IR_OP_debug_insn_start, (uint32_t)pc, (uint32_t)((uint64_t)pc >> 32));
        else
            ir_gen_op1(IR_OP_debug_insn_start, (uint32_t)pc);
        bool io_bracket = (tb->cflags & CFLAG_LAST_IO) && n + 1 == limit;
        if (io_bracket) {
            int one = ir_const_i32(1);
            ir_gen_op3(IR_OP_st_i32, one, env_global, offsetof(TestCpu, common) + offsetof(CpuCommon, can_do_io));
        }
        target_ulong at = pc;
        int op = code_fetch_u8(pc++, mode);
        n++;
        auto b = [&]() { return (int)code_fetch_u8(pc++, mode); };
        auto w32 = [&]() { uint32_t v = code_fetch_u32(pc, mode); pc += 4; return v; };
        switch (op) {
        case 0x01: { int rd = b() & 3; uint32_t imm = w32(); ir_gen_op2(IR_OP_movi_i32, reg_globals[rd], imm); break; }
        case 0x02: { int rd = b() & 3, ra = b() & 3; mem_op(IR_OP_vexa_ld32u, reg_globals[rd], -1, reg_globals[ra], mode); break; }
        case 0x03: { int rs = b() & 3, ra = b() & 3; mem_op(IR_OP_vexa_st32, reg_globals[rs], -1, reg_globals[ra], mode); break; }
        case 0x04: {
            int rd = b() & 3;
            int imm = (int8_t)b();
            ir_gen_op3(IR_OP_add_i32, reg_globals[rd], reg_globals[rd], ir_const_i32((uint32_t)imm));
            break;
        }
        case 0x05: { uint32_t rel = w32(); goto_block(tb, 0, pc + (target_ulong)(int32_t)rel); ended = true; break; }
        case 0x06: {
            int r = b() & 3;
            uint32_t rel = w32();
            int taken = ir_new_label();
            ir_gen_op4(IR_OP_brcond_i32, reg_globals[r], ir_const_i32(0), IR_COND_NE, taken);
            goto_block(tb, 1, pc);
            ir_gen_op1(IR_OP_set_label, taken);
            goto_block(tb, 0, pc + (target_ulong)(int32_t)rel);
            ended = true;
            break;
        }
        case 0x07: {
            int port = b(), r = b() & 3;
            int args[2] = {ir_const_i32((uint32_t)port), reg_globals[r]};
            call((void *)helper_out, 2, args);
            break;
        }
        case 0x08: {
            int vec = b();
            store_pc(at - tb->cs_base);
            int args[1] = {ir_const_i32((uint32_t)vec)};
            call((void *)helper_raise, 1, args);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ended = true;
            break;
        }
        case 0x09:
            store_pc(pc - tb->cs_base);
            call((void *)helper_halt, 0, nullptr);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ended = true;
            break;
        case 0x0a: { int rs = b() & 3, ra = b() & 3; mem_op(IR_OP_vexa_st8, reg_globals[rs], -1, reg_globals[ra], mode); break; }
        case 0x0b: { int rd = b() & 3, ra = b() & 3; mem_op(IR_OP_vexa_ld64, reg_globals[rd], reg_globals[3], reg_globals[ra], mode); break; }
        case 0x0c: { int rs = b() & 3, ra = b() & 3; mem_op(IR_OP_vexa_st64, reg_globals[rs], reg_globals[3], reg_globals[ra], mode); break; }
        case 0x0d: {
            int r = b() & 3;
            ir_gen_op3(IR_OP_st_i32, reg_globals[r], env_global, offsetof(TestCpu, pc));
            if (AW == 2)
                ir_gen_op3(IR_OP_st_i32, ir_const_i32(0), env_global, offsetof(TestCpu, pc) + 4);
            if (AW == 2)
                ir_gen_op4(IR_OP_lookup_tb, ir_const_i32(0), ir_const_i32(0), 0, 0);
            else
                ir_gen_op3(IR_OP_lookup_tb, ir_const_i32(0), 0, 0);
            ended = true;
            break;
        }
        default: {
            store_pc(at - tb->cs_base);
            int args[1] = {ir_const_i32(6)};
            call((void *)helper_raise, 1, args);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ended = true;
            break;
        }
        }
        if (io_bracket && !ended) {
            int zero = ir_const_i32(0);
            ir_gen_op3(IR_OP_st_i32, zero, env_global, offsetof(TestCpu, common) + offsetof(CpuCommon, can_do_io));
        }
        if (cpu_common(g)->single_step && !ended) {
            store_pc(pc - tb->cs_base);
            call((void *)helper_debug, 0, nullptr);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ended = true;
        }
    }
    ir_gen_end();
    if (count_param)
        *count_param = (uint32_t)n;
    tb->size = (uint16_t)(pc - tb->pc);
    tb->icount = (uint32_t)n;
}

static void translate_block(GuestCpuState *g, TranslatedBlock *tb) { translate(g, tb, false); }
static void translate_block_search_pc(GuestCpuState *g, TranslatedBlock *tb) { translate(g, tb, true); }

// ---- set-up -------------------------------------------------------------------------
static TestCpu *the_cpu;
static ram_addr_t ram_offset;

TestCpu *frontend_init(void)
{
    if (the_cpu)
        return the_cpu;
    exec_cpu_hooks = {};
    exec_cpu_hooks.common_offset = offsetof(TestCpu, common);
    exec_cpu_hooks.last_io_tsc_offset = offsetof(TestCpu, last_io_tsc);
    exec_cpu_hooks.block_key = key;
    exec_cpu_hooks.set_pc_of_block = set_pc_of_block;
    exec_cpu_hooks.enter_exec = enter_exec;
    exec_cpu_hooks.leave_exec = leave_exec;
    exec_cpu_hooks.interrupts_enabled = interrupts_enabled;
    exec_cpu_hooks.deliver_exception = deliver_exception;
    exec_cpu_hooks.irq_state = irq_state;
    exec_cpu_hooks.take_interrupt = take_interrupt;
    exec_cpu_hooks.translate_block = translate_block;
    exec_cpu_hooks.translate_block_search_pc = translate_block_search_pc;
    exec_cpu_hooks.restore_eip_cc_op = restore_eip;
    exec_cpu_hooks.mmu_translate_fault = fake_walk;
    exec_cpu_hooks.debug_translate = fake_debug_walk;
    exec_cpu_hooks.dump_state = dump_state;
    exec_cpu_hooks.cpu_state_size = sizeof(TestCpu);
    // The key read in place, as generated code reads it in lookup_tb.
    exec_cpu_hooks.key_layout = {offsetof(TestCpu, pc), offsetof(TestCpu, cs_base), offsetof(TestCpu, flags),
                                 offsetof(TestCpu, lazy), 0};

    start_exec_engine_with(1 << 20, 0);
    env_global = ir_new_global_reg(IR_REG_EBP, "env");
    static const char *names[4] = {"r0", "r1", "r2", "r3"};
    for (int i = 0; i < 4; i++)
        reg_globals[i] = ir_new_global_mem_i32(IR_REG_EBP, (int)(offsetof(TestCpu, regs) + 4 * i), names[i]);

    the_cpu = mem_new_zeroed<TestCpu>();
    attach_cpu(guest(the_cpu));
    ram_offset = allocate_guest_ram(RAM_PAGES * 4096);
    map_physical_range(0, RAM_PAGES * 4096, ram_offset | PAGE_CODE_RAM, 0);
    guest_ram = host_ptr_of_ram_offset(ram_offset);
    return the_cpu;
}

void frontend_reset(TestCpu *t)
{
    GuestCpuState *g = guest(t);
    CpuCommon *c = &t->common;
    icount_mode = 0;
    executing_cpu = nullptr;
    map_physical_range(0, RAM_PAGES * 4096, ram_offset | PAGE_CODE_RAM, 0);
    memset(t->regs, 0, sizeof t->regs);
    t->pc = 0;
    t->cs_base = 0;
    t->flags = 0;
    t->if_flag = 1;
    t->gif = 1;
    t->in_smm = t->nmi_blocked = 0;
    t->cr2 = 0;
    memset(guest_ram, 0, RAM_PAGES * 4096);
    for (int i = 0; i < RAM_PAGES; i++)
        ram_dirty_bytes[(ram_offset >> 12) + i] = DIRTY_ALL;
    flush_code_cache(g);
    tlb_evict_all(g, 1);
    c->interrupt_request.store(0);
    c->exit_request.store(0);
    c->running_block.store(nullptr);
    c->halted = 0;
    c->exception_index = EXCP_NONE;
    c->io_host_pc = 0;
    c->decrementer.word = 0;
    c->extra_count = 0;
    c->can_do_io = 0;
    c->single_step = 0;
    remove_breakpoints_matching(g, ~0u);
    remove_watchpoints_matching(g, ~0u);
    c->watchpoint_hit = nullptr;
    event_count = 0;
    walk_calls = 0;
    frontend_default_limit = 64;
    walk_reset_identity(RAM_PAGES);
}

// ---- assembler -----------------------------------------------------------------------
static uint32_t put(uint32_t a, std::initializer_list<int> bytes)
{
    for (int v : bytes)
        guest_ram[a++] = (uint8_t)v;
    return a;
}
static uint32_t put32(uint32_t a, uint32_t v)
{
    memcpy(guest_ram + a, &v, 4);
    return a + 4;
}
uint32_t asm_movi(uint32_t a, int rd, uint32_t imm) { return put32(put(a, {0x01, rd}), imm); }
uint32_t asm_ld32(uint32_t a, int rd, int ra) { return put(a, {0x02, rd, ra}); }
uint32_t asm_st32(uint32_t a, int rs, int ra) { return put(a, {0x03, rs, ra}); }
uint32_t asm_addi(uint32_t a, int rd, int imm) { return put(a, {0x04, rd, imm & 0xff}); }
uint32_t asm_jmp(uint32_t a, uint32_t target) { return put32(put(a, {0x05}), target - (a + 5)); }
uint32_t asm_jnz(uint32_t a, int r, uint32_t target) { return put32(put(a, {0x06, r}), target - (a + 6)); }
uint32_t asm_out(uint32_t a, int port, int r) { return put(a, {0x07, port, r}); }
uint32_t asm_raise(uint32_t a, int vec) { return put(a, {0x08, vec}); }
uint32_t asm_halt(uint32_t a) { return put(a, {0x09}); }
uint32_t asm_st8(uint32_t a, int rs, int ra) { return put(a, {0x0a, rs, ra}); }
uint32_t asm_ld64(uint32_t a, int rd, int ra) { return put(a, {0x0b, rd, ra}); }
uint32_t asm_st64(uint32_t a, int rs, int ra) { return put(a, {0x0c, rs, ra}); }
uint32_t asm_jr(uint32_t a, int r) { return put(a, {0x0d, r}); }
