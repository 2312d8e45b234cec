// CPU models and the -cpu parser, CPUID leaves, creation, reset, INIT, segment
// cache loads and the register dump.
#include <string>
#include "x86/cc_helper.h"
#include "x86/cpu_init.h"
#include "x86/cpu_list.h"
#include "x86/cpu_model.h"
#include "x86_fixture.h"

namespace {

struct Regs {
    uint32_t a, b, c, d;
};
Regs query(GuestCpuState *cpu, uint32_t leaf, uint32_t sub = 0)
{
    Regs r;
    cpuid_query(cpu, leaf, sub, &r.a, &r.b, &r.c, &r.d);
    return r;
}
std::string vendor_of(const Regs &r)
{
    char s[13];
    memcpy(s, &r.b, 4);
    memcpy(s + 4, &r.d, 4);
    memcpy(s + 8, &r.c, 4);
    s[12] = 0;
    return s;
}

// parse_cpu_model on the fixture CPU with standard error captured.
int parse(GuestCpuState *cpu, const char *model, std::string *err)
{
    testing::internal::CaptureStderr();
    int rc = parse_cpu_model(cpu, model);
    *err = testing::internal::GetCapturedStderr();
    return rc;
}

const char *const default_model = VEXA_TARGET_BITS == 64 ? "vexa64" : "vexa32";

TEST_F(CpuTest, ModelStringErrors)
{
    struct {
        const char *model;
        const char *message;   // nullptr: parses
    } const cases[] = {
        {"nosuchcpu", ""},
        {"", ""},
        {",,", ""},
        {"vexa32,xyz", "feature string `xyz' not in format (+feature|-feature|feature=xyz)\n"},
        {"vexa32,foo=1", "unrecognized feature foo\n"},
        {"vexa32,model=256", "bad numerical value 256\n"},
        {"vexa32,stepping=16", "bad numerical value 16\n"},
        {"vexa32,family=-1", "bad numerical value -1\n"},
        {"vexa32,family=", "bad numerical value \n"},
        {"vexa32,family=6x", "bad numerical value 6x\n"},
        {"vexa32,family=99999999999", "bad numerical value 99999999999\n"},
        {"vexa32,vendor=ABCDEFGHIJK", "vendor string must be 12 chars long\n"},
        {"vexa32,Model=1", "unrecognized feature Model\n"},   // keys are exact
        {"vexa32,,model=255,,stepping=15,", nullptr},
    };
    for (const auto &c : cases) {
        std::string err;
        int rc = parse(cpu, c.model, &err);
        EXPECT_EQ(rc, c.message ? -1 : 0) << c.model;
        EXPECT_EQ(err, c.message ? c.message : "") << c.model;
    }
}

TEST_F(CpuTest, ModelStringOptions)
{
    std::string err;
    ASSERT_EQ(parse(cpu, "vexa32,-hypervisor", &err), 0);
    EXPECT_EQ(cpu->cpuid_1_ecx, 0x1u);
    ASSERT_EQ(parse(cpu, "vexa32", &err), 0);
    EXPECT_EQ(cpu->cpuid_1_ecx, 0x80000001u);

    ASSERT_EQ(parse(cpu, "pentium,+fpu,+nosuch,+svm,-tsc", &err), 0);   // unknown names only reported
    EXPECT_EQ(err, "CPU feature nosuch not found\n");
    EXPECT_EQ(cpu->cpuid_1_edx, 0x008001bfu & ~0x10u);
    EXPECT_EQ(cpu->cpuid_ext_edx, 0x1u);    // "fpu" names a bit in both EDX words
    EXPECT_EQ(cpu->cpuid_ext_ecx, 0x4u);

    struct {
        const char *model;
        uint32_t version;
    } const versions[] = {
        {"vexa32,family=15,model=255,stepping=15", 0xf0fff},
        {"vexa32,family=17,model=2,stepping=3", 0x200f23},
        {"n270", 0x106c2},
        {"486", 0x400},
    };
    for (const auto &v : versions) {
        ASSERT_EQ(parse(cpu, v.model, &err), 0) << v.model;
        EXPECT_EQ(cpu->cpuid_version, v.version) << v.model;
    }

    ASSERT_EQ(parse(cpu, "vexa32,vendor=ABCDEFGHIJKL,model_id=0123456789012345678901234567890123456789012345678xyz",
                    &err), 0);
    EXPECT_EQ(vendor_of(query(cpu, 0)), "ABCDEFGHIJKL");
    EXPECT_EQ(query(cpu, 0).b, 0x44434241u);   // "ABCD" in EBX
    EXPECT_EQ(std::string(cpu->cpuid_model_id, 47), "01234567890123456789012345678901234567890123456");
    EXPECT_EQ(cpu->cpuid_model_id[47], 0);
}

TEST_F(CpuTest, CpuidLeavesOfEachModel)
{
    struct {
        const char *name;
        const char *vendor;
        uint32_t max_leaf, version, edx, ecx, ext_edx, ext_ecx, max_ext;
        const char *brand;
    } const models[] = {
#if VEXA_TARGET_BITS == 64
        {"vexa64", "AuthenticAMD", 2, 0x623, 0x078bfbfd, 0x80000001, 0x2191abfd, 4, 0x8000000a,
         "VEXA Virtual CPU version 0.11.0"},
        {"phenom", "AuthenticAMD", 5, 0x100f23, 0x078bfbfd, 0x80000009, 0x23d1abfd, 4, 0x8000001a,
         "AMD Phenom(tm) 9550 Quad-Core Processor"},
        {"core2duo", "GenuineIntel", 10, 0x6fb, 0x078bfbfd, 0x80000209, 0x20100800, 0, 0x80000008,
         "Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz"},
#endif
        {"vexa32", "GenuineIntel", 2, 0x633, 0x0781abfd, 0x80000001, 0, 0, 0, nullptr},
        {"coreduo", "GenuineIntel", 10, 0x6e8, 0x0789fbff, 0x80000009, 0x00100000, 0, 0x80000008,
         "Genuine Intel(R) CPU           T2600  @ 2.16GHz"},
        {"486", "GenuineIntel", 0, 0x400, 0xb, 0x80000000, 0, 0, 0, nullptr},
        {"pentium", "GenuineIntel", 1, 0x543, 0x008001bf, 0x80000000, 0, 0, 0, nullptr},
        {"pentium2", "GenuineIntel", 2, 0x652, 0x0183fbff, 0x80000000, 0, 0, 0, nullptr},
        {"pentium3", "GenuineIntel", 2, 0x673, 0x0383fbff, 0x80000000, 0, 0, 0, nullptr},
        {"athlon", "AuthenticAMD", 2, 0x623, 0x0783fbff, 0x80000000, 0x01c1a3fd, 0, 0x80000008,
         "VEXA Virtual CPU version 0.11.0"},
        {"n270", "GenuineIntel", 5, 0x106c2, 0x0789fbff, 0x80000209, 0x0191a3fd, 0, 0x8000000a,
         "Intel(R) Atom(TM) CPU N270   @ 1.60GHz"},
    };
    for (const auto &m : models) {
        SCOPED_TRACE(m.name);
        std::string err;
        ASSERT_EQ(parse(cpu, m.name, &err), 0);
        cpu->cpuid_apic_id = 3;
        Regs l0 = query(cpu, 0);
        EXPECT_EQ(l0.a, m.max_leaf);
        EXPECT_EQ(vendor_of(l0), m.vendor);
        if (m.max_leaf == 0) {   // every leaf answers leaf 0
            Regs l1 = query(cpu, 1), e = query(cpu, 0x80000001);
            EXPECT_EQ(memcmp(&l1, &l0, sizeof(l0)), 0);
            EXPECT_EQ(memcmp(&e, &l0, sizeof(l0)), 0);
            continue;
        }
        Regs l1 = query(cpu, 1);
        EXPECT_EQ(l1.a, m.version);
        EXPECT_EQ(l1.b, 0x03000800u);
        EXPECT_EQ(l1.c, m.ecx);
        EXPECT_EQ(l1.d, m.edx);
        // SSE4.1 and SSE4.2 are never offered.
        EXPECT_EQ(l1.c & 0x180000u, 0u);
        Regs top = query(cpu, m.max_leaf), above = query(cpu, m.max_leaf + 1);
        EXPECT_EQ(memcmp(&top, &above, sizeof(top)), 0);
        if (!m.max_ext) {
            Regs e = query(cpu, 0x80000000);
            EXPECT_EQ(memcmp(&e, &top, sizeof(top)), 0);   // extended leaves answer the top basic leaf
            continue;
        }
        Regs e0 = query(cpu, 0x80000000), e1 = query(cpu, 0x80000001);
        EXPECT_EQ(e0.a, m.max_ext);
        EXPECT_EQ(vendor_of(e0), m.vendor);
        EXPECT_EQ(e1.a, m.version);
        EXPECT_EQ(e1.d, m.ext_edx);   // 3DNow! bits reported clear
        EXPECT_EQ(e1.c, m.ext_ecx);
        char brand[49] = {};
        for (int i = 0; i < 3; i++) {
            Regs b = query(cpu, 0x80000002 + i);
            memcpy(brand + 16 * i, &b, 16);
        }
        EXPECT_STREQ(brand, m.brand);
        EXPECT_EQ(query(cpu, 0x80000008).a, (m.ext_edx & (1u << 29)) ? 0x3020u : 0x20u);
        Regs over = query(cpu, m.max_ext + 1);
        EXPECT_EQ(memcmp(&over, &top, sizeof(top)), 0);
    }
}

TEST_F(CpuTest, FixedCpuidLeaves)
{
    std::string err;
    ASSERT_EQ(parse(cpu, "coreduo", &err), 0);
    struct {
        uint32_t leaf, sub;
        Regs r;
    } const cases[] = {
        {2, 0, {1, 0, 0, 0x2c307d}},
        {3, 0, {0, 0, 0, 0}},
        {4, 0, {0x121, 0x1c0003f, 0x3f, 1}},
        {4, 1, {0x122, 0x1c0003f, 0x3f, 1}},
        {4, 2, {0x143, 0x3c0003f, 0xfff, 1}},
        {4, 3, {0, 0, 0, 0}},
        {5, 0, {0, 0, 3, 0}},
        {6, 0, {0, 0, 0, 0}},
        {0x80000005, 0, {0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140}},
        {0x80000006, 0, {0, 0x42004200, 0x02008140, 0}},
        {0x80000007, 0, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Regs r = query(cpu, c.leaf, c.sub);
        EXPECT_EQ(memcmp(&r, &c.r, sizeof(r)), 0) << std::hex << c.leaf << "/" << c.sub;
    }
#if VEXA_TARGET_BITS == 64
    ASSERT_EQ(parse(cpu, "vexa64", &err), 0);
    Regs svm = query(cpu, 0x8000000a), over = query(cpu, 0x80000020), l2 = query(cpu, 2);
    EXPECT_EQ(svm.a, 1u);
    EXPECT_EQ(svm.b, 0x10u);
    EXPECT_EQ(memcmp(&over, &l2, sizeof(l2)), 0);
#endif
}

TEST_F(CpuTest, CpuidHelperWritesZeroExtendedRegisters)
{
    std::string err;
    ASSERT_EQ(parse(cpu, "coreduo", &err), 0);
    cpu->gpr[R_EAX] = (target_ulong)0xffffffff00000004ull;   // leaf: low 32 bits
    cpu->gpr[R_ECX] = 2;
    cpu->gpr[R_EBX] = ~(target_ulong)0;
    cpuid();
    EXPECT_EQ(cpu->gpr[R_EAX], 0x143u);
    EXPECT_EQ(cpu->gpr[R_EBX], 0x3c0003fu);
    EXPECT_EQ(cpu->gpr[R_ECX], 0xfffu);
    EXPECT_EQ(cpu->gpr[R_EDX], 1u);
}

TEST(CpuModelList, ListsEveryModelInTableOrder)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    list_cpu_models(f);
    fclose(f);
    std::string expected = VEXA_TARGET_BITS == 64
                               ? "x86           vexa64\nx86           phenom\nx86         core2duo\n"
                               : "";
    expected += "x86           vexa32\nx86          coreduo\nx86              486\nx86          pentium\n"
                "x86         pentium2\nx86         pentium3\nx86           athlon\nx86             n270\n";
    EXPECT_EQ(std::string(buf, len), expected);
    free(buf);
}

// ---- creation, reset, INIT ----------------------------------------------------------

TEST(CpuCreate, BadModelStringLeavesNothingAttached)
{
    stub_calls = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_x86_cpu("vexa32,family=x"), nullptr);
    EXPECT_EQ(create_x86_cpu("pentium9"), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stub_calls.attach_cpu, 0);
}

