// The "cpu" state section: round trip of every carried field, the layout
// points that matter (pending interrupt, x87 register formats, machine-check
// tail), the older versions, and crafted sections that must be refused whole.
#include <vector>
#include "engine/debug.h"
#include "vmstate/state_stream.h"
#include "x86/cpu_section.h"
#include "sys_fixture.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Offsets of items in a version-10 section of this build.
constexpr int W = sizeof(target_ulong);
constexpr int OFF_HFLAGS = (CPU_NB_REGS + 2) * W;
constexpr int OFF_FPU_STATUS = OFF_HFLAGS + 4 + 2;
constexpr int OFF_FPU_TAGS = OFF_HFLAGS + 4 + 4;
constexpr int OFF_FORMAT = OFF_HFLAGS + 4 + 6;
constexpr int OFF_FPU_REGS = OFF_HFLAGS + 4 + 8;
constexpr int OFF_SYSENTER = OFF_FPU_REGS + 80 + 10 * (12 + W) + 4;   // ESP, EIP
constexpr int OFF_SMBASE = OFF_SYSENTER + 2 * W + 12 * W + 8 + CPU_NB_REGS * 16 + (W == 8 ? 48 : 0);
constexpr int OFF_PAT = OFF_SMBASE + 4;
constexpr int OFF_HFLAGS2 = OFF_PAT + 8;
constexpr int OFF_SVM = OFF_HFLAGS2 + 4;
constexpr int OFF_MTRR = OFF_SVM + 45;
constexpr int OFF_PENDING = OFF_MTRR + 224;
constexpr int OFF_MCG = OFF_PENDING + 16;

void put_be(Bytes &b, int off, uint64_t v, int len)
{
    for (int i = 0; i < len; i++)
        b[off + i] = (uint8_t)(v >> (8 * (len - 1 - i)));
}
uint64_t get_be(const Bytes &b, int off, int len)
{
    uint64_t v = 0;
    for (int i = 0; i < len; i++)
        v = v << 8 | b[off + i];
    return v;
}

// A version-V section as older builds wrote it, cut from a version-10 one
// whose CPU has no machine-check banks.
Bytes older_section(Bytes b, int version, uint32_t halted)
{
    if (version < 10)
        b.resize(OFF_MCG);
    if (version < 9)
        b.resize(OFF_PENDING);
    if (version < 8)
        b.resize(OFF_MTRR);
    if (version == 5) {
        Bytes h(4);
        put_be(h, 0, halted, 4);
        b.insert(b.begin() + OFF_SVM, h.begin(), h.end());
    }
    if (version < 5)
        b.resize(OFF_PAT);
    if (version < 4)
        b.resize(OFF_SMBASE);
    if (version < 7) {   // SYSENTER_ESP/EIP as be32
        Bytes s(8);
        put_be(s, 0, get_be(b, OFF_SYSENTER, W), 4);
        put_be(s, 4, get_be(b, OFF_SYSENTER + W, W), 4);
        b.erase(b.begin() + OFF_SYSENTER, b.begin() + OFF_SYSENTER + 2 * W);
        b.insert(b.begin() + OFF_SYSENTER, s.begin(), s.end());
    }
    return b;
}
}  // namespace

class CpuSectionTest : public SysTest {
protected:
    GuestCpuState *other = nullptr;
    uint64_t banks_a[MCE_BANKS * 4], banks_b[MCE_BANKS * 4];

    void SetUp() override
    {
        SysTest::SetUp();
        memset(&stub_calls, 0, sizeof(stub_calls));
        // A twin of the fixture's CPU: what the section does not carry is equal.
        other = new GuestCpuState;
        memcpy((void *)other, (const void *)cpu, sizeof(*other));
        memset(banks_a, 0, sizeof(banks_a));
        memset(banks_b, 0, sizeof(banks_b));
    }
    void TearDown() override
    {
        delete other;
        SysTest::TearDown();
    }

