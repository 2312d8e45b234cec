// The hovex accelerator interface: attaching a CPU to the driver, one RUN
// request with the conversions of the CPU state and the guest FPU around it,
// the shared page lists, the physical map passed to the driver and the
// communication page.
//
// The driver is outside input: counts it hands back are bounded by the lists
// before they are used, and every record sent to it is fully initialised.
#include "engine/hovex.h"
#include <cinttypes>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "engine/block_cache.h"
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "engine/tlb.h"
#include "host/hovex_port.h"
#include "runtime/cutils.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "x86/cpu.h"

// The x87 layer's record of a loaded control word, and the float layer's note
// that the host units' rounding was changed behind it; weak, so that the
// engine alone (its tests) links without them.
void fpu_control_loaded(GuestCpuState *cpu) __attribute__((weak));
void host_round_unknown() __attribute__((weak));

std::atomic<int> hovex_device{HOVEX_INVALID_HANDLE};
GuestCpuState *hovex_cpu;
uint64_t *hovex_flush_list;
uint32_t hovex_flush_count;
uint64_t *hovex_update_list;
uint32_t hovex_update_count;
uint64_t *hovex_modified_list;
uint32_t hovex_modified_count;
uint8_t *hovex_modified_flags;
int hovex_comm_slot = -1;
uint32_t hovex_comm_base;

static size_t modified_pages;   // bytes of hovex_modified_flags

static const uint32_t CPUID_EDX_HOST_BITS = 0x7808900;   // CX8 SEP CMOV MMX FXSR SSE SSE2
static const uint32_t CPUID_ECX_HOST_BITS = 0x9;         // SSE3 MONITOR
static const uint32_t CPUID_FXSR = 1u << 24;
static const uint32_t CPUID_SSE = 1u << 25;

static bool device_request(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size)
{
    uint32_t returned;
    return hovex_port_ioctl(hovex_device.load(), code, in, in_size, out, out_size, &returned);
}

static void close_device(void)
{
    int h = hovex_device.exchange(HOVEX_INVALID_HANDLE);
    hovex_port_close(h);
}

// ---- page lists -----------------------------------------------------------------------
void hovex_flush(GuestCpuState *, int)
{
    if (log_enabled(LOG_INT))
        fprintf(log_file, "hovex_flush:\n");
    hovex_flush_count = HOVEX_FLUSH_ALL;
}

void hovex_flush_page(GuestCpuState *, target_ulong vpage)
{
    if (log_enabled(LOG_INT))
        fprintf(log_file, "hovex_flush_page: addr=" TARGET_ADDR_FMT "\n", vpage);
    if (hovex_flush_count >= (uint32_t)HOVEX_LIST_ENTRIES)
        hovex_flush_count = HOVEX_FLUSH_ALL;
    else
        hovex_flush_list[hovex_flush_count++] = (uint64_t)vpage;
}

void hovex_set_notdirty(GuestCpuState *, uint64_t ram_addr)
{
    if (log_enabled(LOG_INT))
        fprintf(log_file, "hovex_set_notdirty: addr=%08lx\n", (unsigned long)ram_addr);
    if (!ram_page_fully_dirty((ram_addr_t)ram_addr))
        return;
    if (hovex_update_count >= (uint32_t)HOVEX_LIST_ENTRIES)
        hovex_update_count = HOVEX_FLUSH_ALL;
    else
        hovex_update_list[hovex_update_count++] = ram_addr;
}

void hovex_note_page_modified(GuestCpuState *, uint64_t ram_addr)
{
    uint64_t page = ram_addr >> PHYS_PAGE_BITS;
    if (page >= modified_pages || hovex_modified_flags[page])
        return;
    hovex_modified_flags[page] = 1;
    hovex_modified_list[hovex_modified_count++] = ram_addr & ~(uint64_t)PHYS_PAGE_MASK;
    if (hovex_modified_count == (uint32_t)HOVEX_LIST_ENTRIES) {
        uint32_t count = hovex_modified_count;
        device_request(HOVEX_IOCTL_PAGES_MODIFIED, &count, sizeof count, nullptr, 0);
        for (uint32_t i = 0; i < count; i++)
            hovex_modified_flags[hovex_modified_list[i] >> PHYS_PAGE_BITS] = 0;
        hovex_modified_count = 0;
    }
}

