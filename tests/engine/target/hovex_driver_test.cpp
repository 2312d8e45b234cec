// The accelerator interface against an in-process fake driver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cpuid.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "engine/hovex.h"
#include "engine_fixture.h"
#include "host/hovex_port.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"
#include "x86/cpu.h"

namespace {

// ---- the fake driver ------------------------------------------------------------------
struct FakeDriver {
    // The tests zero or compare these counters directly; requests goes up on each ioctl, including
    // failed ones.
    int opens = 0, closes = 0, requests = 0;
    bool open_fails = false, setup_fails = false, run_fails = false, phys_fails = false;
    uint32_t version = HOVEX_VERSION;
    HovexInitRecord init = {};
    std::vector<HovexPhysPageRecord> pages;
    // One entry per HOVEX_IOCTL_PAGES_MODIFIED request, holding the page count that was sent.
    std::vector<uint32_t> modified_sent;
    // Plays the guest's execution by editing the record in place. It must be set before a RUN that
    // is meant to succeed, as calling an empty std::function throws.
    std::function<void(HovexCpuRecord *)> on_run;
    // Cancel: a RUN waiting for it returns HOVEX_EXIT_INTERRUPTED.
    std::mutex m;
    std::condition_variable cv;
    // cancelled is guarded by m; running is atomic because the cancelling thread polls it without
    // the lock.
    bool cancelled = false;
    std::atomic<bool> running{false};
};
// The port operations are plain functions with no context argument, so they find the current
// test's driver here. SetUp must set it before anything opens the device.
FakeDriver *fake;

int fake_open(const char *path, uint32_t *error)
{
    fake->opens++;
    EXPECT_STREQ(path, "\\\\.\\hovex");
    if (fake->open_fails) {
        *error = 2;
        // The 2 stored in *error is what ends the "Could not open" message in AttachOutcomes.
        return HOVEX_INVALID_HANDLE;
    }
    // An arbitrary handle, which fake_ioctl checks on each request.
    return 7;
}

bool fake_ioctl(int handle, uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                uint32_t *returned)
{
    EXPECT_EQ(handle, 7);
    fake->requests++;
    switch (code) {
    case HOVEX_IOCTL_VERSION:
        EXPECT_EQ(out_size, 4u);
        memcpy(out, &fake->version, 4);
        *returned = 4;
        return true;
    case HOVEX_IOCTL_SETUP:
        EXPECT_EQ(in_size, sizeof(HovexInitRecord));
        memcpy(&fake->init, in, sizeof fake->init);
        return !fake->setup_fails;
    case HOVEX_SET_PHYS_PAGE: {
        EXPECT_EQ(in_size, sizeof(HovexPhysPageRecord));
        HovexPhysPageRecord r;
        memcpy(&r, in, sizeof r);
        // The record is kept even when the request is made to fail, so a test can still look at
        // what was asked for.
        fake->pages.push_back(r);
        return !fake->phys_fails;
    }
    case HOVEX_IOCTL_PAGES_MODIFIED: {
        EXPECT_EQ(in_size, 4u);
        uint32_t n;
        memcpy(&n, in, 4);
        fake->modified_sent.push_back(n);
        return true;
    }
    case HOVEX_IOCTL_RUN:
        EXPECT_EQ(in_size, sizeof(HovexCpuRecord));
        EXPECT_EQ(out_size, sizeof(HovexCpuRecord));
        // One buffer serves as input and output, so whatever on_run changes in the record is what
        // the caller reads back.
        EXPECT_EQ(in, out);
        // A failing RUN returns before on_run, leaving the record as it was sent.
        if (fake->run_fails)
            return false;
        fake->on_run(static_cast<HovexCpuRecord *>(out));
        *returned = sizeof(HovexCpuRecord);
        return true;
    }
    ADD_FAILURE() << "unknown request " << std::hex << code;
    return false;
}

void fake_cancel(int)
{
    std::lock_guard<std::mutex> lock(fake->m);
    // Set under the mutex so that a RUN between testing its predicate and going to sleep cannot
    // miss the wake-up.
    fake->cancelled = true;
    fake->cv.notify_all();
}

void fake_close(int) { fake->closes++; }

const HovexPortOps fake_ops = {.open = fake_open, .ioctl = fake_ioctl, .cancel = fake_cancel, .close = fake_close};

void dump(GuestCpuState *, FILE *out, int) { fputs("REGISTER DUMP\n", out); }

// ---- fixture --------------------------------------------------------------------------
// A real guest CPU record stands as the only CPU while a test runs.
class Hovex : public EngineTest {
protected:
    FakeDriver driver;
    GuestCpuState *x = nullptr;
    ExecCpuHooks saved_hooks;
    GuestCpuState *saved_first = nullptr;