    // Every field the section carries, from a seed; DR7 enables nothing.
    static void fill(GuestCpuState *c, uint64_t seed)
    {
        uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (target_ulong &r : c->gpr)
            r = (target_ulong)next();
        c->eip = (target_ulong)next();
        c->eflags = (target_ulong)next() | 2;
        c->hidden_flags = HF_SOFTMMU | HF_PE | HF_CS32 | HF_SS32 | HF_SVME | (uint32_t)(seed & 3);
        c->hidden_flags2 = (uint32_t)(seed & 0xf);
        c->fpu_control = (uint16_t)next();
        c->fpu_status = (uint32_t)next() & 0xc7ff;
        c->fpu_top = (uint32_t)seed & 7;
        for (int i = 0; i < 8; i++) {
            c->fpu_tags[i] = (next() >> 7) & 1;
            c->fpu_regs[i].parts.mantissa = next();
            c->fpu_regs[i].parts.sign_exp = (uint16_t)next();
        }
        for (SegDescCache *sc : {&c->seg[0], &c->seg[1], &c->seg[2], &c->seg[3], &c->seg[4], &c->seg[5], &c->ldt,
                                 &c->tr, &c->gdt, &c->idt})
            *sc = {(uint32_t)next(), (target_ulong)next(), (uint32_t)next(), (uint32_t)next()};
        c->sysenter_cs = (uint32_t)next();
        c->sysenter_esp = (target_ulong)next();
        c->sysenter_eip = (target_ulong)next();
        for (int n : {0, 2, 3, 4})
            c->cr[n] = (target_ulong)next();
        for (target_ulong &r : c->dr)
            r = (target_ulong)next();
        c->dr[7] = 0x400;
        c->a20_mask = ~(uint64_t)(1u << 20);
        c->mxcsr = (uint32_t)next();
        for (XmmReg &r : c->xmm)
            r.q[0] = next(), r.q[1] = next();
#if VEXA_TARGET_BITS == 64
        c->efer = next(), c->star = next(), c->lstar = next();
        c->cstar = next(), c->fmask = next(), c->kernel_gs_base = next();
#endif
        c->smbase = (uint32_t)next();
        c->pat = next();
        c->vm_hsave_pa = next(), c->vmcb_addr = next(), c->tsc_offset = next(), c->svm_intercepts = next();
        c->svm_cr_read_intercepts = (uint16_t)next();
        c->svm_cr_write_intercepts = (uint16_t)next();
        c->svm_dr_read_intercepts = (uint16_t)next();
        c->svm_dr_write_intercepts = (uint16_t)next();
        c->svm_exception_intercepts = (uint32_t)next();
        c->v_tpr = (uint8_t)next();
        c->mtrr_fixed_64k = next();
        for (uint64_t &m : c->mtrr_fixed_16k)
            m = next();
        for (uint64_t &m : c->mtrr_fixed_4k)
            m = next();
        c->mtrr_def_type = next();
        for (auto &m : c->mtrr_var)
            m.base = next(), m.mask = next();
        memset(c->pending_irq_bitmap, 0, sizeof(c->pending_irq_bitmap));
        c->pending_irq_bitmap[seed & 3] = 1ull << (seed % 64);
        c->mp_run_state = (uint32_t)next();
        c->tsc = next();
        if (c->mc_banks) {
            c->mcg_status = next();
            c->mcg_ctl = next();
            for (int i = 0; i < MCE_BANKS * 4; i++)
                c->mc_banks[i] = next();
        }
    }
    static Bytes save(GuestCpuState *c)
    {
        StateStream *f = stream_open_memory();
        save_cpu_section(f, c);
        stream_flush(f);
        int len = 0;
        const uint8_t *data = stream_memory_data(f, &len);
        Bytes b(data, data + len);
        stream_close(f);
        return b;
    }
    static int load(GuestCpuState *c, const Bytes &b, int version)
    {
        StateStream *f = stream_open_memory_read(b.data(), (int)b.size());
        int r = load_cpu_section(f, c, version);
        stream_close(f);
        return r;
    }
    // Byte offset of the first difference in the registers before the engine
    // block, or -1.
    static int first_difference(const GuestCpuState *a, const GuestCpuState *b)
    {
        const uint8_t *pa = (const uint8_t *)a, *pb = (const uint8_t *)b;
        for (size_t i = 0; i < offsetof(GuestCpuState, common); i++)
            if (pa[i] != pb[i])
                return (int)i;
        return -1;
    }
};