void hovex_map_phys_range(phys_addr_t start, uint32_t size, uint32_t code)
{
    HovexPhysPageRecord rec = {};
    rec.start = start & ~(uint64_t)PHYS_PAGE_MASK;
    rec.length = ((start + size + PHYS_PAGE_MASK) & ~(uint64_t)PHYS_PAGE_MASK) - rec.start;
    rec.phys_offset = code & ~PHYS_PAGE_MASK;
    uint32_t low = code & PHYS_PAGE_MASK;
    if (low == PAGE_CODE_RAM)
        rec.kind = HOVEX_PAGE_RAM;
    else if (low == PAGE_CODE_ROM)
        rec.kind = HOVEX_PAGE_ROM;
    else if (hovex_comm_slot >= 0 && low == ((uint32_t)hovex_comm_slot & PHYS_PAGE_MASK))
        rec.kind = HOVEX_PAGE_COMM;
    else
        rec.kind = HOVEX_PAGE_OTHER;
    if (!device_request(HOVEX_SET_PHYS_PAGE, &rec, sizeof rec, nullptr, 0))
        fprintf(stderr,
                "hovex: HOVEX_SET_PHYS_PAGE error=%d: start_addr=0x%016" PRIx64 " size=0x%08lx phys_offset=0x%08lx\n",
                -1, rec.start, (unsigned long)size, (unsigned long)code);
}

// The physical map's hooks carry no CPU: they stand for the one using the driver.
static void map_hook(phys_addr_t start, uint32_t size, uint32_t code) { hovex_map_phys_range(start, size, code); }
static void notdirty_hook(phys_addr_t page) { hovex_set_notdirty(hovex_cpu, page); }
static void modified_hook(ram_addr_t offset) { hovex_note_page_modified(hovex_cpu, offset); }

// ---- communication page ---------------------------------------------------------------------
static const uint32_t COMM_EFLAGS_BITS = 0x3200;   // IF and IOPL

uint32_t hovex_comm_read_u8(void *, phys_addr_t) { return 0; }
uint32_t hovex_comm_read_u16(void *, phys_addr_t) { return 0; }
uint32_t hovex_comm_read_u32(void *, phys_addr_t)
{
    GuestCpuState *cpu = executing_cpu;
    return cpu ? (uint32_t)(cpu->eflags & COMM_EFLAGS_BITS) : 0;
}
void hovex_comm_write_u8(void *, phys_addr_t, uint32_t) {}
void hovex_comm_write_u16(void *, phys_addr_t, uint32_t) {}
void hovex_comm_write_u32(void *, phys_addr_t, uint32_t value)
{
    GuestCpuState *cpu = executing_cpu;
    if (cpu)
        cpu->eflags = (cpu->eflags & ~(target_ulong)COMM_EFLAGS_BITS) | (value & COMM_EFLAGS_BITS);
}

// ---- attach ----------------------------------------------------------------------------------
static void take_host_cpuid_bits(GuestCpuState *cpu)
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid fails (0) when the host has no CPUID instruction.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        ecx = edx = 0;
    cpu->cpuid_1_edx = (cpu->cpuid_1_edx & ~CPUID_EDX_HOST_BITS) | (edx & CPUID_EDX_HOST_BITS);
    cpu->cpuid_1_ecx = (cpu->cpuid_1_ecx & ~CPUID_ECX_HOST_BITS) | (ecx & CPUID_ECX_HOST_BITS);
}

