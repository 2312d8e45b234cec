// The LSI 53C895A on the test board: its register file through the memory
// window, and hand-assembled SCRIPTS in guest memory and in SCRIPTS RAM
// driving a disk target through selection, command, data, status and
// messages, with disconnect and reselection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

#include "engine/physmem.h"
#include "hw/storage/lsi53c895a.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/hw/hw_fixture.h"
#include "tests/hw/scsi_fixture.h"
#include "tests/support/test_support.h"

namespace {

// These are the addresses adapter() programs into the BARs. PROG and DATA are guest physical
// addresses and also offsets into board().ram_host, so a program can be stored through the bus and
// its data checked directly in host memory.
constexpr uint32_t WINDOW = 0xfe800000;     // BAR 1
constexpr uint32_t SCRIPT_RAM = 0xfe802000; // BAR 2
constexpr uint32_t PROG = 0x40000, DATA = 0x48000;

// SCRIPTS instructions (two words each).
enum : uint32_t {
    // The phase sits in bits 24 to 26 and the byte count is or'ed into the low bits; the second
    // word is the buffer address. MOVE_DI | 36 is 0x01000024: 36 bytes of data in.
    MOVE_DO = 0x00000000, MOVE_DI = 0x01000000, MOVE_CMD = 0x02000000, MOVE_ST = 0x03000000,
    MOVE_MO = 0x06000000, MOVE_MI = 0x07000000,
    SELECT = 0x40000000, WAIT_DISC = 0x48000000, WAIT_RESEL = 0x50000000,
    SET_CARRY = 0x58000400, CLR_CARRY = 0x60000400, SET_TARGET = 0x58000200,
    // Bit 21 asks for the carry test and bit 19 says which result jumps: 0x80280000 jumps on carry
    // set, 0x80200000 on carry clear. The second word of INT ends up in DSPS (0x30), so each test
    // gives its INTs different codes to tell where a program stopped.
    JUMP = 0x80080000, JUMP_IF_CARRY = 0x80280000, JUMP_IF_NO_CARRY = 0x80200000, INT = 0x98080000,
};

// Built on first use and shared by every test in the process, so SetUp has to bring it back to a
// known state. The BARs are written before memory decoding is switched on.
LsiAdapter *adapter()
{
    static LsiAdapter *s;
    if (!s) {
        board();
        lsi_register();
        s = (LsiAdapter *)pci_create_and_init(board().bus, 0xc0, "lsi53c895a");
        cfg_write(0xc0, PCI_BASE_ADDRESS_0 + 4, WINDOW, 4);
        cfg_write(0xc0, PCI_BASE_ADDRESS_0 + 8, SCRIPT_RAM, 4);
        cfg_write(0xc0, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    }
    return s;
}

class LsiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = adapter();
        lsi_register_write(s, 0x14, LSI_ISTAT0_SRST);
        // A soft reset keeps the targets, so an earlier test's disks are removed by hand.
        for (auto &t : s->targets)
            if (t) {
                t->destroy(t);
                t = nullptr;
            }
        // A test may stop in the middle of a command, as the 20-byte command move does, so
        // transfer and message state is cleared by hand as well.
        s->queue_used = 0;
        s->msg_len = 0;
        s->current_target = nullptr;
        s->current_dma_len = 0;
        s->dma_buf = nullptr;
        // Covers PROG up to 0x5ffff, which takes in the data areas and the long run of zero words
        // that one test executes.
        memset(board().ram_host + PROG, 0, 0x20000);
        bs = memdisk::make(4096);
        ASSERT_NE(lsi_attach_disk(&s->pci.qdev, bs, 0), nullptr);
    }
    void TearDown() override
    {
        // The target goes before the block device it was attached to. Clearing the pointer lets
        // the next SetUp skip the slot.
        for (auto &t : s->targets)
            if (t) {
                t->destroy(t);
                t = nullptr;
            }
        bdrv_destroy_device(bs);
        memdisk::forget();
    }
    // Reads of 0x0c, 0x42 and 0x43 change the device, so the order and number of rd() calls in a
    // test matter. Sizes other than 1 and 2 read 32 bits.
    uint32_t rd(uint32_t off, int size = 1)
    {
        return size == 1 ? phys_load_u8(WINDOW + off) : size == 2 ? phys_load_u16(WINDOW + off) : phys_load_u32(WINDOW + off);
    }
    void wr(uint32_t off, uint32_t v, int size = 1)
    {
        if (size == 1)
            phys_store_u8(WINDOW + off, v);
        else
            phys_store_u32(WINDOW + off, v);
    }
    // Writes the program at `at` and starts it there.
    void run(std::vector<uint32_t> words, uint32_t at = PROG)
    {
        // Stored through the bus rather than ram_host so that the same helper can load SCRIPTS
        // RAM. The 32-bit write of DSP covers 0x2f, the byte that starts execution, so the program
        // must be complete by then.
        for (size_t i = 0; i < words.size(); i++)
            phys_store_u32(at + 4 * (uint32_t)i, words[i]);
        wr(0x2c, at, 4);
    }
    // Both helpers index host RAM directly and so work for guest RAM addresses only, not for
    // SCRIPT_RAM.
    void bytes(uint32_t at, std::vector<uint8_t> b) { memcpy(board().ram_host + at, b.data(), b.size()); }
    std::vector<uint8_t> at(uint32_t a, size_t n) { return {board().ram_host + a, board().ram_host + a + n}; }
    LsiAdapter *s;
    BlockDevice *bs;
};