TEST_F(CpuSectionTest, RoundTripRestoresEveryCarriedField)
{
    for (GuestCpuState *c : {cpu, other}) {
        c->mcg_cap = 0x100 | MCE_BANKS;
        c->mc_banks = c == cpu ? banks_a : banks_b;
    }
    fill(cpu, 7);
    cpu->pending_irq_bitmap[3] |= 1ull << 60;   // the lowest bit is what travels
    Bytes b = save(cpu);
    EXPECT_EQ((int)b.size(), OFF_MCG + 8 + 16 + MCE_BANKS * 32);
    cpu->pending_irq_bitmap[3] &= ~(1ull << 60);

    ASSERT_EQ(load(other, b, 10), 0);
    EXPECT_EQ(first_difference(cpu, other), -1);
    EXPECT_EQ(memcmp(&cpu->mtrr_fixed_64k, &other->mtrr_fixed_64k,
                     offsetof(GuestCpuState, hovex_enabled) - offsetof(GuestCpuState, mtrr_fixed_64k)),
              0);
    EXPECT_EQ(memcmp(cpu->pending_irq_bitmap, other->pending_irq_bitmap, sizeof(cpu->pending_irq_bitmap)), 0);
    EXPECT_EQ(other->mp_run_state, cpu->mp_run_state);
    EXPECT_EQ(other->mcg_cap, cpu->mcg_cap);
    EXPECT_EQ(other->mcg_status, cpu->mcg_status);
    EXPECT_EQ(other->mcg_ctl, cpu->mcg_ctl);
    EXPECT_EQ(memcmp(banks_a, banks_b, sizeof(banks_a)), 0);
    EXPECT_EQ(save(other), b);
    // The load dropped stale translations.
    EXPECT_EQ(other->common.tlb[0][0].addr_read, ~(target_ulong)0);

    // Without machine-check architecture nothing follows mcg_cap.
    cpu->mcg_cap = 0;
    cpu->mc_banks = nullptr;
    EXPECT_EQ((int)save(cpu).size(), OFF_MCG + 8);
}

TEST_F(CpuSectionTest, PendingInterruptTravelsAsItsNumber)
{
    struct Case {
        int set_word, set_bit;   // -1: empty bitmap
        int32_t saved;
    } cases[] = {{-1, 0, -1}, {0, 0, 0}, {0, 63, 63}, {3, 8, 200}, {3, 63, 255}};
    for (const Case &c : cases) {
        memset(cpu->pending_irq_bitmap, 0, sizeof(cpu->pending_irq_bitmap));
        if (c.set_word >= 0)
            cpu->pending_irq_bitmap[c.set_word] = 1ull << c.set_bit;
        Bytes b = save(cpu);
        EXPECT_EQ((int32_t)get_be(b, OFF_PENDING, 4), c.saved);
        memset(other->pending_irq_bitmap, 0xff, sizeof(other->pending_irq_bitmap));
        ASSERT_EQ(load(other, b, 10), 0);
        EXPECT_EQ(memcmp(cpu->pending_irq_bitmap, other->pending_irq_bitmap, sizeof(cpu->pending_irq_bitmap)), 0)
            << c.saved;
    }
}

TEST_F(CpuSectionTest, CraftedSectionsAreRefusedWhole)
{
    fill(cpu, 3);
    const Bytes good = save(cpu);
    struct Case {
        const char *what;
        int off, len;
        uint64_t value;
    } cases[] = {
        {"pending interrupt 10^9", OFF_PENDING, 4, 1000000000},
        {"pending interrupt 256", OFF_PENDING, 4, 256},
        {"pending interrupt -2", OFF_PENDING, 4, 0xfffffffe},
        {"hidden flags with the TF position", OFF_HFLAGS, 4, HF_PE | 0x100},
        {"hidden flags bit 31", OFF_HFLAGS, 4, 0x80000000u},
        {"hidden_flags2 bit 4", OFF_HFLAGS2, 4, 0x10},
        {"register format 2", OFF_FORMAT, 2, 2},
        {"machine-check banks this CPU lacks", OFF_MCG, 8, 0x10a},
    };
    fill(other, 5);
    GuestCpuState *before = new GuestCpuState;
    memcpy((void *)before, (const void *)other, sizeof(*other));
    for (const Case &c : cases) {
        Bytes b = good;
        put_be(b, c.off, c.value, c.len);
        EXPECT_EQ(load(other, b, 10), -22) << c.what;
        EXPECT_EQ(first_difference(before, other), -1) << c.what;
        EXPECT_EQ(memcmp(before->pending_irq_bitmap, other->pending_irq_bitmap, sizeof(before->pending_irq_bitmap)),
                  0)
            << c.what;
        EXPECT_EQ(other->mtrr_def_type, before->mtrr_def_type) << c.what;
    }
    EXPECT_EQ(stub_calls.bp_remove_mask, 0u);

    // Versions outside 3-10 are refused before anything is read.
    for (int version : {2, 11, -1}) {
        StateStream *f = stream_open_memory_read(good.data(), (int)good.size());
        EXPECT_EQ(load_cpu_section(f, other, version), -22) << version;
        EXPECT_EQ(stream_get_be64(f), get_be(good, 0, 8));
        stream_close(f);
    }
    EXPECT_EQ(first_difference(before, other), -1);
    delete before;
}