int hovex_attach(GuestCpuState *cpu)
{
    if (hovex_allowed == 0 || hovex_cpu)
        return -1;

    uint32_t error = 0;
    int h = hovex_port_open(HOVEX_DEVICE_PATH, &error);
    if (h == HOVEX_INVALID_HANDLE) {
        fprintf(stderr, "Could not open '%s' - VEXA acceleration layer not activated: %lu\n", HOVEX_DEVICE_PATH,
                (unsigned long)error);
        return -1;
    }
    hovex_device.store(h);

    uint32_t version = 0;
    device_request(HOVEX_IOCTL_VERSION, nullptr, 0, &version, sizeof version);
    if (version != HOVEX_VERSION) {
        fprintf(stderr, "Version mismatch between hovex module and vexa (%08x %08x) - disabling hovex use\n",
                version, HOVEX_VERSION);
        close_device();
        return -1;
    }

    // The lists stay for the life of the process once made.
    if (!hovex_flush_list) {
        hovex_flush_list = static_cast<uint64_t *>(host_pages_alloc(4096));
        hovex_update_list = static_cast<uint64_t *>(host_pages_alloc(4096));
        hovex_modified_list = static_cast<uint64_t *>(host_pages_alloc(4096));
        modified_pages = (size_t)(hovex_ram_block_size >> PHYS_PAGE_BITS);
        hovex_modified_flags = static_cast<uint8_t *>(mem_alloc_zeroed(modified_pages ? modified_pages : 1));
    }

    HovexInitRecord init = {};
    init.ram_block = (uintptr_t)hovex_ram_block;
    init.ram_block_size = hovex_ram_block_size;
    init.dirty_bytes = (uintptr_t)ram_dirty_bytes;
    init.flush_list = (uintptr_t)hovex_flush_list;
    init.update_list = (uintptr_t)hovex_update_list;
    init.modified_list = (uintptr_t)hovex_modified_list;
    if (!device_request(HOVEX_IOCTL_SETUP, &init, sizeof init, nullptr, 0)) {
        fprintf(stderr, "Error %d while initializing VEXA acceleration layer - disabling it for now\n", -1);
        close_device();
        return -1;
    }

    // Guest code now runs on the host CPU: it sees the host's features.
    take_host_cpuid_bits(cpu);

    cpu->hovex_enabled = hovex_allowed;
    hovex_flush_count = 0;
    hovex_update_count = 0;
    hovex_modified_count = 0;
    hovex_comm_base = 0xff000001;
    hovex_cpu = cpu;
    phys_mem_hooks.hovex_map_phys_range = map_hook;
    phys_mem_hooks.hovex_set_notdirty = notdirty_hook;
    phys_mem_hooks.hovex_note_page_modified = modified_hook;

    static IoMemReadFn *const comm_read[3] = {hovex_comm_read_u8, hovex_comm_read_u16, hovex_comm_read_u32};
    static IoMemWriteFn *const comm_write[3] = {hovex_comm_write_u8, hovex_comm_write_u16, hovex_comm_write_u32};
    hovex_comm_slot = register_io_slot(comm_read, comm_write, nullptr);
    map_physical_range(HOVEX_COMM_PAGE, 0x1000, (uint32_t)hovex_comm_slot, 0);
    return 0;
}

void hovex_cancel_exec(void) { hovex_port_cancel(hovex_device.load()); }

void hovex_detach_for_tests(void)
{
    if (hovex_comm_slot >= 0) {
        map_physical_range(HOVEX_COMM_PAGE, 0x1000, PAGE_CODE_UNASSIGNED, 0);
        release_io_slot(hovex_comm_slot);
    }
    phys_mem_hooks.hovex_map_phys_range = nullptr;
    phys_mem_hooks.hovex_set_notdirty = nullptr;
    phys_mem_hooks.hovex_note_page_modified = nullptr;
    close_device();
    hovex_comm_slot = -1;
    hovex_comm_base = 0;
    hovex_cpu = nullptr;
    hovex_flush_count = hovex_update_count = hovex_modified_count = 0;
    if (hovex_modified_flags)
        memset(hovex_modified_flags, 0, modified_pages ? modified_pages : 1);
}

// ---- the CPU record ---------------------------------------------------------------------------
static void put_segment(HovexSegment *s, const SegDescCache *c)
{
    s->selector = (uint16_t)c->selector;
    s->flags = c->attributes;
    s->base = (uint64_t)c->base;
    s->limit = c->limit;
}