TEST(CpuCreate, PowerOnState)
{
    stub_calls = {};
    GuestCpuState *cpu = create_x86_cpu(default_model);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(stub_calls.attach_cpu, 1);
    EXPECT_STREQ(cpu->common.cpu_model_str, default_model);
    EXPECT_EQ(stub_calls.bp_remove_mask, (uint32_t)BP_OWNER_CPU);   // debugger points stay

    const SegDescCache &cs = cpu->seg[R_CS];
    EXPECT_EQ(cs.selector, 0xf000u);
    EXPECT_EQ(cs.base, 0xffff0000u);
    EXPECT_EQ(cs.limit, 0xffffu);
    EXPECT_EQ(cs.attributes, 0x9b00u);
    for (int s : {R_ES, R_SS, R_DS, R_FS, R_GS}) {
        EXPECT_EQ(cpu->seg[s].selector, 0u);
        EXPECT_EQ(cpu->seg[s].base, 0u);
        EXPECT_EQ(cpu->seg[s].limit, 0xffffu);
        EXPECT_EQ(cpu->seg[s].attributes, 0x9300u);
    }
    EXPECT_EQ(cpu->ldt.attributes, 0x8200u);
    EXPECT_EQ(cpu->tr.attributes, 0x8b00u);
    EXPECT_EQ(cpu->gdt.limit, 0xffffu);
    EXPECT_EQ(cpu->idt.limit, 0xffffu);
    EXPECT_EQ(cpu->eip, 0xfff0u);
    EXPECT_EQ(cpu->eflags, 0x2u);
    EXPECT_EQ(cpu->cr[0], 0x60000010u);
    EXPECT_EQ(cpu->dr[6], 0xffff0ff0u);
    EXPECT_EQ(cpu->dr[7], 0x400u);
    EXPECT_EQ(cpu->fpu_control, 0x37fu);
    EXPECT_EQ(cpu->mxcsr, 0x1f80u);
    EXPECT_EQ(cpu->gpr[R_EDX], VEXA_TARGET_BITS == 64 ? 0x623u : 0x633u);
    EXPECT_EQ(cpu->hidden_flags, 0x44u);
    EXPECT_EQ(cpu->hidden_flags2, 1u);
    EXPECT_EQ(cpu->previous_exception, -1);
    EXPECT_EQ(cpu->a20_mask, ~0ull);
    EXPECT_EQ(cpu->smbase, 0x30000u);
    EXPECT_EQ(cpu->pat, 0x0007040600070406ull);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(cpu->fpu_tags[i], 1);
    // A reset clears the registers but keeps what follows the engine block.
    cpu->gpr[R_EBX] = 5;
    cpu->cr[3] = 0x1000;
    cpu->efer = 0x500;
    cpu->common.halted = 1;
    cpu->common.cpu_index = 7;
    cpu->cpuid_apic_id = 2;
    cpu->mtrr_def_type = 0xc06;
    reset_x86_cpu(cpu);
    EXPECT_EQ(cpu->gpr[R_EBX], 0u);
    EXPECT_EQ(cpu->cr[3], 0u);
    EXPECT_EQ(cpu->efer, 0u);
    EXPECT_EQ(cpu->common.halted, 0u);
    EXPECT_EQ(cpu->common.cpu_index, 7);
    EXPECT_EQ(cpu->cpuid_apic_id, 2u);
    EXPECT_EQ(cpu->mtrr_def_type, 0xc06u);
    EXPECT_EQ(cpu->hidden_flags, 0x44u);
    free_x86_cpu(cpu);

    cpu = create_x86_cpu("coreduo");   // family 6 with MCE and MCA: ten banks, CTL all ones
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->mcg_cap, 0x10au);
    EXPECT_EQ(cpu->mcg_ctl, ~0ull);
    ASSERT_NE(cpu->mc_banks, nullptr);
    EXPECT_EQ(cpu->mc_banks[9 * 4], ~0ull);
    EXPECT_EQ(cpu->mc_banks[9 * 4 + 1], 0u);
    free_x86_cpu(cpu);

    cpu = create_x86_cpu("486");   // no machine-check architecture
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->mcg_cap, 0u);
    EXPECT_EQ(cpu->mc_banks, nullptr);
    EXPECT_EQ(cpu->gpr[R_EDX], 0x400u);
    free_x86_cpu(cpu);
}

