// Prologue and epilogue in the block entry area, the entry trampoline, and
// the executable mapping that holds both the entry area and the code buffer.
#include "tcg/i386/tcg-target.h"
#include "tcg/i386/tcg-emit.h"
#include "tcg/tcg-internal.h"
#include "host/host.h"

#include <cstdlib>
#include <unistd.h>

// ir_enter_trampoline(prologue, env, code): saves EBP (the prologue saves
// EBX, ESI and EDI), aligns ESP so that generated code runs with ESP % 16 == 0,
// enters the prologue with EAX = code and EBP = env, and returns its EAX.
asm(".pushsection .text\n"
    ".globl ir_enter_trampoline\n"
    ".type ir_enter_trampoline, @function\n"
    "ir_enter_trampoline:\n"
    "    push %ebp\n"
    "    mov 8(%esp), %ecx\n"       // prologue
    "    mov 12(%esp), %edx\n"      // env
    "    mov 16(%esp), %eax\n"      // code
    "    mov %esp, %ebp\n"
    "    and $-16, %esp\n"
    "    sub $12, %esp\n"
    "    push %ebp\n"               // old ESP; ESP % 16 == 0 here
    "    mov %edx, %ebp\n"
    "    call *%ecx\n"
    "    mov (%esp), %esp\n"
    "    pop %ebp\n"
    "    ret\n"
    ".size ir_enter_trampoline, . - ir_enter_trampoline\n"
    ".popsection\n");
extern "C" uint32_t ir_enter_trampoline(const void *prologue, void *env, const void *code);

void ir_target_prologue(IrContext *s)
{
    uint8_t *area = s->target.block_entry_area;
    assert(area);
    uint8_t *saved_ptr = s->code_ptr, *saved_limit = s->code_limit;
    s->code_ptr = area;
    s->code_limit = area + IR_ENTRY_AREA_SIZE;
    s->code_overflow = false;

    // Entered by a call from the trampoline: 16 bytes of return address and
    // saved registers, then the outgoing argument area keep ESP aligned.
    s->prologue = s->code_ptr;
    emit_push(s, IR_REG_EBX);
    emit_push(s, IR_REG_ESI);
    emit_push(s, IR_REG_EDI);
    ir_out_addi(s, IR_REG_ESP, -IR_STATIC_CALL_ARGS_SIZE);
    emit_jmp_reg(s, IR_REG_EAX);

    s->exit_target = s->code_ptr;
    ir_out_addi(s, IR_REG_ESP, IR_STATIC_CALL_ARGS_SIZE);
    emit_pop(s, IR_REG_EDI);
    emit_pop(s, IR_REG_ESI);
    emit_pop(s, IR_REG_EBX);
    emit_ret(s);
    if (s->code_overflow)
        IR_TARGET_FATAL();

    s->code_ptr = saved_ptr;
    s->code_limit = saved_limit;
}

uint32_t ir_exec_code(IrContext *s, void *env, const void *code)
{
    return ir_enter_trampoline(s->prologue, env, code);
}

IrCodeMemory ir_map_code_memory(size_t code_size)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t total = (IR_ENTRY_AREA_SIZE + code_size + page - 1) & ~(page - 1);
    uint8_t *p = static_cast<uint8_t *>(host_map_pages(total, true));
    if (!p) {
        fprintf(stderr, "vexa: could not map %zu bytes of executable memory for the code buffer\n",
                total);
        exit(1);
    }
    IrCodeMemory m;
    m.block_entry_area = p;
    m.code_buffer = p + IR_ENTRY_AREA_SIZE;
    m.code_size = total - IR_ENTRY_AREA_SIZE;
    return m;
}

void ir_unmap_code_memory(IrCodeMemory *m)
{
    host_unmap_pages(m->block_entry_area);
    m->block_entry_area = m->code_buffer = nullptr;
    m->code_size = 0;
}