static void get_segment(SegDescCache *c, const HovexSegment *s)
{
    c->selector = s->selector;
    c->attributes = s->flags;
    c->base = (target_ulong)s->base;
    c->limit = s->limit;
}

static void fill_record(GuestCpuState *cpu, HovexCpuRecord *r)
{
    for (int i = 0; i < CPU_NB_REGS; i++)
        r->regs[i] = (uint64_t)cpu->gpr[i];
    r->rip = (uint64_t)cpu->eip;
    r->rflags = (uint64_t)cpu->eflags;
    for (int i = 0; i < 6; i++)
        put_segment(&r->segs[i], &cpu->seg[i]);
    put_segment(&r->ldt, &cpu->ldt);
    put_segment(&r->tr, &cpu->tr);
    put_segment(&r->gdt, &cpu->gdt);
    put_segment(&r->idt, &cpu->idt);
    r->cr0 = cpu->cr[0];
    r->cr2 = cpu->cr[2];
    r->cr3 = cpu->cr[3];
    r->cr4 = cpu->cr[4];
    r->a20_mask = cpu->a20_mask;
    r->sysenter_cs = cpu->sysenter_cs;
    r->sysenter_esp = cpu->sysenter_esp;
    r->sysenter_eip = cpu->sysenter_eip;
    r->efer = cpu->efer;
    r->star = cpu->star;
#if VEXA_TARGET_BITS == 64
    r->lstar = cpu->lstar;
    r->cstar = cpu->cstar;
    r->fmask = cpu->fmask;
    r->kernel_gs_base = cpu->kernel_gs_base;
#endif
    r->tsc_offset = 0;
    if (cpu->dr[7] & 0xff) {
        for (int i = 0; i < 4; i++)
            r->dr[i] = cpu->dr[i];
        r->dr7 = cpu->dr[7];
    }
    r->dr6 = cpu->dr[6];
    r->cpl = (uint8_t)(cpu->hidden_flags & HF_CPL_MASK);
    r->user_only = cpu->hovex_enabled == 1;
    r->flush_count = hovex_flush_count;

    r->update_count = hovex_update_count;
    hovex_update_count = 0;
    r->modified_count = hovex_modified_count;
    for (uint32_t i = 0; i < hovex_modified_count; i++) {
        uint64_t page = hovex_modified_list[i] >> PHYS_PAGE_BITS;
        if (page < modified_pages)
            hovex_modified_flags[page] = 0;
    }
    hovex_modified_count = 0;
}

static void read_back_record(GuestCpuState *cpu, const HovexCpuRecord *r)
{
    for (int i = 0; i < CPU_NB_REGS; i++)
        cpu->gpr[i] = (target_ulong)r->regs[i];
    cpu->eip = (target_ulong)r->rip;
    cpu->eflags = (target_ulong)r->rflags;
    for (int i = 0; i < 6; i++)
        get_segment(&cpu->seg[i], &r->segs[i]);
    get_segment(&cpu->ldt, &r->ldt);
    cpu->hidden_flags = (cpu->hidden_flags & ~HF_CPL_MASK) | (r->cpl & HF_CPL_MASK);
    cpu->cr[0] = (target_ulong)r->cr0;
    cpu->cr[2] = (target_ulong)r->cr2;
    cpu->cr[3] = (target_ulong)r->cr3;
    cpu->cr[4] = (target_ulong)r->cr4;
    cpu->dr[6] = (target_ulong)r->dr6;
#if VEXA_TARGET_BITS == 64
    cpu->kernel_gs_base = r->kernel_gs_base;
#endif
}