// Data areas of the programs.
constexpr uint32_t MSGOUT = DATA, CDB = DATA + 0x10, ST = DATA + 0x20, MSGIN = DATA + 0x30,
                   MSGIN2 = DATA + 0x40, MSGIN3 = DATA + 0x50, BUF = DATA + 0x100;

TEST_F(LsiTest, DstatReadsBitSevenAndClearsUnlessAnInterruptOnTheFlyIsPending)
{
    s->dstat = LSI_DSTAT_SIR;
    EXPECT_EQ(rd(0x0c), 0x84u);
    EXPECT_EQ(rd(0x0c), 0x80u);
    // Storing into the field drives no interrupt line by itself; the level checked below comes
    // from the DSTAT reads that follow.
    s->istat0 |= LSI_ISTAT0_INTF;
    s->dstat = LSI_DSTAT_SIR;
    EXPECT_EQ(rd(0x0c), 0x84u);
    EXPECT_EQ(rd(0x0c), 0x84u);
    EXPECT_EQ(s->pci.irq_state[0], 1);   // INTF holds the line
    wr(0x14, LSI_ISTAT0_INTF);
    EXPECT_EQ(rd(0x14) & LSI_ISTAT0_INTF, 0u);
    // SIR survived the reads made while INTF was set. This is the first read without INTF, so it
    // still returns 0x84 and clears the bit for the next one.
    EXPECT_EQ(rd(0x0c), 0x84u);
    EXPECT_EQ(rd(0x0c), 0x80u);
}

TEST_F(LsiTest, SistIsClearedByItsReadAndDropsTheLine)
{
    // The enable is set before the timer starts, because the event happens during the write to
    // 0x49.
    wr(0x41, LSI_SIST1_GEN);
    wr(0x49, 1);   // the general-purpose timer fires at once
    EXPECT_EQ(s->pci.irq_state[0], 1);
    EXPECT_EQ(rd(0x14) & LSI_ISTAT0_SIP, LSI_ISTAT0_SIP);
    // The first read returns the cause and clears it, which is why SIP and the line are checked
    // before it.
    EXPECT_EQ(rd(0x43), LSI_SIST1_GEN);
    EXPECT_EQ(rd(0x43), 0u);
    EXPECT_EQ(s->pci.irq_state[0], 0);
    EXPECT_EQ(rd(0x14) & LSI_ISTAT0_SIP, 0u);
}

