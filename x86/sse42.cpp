// SSE4.2 packed string compares, CRC32C and POPCNT.
#include "engine/exec.h"
#include "x86/vector_elements.h"

// Element i of a register as the control's size and signedness selects.
static inline int32_t str_elem(const XmmReg &r, int i, uint32_t control)
{
    // Bit 0 picks words over bytes and bit 1 picks signed over unsigned. Widening to int32_t lets
    // one integer compare serve all four: byte 0xff reads as 255 under control 0 and as -1 under
    // control 2.
    switch (control & 3) {
    case 0: return r.b[i];
    case 1: return r.w[i];
    case 2: return (int8_t)r.b[i];
    default: return (int16_t)r.w[i];
    }
}

// Explicit length: |register| saturated to n; the most negative value gives n.
static inline int explicit_length(target_ulong reg, uint32_t control, int n)
{
    // Held in 64 bits so that negating a 32-bit INT32_MIN does not overflow; it becomes 2147483648
    // and saturates to n.
    int64_t v;
#if VEXA_TARGET_BITS == 64
    // Bit 8 selects the full 64-bit register. INT64_MIN has no positive counterpart, so it must
    // return before the negation below.
    if (control & 0x100) {
        v = (int64_t)reg;
        if (v == INT64_MIN)
            return n;
    } else
#endif
        v = (int32_t)reg;
    if (v < 0)
        v = -v;
    return v > n ? n : (int)v;
}

// The length stops before the first zero element: a leading zero gives 0, and a register without a
// zero counts as full.
static inline int implicit_length(const XmmReg &r, uint32_t control, int n)
{
    for (int i = 0; i < n; i++)
        if (str_elem(r, i, control) == 0)
            return i;
    return n;
}

// The result mask after aggregation and polarity; sets cc_src.
static uint32_t string_compare(const XmmReg &d, const XmmReg &s, uint32_t control, int la, int lb)
{
    const int n = (control & 1) ? 8 : 16;
    uint32_t match = 0;
    switch ((control >> 2) & 3) {
    case 0:   // equal any
        // Bit j of match stands for element j of s; one hit among the la elements of d settles it.
        for (int j = 0; j < lb; j++)
            for (int i = 0; i < la; i++)
                if (str_elem(s, j, control) == str_elem(d, i, control)) {
                    match |= 1u << j;
                    break;
                }
        break;
    case 1:   // ranges: d holds (low, high) pairs
        // Both bounds are inclusive, and 2 * k + 1 < la drops a low bound without its partner: la
        // = 3 tests pair 0 only.
        for (int j = 0; j < lb; j++)
            for (int k = 0; 2 * k + 1 < la; k++) {
                int32_t v = str_elem(s, j, control);
                if (str_elem(d, 2 * k, control) <= v && v <= str_elem(d, 2 * k + 1, control)) {
                    match |= 1u << j;
                    break;
                }
            }
        break;
    case 2: {   // equal each
        // Below lo both strings are still running and elements are compared; between lo and hi one
        // has ended, which counts as different; from hi on both have ended, which counts as equal.
        // With la = 3, lb = 5 and n = 16, bits 3 and 4 stay clear and bits 5 to 15 are set.
        int lo = la < lb ? la : lb, hi = la < lb ? lb : la;
        for (int i = 0; i < n; i++)
            if (i < lo ? str_elem(s, i, control) == str_elem(d, i, control) : i >= hi)
                match |= 1u << i;
        break;
    }
    default:   // equal ordered: d the needle, s the haystack
        for (int j = 0; j < n; j++) {
            bool all = true;
            // Only the part of the needle that fits before the register's end is tested, so a
            // needle "ab" matches at j = 15 when a full s ends in "a". An empty needle matches at
            // every j.
            for (int i = 0; i < n - j && all; i++)
                if (i < la)
                    all = i + j < lb && str_elem(s, i + j, control) == str_elem(d, i, control);
            if (all)
                match |= 1u << j;
        }
        break;
    }
    uint32_t result = match;
    // Polarity 1 inverts all n bits; 3 inverts just the bits of elements inside s; 0 and 2 leave
    // the mask as it is.
    switch ((control >> 4) & 3) {
    case 1: result ^= (1u << n) - 1; break;
    case 3: result ^= (1u << lb) - 1; break;
    }
    uint32_t flags = (result ? CC_C : 0) | (lb < n ? CC_Z : 0) | (la < n ? CC_S : 0) | ((result & 1) ? CC_O : 0);
    executing_cpu->cc_src = flags;
    return result;
}