// Hidden flags that follow from the segments and control registers.
static void recompute_hidden_flags(GuestCpuState *cpu)
{
    uint32_t hf = cpu->hidden_flags;
    if ((hf & HF_LMA) && (cpu->seg[R_CS].attributes & DESC_L)) {
        hf |= HF_CS32 | HF_SS32 | HF_CS64;
        hf &= ~HF_ADDSEG;
    } else {
        bool was_cs32 = hf & HF_CS32;
        hf &= ~(HF_CS32 | HF_SS32 | HF_CS64 | HF_ADDSEG);
        if (cpu->seg[R_CS].attributes & DESC_B)
            hf |= HF_CS32;
        if (cpu->seg[R_SS].attributes & DESC_B)
            hf |= HF_SS32;
        if (!(cpu->cr[0] & CR0_PE) || (cpu->eflags & VM_MASK) || !was_cs32)
            hf |= HF_ADDSEG;
        else if (cpu->seg[R_DS].base || cpu->seg[R_ES].base || cpu->seg[R_SS].base)
            hf |= HF_ADDSEG;
    }
    hf = (hf & ~(HF_MP | HF_EM | HF_TS)) | (uint32_t)((cpu->cr[0] & 0xe) << 8);   // CR0 bits 1-3 to 9-11
    hf = (hf & ~HF_OSFXSR) | ((cpu->cr[4] & 0x200) ? HF_OSFXSR : 0);
    cpu->hidden_flags = hf;
}

// ---- the guest FPU on the host FPU ---------------------------------------------------------------
static uint32_t host_mxcsr_mask(void)
{
    static uint32_t mask;
    if (!mask) {
        alignas(16) uint8_t image[512] = {};
        __asm__ __volatile__("fxsave %0" : "=m"(image));
        memcpy(&mask, image + 28, 4);
        if (!mask)
            mask = 0xffbf;   // processors that leave the field 0
    }
    return mask;
}

static void put16(uint8_t *p, uint32_t v) { memcpy(p, &v, 2); }
static uint32_t get16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// FXSAVE layout: control 0, status 2, abridged tags 4, MXCSR 24, its mask 28,
// ST(i) at 32 + 16 i, XMM(i) at 160 + 16 i.
static void build_fxsave_image(const GuestCpuState *cpu, uint8_t *image, bool sse)
{
    memset(image, 0, 512);
    put16(image, cpu->fpu_control);
    put16(image + 2, fpu_status_word(cpu));
    image[4] = (uint8_t)fpu_abridged_tags(cpu);
    for (int i = 0; i < 8; i++)
        memcpy(image + 32 + 16 * i, cpu->fpu_regs[(cpu->fpu_top + i) & 7].raw, 10);
    uint32_t mxcsr = 0x1f80, mask = 0xffff;
    if (sse) {
        mxcsr = cpu->mxcsr & host_mxcsr_mask();   // a reserved bit would fault the load
        for (int i = 0; i < CPU_NB_REGS; i++)
            memcpy(image + 160 + 16 * i, cpu->xmm[i].b, 16);
    }
    memcpy(image + 24, &mxcsr, 4);
    memcpy(image + 28, &mask, 4);
}

static void read_fxsave_image(GuestCpuState *cpu, const uint8_t *image, bool sse)
{
    cpu->fpu_control = get16(image);
    uint32_t sw = get16(image + 2);
    cpu->fpu_top = (sw >> 11) & 7;
    cpu->fpu_status = sw & ~0x3800u;
    for (int i = 0; i < 8; i++)
        cpu->fpu_tags[i] = (image[4] >> i) & 1 ? 0 : 1;
    for (int i = 0; i < 8; i++)
        memcpy(cpu->fpu_regs[(cpu->fpu_top + i) & 7].raw, image + 32 + 16 * i, 10);
    if (sse) {
        memcpy(&cpu->mxcsr, image + 24, 4);
        for (int i = 0; i < CPU_NB_REGS; i++)
            memcpy(cpu->xmm[i].b, image + 160 + 16 * i, 16);
    }
}

// FSAVE layout: control 0, status 4, full tags 8 (3 empty), ST(i) at 28 + 10 i.
static void build_fsave_image(const GuestCpuState *cpu, uint8_t *image)
{
    memset(image, 0, 108);
    put16(image, cpu->fpu_control);
    put16(image + 4, fpu_status_word(cpu));
    uint32_t tags = 0;
    for (int i = 0; i < 8; i++)
        if (cpu->fpu_tags[i])
            tags |= 3u << (2 * i);
    put16(image + 8, tags);
    for (int i = 0; i < 8; i++)
        memcpy(image + 28 + 10 * i, cpu->fpu_regs[(cpu->fpu_top + i) & 7].raw, 10);
}