TEST_F(LsiTest, TheLastDspByteStartsScriptsAndTheWindowRepeats)
{
    phys_store_u32(PROG, INT);
    phys_store_u32(PROG + 4, 0x1234);
    for (uint32_t i = 0; i < 3; i++)
        wr(0x2c + i, (PROG >> (8 * i)) & 0xff);
    // The field is examined directly, since a read of 0x0c would add bit 7 and clear the cause.
    EXPECT_EQ(s->dstat, 0);   // not yet
    wr(0x2f, 0);
    EXPECT_EQ(s->dstat, LSI_DSTAT_SIR);
    EXPECT_EQ(rd(0x30, 4), 0x1234u);
    EXPECT_EQ(rd(0x0c), 0x84u);
    // One 32-bit write: bytes in address order, the last one starts it.
    phys_store_u32(PROG + 0x100, INT);
    phys_store_u32(PROG + 0x104, 0x4321);
    wr(0x2c, PROG + 0x100, 4);
    EXPECT_EQ(rd(0x30, 4), 0x4321u);
    // The 1 KiB window repeats the 256 registers; ports read the same.
    EXPECT_EQ(rd(0x104), 7u);
    // 0x304 is three repeats of 0x100 above register 4, whose reset value is 7; 0x130 reaches DSPS
    // at 0x30 in the same way.
    EXPECT_EQ(rd(0x304), 7u);
    EXPECT_EQ(rd(0x130, 4), 0x4321u);
    // An unknown register reads 0 and the process goes on.
    EXPECT_EQ(rd(0x09), 0u);
    EXPECT_EQ(rd(0x49), 0u);
}

TEST_F(LsiTest, SoftResetClearsRegistersButKeepsTargets)
{
    ScsiTarget *t0 = s->targets[0];
    wr(0x34, 0xdeadbeef, 4);
    wr(0x04, 3);
    wr(0x39, 0xff);
    wr(0x14, LSI_ISTAT0_SRST);
    EXPECT_EQ(rd(0x34, 4), 0u);
    // Reset loads defaults rather than zeroing everything: 3 was written here and 7 comes back.
    EXPECT_EQ(rd(0x04), 7u);
    EXPECT_EQ(rd(0x00), 0xc0u);
    EXPECT_EQ(rd(0x39), 0u);
    EXPECT_EQ(rd(0x4a), 0x80u);
    EXPECT_EQ(s->targets[0], t0);
    // Attaching with -1 takes the free ids in order; past 6 nothing is attached.
    std::vector<BlockDevice *> more;
    // SetUp holds id 0, so the free ids are 1 to 6.
    for (int id = 1; id < 7; id++) {
        more.push_back(memdisk::make(64, BLOCK_ERR_REPORT, "", BDRV_TYPE_HD, id));
        EXPECT_EQ(lsi_attach_disk(&s->pci.qdev, more.back(), -1), s->targets[id]) << id;
    }
    EXPECT_EQ(lsi_attach_disk(&s->pci.qdev, more.back(), -1), nullptr);
    EXPECT_EQ(lsi_attach_disk(&s->pci.qdev, more.back(), 7), nullptr);
    // TearDown would destroy these targets but knows nothing of their block devices, so both are
    // released here, target first.
    for (int id = 1; id < 7; id++) {
        s->targets[id]->destroy(s->targets[id]);
        s->targets[id] = nullptr;
        bdrv_destroy_device(more[id - 1]);
        memdisk::forget(id);
    }
}