TEST(CpuCreate, InitKeepsOnlyAPendingSipi)
{
    GuestCpuState *cpu = create_x86_cpu(default_model);
    ASSERT_NE(cpu, nullptr);
    stub_calls = {};
    cpu->eip = 0x1234;
    cpu->common.interrupt_request = INTREQ_INIT | INTREQ_SIPI | INTREQ_HARD;
    handle_cpu_init_signal(cpu);
    EXPECT_EQ(cpu->common.interrupt_request.load(), (uint32_t)INTREQ_SIPI);
    EXPECT_EQ(cpu->eip, 0xfff0u);
    EXPECT_EQ(stub_calls.apic_init, 1);
    cpu->common.interrupt_request = INTREQ_INIT;
    handle_cpu_init_signal(cpu);
    EXPECT_EQ(cpu->common.interrupt_request.load(), 0u);
    free_x86_cpu(cpu);
}

// ---- segment cache loads ----------------------------------------------------------------

TEST_F(CpuTest, SegmentLoadsRecomputeModeFlags)
{
    const uint32_t data32 = 0x9300 | DESC_B, code32 = 0x9b00 | DESC_B;
    // Real mode: ADDSEG after any load.
    load_segment_cache(cpu, R_DS, 0, 0, 0xffff, 0x9300);
    EXPECT_EQ(cpu->hidden_flags & (HF_ADDSEG | HF_CS32 | HF_SS32), HF_ADDSEG);

    // 32-bit protected mode, flat: ADDSEG only while DS, ES or SS has a base.
    cpu->cr[0] = CR0_PE;
    cpu->hidden_flags = HF_PE | HF_ADDSEG;
    load_segment_cache(cpu, R_SS, 0x10, 0, 0xffffffff, data32);
    load_segment_cache(cpu, R_CS, 0x08, 0, 0xffffffff, code32);
    EXPECT_EQ(cpu->hidden_flags, HF_PE | HF_CS32 | HF_SS32);
    load_segment_cache(cpu, R_DS, 0x18, 0x1000, 0xffffffff, data32);
    EXPECT_TRUE(cpu->hidden_flags & HF_ADDSEG);
    load_segment_cache(cpu, R_ES, 0x18, 0x1000, 0xffffffff, data32);
    load_segment_cache(cpu, R_DS, 0x10, 0, 0xffffffff, data32);
    EXPECT_TRUE(cpu->hidden_flags & HF_ADDSEG);   // ES still has a base
    load_segment_cache(cpu, R_ES, 0x10, 0, 0xffffffff, data32);
    EXPECT_FALSE(cpu->hidden_flags & HF_ADDSEG);
    load_segment_cache(cpu, R_FS, 0x18, 0x5000, 0xffffffff, data32);   // FS and GS bases do not count
    EXPECT_FALSE(cpu->hidden_flags & HF_ADDSEG);

    // Virtual-8086 mode and 16-bit code set ADDSEG.
    cpu->eflags = VM_MASK;
    load_segment_cache(cpu, R_DS, 0, 0, 0xffff, 0x9300);
    EXPECT_TRUE(cpu->hidden_flags & HF_ADDSEG);
    cpu->eflags = 0;
    load_segment_cache(cpu, R_CS, 0x08, 0, 0xffff, 0x9b00);
    EXPECT_EQ(cpu->hidden_flags & (HF_CS32 | HF_ADDSEG), HF_ADDSEG);

    // L without LMA: CS32 from D, no CS64.
    load_segment_cache(cpu, R_SS, 0x10, 0, 0xffff, 0x9300);   // 16-bit SS
    load_segment_cache(cpu, R_CS, 0x08, 0, 0xffffffff, 0x9b00 | DESC_L);
    EXPECT_EQ(cpu->hidden_flags & (HF_CS32 | HF_CS64 | HF_SS32), 0u);
#if VEXA_TARGET_BITS == 64
    // Long mode: CS64 with CS32, no ADDSEG whatever the bases; SS32 is SS's own B again.
    cpu->hidden_flags |= HF_LMA;
    load_segment_cache(cpu, R_DS, 0x18, 0x1000, 0xffffffff, data32);
    load_segment_cache(cpu, R_CS, 0x08, 0, 0xffffffff, 0x9b00 | DESC_L);
    EXPECT_EQ(cpu->hidden_flags & (HF_CS32 | HF_CS64 | HF_SS32 | HF_ADDSEG), HF_CS32 | HF_CS64);
    load_segment_cache(cpu, R_CS, 0x08, 0, 0xffffffff, code32);   // compatibility mode
    EXPECT_EQ(cpu->hidden_flags & (HF_CS32 | HF_CS64 | HF_ADDSEG), HF_CS32 | HF_ADDSEG);
#endif
}