    void SetUp() override
    {
        // The base SetUp comes first because it works on the test guest, which needs the hooks
        // that are replaced below.
        EngineTest::SetUp();
        fake = &driver;
        saved_hooks = exec_cpu_hooks;
        saved_first = first_cpu;
        // x has another layout than TestCpu, so the engine must be told where its common part
        // lies.
        exec_cpu_hooks.common_offset = offsetof(GuestCpuState, common);
        exec_cpu_hooks.dump_state = dump;
        x = mem_new_zeroed<GuestCpuState>();
        // All-ones is the address of an empty TLB entry. Left at zero, the entries would look like
        // translations of page 0.
        memset(x->common.tlb, 0xff, sizeof x->common.tlb);
        first_cpu = x;
        hovex_port_set(&fake_ops);
        hovex_allowed = 1;
        hovex_ram_block_size = 4 << 20;   // 1024 pages of modified flags
    }
    void TearDown() override
    {
        // Detaching comes first, while the fake operations and x are still in place. The hooks and
        // first_cpu are restored before x is freed and before the base TearDown resets the test
        // guest.
        hovex_detach_for_tests();
        hovex_port_set(nullptr);
        hovex_allowed = 0;
        hovex_ram_block_size = 0;
        executing_cpu = nullptr;
        first_cpu = saved_first;
        exec_cpu_hooks = saved_hooks;
        mem_free(x);
        EngineTest::TearDown();
    }
    // The ASSERT only leaves this helper, not the calling test. Clearing pages removes the
    // communication page's record, so a test sees just the ranges it maps itself.
    void attach()
    {
        ASSERT_EQ(hovex_attach(x), 0);
        driver.pages.clear();
    }
    HovexCpuRecord seen = {};   // the record as the last RUN received it
    // Performs one hovex_cpu_exec with a scripted driver. By default the driver reports empty
    // lists; more may change the record before it goes back.
    int run(uint32_t exit_code, std::function<void(HovexCpuRecord *)> more = nullptr)
    {
        // Captured by value, since on_run outlives this call. seen is copied before any change,
        // the counts are cleared before more so that it can set them, and exit_code is written
        // last so that more cannot override it.
        driver.on_run = [=, this](HovexCpuRecord *r) {
            seen = *r;
            r->flush_count = 0;
            r->modified_count = 0;
            r->update_count = 0;
            if (more)
                more(r);
            r->exit_code = exit_code;
        };
        return hovex_cpu_exec(x);
    }
};

TEST_F(Hovex, AttachOutcomes)
{
    // A refused attach must never open the device, a failed open has nothing to close, and later
    // failures close the handle once. The last row shows that hovex_enabled takes the allowed
    // level, here 2, and not just 1.
    struct Row {
        int allowed;
        bool open_fails;
        uint32_t version;
        bool setup_fails;
        int result;
        const char *err;
        int closes;
    } rows[] = {
        {0, false, HOVEX_VERSION, false, -1, "", 0},
        {1, true, HOVEX_VERSION, false, -1,
         "Could not open '\\\\.\\hovex' - VEXA acceleration layer not activated: 2\n", 0},
        {1, false, 0x10300, false, -1,
         "Version mismatch between hovex module and vexa (00010300 00010400) - disabling hovex use\n", 1},
        {1, false, HOVEX_VERSION, true, -1,
         "Error -1 while initializing VEXA acceleration layer - disabling it for now\n", 1},
        {2, false, HOVEX_VERSION, false, 0, "", 0},
    };
    for (const Row &r : rows) {
        // The successful row is last: the checks after the loop need the device attached, and each
        // row before it leaves the handle invalid for the next one.
        driver.opens = driver.closes = 0;
        driver.open_fails = r.open_fails;
        driver.version = r.version;
        driver.setup_fails = r.setup_fails;
        hovex_allowed = r.allowed;
        x->hovex_enabled = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(hovex_attach(x), r.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_EQ(driver.opens, r.allowed ? 1 : 0);
        EXPECT_EQ(driver.closes, r.closes);
        EXPECT_EQ(x->hovex_enabled, r.result == 0 ? r.allowed : 0);
        EXPECT_EQ(hovex_device.load() != HOVEX_INVALID_HANDLE, r.result == 0);
    }
    // Attached: the driver knows the shared lists and the communication page.
    EXPECT_EQ(driver.init.flush_list, (uintptr_t)hovex_flush_list);
    EXPECT_EQ(driver.init.modified_list, (uintptr_t)hovex_modified_list);
    EXPECT_EQ(driver.init.dirty_bytes, (uintptr_t)ram_dirty_bytes);
    // Exactly one record, because the failed rows never got as far as mapping the page.
    ASSERT_EQ(driver.pages.size(), 1u);
    EXPECT_EQ(driver.pages[0].start, 0xff000000u);
    EXPECT_EQ(driver.pages[0].length, 0x1000u);
    EXPECT_EQ(driver.pages[0].kind, HOVEX_PAGE_COMM);
    EXPECT_EQ(hovex_comm_base, 0xff000001u);
    // A second CPU never reaches the device.
    GuestCpuState *other = mem_new_zeroed<GuestCpuState>();
    // opens was zeroed for the last row and counted 1 there; it must stay at 1.
    EXPECT_EQ(hovex_attach(other), -1);
    EXPECT_EQ(driver.opens, 1);
    mem_free(other);
}

TEST_F(Hovex, GuestSeesTheHostFeatureBits)
{
    // The two words start from opposite extremes. All ones in EDX shows that bits the host lacks
    // are cleared within the mask only; zero in ECX shows that host bits are set within its mask
    // only.
    x->cpuid_1_edx = 0xffffffff;
    x->cpuid_1_ecx = 0;
    attach();
    unsigned a, b, ecx, edx;
    __cpuid(1, a, b, ecx, edx);
    EXPECT_EQ(x->cpuid_1_edx, (0xffffffffu & ~0x7808900u) | (edx & 0x7808900u));
    EXPECT_EQ(x->cpuid_1_ecx, ecx & 0x9u);
}

TEST_F(Hovex, PhysicalRangesCarryTheirPageKind)
{
    attach();
    // Ranges are widened to whole 4 KiB pages: 0x1ff0 + 0x20 ends at 0x2010, so pages 0x1000 and
    // 0x2000 are sent with length 0x2000.
    struct Row {
        uint64_t start;
        uint32_t size, code;
        uint64_t want_start, want_len;
        uint32_t kind;
    } rows[] = {
        {0x100000, 0x20000, 0x40000 | PAGE_CODE_RAM, 0x100000, 0x20000, HOVEX_PAGE_RAM},
        {0xfffe0000, 0x20000, 0x80000 | PAGE_CODE_ROM, 0xfffe0000, 0x20000, HOVEX_PAGE_ROM},
        {0x1234, 0x100, PAGE_CODE_UNASSIGNED, 0x1000, 0x1000, HOVEX_PAGE_OTHER},
        {0x1ff0, 0x20, recording_device_code(), 0x1000, 0x2000, HOVEX_PAGE_OTHER},
        {0xfeedf000, 0x1000, 0x5000 | PAGE_FLAG_ROMDEV, 0xfeedf000, 0x1000, HOVEX_PAGE_OTHER},
        {0xff000000, 0x1000, (uint32_t)hovex_comm_slot, 0xff000000, 0x1000, HOVEX_PAGE_COMM},
    };
    for (const Row &r : rows) {
        hovex_map_phys_range(r.start, r.size, r.code);
        ASSERT_FALSE(driver.pages.empty());
        const HovexPhysPageRecord &p = driver.pages.back();
        EXPECT_EQ(p.start, r.want_start);
        EXPECT_EQ(p.length, r.want_len);
        // The low 12 bits of the code choose the page kind and are stripped, so 0x40000 |
        // PAGE_CODE_RAM is sent as offset 0x40000.
        EXPECT_EQ(p.phys_offset, r.code & ~0xfffu);
        EXPECT_EQ(p.kind, r.kind) << std::hex << r.start;
        EXPECT_EQ(p.reserved, 0u);
    }
    // The physical map passes its changes on.
    map_physical_range(0x200000, 0x1000, PAGE_CODE_UNASSIGNED, 0);
    EXPECT_EQ(driver.pages.back().start, 0x200000u);

    driver.phys_fails = true;
    testing::internal::CaptureStderr();
    // A failure is only reported. The message gives the start after rounding, 0x1000, but the size
    // as it was passed, 0x20.
    hovex_map_phys_range(0x1ff0, 0x20, 0x3000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hovex: HOVEX_SET_PHYS_PAGE error=-1: start_addr=0x0000000000001000 size=0x00000020 "
              "phys_offset=0x00003000\n");
    driver.phys_fails = false;
}

TEST_F(Hovex, RecordRoundTrip)
{
    attach();
    // Distinct values make a swapped or shifted register visible.
    for (int i = 0; i < CPU_NB_REGS; i++)
        x->gpr[i] = 0x1000 + i;
    x->eip = 0x401000;
    x->eflags = 0x202;
    // Selector and base encode the index: SS, index 2, gets 0x10 + 16 + 3 = 0x23 and base 0x200;
    // FS, index 4, gets base 0x400. The checks below rely on these numbers.
    for (int i = 0; i < 6; i++)
        x->seg[i] = {(uint32_t)(0x10 + 8 * i + 3), (target_ulong)(0x100 * i), 0xfffff, DESC_P | DESC_S | DESC_B};
    x->tr = {0x28, 0x7000, 0x67, DESC_P | (11u << 8)};
    x->gdt = {0, 0x8000, 0x3ff, 0};
    x->cr[0] = 0x80000011;
    x->cr[2] = 0xdead;
    x->cr[3] = 0x9000;
    x->cr[4] = 0x200;
    x->dr[0] = 0x1234;
    x->dr[6] = 0xffff0ff0;
    x->dr[7] = 0x400;   // low byte 0: the breakpoints are not handed over
    // The low bits hold CPL 3, which must arrive both as cpl and as user_only.
    x->hidden_flags = 3 | HF_PE;
    x->a20_mask = ~(uint64_t)0;
    x->efer = 0x500;
    // A pending count has to travel with the record and be zero after the run.
    hovex_update_count = 2;

    int r = run(HOVEX_EXIT_EMULATE, [&](HovexCpuRecord *rec) {
        rec->regs[0] = 0xabc;
        rec->rip = 0x402000;
        rec->rflags = 0x3202;
        rec->segs[R_CS].selector = 0x1b;
        rec->segs[R_CS].flags = DESC_P | DESC_S | DESC_CODE;   // 16-bit code now
        // DS drops to base 0, but SS keeps its 0x200, which is enough for HF_ADDSEG.
        rec->segs[R_DS].base = 0;
        rec->cr2 = 0xbeef;
        rec->dr6 = 0x4000;
        rec->cpl = 0;
    });
    EXPECT_EQ(r, 2);

    // The record has room for 16 registers whatever the target; those the target lacks must arrive
    // as 0.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(seen.regs[i], i < CPU_NB_REGS ? 0x1000u + i : 0u) << i;
    EXPECT_EQ(seen.rip, 0x401000u);
    EXPECT_EQ(seen.rflags, 0x202u);
    EXPECT_EQ(seen.segs[R_SS].selector, 0x23);
    EXPECT_EQ(seen.segs[R_FS].base, 0x400u);
    EXPECT_EQ(seen.segs[R_CS].flags, DESC_P | DESC_S | DESC_B);
    EXPECT_EQ(seen.tr.base, 0x7000u);
    EXPECT_EQ(seen.tr.limit, 0x67u);
    EXPECT_EQ(seen.gdt.limit, 0x3ffu);
    EXPECT_EQ(seen.cr0, 0x80000011u);
    EXPECT_EQ(seen.cr3, 0x9000u);
    EXPECT_EQ(seen.efer, 0x500u);
    EXPECT_EQ(seen.cpl, 3);
    EXPECT_EQ(seen.user_only, 1);
    EXPECT_EQ(seen.dr6, 0xffff0ff0u);
    EXPECT_EQ(seen.update_count, 2u);
    EXPECT_EQ(hovex_update_count, 0u);
    // Nothing the program does not fill reaches the driver as anything but 0.
    EXPECT_EQ(seen.dr[0], 0u);
    EXPECT_EQ(seen.dr7, 0u);
    EXPECT_EQ(seen.tsc_offset, 0u);
    EXPECT_EQ(seen.reserved, 0u);
    EXPECT_EQ(seen.segs[0].reserved | seen.segs[0].reserved2 | seen.tr.reserved2, 0u);
    EXPECT_EQ(seen.error_code | seen.exit_code, 0u);
    EXPECT_EQ(seen.next_eip, 0u);

    EXPECT_EQ(x->gpr[0], 0xabcu);
    EXPECT_EQ(x->eip, 0x402000u);
    EXPECT_EQ(x->eflags, 0x3202u);
    EXPECT_EQ(x->seg[R_CS].selector, 0x1bu);
    EXPECT_EQ(x->cr[2], 0xbeefu);
    EXPECT_EQ(x->dr[6], 0x4000u);
    EXPECT_EQ(x->tr.base, 0x7000u);   // in only
    // Hidden flags follow the new state: CPL 0, 16-bit code, 32-bit stack,
    // ADDSEG for the non-zero ES and SS bases, TS... copies from CR0, OSFXSR from CR4.
    EXPECT_EQ(x->hidden_flags & HF_CPL_MASK, 0u);
    // CS came back without DESC_B and SS still has it, so of the three only HF_SS32 may be set.
    EXPECT_EQ(x->hidden_flags & (HF_CS32 | HF_SS32 | HF_CS64), HF_SS32);
    EXPECT_TRUE(x->hidden_flags & HF_OSFXSR);
    EXPECT_TRUE(x->hidden_flags & HF_ADDSEG);
}

TEST_F(Hovex, ExitCodeTable)
{
    attach();
    // Bit 8 marks a software interrupt with the vector in the low byte: 0x0180 gives vector 0x80,
    // the next EIP and no error code. Plain 0x0080 is the same vector as an exception, with the
    // error code and no next EIP. Vector 0 is a real exception and must stay distinct from
    // EXCP_NONE.
    struct Row {
        uint32_t exit_code;
        int result;
        int index;   // exception index afterwards
        int32_t error_code;
        int soft;
        target_ulong next;
    } rows[] = {
        {0x010e, 1, 0x0e, 0, 1, 0x401234},
        {0x0180, 1, 0x80, 0, 1, 0x401234},
        {0x0080, 1, 0x80, 0x6, 0, 0},
        {0x000e, 1, 14, 0x6, 0, 0},
        {0x0000, 1, 0, 0x6, 0, 0},
        {HOVEX_EXIT_INTERRUPTED, 0, EXCP_NONE, 0, 0, 0},
        {HOVEX_EXIT_EMULATE, 2, EXCP_NONE, 0, 0, 0},
    };
    for (const Row &r : rows) {
        // Cleared for each row, or the last two, which must leave these fields alone, would show
        // an earlier row's values.
        x->common.exception_index = EXCP_NONE;
        x->pending_error_code = 0;
        x->pending_soft_int = 0;
        x->pending_next_eip = 0;
        int got = run(r.exit_code, [](HovexCpuRecord *rec) {
            // Both fields are filled for each exit code, so the table tells which of them the
            // program takes.
            rec->error_code = 6;
            rec->next_eip = 0x401234;
        });
        EXPECT_EQ(got, r.result) << std::hex << r.exit_code;
        EXPECT_EQ(x->common.exception_index, r.index) << std::hex << r.exit_code;
        EXPECT_EQ(x->pending_error_code, r.error_code);
        EXPECT_EQ(x->pending_soft_int, r.soft);
        EXPECT_EQ(x->pending_next_eip, r.next);
    }
}

TEST_F(Hovex, SyscallIsPerformedForTheGuest)
{
    attach();
    x->cr[0] = 0x11;
    // Bits 32 to 47 give the kernel CS, 0x10; SS is the next descriptor, 0x10 + 8 = 0x18.
    x->star = 0x0023001000401000ull;   // kernel CS 0x10, 32-bit entry 0x401000
    x->eflags = 0x20202 | RF_MASK;
    x->hidden_flags = 3 | HF_CS32 | HF_SS32;
    int r = run(HOVEX_EXIT_SYSCALL, [](HovexCpuRecord *rec) {
        rec->next_eip = 0x8048123;
        // VM, IF and RF all come back set, so the check below proves that the syscall entry clears
        // them.
        rec->rflags = 0x20202 | RF_MASK;
    });
    EXPECT_EQ(r, 2);
    // The return address goes to ECX, as a 32-bit SYSCALL leaves it for the matching return.
    EXPECT_EQ(x->gpr[R_ECX], 0x8048123u);
    EXPECT_EQ(x->eip, 0x401000u);
    EXPECT_EQ(x->seg[R_CS].selector, 0x10u);
    EXPECT_EQ(x->seg[R_CS].attributes, 0xc09b00u);
    EXPECT_EQ(x->seg[R_SS].selector, 0x18u);
    EXPECT_EQ(x->seg[R_SS].attributes, 0xc09300u);
    EXPECT_EQ(x->seg[R_SS].limit, 0xffffffffu);
    EXPECT_EQ(x->eflags & (IF_MASK | RF_MASK | VM_MASK), 0u);
    EXPECT_EQ(x->hidden_flags & (HF_CPL_MASK | HF_CS32 | HF_SS32), HF_CS32 | HF_SS32);
}

using HovexDeathTest = Hovex;

// A suite name ending in DeathTest makes the framework run it ahead of the others, before their
// threads exist.
TEST_F(HovexDeathTest, UnknownExitCodeOrFailedRunEndsTheProgram)
{
    attach();
    // The statement runs in a child process, so neither its exit nor its changes reach this one.
    // The register dump must precede the message on stderr.
    EXPECT_EXIT(run(0x0400), testing::ExitedWithCode(1), "REGISTER DUMP\nUnsupported return value: 0x400\n");
    driver.run_fails = true;
    // on_run is not reached here, so the 0 passed to run never counts; the failed request itself
    // shows as 0xffffffff.
    EXPECT_EXIT(run(0), testing::ExitedWithCode(1), "Unsupported return value: 0xffffffff\n");
}

TEST_F(Hovex, FlushListOverflowsIntoFlushEverything)
{
    attach();
    EXPECT_EQ(hovex_flush_count, HOVEX_FLUSH_ALL);   // mapping the communication page flushed everything
    hovex_flush_count = 0;
    // Evicted pages are listed for the driver; the 513th means all.
    for (int i = 0; i < 512; i++)
        tlb_evict_page(x, (target_ulong)i << 12);
    // The list is exactly full with 512 entries and still valid; one more page replaces the count
    // by the flush-all value.
    EXPECT_EQ(hovex_flush_count, 512u);
    EXPECT_EQ(hovex_flush_list[3], 0x3000u);
    tlb_evict_page(x, 0x999000);
    EXPECT_EQ(hovex_flush_count, HOVEX_FLUSH_ALL);

    // Only the difference is compared, because mapping and earlier steps flush too.
    int flushes = tlb_flush_count;
    run(HOVEX_EXIT_EMULATE, [&](HovexCpuRecord *rec) { rec->flush_count = HOVEX_FLUSH_ALL; });
    EXPECT_EQ(seen.flush_count, HOVEX_FLUSH_ALL);
    EXPECT_EQ(tlb_flush_count, flushes + 1);   // the whole soft TLB
    // The soft TLB flush that the driver asked for must not be queued back to the driver.
    EXPECT_EQ(hovex_flush_count, 0u);

    // A short list from the driver evicts just those pages.
    tlb_install_page(x, 0x5000, 0x5000, PAGE_READ | PAGE_WRITE, 0, 1);
    tlb_install_page(x, 0x6000, 0x6000, PAGE_READ | PAGE_WRITE, 0, 1);
    tlb_install_page(x, 0x7000, 0x7000, PAGE_READ | PAGE_WRITE, 0, 1);
    hovex_flush_count = 0;
    // The addresses go into the shared list and only the count goes into the record. Page 0x6000
    // lies between the two listed ones and must survive.
    run(HOVEX_EXIT_EMULATE, [](HovexCpuRecord *rec) {
        hovex_flush_list[0] = 0x5000;
        hovex_flush_list[1] = 0x7000;
        rec->flush_count = 2;
    });
    EXPECT_FALSE(tlb_hit(x->common.tlb[0][5].addr_read, 0x5000));
    EXPECT_TRUE(tlb_hit(x->common.tlb[0][6].addr_read, 0x6000));
    EXPECT_FALSE(tlb_hit(x->common.tlb[0][7].addr_read, 0x7000));
    EXPECT_EQ(hovex_flush_count, 0u);
}

TEST_F(Hovex, ModifiedAndUpdateLists)
{
    attach();
    // A page written twice is listed once; the 512th sends the list.
    hovex_note_page_modified(x, 0x5123);
    // 0x5123 and 0x5ff0 both lie in page 0x5000, so the second call adds nothing.
    hovex_note_page_modified(x, 0x5ff0);
    EXPECT_EQ(hovex_modified_count, 1u);
    EXPECT_EQ(hovex_modified_list[0], 0x5000u);
    // Adds pages 1 to 510 after the first, 511 in all: one short of the count that sends the list.
    for (uint32_t p = 1; p < 511; p++)
        hovex_note_page_modified(x, (0x5000 + (p << 12)));
    EXPECT_EQ(hovex_modified_count, 511u);
    EXPECT_TRUE(driver.modified_sent.empty());
    hovex_note_page_modified(x, 0x5000 + (511u << 12));
    ASSERT_EQ(driver.modified_sent, std::vector<uint32_t>{512});
    EXPECT_EQ(hovex_modified_count, 0u);
    // Sending the list also clears the pages' flags; otherwise this page would be taken as already
    // listed and lost to the driver.
    hovex_note_page_modified(x, 0x5000);   // listable again
    EXPECT_EQ(hovex_modified_count, 1u);
    // The flags cover 4 MiB, and this address would index far beyond them, so it must be ignored.
    hovex_note_page_modified(x, 0x7fffffff);   // outside the accelerator RAM
    EXPECT_EQ(hovex_modified_count, 1u);

    // The count goes in with the run and the pages' code is dropped after it.
    run(HOVEX_EXIT_EMULATE, [&](HovexCpuRecord *rec) {
        rec->modified_count = 600;   // more than the list holds: bounded
    });
    // seen was copied before the 600 was written, so it holds the count the program sent.
    EXPECT_EQ(seen.modified_count, 1u);
    EXPECT_EQ(hovex_modified_count, 0u);

    // Only fully dirty pages enter the update list.
    ram_addr_t ram = ram_offset_of_host_ptr(guest_ram);
    // The dirty bytes are indexed by RAM offset, not guest address. The first page has every flag;
    // the second lacks only DIRTY_CODE, and that is enough to keep it out of the list.
    ram_dirty_bytes[(ram >> 12) + 1] = DIRTY_ALL;
    ram_dirty_bytes[(ram >> 12) + 2] = DIRTY_ALL & ~DIRTY_CODE;
    hovex_set_notdirty(x, ram + 0x1000);
    hovex_set_notdirty(x, ram + 0x2000);
    EXPECT_EQ(hovex_update_count, 1u);
    EXPECT_EQ(hovex_update_list[0], ram + 0x1000u);
    // Pretends the list is full, so that the next page has to turn the count into the value for
    // everything.
    hovex_update_count = 512;
    hovex_set_notdirty(x, ram + 0x1000);
    EXPECT_EQ(hovex_update_count, HOVEX_FLUSH_ALL);
}

TEST_F(Hovex, CommunicationPageReflectsIfAndIopl)
{
    attach();
    x->eflags = 0x2 | 0x1 | 0x40;
    executing_cpu = x;
    // 0x3200 is IF (0x200) plus IOPL 3 (0x3000). Only those bits are replaced, so 0x43 becomes
    // 0x3243, and any offset in the page works.
    phys_store_u32(0xff000abc, 0xffffffff & 0x3200);
    EXPECT_EQ(x->eflags, 0x3243u);
    EXPECT_EQ(phys_load_u32(0xff000010), 0x3200u);
    EXPECT_EQ(phys_load_u8(0xff000000), 0u);
    EXPECT_EQ(phys_load_u16(0xff000002), 0u);
    phys_store_u8(0xff000000, 0);
    phys_store_u32(0xff000ffc, 0);
    // Writing 0 clears IF and IOPL and leaves the other flags: 0x3243 becomes 0x43.
    EXPECT_EQ(x->eflags, 0x43u);
    executing_cpu = nullptr;
    EXPECT_EQ(phys_load_u32(0xff000000), 0u);
}

// ---- the guest FPU ----------------------------------------------------------------------
struct alignas(16) FxImage {
    // FXSAVE and FXRSTOR fault on an operand that is not 16-byte aligned, hence the alignas on the
    // struct.
    uint8_t b[512];
};

uint16_t host_fcw(void)
{
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
uint32_t host_mxcsr(void)
{
    uint32_t v;
    __asm__ __volatile__("stmxcsr %0" : "=m"(v));
    return v;
}

TEST_F(Hovex, FpuImageCarriesTheGuestStateBothWays)
{
    attach();
    // This bit chooses the image format used around the run; FsaveImageWithoutFxsr clears it to
    // get the older one.
    ASSERT_TRUE(x->cpuid_1_edx & (1u << 24)) << "host without FXSR";
    x->fpu_control = 0x0c7f;   // round toward zero, all masked
    // With top 5, ST0 is physical register 5 and ST1 is 6. A tag of 1 means empty and 0 valid, so
    // just those two hold values.
    x->fpu_top = 5;
    x->fpu_status = 0x0001;
    memset(x->fpu_tags, 1, 8);
    x->fpu_tags[5] = x->fpu_tags[6] = 0;
    x->fpu_regs[5].d = 1.5L;
    x->fpu_regs[6].d = -2.0L;
    x->mxcsr = 0x7f80;
    memset(x->xmm[7].b, 0x5a, 16);
#if VEXA_TARGET_BITS == 64
    memset(x->xmm[9].b, 0x77, 16);   // beyond what a 32-bit host holds: kept
#endif
    uint32_t mxcsr_before = host_mxcsr();

    FxImage in = {};
    run(HOVEX_EXIT_EMULATE, [&](HovexCpuRecord *) {
        // The image is taken inside the RUN, the one moment when the guest's registers are loaded
        // in the host unit.
        __asm__ __volatile__("fxsave %0" : "=m"(in));
        // The driver's code changes the state: new control word, one pop, XMM7.
        FxImage out = in;
        // Bits 11 to 13 of the status word hold the top, so 6 << 11 means one pop from 5.
        uint16_t fcw = 0x027f, fsw = 6 << 11;
        memcpy(out.b, &fcw, 2);
        memcpy(out.b + 2, &fsw, 2);
        out.b[4] = 1 << 6;
        // The x87 slots start at byte 32, 16 bytes apart and counted from the top, so a pop has to
        // move the value from 48 to 32. XMM registers start at byte 160, which puts XMM7 at 272.
        memcpy(out.b + 32, in.b + 48, 16);   // old ST1 becomes ST0
        memset(out.b + 160 + 16 * 7, 0xa5, 16);
        __asm__ __volatile__("fxrstor %0" : : "m"(out));
    });
    uint16_t fcw, fsw;
    uint32_t mxcsr;
    memcpy(&fcw, in.b, 2);
    memcpy(&fsw, in.b + 2, 2);
    memcpy(&mxcsr, in.b + 24, 4);
    EXPECT_EQ(fcw, 0x0c7f);
    EXPECT_EQ((fsw >> 11) & 7, 5);
    EXPECT_EQ(fsw & 0x00ff, 0x01);
    // The FXSAVE tag byte has one bit per physical register, set when valid, so registers 5 and 6
    // give 0x60.
    EXPECT_EQ(in.b[4], (1 << 5) | (1 << 6));
    long double st0 = 0, st1 = 0;
    // An x87 value is 10 bytes, while long double is padded; zeroing the variable first leaves no
    // stray bytes.
    memcpy(&st0, in.b + 32, 10);
    memcpy(&st1, in.b + 48, 10);
    EXPECT_EQ(st0, 1.5L);
    EXPECT_EQ(st1, -2.0L);
    EXPECT_EQ(mxcsr, 0x7f80u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(in.b[160 + 16 * 7 + i], 0x5a);

    EXPECT_EQ(x->fpu_control, 0x027fu);
    EXPECT_EQ(x->fpu_top, 6u);
    EXPECT_EQ(x->fpu_tags[6], 0);
    EXPECT_EQ(x->fpu_tags[5], 1);
    // Slot 0 with top 6 goes back to physical register 6, so -2.0 stays where it was although its
    // ST number changed.
    EXPECT_EQ(x->fpu_regs[6].d, -2.0L);
    EXPECT_EQ(x->xmm[7].b[0], 0xa5);
#if VEXA_TARGET_BITS == 64
    EXPECT_EQ(x->xmm[9].b[15], 0x77);
#endif
    // The host gets a clean x87 unit in the guest's rounding, and its own MXCSR.
    EXPECT_EQ(host_fcw(), 0x037f);
    EXPECT_EQ(host_mxcsr(), mxcsr_before);
}

TEST_F(Hovex, FsaveImageWithoutFxsr)
{
    attach();
    x->cpuid_1_edx &= ~(1u << 24);
    x->fpu_control = 0x047f;
    x->fpu_top = 7;
    memset(x->fpu_tags, 1, 8);
    x->fpu_tags[7] = 0;
    x->fpu_regs[7].d = 3.25L;
    // The 32-bit FNSAVE image is a 28-byte environment plus eight 10-byte registers, 108 bytes in
    // all.
    uint8_t in[108] = {};
    run(HOVEX_EXIT_EMULATE, [&](HovexCpuRecord *) {
        __asm__ __volatile__("fnsave %0" : "=m"(in));
        // FNSAVE also resets the unit, so the image must be loaded again or the guest's registers
        // would come back empty.
        __asm__ __volatile__("frstor %0" : : "m"(in));
    });
    uint16_t fcw, fsw, ftw;
    memcpy(&fcw, in, 2);
    memcpy(&fsw, in + 4, 2);
    memcpy(&ftw, in + 8, 2);
    EXPECT_EQ(fcw, 0x047f);
    EXPECT_EQ((fsw >> 11) & 7, 7);
    // This format has two bits per physical register, 11 for empty and 00 for valid; register 7
    // owns the top pair, so 0xffff becomes 0x3fff.
    EXPECT_EQ(ftw, 0x3fff);   // physical 7 valid, the rest empty
    long double st0 = 0;
    memcpy(&st0, in + 28, 10);
    EXPECT_EQ(st0, 3.25L);
    EXPECT_EQ(x->fpu_regs[7].d, 3.25L);
    EXPECT_EQ(x->fpu_tags[7], 0);
    EXPECT_EQ(x->fpu_tags[0], 1);
    // The guest's 0x047f rounds down, and those bits (0x0400) join the default 0x037f to give
    // 0x077f.
    EXPECT_EQ(host_fcw(), 0x077f);
}

TEST_F(Hovex, CancelFromAnotherThreadEndsTheRun)
{
    attach();
    driver.on_run = [](HovexCpuRecord *rec) {
        std::unique_lock<std::mutex> lock(fake->m);
        fake->running = true;
        // The predicate covers a cancel that came before the wait, and the time limit turns a lost
        // cancel into a failure instead of a hang.
        bool woke = fake->cv.wait_for(lock, std::chrono::seconds(10), [] { return fake->cancelled; });
        EXPECT_TRUE(woke);
        rec->flush_count = rec->modified_count = rec->update_count = 0;
        rec->exit_code = HOVEX_EXIT_INTERRUPTED;
    };
    std::thread timer([] {
        // Cancelling waits until the RUN has begun, so the test covers a call that is already
        // blocked in the driver.
        while (!fake->running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hovex_cancel_exec();
    });
    EXPECT_EQ(hovex_cpu_exec(x), 0);
    // The thread must be joined before the fixture's driver goes away, because it reaches it
    // through fake.
    timer.join();
    EXPECT_TRUE(driver.cancelled);
}

} // namespace
