/*
 * Runs a short 32-bit snippet on the host CPU and in the bare machine, then compares what each
 * left behind. The host side calls a code page holding an entry stub, the snippet and an exit
 * stub, which pass registers and vectors through the file-level variables. The emulated side gets
 * a copy of that page, with a UD2 where the exit stub began, at the same virtual addresses, so
 * pointers in registers or on the stack agree. setup must come first, since it maps the pages and
 * fixes entry_len. The pages and variables are shared by successive runs, so runs cannot overlap.
 */
#include "diff_runner.h"
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include "bare_machine.h"
#include "engine/physmem.h"

namespace {

const uint32_t SCRATCH_BYTES = 0x2000;    // two pages: data, then the stack
// Entry stub, snippet and exit stub must fit in this together. The stubs take 197 and 193 bytes.
const uint32_t CODE_BYTES = 0x2000;
const uint32_t PHYS_CODE = 0x200000, PHYS_SCRATCH = 0x210000;

uint8_t *code_page, *scratch;             // host mappings, page aligned
DiffRegs native_in, native_out;
DiffVec vec_in, vec_out;                  // native vector state before and after
// Kept at fixed addresses because after the snippet no register, ESP included, still belongs to
// the host.
uint32_t host_esp, host_mxcsr;
uint32_t entry_len;                       // bytes before the snippet

void put8(uint8_t *&p, uint8_t v) { *p++ = v; }
void put32(uint8_t *&p, uint32_t v) { memcpy(p, &v, 4); p += 4; }
// The stubs hold 32-bit absolute addresses, so this relies on the process being 32-bit.
uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

// Writes the entry stub once. It embeds the addresses of native_in and vec_in, so later runs just
// refill those two variables.
void setup()
{
    // code_page doubles as the mark that setup has run.
    if (code_page)
        return;
    code_page = (uint8_t *)mmap(nullptr, CODE_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    scratch = (uint8_t *)mmap(nullptr, SCRATCH_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Entry: save the host registers and flags, load the snippet's.
    uint8_t *p = code_page;
    put8(p, 0x60);                                   // pushad
    put8(p, 0x9c);                                   // pushfd
    put8(p, 0x89); put8(p, 0x25); put32(p, addr(&host_esp));          // mov [host_esp], esp
    put8(p, 0x0f); put8(p, 0xae); put8(p, 0x1d); put32(p, addr(&host_mxcsr));    // stmxcsr
    put8(p, 0x0f); put8(p, 0xae); put8(p, 0x15); put32(p, addr(&vec_in.mxcsr));  // ldmxcsr
    for (int r = 0; r < 8; r++) {
        // The ModRM byte r << 3 | 5 means register r with an absolute 32-bit address; r = 3 gives
        // 0x1d.
        put8(p, 0xf3); put8(p, 0x0f); put8(p, 0x6f); put8(p, uint8_t(r << 3 | 5));  // movdqu xmm, [m]
        put32(p, addr(vec_in.xmm[r]));
        put8(p, 0x0f); put8(p, 0x6f); put8(p, uint8_t(r << 3 | 5));                 // movq mm, [m]
        put32(p, addr(&vec_in.mm[r]));
    }
    // Flags are loaded while ESP is still the host's, so the push leaves no trace in the scratch
    // stack. The MOVs that follow do not change flags.
    put8(p, 0xff); put8(p, 0x35); put32(p, addr(&native_in.eflags));  // push dword [flags]
    put8(p, 0x9d);                                   // popfd
    for (int r = 0; r < 8; r++)
        if (r != 4) {
            put8(p, 0x8b); put8(p, uint8_t(r << 3 | 5)); put32(p, addr(&native_in.gpr[r]));
        }
    put8(p, 0x8b); put8(p, 0x25); put32(p, addr(&native_in.gpr[4]));  // mov esp, [esp_in]
    entry_len = uint32_t(p - code_page);
}

// Exit sequence after the snippet: store its registers and flags, back to the host.
void put_exit(uint8_t *p)
{
    // MOV leaves the flags alone, as do the vector stores, EMMS and LDMXCSR below, so the
    // snippet's flags survive until the PUSHFD. ESP is stored here too, before the host's replaces
    // it.
    for (int r = 0; r < 8; r++) {
        put8(p, 0x89); put8(p, uint8_t(r << 3 | 5)); put32(p, addr(&native_out.gpr[r]));
    }
    for (int r = 0; r < 8; r++) {
        put8(p, 0xf3); put8(p, 0x0f); put8(p, 0x7f); put8(p, uint8_t(r << 3 | 5));  // movdqu [m], xmm
        put32(p, addr(vec_out.xmm[r]));
        put8(p, 0x0f); put8(p, 0x7f); put8(p, uint8_t(r << 3 | 5));                 // movq [m], mm
        put32(p, addr(&vec_out.mm[r]));
    }
    put8(p, 0x0f); put8(p, 0x77);                                                   // emms
    put8(p, 0x0f); put8(p, 0xae); put8(p, 0x15); put32(p, addr(&host_mxcsr));       // ldmxcsr
    // The host stack must be back before PUSHFD, or the flags would be written into the scratch
    // stack and show up as a memory difference. The POP that stores them returns ESP to host_esp,
    // where the entry's saved flags and registers wait for POPFD and POPAD.
    put8(p, 0x8b); put8(p, 0x25); put32(p, addr(&host_esp));   // mov esp, [host_esp]
    put8(p, 0x9c);                                             // pushfd
    put8(p, 0x8f); put8(p, 0x05); put32(p, addr(&native_out.eflags));
    put8(p, 0x9d);                                             // popfd
    put8(p, 0x61);                                             // popad
    put8(p, 0xc3);                                             // ret
}

// 7 is odd, so any 256 consecutive bytes are all different (3, 10, 17, ...), and an access at a
// slightly wrong offset reads a different value.
void fill_scratch(uint8_t *s)
{
    for (uint32_t i = 0; i < SCRATCH_BYTES; i++)
        s[i] = uint8_t(i * 7 + 3);
}

// The emulated side's start: the code and scratch pages mapped at their host
// addresses, a UD2 after the snippet, the registers and vector state given.
GuestCpuState *start_emulated(uint32_t start, uint32_t len, const DiffRegs &in, const DiffVec &vec)
{
    // The reset comes first because it drops the windows and flushes the code cache, which may
    // hold the previous snippet at these same addresses.
    bare_reset(BARE_PROT32, start);
    bare_map_window(addr(code_page), PHYS_CODE);
    bare_map_window(addr(code_page) + 0x1000, PHYS_CODE + 0x1000);
    bare_map_window(addr(scratch), PHYS_SCRATCH);
    bare_map_window(addr(scratch) + 0x1000, PHYS_SCRATCH + 0x1000);
    // The UD2 goes into a copy, so the exit stub in code_page stays intact for the host.
    static uint8_t image[CODE_BYTES];
    memcpy(image, code_page, CODE_BYTES);
    image[entry_len + len] = 0x0f;
    image[entry_len + len + 1] = 0x0b;
    bare_load(PHYS_CODE, image, CODE_BYTES);
    GuestCpuState *cpu = bare_cpu();
    for (int r = 0; r < 8; r++)
        cpu->gpr[r] = in.gpr[r];
    cpu->eflags = in.eflags;
    for (int r = 0; r < 8; r++) {
        memcpy(&cpu->xmm[r], vec.xmm[r], 16);
        cpu->fpu_regs[r].mmx = vec.mm[r];
    }
    cpu->mxcsr = vec.mxcsr;
    cpu->cr[4] |= 0x200;   // CR4.OSFXSR
    // CR4 is written directly above, so the matching hidden flag is set by hand.
    cpu->hidden_flags |= HF_OSFXSR;
    return cpu;
}

}   // namespace

DiffResult diff_run(const uint8_t *code, uint32_t len, uint32_t eax, uint32_t ebx, uint32_t ecx,
                    uint32_t edx, uint32_t flags_in, uint32_t flag_mask)
{
    DiffVec vec = {};
    // MXCSR with the SIMD exceptions masked and rounding to nearest.
    vec.mxcsr = 0x1f80;
    return diff_run_vec(code, len, eax, ebx, ecx, edx, flags_in, flag_mask, vec);
}

DiffResult diff_run_vec(const uint8_t *code, uint32_t len, uint32_t eax, uint32_t ebx, uint32_t ecx,
                        uint32_t edx, uint32_t flags_in, uint32_t flag_mask, const DiffVec &vec, DiffVec *out,
                        bool any_nan)
{
    setup();
    bare_machine_init();
    DiffResult res = {false, ""};
    uint32_t start = addr(code_page) + entry_len;
    memcpy(code_page + entry_len, code, len);
    put_exit(code_page + entry_len + len);

    DiffRegs in = {};
    // Indices follow the hardware register numbers, so EBX is 3 and ECX is 1.
    in.gpr[0] = eax, in.gpr[3] = ebx, in.gpr[1] = ecx, in.gpr[2] = edx;
    // Midway in the second page, leaving 0x800 bytes on either side before the page's ends.
    in.gpr[4] = addr(scratch) + 0x1800;
    in.gpr[5] = 0x5a5a5a5a;
    in.gpr[6] = addr(scratch);
    // Just past the 256 bytes that vec.mem supplies at ESI.
    in.gpr[7] = addr(scratch) + 0x100;
    // Lets through CF, PF, AF, ZF, SF and OF; IF and the reserved bit 1 are set, and DF stays
    // clear. A flags_in of 0xffffffff gives 0xad7.
    in.eflags = 0x202 | (flags_in & 0x8d5);

    // Native run.
    fill_scratch(scratch);
    memcpy(scratch, vec.mem, sizeof vec.mem);
    native_in = in;
    vec_in = vec;
    // No signal handler is installed here, so the snippet must not fault, and it must run off its
    // end into the exit stub.
    reinterpret_cast<void (*)()>(code_page)();

    // Emulated run at the same addresses, ending at a UD2 after the snippet.
    GuestCpuState *cpu = start_emulated(start, len, in, vec);
    // Built afresh because the native run may already have changed scratch.
    static uint8_t guest_scratch[SCRATCH_BYTES];
    fill_scratch(guest_scratch);
    memcpy(guest_scratch, vec.mem, sizeof vec.mem);
    bare_load(PHYS_SCRATCH, guest_scratch, SCRATCH_BYTES);
    BareRun run = bare_run();
    // Filled before the check below, so the caller gets the vectors even when the emulated run
    // ended elsewhere.
    if (out) {
        for (int r = 0; r < 8; r++) {
            memcpy(out->xmm[r], &cpu->xmm[r], 16);
            out->mm[r] = cpu->fpu_regs[r].mmx;
        }
    }
    // Vector 6 alone is not enough: an undefined opcode inside the snippet raises it too, but at
    // an EIP other than start + len.
    if (run.end != BARE_END_EXCEPTION || run.vector != 6 || run.eip != start + len) {
        char buf[128];
        snprintf(buf, sizeof buf, "emulator ended %d vector %d at eip %#llx (end %#x)", run.end, run.vector,
                 (unsigned long long)run.eip, start + len);
        res.mismatch = buf;
        return res;
    }
    res.ran = true;

    static const char *const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    char buf[160];
    // Where the emulated registers are wider than 32 bits, the native value is zero-extended, so
    // stray high bits count as a mismatch.
    for (int r = 0; r < 8; r++)
        if (cpu->gpr[r] != native_out.gpr[r]) {
            snprintf(buf, sizeof buf, "%s: emulated %#llx native %#x; ", names[r], (unsigned long long)cpu->gpr[r],
                     native_out.gpr[r]);
            res.mismatch += buf;
        }
    uint32_t ef = uint32_t(cpu->eflags);
    // XOR leaves the differing bits and the mask drops undefined ones: 0x246 against 0x247 passes
    // with mask 0x8d4 and fails with 0x8d5.
    if ((ef ^ native_out.eflags) & flag_mask) {
        snprintf(buf, sizeof buf, "flags: emulated %#x native %#x (mask %#x); ", ef & flag_mask,
                 native_out.eflags & flag_mask, flag_mask);
        res.mismatch += buf;
    }
    // With the sign removed, anything above the infinity pattern is a NaN: 0xffc00000 is one,
    // 0xff800000 is not.
    auto nan32 = [](uint32_t x) { return (x & 0x7fffffffu) > 0x7f800000u; };
    for (int r = 0; r < 8; r++) {
        const uint32_t *e = cpu->xmm[r].l, *n = (const uint32_t *)vec_out.xmm[r];
        // Both lanes must be NaNs to be excused; a NaN against a number still differs.
        bool differ = false;
        for (int k = 0; k < 4; k++)
            differ |= e[k] != n[k] && !(any_nan && nan32(e[k]) && nan32(n[k]));
        if (differ) {
            snprintf(buf, sizeof buf, "xmm%d: emulated %08x_%08x_%08x_%08x native %08x_%08x_%08x_%08x; ", r, e[3],
                     e[2], e[1], e[0], n[3], n[2], n[1], n[0]);
            res.mismatch += buf;
        }
        if (cpu->fpu_regs[r].mmx != vec_out.mm[r]) {
            snprintf(buf, sizeof buf, "mm%d: emulated %#llx native %#llx; ", r,
                     (unsigned long long)cpu->fpu_regs[r].mmx, (unsigned long long)vec_out.mm[r]);
            res.mismatch += buf;
        }
    }
    // Replaces the starting image with guest RAM after the run. The stack page is compared as
    // well, including values left below ESP.
    phys_memory_access(PHYS_SCRATCH, guest_scratch, SCRATCH_BYTES, 0);
    for (uint32_t i = 0; i < SCRATCH_BYTES; i++)
        if (guest_scratch[i] != scratch[i]) {
            snprintf(buf, sizeof buf, "memory +%#x: emulated %#x native %#x; ", i, guest_scratch[i], scratch[i]);
            res.mismatch += buf;
            break;
        }
    return res;
}

namespace {

const uint32_t PHYS_EDGE = 0x220000;
uint8_t *edge;                             // a page, then one with no access
sigjmp_buf edge_jump;

// Leaves the handler for the sigsetjmp in diff_edge_run, abandoning the snippet and its exit stub.
void edge_fault(int, siginfo_t *, void *) { siglongjmp(edge_jump, 1); }
// The host MXCSR the entry code saved (the name alone also finds the float layer's reader).
const uint32_t &entry_mxcsr() { return host_mxcsr; }

}   // namespace

DiffEdge diff_edge_run(const uint8_t *code, uint32_t len, uint32_t room, const DiffVec &vec)
{
    setup();
    if (!edge) {
        edge = (uint8_t *)mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(edge + 0x1000, 0x1000, PROT_NONE);
    }
    bare_machine_init();
    DiffEdge res = {false, false, ""};
    uint32_t start = addr(code_page) + entry_len;
    memcpy(code_page + entry_len, code, len);
    put_exit(code_page + entry_len + len);
    DiffRegs in = {};
    // Small values: an index register never sends an access elsewhere.
    in.gpr[0] = 3, in.gpr[3] = 1, in.gpr[1] = 2, in.gpr[2] = 5;
    in.gpr[4] = addr(scratch) + 0x1800;
    in.gpr[5] = 0x5a5a5a5a;
    // With room = 4 the pointers are edge + 0xffc: a 4-byte access fits, while an 8-byte one
    // reaches the page without access. room must not exceed 0x1000.
    in.gpr[6] = in.gpr[7] = addr(edge) + 0x1000 - room;
    in.eflags = 0x202;
    // Refilled each time, as an earlier snippet may have written to it.
    for (uint32_t i = 0; i < 0x1000; i++)
        edge[i] = uint8_t(i * 7 + 3);

    // Native run: a fault comes back here through the signal handler, on a
    // stack of its own; the entry code's MXCSR and MMX state are undone.
    static uint8_t alt[65536];
    // At a fault ESP is the snippet's, so without this the signal frame would land in the scratch
    // page.
    stack_t ss = {}, old_ss;
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    sigaltstack(&ss, &old_ss);
    struct sigaction sa = {}, old_segv, old_bus;
    sa.sa_sigaction = edge_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
    native_in = in;
    vec_in = vec;
    // The nonzero second argument saves the signal mask, so the jump unblocks the signal that was
    // being handled and a later run can catch it again.
    if (sigsetjmp(edge_jump, 1) == 0) {
        reinterpret_cast<void (*)()>(code_page)();
    } else {
        res.native_fault = true;
        // CLD is needed because compiled code expects the direction flag clear, and a snippet may
        // have set it.
        __asm__ __volatile__("ldmxcsr %0\n\temms\n\tcld" : : "m"(entry_mxcsr()));
    }
    // Restored before the emulated run, so a host fault there does not jump back into the native
    // branch.
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    sigaltstack(&old_ss, nullptr);
    __asm__ __volatile__("fninit");   // whatever an x87 snippet loaded or pushed

    // Emulated run, the edge page mapped and the one after it not.
    start_emulated(start, len, in, vec);
    // Must follow start_emulated, whose reset would drop this window.
    bare_map_window(addr(edge), PHYS_EDGE);
    bare_load(PHYS_EDGE, edge, 0x1000);
    BareRun run = bare_run();
    bool done = run.end == BARE_END_EXCEPTION && run.vector == 6 && run.eip == start + len;
    // Vector 13 counts too: a misaligned operand of an aligned SSE instruction raises it, and the
    // host reports that as SIGSEGV.
    res.emulated_fault = run.end == BARE_END_EXCEPTION && (run.vector == 14 || run.vector == 13);
    // A non-empty detail lets the caller tell a run that went astray from one that finished
    // without a fault.
    if (!done && !res.emulated_fault) {
        char buf[96];
        snprintf(buf, sizeof buf, "emulator ended %d vector %d at eip %#llx", run.end, run.vector,
                 (unsigned long long)run.eip);
        res.detail = buf;
    }
    return res;
}
