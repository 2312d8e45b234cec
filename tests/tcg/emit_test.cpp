// Encoder forms read back through the disassembler: every register with every
// addressing special case, and the ALU, shift and jump forms.
#include "tcg_fixture.h"
#include "tcg/i386/tcg-emit.h"

#include <cstdarg>
#include <string>

#ifdef VEXA_HAVE_OPCODES
#include <dis-asm.h>
extern "C" int print_insn_i386(bfd_vma pc, disassemble_info *info);
#endif

namespace {

const char *const reg_names[8] = { "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi" };

#ifdef VEXA_HAVE_OPCODES
std::string text;

int text_printf(void *, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    text += buf;
    return 0;
}
int text_styled(void *, enum disassembler_style, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    text += buf;
    return 0;
}

// Disassembles [start, end) as one instruction; whitespace runs become one space.
std::string disasm(const uint8_t *start, const uint8_t *end)
{
    disassemble_info info;
    init_disassemble_info(&info, nullptr, text_printf, text_styled);
    info.arch = bfd_arch_i386;
    info.mach = bfd_mach_i386_i386;
    info.buffer = const_cast<uint8_t *>(start);
    info.buffer_length = end - start;
    info.buffer_vma = 0;
    text.clear();
    int len = print_insn_i386(0, &info);
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (len != end - start)
        out += " <length " + std::to_string(len) + " of " + std::to_string(end - start) + ">";
    return out;
}
#endif

class TcgEmit : public testing::Test {
protected:
    void SetUp() override
    {
#ifndef VEXA_HAVE_OPCODES
        GTEST_SKIP() << "no disassembler in this build";
#endif
        tcg_test_setup(2);
    }
    uint8_t *begin()
    {
        ir_ctx.code_ptr = buf;
        ir_ctx.code_limit = buf + sizeof(buf);
        ir_ctx.code_overflow = false;
        return buf;
    }
    std::string got(uint8_t *start)
    {
#ifdef VEXA_HAVE_OPCODES
        return disasm(start, ir_ctx.code_ptr);
#else
        return "";
#endif
    }
    uint8_t buf[64];
};

std::string mem_text(int base, int32_t disp)
{
    char d[32];
    if (base < 0) {
        snprintf(d, sizeof(d), "0x%x", uint32_t(disp));
        return d;
    }
    if (disp == 0 && base != IR_REG_EBP)
        d[0] = 0;
    else if (disp < 0)
        snprintf(d, sizeof(d), "-0x%x", uint32_t(-disp));
    else
        snprintf(d, sizeof(d), "0x%x", uint32_t(disp));
    return std::string(d) + "(%" + reg_names[base] + ")";
}

TEST_F(TcgEmit, LoadsAndStoresForEveryRegisterAndAddressingForm)
{
    const int32_t disps[] = { 0, 4, 0x7f, 0x80, -0x80, -0x81, 0x12345678 };
    for (int r = 0; r < 8; r++) {
        for (int base = -1; base < 8; base++) {
            for (int32_t d : disps) {
                if (base < 0 && d != 0x12345678)
                    continue;
                std::string m = mem_text(base, d);
                std::string reg = std::string("%") + reg_names[r];
                uint8_t *p = begin();
                emit_mov(&ir_ctx, W32, op_reg(r), op_mem(base, d));
                EXPECT_EQ(got(p), "mov " + m + "," + reg);
                p = begin();
                emit_mov(&ir_ctx, W32, op_mem(base, d), op_reg(r));
                EXPECT_EQ(got(p), "mov " + reg + "," + m);
                p = begin();
                emit_movx(&ir_ctx, W16, true, r, op_mem(base, d));
                EXPECT_EQ(got(p), "movswl " + m + "," + reg);
            }
        }
    }
}

TEST_F(TcgEmit, RegisterFormsAndImmediates)
{
    struct Row { void (*emit)(IrContext *); const char *want; } rows[] = {
        { [](IrContext *s) { emit_mov(s, W32, op_reg(IR_REG_ESI), op_imm(0)); }, "xor %esi,%esi" },
        { [](IrContext *s) { emit_mov(s, W32, op_reg(IR_REG_EDI), op_imm(5)); }, "mov $0x5,%edi" },
        { [](IrContext *s) { emit_mov(s, W32, op_mem(IR_REG_ESP, 8), op_imm(1)); }, "movl $0x1,0x8(%esp)" },
        { [](IrContext *s) { emit_mov(s, W8, op_mem(IR_REG_EAX, 0), op_reg(IR_REG_EBX)); }, "mov %bl,(%eax)" },
        { [](IrContext *s) { emit_mov(s, W16, op_mem(IR_REG_EAX, 0), op_reg(IR_REG_ESI)); }, "mov %si,(%eax)" },
        { [](IrContext *s) { emit_movx(s, W8, false, IR_REG_EDI, op_reg(IR_REG_ECX)); }, "movzbl %cl,%edi" },
        { [](IrContext *s) { emit_alu(s, ALU_ADD, op_reg(IR_REG_EBX), op_imm(0x7f)); }, "add $0x7f,%ebx" },
        { [](IrContext *s) { emit_alu(s, ALU_ADD, op_reg(IR_REG_ESP), op_imm(128)); }, "add $0x80,%esp" },
        { [](IrContext *s) { emit_alu(s, ALU_SBB, op_reg(IR_REG_EDX), op_imm(uint32_t(-129))); }, "sbb $0xffffff7f,%edx" },
        { [](IrContext *s) { emit_alu(s, ALU_XOR, op_reg(IR_REG_EDI), op_reg(IR_REG_ECX)); }, "xor %ecx,%edi" },
        { [](IrContext *s) { emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem(IR_REG_EDX, 0)); }, "cmp (%edx),%eax" },
        { [](IrContext *s) { emit_alu(s, ALU_AND, op_reg(IR_REG_EAX), op_imm(0xfffff007)); }, "and $0xfffff007,%eax" },
        { [](IrContext *s) { emit_test(s, IR_REG_ESI, IR_REG_ESI); }, "test %esi,%esi" },
        { [](IrContext *s) { emit_shift(s, SHIFT_SAR, IR_REG_EBX, op_imm(1)); }, "sar %ebx" },
        { [](IrContext *s) { emit_shift(s, SHIFT_ROR, IR_REG_EBX, op_imm(7)); }, "ror $0x7,%ebx" },
        { [](IrContext *s) { emit_shift(s, SHIFT_SHL, IR_REG_EDI, op_reg(IR_REG_ECX)); }, "shl %cl,%edi" },
        { [](IrContext *s) { emit_unary(s, UN_IDIV, IR_REG_ESI); }, "idiv %esi" },
        { [](IrContext *s) { emit_imul(s, IR_REG_EDX, op_imm(1000)); }, "imul $0x3e8,%edx,%edx" },
        { [](IrContext *s) { emit_imul(s, IR_REG_EDX, op_reg(IR_REG_EBX)); }, "imul %ebx,%edx" },
        { [](IrContext *s) { emit_bswap32(s, IR_REG_EDI); }, "bswap %edi" },
        { [](IrContext *s) { emit_bswap16(s, IR_REG_ECX); }, "rol $0x8,%cx" },
        { [](IrContext *s) { emit_lea_sib(s, IR_REG_EDX, IR_REG_EDX, IR_REG_EBP, 0x1234); }, "lea 0x1234(%edx,%ebp,1),%edx" },
        { [](IrContext *s) { ir_out_lea(s, IR_REG_EDI, IR_REG_EAX, IR_REG_EDX, 0, 1); }, "lea (%eax,%edx,2),%edi" },
        { [](IrContext *s) { ir_out_lea(s, IR_REG_EAX, IR_REG_EBP, IR_REG_ECX, 0, 2); }, "lea 0x0(%ebp,%ecx,4),%eax" },
        { [](IrContext *s) { ir_out_lea(s, IR_REG_EBX, IR_REG_ESI, IR_REG_EBX, -8, 3); }, "lea -0x8(%esi,%ebx,8),%ebx" },
        { [](IrContext *s) { ir_out_lea(s, IR_REG_EDX, IR_REG_ESP, IR_REG_EDI, 0x12345, 2); }, "lea 0x12345(%esp,%edi,4),%edx" },
        { [](IrContext *s) { emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem_index(IR_REG_EBP, IR_REG_EDX, 0x324)); }, "cmp 0x324(%ebp,%edx,1),%eax" },
        { [](IrContext *s) { emit_mov(s, W32, op_reg(IR_REG_EBX), op_mem_index(IR_REG_EBP, IR_REG_ESI, 0)); }, "mov 0x0(%ebp,%esi,1),%ebx" },
        { [](IrContext *s) { emit_mov(s, W16, op_mem_index(IR_REG_EAX, IR_REG_EDI, 0), op_reg(IR_REG_ECX)); }, "mov %cx,(%eax,%edi,1)" },
        { [](IrContext *s) { emit_mov(s, W32, op_mem_index(IR_REG_ESP, IR_REG_EBX, 4), op_reg(IR_REG_ESI)); }, "mov %esi,0x4(%esp,%ebx,1)" },
        { [](IrContext *s) { emit_movx(s, W8, true, IR_REG_EDX, op_mem_index(IR_REG_EAX, IR_REG_EBP, 0)); }, "movsbl (%eax,%ebp,1),%edx" },
        { [](IrContext *s) { emit_xchg_eax(s, IR_REG_EDX); }, "xchg %eax,%edx" },
        { [](IrContext *s) { emit_call_reg(s, IR_REG_EBX); }, "call *%ebx" },
        { [](IrContext *s) { emit_jmp_indirect_abs(s, reinterpret_cast<void *>(0x8001000)); }, "jmp *0x8001000" },
    };
    for (const Row &row : rows) {
        uint8_t *p = begin();
        row.emit(&ir_ctx);
        EXPECT_EQ(got(p), row.want);
    }
}

