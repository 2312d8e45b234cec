// Decoder entry: prefixes and REX, the two exits, LOCK, and the bounds that
// keep one instruction inside the op buffer.
#include "translate_fixture.h"
#include "tcg/tcg.h"
#include "x86/int_helper.h"
#include "x86/translate_neighbours.h"

TEST(TranslateDecode, UndefinedOpcodeRaisesUdAtInstructionStart)
{
    // 0F 0B (UD2): EIP := pc_start - cs_base, raise_exception(6), two bytes consumed.
    Translation t = translate_bytes(BARE_PROT32, {0x0f, 0x0b});
    EXPECT_EQ(t.tb.size, 2);
    EXPECT_EQ(t.calls_to((void *)raise_exception), 1);
    EXPECT_EQ(t.count(IR_OP_exit_tb), 0);   // the exception ends the block
}

TEST(TranslateDecode, LockBracketsInstructionAndIllegalExit)
{
    Translation t = translate_bytes(BARE_PROT32, {0xf0, 0x01, 0xd8});   // lock add eax, ebx
    int l = t.index_of_call((void *)lock), u = t.index_of_call((void *)unlock);
    ASSERT_GE(l, 0);
    EXPECT_GT(u, l);
    Translation bad = translate_bytes(BARE_PROT32, {0xf0, 0x90});       // lock nop: #UD
    int r = bad.index_of_call((void *)raise_exception);
    EXPECT_GT(r, bad.index_of_call((void *)unlock));
    EXPECT_GT(bad.index_of_call((void *)unlock), bad.index_of_call((void *)lock));
}

#if VEXA_TARGET_BITS == 64
TEST(TranslateDecode, InvalidIn64BitCodeStopsAfterOpcode)
{
    for (uint8_t op : {0x60, 0x61, 0x82}) {
        Translation t = translate_bytes(BARE_LONG64, {op, 0xc0, 0x01});
        EXPECT_EQ(t.tb.size, 1) << std::hex << int(op);
        EXPECT_EQ(t.calls_to((void *)raise_exception), 1);
    }
}
#endif