static void read_fsave_image(GuestCpuState *cpu, const uint8_t *image)
{
    cpu->fpu_control = get16(image);
    uint32_t sw = get16(image + 4);
    cpu->fpu_top = (sw >> 11) & 7;
    cpu->fpu_status = sw & ~0x3800u;
    uint32_t tags = get16(image + 8);
    for (int i = 0; i < 8; i++)
        cpu->fpu_tags[i] = ((tags >> (2 * i)) & 3) == 3;
    for (int i = 0; i < 8; i++)
        memcpy(cpu->fpu_regs[(cpu->fpu_top + i) & 7].raw, image + 28 + 10 * i, 10);
}

// RUN with the guest FPU loaded into the host's; the host gets back a clean
// x87 unit in the guest's rounding and its own MXCSR (the program's SSE
// arithmetic must not run in the guest's modes).
static bool run_with_guest_fpu(GuestCpuState *cpu, HovexCpuRecord *rec)
{
    bool fxsr = cpu->cpuid_1_edx & CPUID_FXSR;
    bool sse = fxsr && (cpu->cpuid_1_edx & CPUID_SSE);
    alignas(16) uint8_t image[512];
    uint32_t host_mxcsr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(host_mxcsr));
    if (fxsr) {
        build_fxsave_image(cpu, image, sse);
        __asm__ __volatile__("fxrstor %0" : : "m"(image));
    } else {
        build_fsave_image(cpu, image);
        __asm__ __volatile__("frstor %0" : : "m"(image));
    }
    bool ok = device_request(HOVEX_IOCTL_RUN, rec, sizeof *rec, rec, sizeof *rec);
    if (fxsr) {
        __asm__ __volatile__("fxsave %0" : "=m"(image));
        read_fxsave_image(cpu, image, sse);
    } else {
        __asm__ __volatile__("fnsave %0" : "=m"(image));
        read_fsave_image(cpu, image);
    }
    uint16_t cw = (uint16_t)((cpu->fpu_control & 0xc00) | 0x37f);
    __asm__ __volatile__("fninit\n\tfldcw %0" : : "m"(cw));
    __asm__ __volatile__("ldmxcsr %0" : : "m"(host_mxcsr));
    if (host_round_unknown)
        host_round_unknown();
    if (fpu_control_loaded)
        fpu_control_loaded(cpu);
    return ok;
}

// ---- RUN ---------------------------------------------------------------------------------------
static void dump_registers(GuestCpuState *cpu, FILE *out)
{
    if (exec_cpu_hooks.dump_state)
        exec_cpu_hooks.dump_state(cpu, out, 0);
}

static void dump_to_log(GuestCpuState *cpu)
{
    if (log_enabled(LOG_INT))
        dump_registers(cpu, log_file);
}

static void load_flat_segment(GuestCpuState *cpu, int n, uint32_t selector, uint32_t flags)
{
    SegDescCache *c = &cpu->seg[n];
    c->selector = selector;
    c->base = 0;
    c->limit = 0xffffffff;
    c->attributes = flags;
}

// SYSCALL on behalf of the guest, returning to next_eip.
static void perform_syscall(GuestCpuState *cpu, uint64_t next_eip)
{
    uint32_t selector = (uint32_t)(cpu->star >> 32) & 0xffff;
    bool was_64 = cpu->hidden_flags & HF_CS64;
    cpu->hidden_flags &= ~HF_CPL_MASK;
    load_flat_segment(cpu, R_SS, (selector + 8) & 0xfffc, 0xc09300);
#if VEXA_TARGET_BITS == 64
    if (cpu->hidden_flags & HF_LMA) {
        cpu->gpr[R_ECX] = next_eip;
        cpu->gpr[11] = cpu->eflags;
        load_flat_segment(cpu, R_CS, selector & 0xfffc, 0xa09b00);
        cpu->eflags &= ~cpu->fmask;
        cpu->eip = was_64 ? cpu->lstar : cpu->cstar;
        recompute_hidden_flags(cpu);
        return;
    }
#endif
    (void)was_64;
    cpu->gpr[R_ECX] = (uint32_t)next_eip;
    load_flat_segment(cpu, R_CS, selector & 0xfffc, 0xc09b00);
    cpu->eflags &= ~(target_ulong)(IF_MASK | RF_MASK | VM_MASK);
    cpu->eip = (uint32_t)cpu->star;
    recompute_hidden_flags(cpu);
}