TEST_F(CpuTest, FpuStatusWordCarriesTop)
{
    cpu->fpu_top = 5;
    cpu->fpu_status = 0x0041 | 0x3800;   // a stale TOP in fpu_status is ignored
    EXPECT_EQ(fpu_status_word(cpu), 0x2841u);
}

// ---- dump --------------------------------------------------------------------------------

std::string dump(GuestCpuState *cpu, int flags)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    dump_cpu_state(cpu, f, fprintf, flags);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}
int count_of(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

TEST(CpuDump, PowerOnDump)
{
    GuestCpuState *cpu = create_x86_cpu(default_model);
    ASSERT_NE(cpu, nullptr);
    cpu->eflags = 0x2 | CC_Z | CC_C | DF_MASK;
    cpu->cc_op = 4096;   // no code, rotated or not
    std::string s = dump(cpu, DUMP_FPU | DUMP_CCOP);
    const char *const lines[] = {
        "EAX=00000000 EBX=00000000 ECX=00000000 EDX=00000",
        "EIP=0000fff0 EFL=00000443 [D--Z--C] CPL=0 II=0 A20=1 SMM=0 HLT=0\n",
        "ES =0000 00000000 0000ffff 00009300\n",
        "CS =f000 ffff0000 0000ffff 00009b00\n",
        "LDT=0000 00000000 0000ffff 00008200\n",
        "TR =0000 00000000 0000ffff 00008b00\n",
        "GDT=     00000000 0000ffff\n",
        "CR0=60000010 CR2=00000000 CR3=00000000 CR4=00000000\n",
        "DR0=00000000 DR1=00000000 DR2=00000000 DR3=00000000 \nDR6=ffff0ff0 DR7=00000400\n",
        "CCS=00000000 CCD=00000000 CCO=[4096]  \n",
        "FCW=037f FSW=0000 [ST=0] FTW=00 MXCSR=00001f80\n",
        "FPR0=0000000000000000 0000 FPR1=0000000000000000 0000\n",
        "XMM07=00000000000000000000000000000000\n",
    };
    for (const char *l : lines)
        EXPECT_NE(s.find(l), std::string::npos) << l << "\n--- in ---\n" << s;
    EXPECT_EQ(count_of(s, "XMM"), 8);
    cpu->cc_op = CC_OP_SUBL;
    EXPECT_NE(dump(cpu, DUMP_CCOP).find("CCO=SUBL    \n"), std::string::npos);
    cpu->cc_op = CC_OP_ROTATED | CC_OP_SUBL;
    EXPECT_NE(dump(cpu, DUMP_CCOP).find("CCO=ROT:SUBL\n"), std::string::npos);
    EXPECT_EQ(dump(cpu, 0).find("FCW"), std::string::npos);
    free_x86_cpu(cpu);
}

TEST_F(CpuTest, ProtectedModeSegmentLines)
{
    cpu->hidden_flags = HF_PE;
    struct {
        uint32_t attributes;
        const char *text;
    } const cases[] = {
        {0xcf9b00 | DESC_L, " DPL=0 CS64 [-RA]\n"},
        {0xcf9f00, " DPL=0 CS32 [CRA]\n"},
        {0x00fb00, " DPL=3 CS16 [-RA]\n"},
        {0xcff300, " DPL=3 DS   [-WA]\n"},
        {0x009400, " DPL=0 DS16 [E--]\n"},
        {0x008b00, " DPL=0 TSS32-busy\n"},
        {0x008000, " DPL=0 Reserved\n"},
        {0x000b00, "\n"},   // not present: no decoding
    };
    for (const auto &c : cases) {
        SegDescCache sc = {0x10, 0x1000, 0xfffff, c.attributes};
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        dump_segment_cache(cpu, f, fprintf, "DS", &sc);
        fclose(f);
        std::string s(buf, len);
        free(buf);
        EXPECT_EQ(s.substr(0, 29), "DS =0010 00001000 000fffff 00");
        EXPECT_EQ(s.substr(35), c.text) << std::hex << c.attributes;
    }
}

#if VEXA_TARGET_BITS == 64
TEST_F(CpuTest, LongModeDumps)
{
    cpu->hidden_flags = HF_PE | HF_LMA | HF_CS32 | HF_CS64;
    cpu->gpr[15] = 0x123456789abcdef0ull;
    cpu->gdt.base = 0xffff800000001000ull;
    cpu->tr.attributes = 0x8000;   // type 0 in long mode
    std::string s = dump(cpu, DUMP_FPU | DUMP_CCOP);
    EXPECT_NE(s.find("R15=123456789abcdef0\n"), std::string::npos) << s;
    EXPECT_NE(s.find("GDT=     ffff800000001000 00000000\n"), std::string::npos) << s;
    EXPECT_NE(s.find("TR =0000 0000000000000000 00000000 00008000 DPL=0 <hiword>\n"), std::string::npos) << s;
    EXPECT_NE(s.find("CCS=0000000000000000 CCD=0000000000000000 CCO=DYNAMIC \n"), std::string::npos) << s;
    EXPECT_EQ(count_of(s, "XMM"), 16);

    // Compatibility mode: 32-bit registers and 8 XMM, but the 64-bit table lines.
    cpu->hidden_flags &= ~HF_CS64;
    s = dump(cpu, DUMP_FPU);
    EXPECT_NE(s.find("EAX=00000000"), std::string::npos);
    EXPECT_NE(s.find("GDT=     ffff800000001000 00000000\n"), std::string::npos);
    EXPECT_NE(s.find("CR0=00000000 CR2=0000000000000000 CR3="), std::string::npos);
    EXPECT_EQ(count_of(s, "XMM"), 8);
}
#endif

} // namespace