TEST_F(LsiTest, InquiryThroughSelectionCommandDataStatusAndMessageIn)
{
    bytes(MSGOUT, {0x80});
    // INQUIRY with an allocation length of 36; the product name checked below starts at byte 16 of
    // the reply.
    bytes(CDB, {0x12, 0, 0, 0, 36, 0});
    // The 0xee fill proves two things: the zero status and message bytes were really written, and
    // one-byte moves leave the second byte alone.
    memset(board().ram_host + ST, 0xee, 2);
    memset(board().ram_host + MSGIN, 0xee, 2);
    // Enables the interrupt for SIR, so the final INT raises the line.
    wr(0x39, LSI_DSTAT_SIR);
    // The moves follow the order in which the target changes phase, so reaching the INT shows that
    // each phase came in turn.
    run({SELECT | 0 << 16, 0, MOVE_MO | 1, MSGOUT, MOVE_CMD | 6, CDB, MOVE_DI | 36, BUF,
         MOVE_ST | 1, ST, MOVE_MI | 1, MSGIN, WAIT_DISC, 0, INT, 0x1234});
    EXPECT_EQ(rd(0x30, 4), 0x1234u);
    EXPECT_EQ(s->pci.irq_state[0], 1);
    EXPECT_EQ(std::string((char *)board().ram_host + BUF + 16, 13), "VEXA HARDDISK");
    EXPECT_EQ(at(ST, 2), (std::vector<uint8_t>{0, 0xee}));
    EXPECT_EQ(at(MSGIN, 2), (std::vector<uint8_t>{0, 0xee}));
    EXPECT_EQ(rd(0x0f), 2u);   // disconnected
    // The same program from SCRIPTS RAM.
    memset(board().ram_host + BUF, 0, 64);
    // The INT code differs from the first run, so a stale 0x1234 in DSPS cannot pass for success.
    std::vector<uint32_t> prog = {SELECT | 0 << 16, 0, MOVE_MO | 1, MSGOUT, MOVE_CMD | 6, CDB, MOVE_DI | 36, BUF,
                                  MOVE_ST | 1, ST, MOVE_MI | 1, MSGIN, WAIT_DISC, 0, INT, 0x5678};
    run(prog, SCRIPT_RAM);
    // The program has 16 words, so its last one, the INT code, is word 15 of SCRIPTS RAM.
    EXPECT_EQ(s->script_ram[15], 0x5678u);
    EXPECT_EQ(rd(0x30, 4), 0x5678u);
    EXPECT_EQ(std::string((char *)board().ram_host + BUF + 16, 13), "VEXA HARDDISK");
    // A 20-byte command move sends 16 bytes.
    run({SELECT, 0, MOVE_MO | 1, MSGOUT, MOVE_CMD | 20, CDB, INT, 0x77});
    EXPECT_EQ(rd(0x30, 4), 0x77u);
    // Count and address advance by the 16 bytes moved, not by the 20 requested.
    EXPECT_EQ(s->sbc, 16u);
    EXPECT_EQ(s->ua, CDB + 16);
}

TEST_F(LsiTest, ATaggedReadDisconnectsAndIsReselectedWithIdentifyAndTag)
{
    // Identify, then a simple queue tag message with tag 5. The CDB is a READ(10) of one block at
    // LBA 2.
    bytes(MSGOUT, {0x80, 0x20, 0x05});
    bytes(CDB, {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0});
    run({SELECT | 0 << 16, 0, MOVE_MO | 3, MSGOUT, MOVE_CMD | 10, CDB, MOVE_MI | 2, MSGIN, WAIT_DISC, 0,
         WAIT_RESEL, 0, MOVE_MI | 3, MSGIN2, MOVE_DI | 512, BUF, MOVE_ST | 1, ST, MOVE_MI | 1, MSGIN3, WAIT_DISC, 0,
         INT, 0x5678});
    // Save data pointer followed by disconnect. The script is now parked at WAIT_RESEL with the
    // request queued.
    EXPECT_EQ(at(MSGIN, 2), (std::vector<uint8_t>{0x02, 0x04}));
    EXPECT_EQ(s->waiting, LSI_WAIT_RESELECT);
    EXPECT_EQ(s->queue_used, 1);
    // The tag byte 5 with bit 16 set.
    EXPECT_EQ(s->queue[0].tag, 0x10005u);
    // Completing the disk read reselects the adapter, and the rest of the script runs to its INT
    // from here.
    memdisk::settle();
    EXPECT_EQ(rd(0x30, 4), 0x5678u);
    EXPECT_EQ(at(MSGIN2, 3), (std::vector<uint8_t>{0x80, 0x20, 0x05}));
    EXPECT_EQ(s->queue_used, 0);
    EXPECT_EQ(at(ST, 1), (std::vector<uint8_t>{0}));
    EXPECT_EQ(at(MSGIN3, 1), (std::vector<uint8_t>{0}));
    for (int i : {0, 1, 511})
        EXPECT_EQ(board().ram_host[BUF + i], memdisk::pattern(2, i)) << i;
}