int hovex_cpu_exec(GuestCpuState *cpu)
{
    if (log_enabled(LOG_INT)) {
        fprintf(log_file, "hovex: cpu_exec: enter\n");
        dump_registers(cpu, log_file);
    }
    HovexCpuRecord rec = {};
    fill_record(cpu, &rec);
    bool ok = run_with_guest_fpu(cpu, &rec);
    uint32_t r = ok ? rec.exit_code : 0xffffffffu;
    read_back_record(cpu, &rec);

    if (rec.flush_count > (uint32_t)HOVEX_LIST_ENTRIES) {
        tlb_evict_all(cpu, 1);
    } else {
        // Evicting re-lists the page: work from a copy of the driver's list.
        uint64_t pages[HOVEX_LIST_ENTRIES];
        uint32_t n = rec.flush_count;
        memcpy(pages, hovex_flush_list, n * sizeof pages[0]);
        for (uint32_t i = 0; i < n; i++)
            tlb_evict_page(cpu, (target_ulong)pages[i]);
    }
    hovex_flush_count = 0;
    if (rec.update_count)
        tlb_refresh_notdirty(cpu);
    // Code the guest changed natively is dropped.
    uint32_t modified = rec.modified_count < (uint32_t)HOVEX_LIST_ENTRIES ? rec.modified_count
                                                                          : (uint32_t)HOVEX_LIST_ENTRIES;
    for (uint32_t i = 0; i < modified; i++) {
        uint64_t page = hovex_modified_list[i] & ~(uint64_t)PHYS_PAGE_MASK;
        invalidate_code_range(page, page + 4096, 0);
    }
    recompute_hidden_flags(cpu);

    if (log_enabled(LOG_INT))
        fprintf(log_file, "hovex: hovex_cpu_exec: ret=0x%x\n", r);
    if (r == HOVEX_EXIT_SYSCALL) {
        perform_syscall(cpu, rec.next_eip);
        return 2;
    }
    if ((r & 0xff00) == HOVEX_EXIT_SOFT_INT) {
        cpu->common.exception_index = (int32_t)(r & 0xff);
        cpu->pending_error_code = 0;
        cpu->pending_soft_int = 1;
        cpu->pending_next_eip = (target_ulong)rec.next_eip;
        if (log_enabled(LOG_INT)) {
            fprintf(log_file, "hovex: interrupt v=%02x:\n", r & 0xff);
            dump_registers(cpu, log_file);
        }
        return 1;
    }
    if ((r & 0xff00) == HOVEX_EXIT_EXCEPTION) {
        cpu->common.exception_index = (int32_t)(r & 0xff);
        cpu->pending_error_code = (int32_t)rec.error_code;
        cpu->pending_soft_int = 0;
        cpu->pending_next_eip = 0;
        if (log_enabled(LOG_INT)) {
            fprintf(log_file, "hovex: exception v=%02x e=%04x:\n", r & 0xff, rec.error_code);
            dump_registers(cpu, log_file);
        }
        return 1;
    }
    if (r == HOVEX_EXIT_INTERRUPTED) {
        dump_to_log(cpu);
        return 0;
    }
    if (r == HOVEX_EXIT_EMULATE) {
        dump_to_log(cpu);
        return 2;
    }
    dump_registers(cpu, stderr);
    fprintf(stderr, "Unsupported return value: 0x%x\n", r);
    exit(1);
}