TEST_F(CpuSectionTest, OlderVersionsLoadWhatTheyCarry)
{
    fill(cpu, 1);
    const Bytes v10 = save(cpu);
    for (int version = 3; version <= 9; version++) {
        fill(other, 2);
        other->common.halted = 0;
        GuestCpuState *old = new GuestCpuState;
        memcpy((void *)old, (const void *)other, sizeof(*other));
        ASSERT_EQ(load(other, older_section(v10, version, 1), version), 0) << version;

        auto pick = [&](bool carried, auto field) { return carried ? field(cpu) : field(old); };
        EXPECT_EQ(other->gpr[3], cpu->gpr[3]) << version;
        EXPECT_EQ(other->xmm[1].q[1], cpu->xmm[1].q[1]) << version;
        EXPECT_EQ(other->sysenter_esp, version >= 7 ? cpu->sysenter_esp : (uint32_t)cpu->sysenter_esp) << version;
        EXPECT_EQ(other->sysenter_eip, version >= 7 ? cpu->sysenter_eip : (uint32_t)cpu->sysenter_eip) << version;
        EXPECT_EQ(other->smbase, pick(version >= 4, [](GuestCpuState *c) { return c->smbase; })) << version;
        EXPECT_EQ(other->pat, pick(version >= 5, [](GuestCpuState *c) { return c->pat; })) << version;
        EXPECT_EQ(other->hidden_flags2, pick(version >= 5, [](GuestCpuState *c) { return c->hidden_flags2; }));
        EXPECT_EQ(other->vmcb_addr, pick(version >= 5, [](GuestCpuState *c) { return c->vmcb_addr; })) << version;
        EXPECT_EQ(other->v_tpr, pick(version >= 5, [](GuestCpuState *c) { return c->v_tpr; })) << version;
        EXPECT_EQ(other->common.halted, version == 5 ? 1u : 0u) << version;
        EXPECT_EQ(other->mtrr_var[7].mask, pick(version >= 8, [](GuestCpuState *c) { return c->mtrr_var[7].mask; }));
        EXPECT_EQ(other->pending_irq_bitmap[1],
                  pick(version >= 9, [](GuestCpuState *c) { return c->pending_irq_bitmap[1]; }))
            << version;
        EXPECT_EQ(other->tsc, pick(version >= 9, [](GuestCpuState *c) { return c->tsc; })) << version;
        delete old;
    }
}

TEST_F(CpuSectionTest, RegisterFormatOneTakesDoublesOrMmxValues)
{
    struct Case {
        uint16_t tags, status;
        uint64_t value;
        uint64_t mantissa;
        uint16_t sign_exp;
    } cases[] = {
        {0xff, 0x0000, 0x1122334455667788ull, 0x1122334455667788ull, 0xffff},   // MMX: all valid, TOP 0
        {0x7f, 0x0000, 0x3ff0000000000000ull, 0x8000000000000000ull, 0x3fff},   // 1.0
        {0xff, 0x0800, 0xc000000000000000ull, 0x8000000000000000ull, 0xc000},   // -2.0 (TOP 1)
    };
    Bytes v10 = save(cpu);
    for (const Case &c : cases) {
        Bytes b(v10.begin(), v10.begin() + OFF_FPU_REGS);
        put_be(b, OFF_FPU_STATUS, c.status, 2);
        put_be(b, OFF_FPU_TAGS, c.tags, 2);
        put_be(b, OFF_FORMAT, 1, 2);
        for (int i = 0; i < 8; i++)
            for (int k = 7; k >= 0; k--)
                b.push_back((uint8_t)(c.value >> (8 * k)));
        b.insert(b.end(), v10.begin() + OFF_FPU_REGS + 80, v10.end());
        ASSERT_EQ(load(other, b, 10), 0);
        EXPECT_EQ(other->fpu_regs[5].parts.mantissa, c.mantissa) << std::hex << c.value;
        EXPECT_EQ(other->fpu_regs[5].parts.sign_exp, c.sign_exp) << std::hex << c.value;
        EXPECT_EQ(other->fpu_top, (uint32_t)c.status >> 11);
    }
}

TEST_F(CpuSectionTest, DebugRegistersComeBackAsEnginePoints)
{
    cpu->dr[0] = 0x1234;
    cpu->dr[7] = 0x401;   // L0, execute
    ASSERT_EQ(load(other, save(cpu), 10), 0);
    EXPECT_EQ(stub_calls.bp_remove_mask, (uint32_t)BP_OWNER_CPU);
    EXPECT_EQ(sys_stubs.breakpoints, 1);
    ASSERT_NE(other->common.breakpoints, nullptr);
    EXPECT_EQ(other->common.breakpoints->pc, (target_ulong)0x1234);
    EXPECT_EQ(other->common.breakpoints->flags, (uint32_t)BP_OWNER_CPU);
    EXPECT_EQ(other->dr_points[0], other->common.breakpoints);
    EXPECT_EQ(other->common.breakpoints->next, nullptr);
}