TEST_F(LsiTest, ShortTransferIsAPhaseMismatchOrAJumpThroughPmjad)
{
    // INQUIRY supplies 36 of the 100 bytes asked for. Without ENPMJ the script stops with MA; with
    // it, execution goes to PMJAD2, or to PMJAD1 when PMJCTL is set too. A code of 0 means that no
    // INT ran.
    const struct {
        uint8_t ccntl0;
        uint32_t code;   // DSPS afterwards
        uint8_t sist0;
    } cases[] = {
        {0, 0x0, LSI_SIST0_MA},
        {LSI_CCNTL0_ENPMJ, 0x2222, 0},
        {LSI_CCNTL0_ENPMJ | LSI_CCNTL0_PMJCTL, 0x1111, 0},
    };
    for (auto &c : cases) {
        bytes(MSGOUT, {0x80});
        bytes(CDB, {0x12, 0, 0, 0, 36, 0});
        phys_store_u32(PROG + 0x200, INT);
        phys_store_u32(PROG + 0x204, 0x1111);
        phys_store_u32(PROG + 0x300, INT);
        phys_store_u32(PROG + 0x304, 0x2222);
        wr(0x56, c.ccntl0);
        wr(0xc0, PROG + 0x200, 4);   // PMJAD1
        wr(0xc4, PROG + 0x300, 4);   // PMJAD2
        run({SELECT, 0, MOVE_MO | 1, MSGOUT, MOVE_CMD | 6, CDB, MOVE_DI | 100, BUF, INT, 0x9999});
        EXPECT_EQ(rd(0x42), c.sist0) << (int)c.ccntl0;
        if (c.code)
            EXPECT_EQ(rd(0x30, 4), c.code) << (int)c.ccntl0;
        else
            EXPECT_EQ(rd(0x0c), 0x80u);   // stopped before the INT
        // 100 requested less 36 delivered leaves 64, whichever way the mismatch was handled.
        EXPECT_EQ(s->dbc, 64u);
        // Each case needs a fresh adapter and disk. SetUp also wipes guest memory, so the loop
        // writes messages, CDB and handlers again every time.
        TearDown();
        SetUp();
    }
}

TEST_F(LsiTest, CarryTestsJumpOnTrueAndOnFalse)
{
    uint32_t p = PROG;
    // Each full row is 8 words, or 32 bytes, so p + 32, p + 64 and p + 96 are the starts of rows
    // two to four. The third row's JUMP_IF_CARRY must fall through, since carry is clear; if taken
    // it would land on the 0xbad2 INT at p + 48.
    run({SET_CARRY, 0, JUMP_IF_CARRY, p + 32, INT, 0xbad1, 0, 0,
         CLR_CARRY, 0, JUMP_IF_NO_CARRY, p + 64, INT, 0xbad2, 0, 0,
         JUMP_IF_CARRY, p + 48, JUMP, p + 96, INT, 0xbad3, 0, 0,
         INT, 0x600d});
    EXPECT_EQ(rd(0x30, 4), 0x600du);
}

TEST_F(LsiTest, ZeroWordsEndInAnUnexpectedDisconnect)
{
    wr(0x40, LSI_SIST0_UDC);
    run({0});
    // The engine steps over zero words four bytes at a time and gives up after 10001 of them. That
    // is 40004 bytes, well inside the 0x20000 that SetUp cleared.
    EXPECT_EQ(s->dsp, PROG + 4 * 10001u);
    EXPECT_EQ(rd(0x42), LSI_SIST0_UDC);
    EXPECT_EQ(rd(0x15) & LSI_ISTAT1_SRUN, 0u);
}

