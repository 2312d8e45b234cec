// CPU commands and reports of the monitor on both guest word sizes: the
// selected CPU, the CPU list, NMI and machine-check injection, and the
// page-table reports over a small RAM.
#include "tests/monitor/monitor_test_fixture.h"

#include "engine/exec.h"
#include "engine/exec_cpu.h"
#include "engine/physmem.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"
#include "x86/cpu.h"

#include <gtest/gtest.h>

namespace {

// Runs the CPU commands of the monitor against two hand-built CPU states linked through first_cpu.
// The fixture maps RAM once, then builds new CPU states before each test; the tests set registers,
// page tables or node numbers directly and compare the report with exact text. The same source
// serves both guest word sizes, and PC64 picks the expected text where the width of an address
// shows.
constexpr bool PC64 = VEXA_TARGET_BITS == 64;

struct MonitorCpus : ::testing::Test {
    TestMonitor t;
    GuestCpuState *cpu[2];
    // Two machine-check banks of four words each, in the x86 order control, status, address, misc.
    // Bank 1 therefore starts at index 4.
    uint64_t banks[4 * 2] = {};

    static void SetUpTestSuite()
    {
        // Keeps the mapping to one time per process, even if the suite is set up again.
        static bool mapped;
        if (mapped)
            return;
        mapped = true;
        exec_cpu_hooks.common_offset = offsetof(GuestCpuState, common);
        phys_memory_init();
        map_physical_range(0, 0x400000, allocate_guest_ram(0x400000) | PAGE_CODE_RAM, 0);
    }
    void SetUp() override
    {
        for (int i = 0; i < 2; i++) {
            cpu[i] = mem_new_zeroed<GuestCpuState>();
            cpu[i]->common.cpu_index = i;
            // Lets every address bit through; a zeroed mask would turn each physical address into
            // 0.
            cpu[i]->a20_mask = ~(uint64_t)0;
        }
        cpu[0]->common.next_cpu = cpu[1];
        // The reports show the linear address: 0xf0000 + 0xfff0 = 0xffff0.
        cpu[0]->seg[R_CS].base = 0xf0000;
        cpu[0]->eip = 0xfff0;
        cpu[1]->eip = 0x1234;
        cpu[1]->common.halted = 1;
        // The low byte is the number of banks, 2, and bit 8 says that the global control register
        // exists.
        cpu[1]->mcg_cap = 2 | 0x100;
        cpu[1]->mcg_ctl = ~(uint64_t)0;
        cpu[1]->mc_banks = banks;
        first_cpu = cpu[0];
        // With no CPU selected, the monitor falls back to the first in the list, as the "*" at CPU
        // 0 in the list test shows.
        t.mon->cpu = nullptr;
    }
    void TearDown() override
    {
        first_cpu = nullptr;
        t.mon->cpu = nullptr;
    }
    // Paging on with the directory at 0x10000.
    void page_tables()
    {
        // Clears both the directory at 0x10000 and the page after it, which the reports test uses
        // as table 0, so entries not written later are not present.
        uint8_t zero[0x2000] = {};
        phys_memory_access(0x10000, zero, sizeof(zero), 1);
        // Bit 31 enables paging and bit 0 protected mode.
        cpu[0]->cr[0] = 0x80000001;
        cpu[0]->cr[3] = 0x10000;
    }
};

TEST_F(MonitorCpus, SelectionAndList)
{
    std::string pc0 = PC64 ? " pc=0x00000000000ffff0" : " pc=0x000ffff0";
    std::string pc1 = PC64 ? " pc=0x0000000000001234" : " pc=0x00001234";
    EXPECT_EQ(t.run("info cpus"), "* CPU #0:" + pc0 + "\n  CPU #1:" + pc1 + " (halted)\n");
    EXPECT_EQ(t.run("cpu 3"), "Invalid CPU index\n");
    // The refused index leaves the selection on CPU 0.
    EXPECT_EQ(t.mon->cpu, cpu[0]);
    EXPECT_EQ(t.run("cpu 1"), "");
    EXPECT_EQ(t.run("info cpus"), "  CPU #0:" + pc0 + "\n* CPU #1:" + pc1 + " (halted)\n");
    EXPECT_EQ(t.run("p/x $eip"), "0x1234\n");
    std::string regs = t.run("info registers");
    EXPECT_NE(regs.find("EIP=00001234"), std::string::npos) << regs;     // not in long mode
    EXPECT_NE(regs.find("XMM"), std::string::npos) << "the SSE part is included";
}

TEST_F(MonitorCpus, NmiAndMachineCheck)
{
    t.run("nmi 1");
    EXPECT_EQ(cpu[1]->common.interrupt_request & 0x200, 0x200u);
    EXPECT_EQ(cpu[0]->common.interrupt_request & 0x200, 0u);
    t.run("nmi 7");
    // A corrected error into bank 1 of CPU 1: stored, no interrupt.
    t.run("mce 1 1 0x8000000000000001 0 0x1234 0x5678");
    // Status word of bank 1. Bit 63 marks the entry as valid, and bit 61, uncorrected, is clear.
    EXPECT_EQ(banks[4 + 1], 0x8000000000000001ull);
    EXPECT_EQ(banks[4 + 2], 0x1234u);
    EXPECT_EQ(banks[4 + 3], 0x5678u);
    // CPU 0 has no machine-check capability: nothing happens.
    t.run("mce 0 0 0x8000000000000001 0 0 0");
}

TEST_F(MonitorCpus, PageReports)
{
    EXPECT_EQ(t.run("info tlb"), "PG disabled\n");
    EXPECT_EQ(t.run("info mem"), "PG disabled\n");
    page_tables();
    phys_store_u32(0x10000, 0x11000 | 7);                       // table 0, user and writable
    phys_store_u32(0x11000 + 4 * 1, 0x5000 | 0x7 | 0x20 | 0x40);  // 0x1000: user, write, accessed, dirty
    EXPECT_EQ(t.run("info mem"), "00001000-00002000 00001000 urw\n");
    phys_store_u32(0x11000 + 4 * 3, 0x6000 | 0x1);                // 0x3000: read-only kernel
    // Directory entry 2 covers addresses from 2 * 4 MiB. Bit 0x80 asks for a large page and 0x100
    // makes it global.
    phys_store_u32(0x10000 + 4 * 2, 0x800000 | 0x83 | 0x100);     // 4 MB page at 0x800000
    // Until CR4 allows large pages, entry 2 counts as a pointer to a table at 0x800000. That lies
    // beyond the 4 MiB of RAM, and nothing is listed for it.
    EXPECT_EQ(t.run("info mem"), "00001000-00002000 00001000 urw\n"
                                 "00003000-00004000 00001000 -r-\n");
    cpu[0]->cr[4] = 0x10;                                       // page-size extension
    EXPECT_EQ(t.run("info tlb"), "00001000: 00005000 --DA--UW\n"
                                 "00003000: 00006000 --------\n"
                                 "00800000: 00800000 GP-----W\n");
    EXPECT_EQ(t.run("info mem"), "00001000-00002000 00001000 urw\n"
                                 "00003000-00004000 00001000 -r-\n"
                                 "00800000-00c00000 00400000 -rw\n");
}

TEST_F(MonitorCpus, AcceleratorAndNuma)
{
    EXPECT_EQ(t.run("info hovex"), "hovex support: disabled\n");
    cpu[0]->hovex_enabled = 2;
    EXPECT_EQ(t.run("info hovex"), "hovex support: enabled for user and kernel code\n");
    // Both pointers must be cleared, since a CPU that is still selected would be used even with an
    // empty list.
    first_cpu = nullptr;
    t.mon->cpu = nullptr;
    EXPECT_EQ(t.run("info hovex"), "No cpu initialized yet");
    first_cpu = cpu[0];
    int saved = numa_node_count;
    numa_node_count = 2;
    numa_node_mem[0] = 96ull << 20;
    numa_node_mem[1] = 32ull << 20;
    cpu[1]->common.numa_node = 1;
    EXPECT_EQ(t.run("info numa"), "2 nodes\nnode 0 cpus: 0\nnode 0 size: 96 MB\nnode 1 cpus: 1\nnode 1 size: 32 MB\n");
    numa_node_count = saved;
}

} // namespace