// Placed labels near enough take the short forms; forward jumps the long ones.
TEST_F(TcgEmit, LabelJumpsChooseShortFormsBackwards)
{
    struct Row { int back; int cc; int want_len; } rows[] = {
        { 120, -1, 2 }, { 130, -1, 5 }, { 120, JCC_JL, 2 }, { 130, JCC_JL, 6 }, { 0, -1, 2 },
    };
    static uint8_t code[512];
    for (const Row &r : rows) {
        ir_start_function(&ir_ctx);
        int label = ir_new_label();
        ir_ctx.code_ptr = code;
        ir_ctx.code_limit = code + sizeof(code);
        ir_place_label(&ir_ctx, label, code);
        ir_ctx.code_ptr = code + r.back;
        ir_emit_jump_to_label(&ir_ctx, r.cc, label);
        EXPECT_EQ(ir_ctx.code_ptr - (code + r.back), r.want_len) << r.back;
        intptr_t disp = r.want_len == 2 ? int8_t(code[r.back + 1]) : int32_t(code[r.back + r.want_len - 4] |
            code[r.back + r.want_len - 3] << 8 | code[r.back + r.want_len - 2] << 16 | code[r.back + r.want_len - 1] << 24);
        EXPECT_EQ(r.back + r.want_len + disp, 0) << "jumps to the label";
    }
    // forward: patched when the label is placed
    ir_start_function(&ir_ctx);
    int label = ir_new_label();
    ir_ctx.code_ptr = code;
    ir_emit_jump_to_label(&ir_ctx, JCC_JE, label);
    EXPECT_EQ(ir_ctx.code_ptr - code, 6);
    ir_place_label(&ir_ctx, label, code + 40);
    int32_t d;
    memcpy(&d, code + 2, 4);
    EXPECT_EQ(d, 40 - 6);
}

} // namespace
