// REP MOVS and REP STOS iterations that stay inside plain RAM pages (soft-TLB
// entries without flag bits: no device, ROM, code page or watchpoint) run here
// element by element on host memory. The count's last iteration, and every
// one that would leave such a page, stays with the translated body, which
// faults, refills and checks code writes as for any store.
#include "x86/string_helper.h"
#include <cstring>
#include "engine/exec.h"
#include "engine/cpu_common.h"
#include "engine/tlb.h"
#include "x86/cpu.h"

// Host address of vaddr when its entry, in the table or among the victims (a
// source and a destination on one slot take turns there), is its page exactly.
// In line: the kernel's short REP MOVS and STOS call in here by the thousand.
__attribute__((always_inline)) static inline uint8_t *plain_page(const CpuCommon *c, int mode, target_ulong vaddr, bool write)
{
    target_ulong page = vaddr & TARGET_PAGE_MASK;
    const SoftTlbEntry *e = &c->tlb[mode][tlb_index(vaddr)];
    if ((write ? e->addr_write : e->addr_read) != page) {
        e = nullptr;
        for (const TlbVictim &v : c->tlb_victim[mode])
            if ((write ? v.entry.addr_write : v.entry.addr_read) == page) {
                e = &v.entry;
                break;
            }
        if (!e)
            return nullptr;
    }
    return (uint8_t *)(uintptr_t)(vaddr + e->addend);
}

// Elements of width w at v, v + step, ... that lie inside v's page.
static target_ulong fit_in_page(target_ulong v, int w, int step)
{
    target_ulong off = v & ~TARGET_PAGE_MASK;
    if (off + w > TARGET_PAGE_SIZE)
        return 0;
    return step > 0 ? (TARGET_PAGE_SIZE - off) / w : off / w + 1;
}

// n elements of T all set to v, from the lowest address d up.
template <typename T> static void fill_elements(uint8_t *d, target_ulong n, uint64_t v)
{
    T x = (T)v;
    for (target_ulong i = 0; i < n; i++)
        memcpy(d + i * sizeof(T), &x, sizeof(T));
}

// One element at a time, in the instruction's order: overlapping operands
// repeat a pattern as the guest expects.
template <typename T> static void move_elements(uint8_t *d, const uint8_t *src, target_ulong n, int step)
{
    for (target_ulong i = 0; i < n; i++, d += step, src += step) {
        T v;
        memcpy(&v, src, sizeof(T));
        memcpy(d, &v, sizeof(T));
    }
}

void rep_string_run(uint32_t info)
{
    GuestCpuState *cpu = executing_cpu;
    int w = 1 << (info & 3);
    int mode = (info & REP_RUN_MODE1) ? 1 : 0;
    target_ulong mask = (info & REP_RUN_ADDR64) ? ~(target_ulong)0 : (target_ulong)0xffffffffu;
    target_ulong count = cpu->gpr[R_ECX] & mask;
    if (count < 2)
        return;
    int step = cpu->direction * w;
    target_ulong di = cpu->gpr[R_EDI] & mask, si = cpu->gpr[R_ESI] & mask;
    target_ulong n = count - 1;
    target_ulong fit = fit_in_page(di, w, step);
    if (fit < n)
        n = fit;
    uint8_t *d = plain_page(&cpu->common, mode, di, true);
    if (!n || !d)
        return;
    size_t bytes = (size_t)n * (size_t)w;
    // The lowest byte an operand starting at p touches.
    auto lowest = [&](auto *p) { return step > 0 ? p : p - (bytes - (size_t)w); };
    if (info & REP_RUN_STOS) {
        uint8_t *d_low = lowest(d);
        // Every element gets the same value: the order does not show.
        uint64_t v = cpu->gpr[R_EAX];
        switch (w) {
        case 1: memset(d_low, (int)(uint8_t)v, bytes); break;
        case 2: fill_elements<uint16_t>(d_low, n, v); break;
        case 4: fill_elements<uint32_t>(d_low, n, v); break;
        default: fill_elements<uint64_t>(d_low, n, v); break;
        }
    } else {
        fit = fit_in_page(si, w, step);
        if (fit < n) {
            n = fit;
            bytes = (size_t)n * (size_t)w;
        }
        const uint8_t *src = plain_page(&cpu->common, mode, si, false);
        if (!n || !src)
            return;
        uint8_t *d_low = lowest(d);
        const uint8_t *s_low = lowest(src);
        // In the instruction's order each element is read before any later
        // one is written when the destination trails the source (or the two
        // are apart): then a plain move gives the same bytes.
        uintptr_t dl = (uintptr_t)d_low, sl = (uintptr_t)s_low;
        bool trails = step > 0 ? dl <= sl : dl >= sl;
        if (trails || dl + bytes <= sl || sl + bytes <= dl) {
            memmove(d_low, s_low, bytes);
        } else {
            switch (w) {
            case 1: move_elements<uint8_t>(d, src, n, step); break;
            case 2: move_elements<uint16_t>(d, src, n, step); break;
            case 4: move_elements<uint32_t>(d, src, n, step); break;
            default: move_elements<uint64_t>(d, src, n, step); break;
            }
        }
        cpu->gpr[R_ESI] = (si + n * (target_ulong)(target_long)step) & mask;
    }
    cpu->gpr[R_EDI] = (di + n * (target_ulong)(target_long)step) & mask;
    cpu->gpr[R_ECX] = (count - n) & mask;
}