TEST_F(LsiTest, PhasesAndModesTheModelLacksRaiseIllegalInstruction)
{
    run({SET_TARGET, 0, INT, 0x1});
    // 0x81 is bit 7 plus the illegal instruction bit; reaching the INT would have given 0x84.
    EXPECT_EQ(rd(0x0c), 0x81u);
    s->sstat1 = 4;   // a phase no target here enters (a loaded state can hold it)
    // The move names phase 4 as well, so it matches the phase just set and is refused for the
    // phase itself, not for a mismatch.
    run({0x04000010, BUF, INT, 0x1});
    EXPECT_EQ(rd(0x0c), 0x81u);
    // Selecting an absent id: a selection timeout; the next move stops.
    run({SELECT | 5 << 16, 0, MOVE_MO | 1, MSGOUT, INT, 0x2});
    // SetUp attaches a disk at id 0 only, so nobody answers at id 5. The plain 0x80 below shows
    // that the INT was not reached.
    EXPECT_EQ(rd(0x43), LSI_SIST1_STO);
    EXPECT_EQ(rd(0x0c), 0x80u);
}

TEST_F(LsiTest, StateRoundTripsAndCraftedLoadsAreRefused)
{
    StateSection *sec = state_section_find("lsiscsi", 0);
    ASSERT_NE(sec, nullptr);
    ASSERT_EQ(sec->opaque, s);
    wr(0x34, 0x01020304, 4);
    wr(0x10, 0xcafe, 4);
    s->script_ram[5] = 0xa5a5a5a5;
    s->msg_len = 2;
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, s);
    stream_flush(f);
    int len;
    const uint8_t *p = stream_memory_data(f, &len);
    std::vector<uint8_t> img(p, p + len);
    stream_close(f);
    // The SCRIPTS RAM is the last 8192 bytes. A change to the saved layout must be carried into
    // this sum and into the crafted offsets below.
    EXPECT_EQ(len, 276 + 16 + 8 + 20 + 18 + 8 + 21 + 56 + 72 + 1 + 8192);
    // The live values are wiped so that the ones checked after the load can come only from the
    // image.
    wr(0x14, LSI_ISTAT0_SRST);
    s->script_ram[5] = 0;
    f = stream_open_memory_read(img.data(), len);
    EXPECT_EQ(sec->handlers.load(f, s, 0), 0);
    stream_close(f);
    EXPECT_EQ(rd(0x34, 4), 0x01020304u);
    EXPECT_EQ(rd(0x10, 4), 0xcafeu);
    EXPECT_EQ(s->script_ram[5], 0xa5a5a5a5u);
    const struct {
        int offset;
        uint32_t value;
    } crafted[] = {{276 + 12, 9}, {276 + 24, 4}};   // msg_len over 8, waiting over 3
    for (auto &c : crafted) {
        std::vector<uint8_t> bad = img;
        // Fields are stored most significant byte first: 9 becomes 0, 0, 0, 9 at offsets 288 to
        // 291.
        for (int i = 0; i < 4; i++)
            bad[c.offset + i] = (uint8_t)(c.value >> (24 - 8 * i));
        // The image holds 0x01020304 for this register, so a 0 after the refused load shows that
        // checking comes before any field is stored.
        wr(0x34, 0, 4);
        f = stream_open_memory_read(bad.data(), len);
        EXPECT_EQ(sec->handlers.load(f, s, 0), -EINVAL) << c.offset;
        stream_close(f);
        EXPECT_EQ(rd(0x34, 4), 0u);   // nothing taken
    }
    f = stream_open_memory_read(img.data(), len);
    // The image is the one that loaded above; the version argument alone makes this fail.
    EXPECT_EQ(sec->handlers.load(f, s, 1), -EINVAL);
    stream_close(f);
}

} // namespace
