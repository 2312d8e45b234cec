/*
 * Assembles entry stub, snippet and exit stub in one executable page and calls it, then runs a
 * copy of those bytes in the bare machine, mapped at the same virtual addresses. The entry stub is
 * built once, while snippet and exit stub are rewritten on each run. The stubs reach the register
 * arrays by absolute 32-bit address, and those arrays, the code page and both scratch buffers are
 * static, so runs cannot overlap and x87_scratch() shows only the latest one.
 */
#include "translate_x87_runner.h"
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include "bare_machine.h"
#include "engine/physmem.h"

namespace {

const uint32_t SCRATCH_BYTES = 0x2000;    // data page, then the stack page
const uint32_t CODE_BYTES = 0x2000;
const uint32_t PHYS_CODE = 0x280000, PHYS_SCRATCH = 0x290000;

uint8_t *code_page, *scratch;
// Indexed by x86 register number (eax, ecx, edx, ebx, esp, ebp, esi, edi), which the stubs also
// use to form their ModRM bytes.
uint32_t regs_in[8], regs_out[8];
uint32_t host_esp;
uint32_t entry_len;

void put8(uint8_t *&p, uint8_t v) { *p++ = v; }
void put32(uint8_t *&p, uint32_t v) { memcpy(p, &v, 4); p += 4; }
uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

void setup()
{
    if (code_page)
        return;
    code_page = (uint8_t *)mmap(nullptr, CODE_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    scratch = (uint8_t *)mmap(nullptr, SCRATCH_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t *p = code_page;
    put8(p, 0x60);                                                   // pushad
    put8(p, 0x9c);                                                   // pushfd
    put8(p, 0x89); put8(p, 0x25); put32(p, addr(&host_esp));         // mov [host_esp], esp
    for (int r = 0; r < 8; r++)
        if (r != 4) {
            // ModRM with mod 0 and rm 5 means a plain 32-bit address: for edi, 7 << 3 | 5 gives
            // 0x3d.
            put8(p, 0x8b); put8(p, uint8_t(r << 3 | 5)); put32(p, addr(&regs_in[r]));
        }
    put8(p, 0x8b); put8(p, 0x25); put32(p, addr(&regs_in[4]));       // mov esp, [esp_in]
    entry_len = uint32_t(p - code_page);
}

// Registers are stored before anything is restored, since popad would overwrite them. The stores
// are plain movs, which leave the flags and x87 state alone.
void put_exit(uint8_t *p)
{
    for (int r = 0; r < 8; r++) {
        put8(p, 0x89); put8(p, uint8_t(r << 3 | 5)); put32(p, addr(&regs_out[r]));
    }
    put8(p, 0x8b); put8(p, 0x25); put32(p, addr(&host_esp));
    put8(p, 0x9d);                                                   // popfd
    put8(p, 0x61);                                                   // popad
    put8(p, 0xc3);                                                   // ret
}

void fill_scratch(uint8_t *s, const uint8_t *data)
{
    // The pattern runs through all 256 byte values, so a stray store rarely matches what was
    // there.
    for (uint32_t i = 0; i < SCRATCH_BYTES; i++)
        s[i] = uint8_t(i * 7 + 3);
    memcpy(s + 0x100, data, X87_DATA_BYTES);
}

uint16_t host_cw()
{
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
uint32_t host_mxcsr_now()
{
    uint32_t mx;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mx));
    return mx;
}

}   // namespace

static uint8_t guest_scratch[SCRATCH_BYTES];

const uint8_t *x87_scratch(bool emulated) { return emulated ? guest_scratch : scratch; }

std::string x87_diff_run(const uint8_t *code, uint32_t len, const uint8_t data[X87_DATA_BYTES], bool exact)
{
    setup();
    bare_machine_init();
    uint32_t start = addr(code_page) + entry_len;
    memcpy(code_page + entry_len, code, len);
    put_exit(code_page + entry_len + len);

    uint32_t in[8] = {};
    in[0] = 0x12345678;
    // The middle of the second page leaves 0x800 bytes either way. Stack contents are not
    // compared, only the first page is.
    in[4] = addr(scratch) + 0x1800;
    in[5] = 0x5a5a5a5a;
    in[6] = addr(scratch);
    in[7] = addr(scratch) + 0x100;

    char buf[200];
    uint16_t cw0 = host_cw();
    uint32_t mx0 = host_mxcsr_now();
    fill_scratch(scratch, data);
    memcpy(regs_in, in, sizeof in);
    reinterpret_cast<void (*)()>(code_page)();
    // The mask drops the six sticky MXCSR exception flags: 0x1f80 turning into 0x1fa0 passes,
    // while a changed rounding mode, 0x3f80, is reported.
    if (host_cw() != cw0 || ((host_mxcsr_now() ^ mx0) & ~0x3fu)) {
        snprintf(buf, sizeof buf, "the snippet left the host FPU changed (cw %#x, mxcsr %#x)", host_cw(),
                 host_mxcsr_now());
        __asm__ __volatile__("fninit");
        return buf;
    }

    bare_reset(BARE_PROT32, start);
    bare_map_window(addr(code_page), PHYS_CODE);
    bare_map_window(addr(code_page) + 0x1000, PHYS_CODE + 0x1000);
    bare_map_window(addr(scratch), PHYS_SCRATCH);
    bare_map_window(addr(scratch) + 0x1000, PHYS_SCRATCH + 0x1000);
    static uint8_t image[CODE_BYTES];
    memcpy(image, code_page, CODE_BYTES);
    // The exit stub uses host variables that are not mapped for the guest, so ud2 replaces its
    // first two bytes.
    image[entry_len + len] = 0x0f;       // ud2 ends the emulated run
    image[entry_len + len + 1] = 0x0b;
    bare_load(PHYS_CODE, image, CODE_BYTES);
    // Filled afresh, because the native run has already modified its own page.
    fill_scratch(guest_scratch, data);
    bare_load(PHYS_SCRATCH, guest_scratch, SCRATCH_BYTES);
    GuestCpuState *cpu = bare_cpu();
    for (int r = 0; r < 8; r++)
        cpu->gpr[r] = in[r];
    cpu->cr[4] |= 0x200;                 // OSFXSR
    cpu->hidden_flags |= HF_OSFXSR;
    // The native run started with the host's MXCSR, sticky flags included, and a saved image would
    // show any difference.
    cpu->mxcsr = mx0;
    BareRun run = bare_run();
    if (host_cw() != cw0 || ((host_mxcsr_now() ^ mx0) & ~0x3fu)) {
        snprintf(buf, sizeof buf, "the emulated run left the host FPU changed (cw %#x, mxcsr %#x)", host_cw(),
                 host_mxcsr_now());
        __asm__ __volatile__("fninit");
        return buf;
    }
    // Vector 6 alone is not enough: an invalid opcode inside the snippet raises it too, but with
    // eip short of start + len.
    if (run.end != BARE_END_EXCEPTION || run.vector != 6 || run.eip != start + len) {
        snprintf(buf, sizeof buf, "emulator ended %d vector %d at +%#llx (end +%#x)", run.end, run.vector,
                 (unsigned long long)(run.eip - start), len);
        return buf;
    }
    std::string out;
    static const char *const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    for (int r = 0; r < 8; r++)
        if (uint32_t(cpu->gpr[r]) != regs_out[r]) {
            snprintf(buf, sizeof buf, "%s: emulated %#x native %#x; ", names[r], uint32_t(cpu->gpr[r]), regs_out[r]);
            out += buf;
        }
    phys_memory_access(PHYS_SCRATCH, guest_scratch, 0x1000, 0);
    int shown = 0;
    // With exact false the registers are still compared. Four differing bytes at most are listed.
    for (uint32_t i = 0; exact && i < 0x1000 && shown < 4; i++)
        if (guest_scratch[i] != scratch[i]) {
            snprintf(buf, sizeof buf, "+%#x: emulated %02x native %02x; ", i, guest_scratch[i], scratch[i]);
            out += buf;
            shown++;
        }
    return out;
}

// A file that cannot be opened gives an empty vector, from which x87_snippets() makes an empty
// table.
std::vector<uint8_t> x87_load_guest(const char *name)
{
    std::string path = std::string(VEXA_GUEST_DIR) + "/" + name + ".bin";
    std::vector<uint8_t> out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            out.push_back(uint8_t(c));
        fclose(f);
    }
    return out;
}

std::vector<X87Snippet> x87_snippets(const std::vector<uint8_t> &bin)
{
    std::vector<X87Snippet> out;
    if (bin.size() < 4)
        return out;
    uint32_t count;
    memcpy(&count, bin.data(), 4);
    // Stops at the last complete 12-byte entry: nine need 4 + 108 = 112 bytes, and with 111 only
    // eight are returned.
    for (uint32_t k = 0; k < count && 4 + 12 * (k + 1) <= bin.size(); k++) {
        X87Snippet sn;
        memcpy(&sn, bin.data() + 4 + 12 * k, sizeof sn);
        out.push_back(sn);
    }
    return out;
}