static inline void write_index(uint32_t result, uint32_t control)
{
    const int n = (control & 1) ? 8 : 16;
    uint32_t index = n;
    // Bit 6 picks the highest set bit over the lowest: 0x28 gives 5 or 3. A zero mask keeps index
    // n, since clz and ctz are undefined for 0.
    if (result)
        index = (control & 0x40) ? 31 - __builtin_clz(result) : __builtin_ctz(result);
    executing_cpu->gpr[R_ECX] = index;
}

static inline void write_mask(uint32_t result, uint32_t control)
{
    XmmReg r = {};
    // Bit 6 clear stores the mask as bits in the low end of the register; set, it widens each bit
    // to a whole element.
    if (!(control & 0x40)) {
        r.l[0] = result;
    } else if (control & 1) {
        for (int i = 0; i < 8; i++)
            r.w[i] = (result >> i & 1) ? 0xffff : 0;
    } else {
        for (int i = 0; i < 16; i++)
            r.b[i] = (result >> i & 1) ? 0xff : 0;
    }
    executing_cpu->xmm[0] = r;
}

static inline int explicit_la(uint32_t control)
{
    return explicit_length(executing_cpu->gpr[R_EAX], control, (control & 1) ? 8 : 16);
}
static inline int explicit_lb(uint32_t control)
{
    return explicit_length(executing_cpu->gpr[R_EDX], control, (control & 1) ? 8 : 16);
}

void pcmpestri_xmm(XmmReg *d, XmmReg *s, uint32_t control)
{
    write_index(string_compare(*d, *s, control, explicit_la(control), explicit_lb(control)), control);
}
void pcmpestrm_xmm(XmmReg *d, XmmReg *s, uint32_t control)
{
    write_mask(string_compare(*d, *s, control, explicit_la(control), explicit_lb(control)), control);
}
void pcmpistri_xmm(XmmReg *d, XmmReg *s, uint32_t control)
{
    int n = (control & 1) ? 8 : 16;
    write_index(string_compare(*d, *s, control, implicit_length(*d, control, n), implicit_length(*s, control, n)),
                control);
}
void pcmpistrm_xmm(XmmReg *d, XmmReg *s, uint32_t control)
{
    int n = (control & 1) ? 8 : 16;
    write_mask(string_compare(*d, *s, control, implicit_length(*d, control, n), implicit_length(*s, control, n)),
               control);
}

// Reflected CRC-32C steps without initial or final inversion.
target_ulong crc32(uint32_t crc, target_ulong value, uint32_t bits)
{
    // Shifting by the full width of the type is undefined, so that width gets an all-ones mask
    // directly.
    target_ulong mask = bits >= sizeof(target_ulong) * 8 ? ~(target_ulong)0 : ((target_ulong)1 << bits) - 1;
    target_ulong x = crc ^ (value & mask);
    for (uint32_t i = 0; i < bits; i++)
        x = (x >> 1) ^ ((x & 1) ? 0x82f63b78u : 0);
    return x;
}

target_ulong popcnt(target_ulong value, uint32_t size_code)
{
    executing_cpu->cc_src = value == 0 ? CC_Z : 0;
    // Size code 1 counts 16 bits; on 64-bit targets 2 counts 32 and other codes count 64.
    if (size_code == 1)
        return __builtin_popcount((uint32_t)value & 0xffff);
#if VEXA_TARGET_BITS == 64
    if (size_code == 2)
        return __builtin_popcount((uint32_t)value);
    return __builtin_popcountll(value);
#else
    return __builtin_popcount(value);
#endif
}
