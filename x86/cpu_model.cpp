// CPU model table, the "-cpu" model string parser and the CPUID leaves.
#include "x86/cpu_model.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/cutils.h"
#include "x86/cpu_list.h"

enum : uint32_t {
    VENDOR_AMD_1 = 0x68747541, VENDOR_AMD_2 = 0x69746e65, VENDOR_AMD_3 = 0x444d4163,   // AuthenticAMD
    VENDOR_INTEL_1 = 0x756e6547, VENDOR_INTEL_2 = 0x49656e69, VENDOR_INTEL_3 = 0x6c65746e,   // GenuineIntel
};

#define AMD VENDOR_AMD_1, VENDOR_AMD_2, VENDOR_AMD_3
#define DEFAULT_VENDOR 0, 0, 0
static const char vexa_model_id[] = "VEXA Virtual CPU version 0.11.0";

static const X86CpuModel cpu_models[] = {
#if VEXA_TARGET_BITS == 64
    {"vexa64", 2, AMD, 6, 2, 3, 0x078bfbfd, 0x00000001, 0x2191abfd, 0x00000004, 0x8000000a, vexa_model_id},
    {"phenom", 5, AMD, 16, 2, 3, 0x078bfbfd, 0x00000009, 0xe3d1abfd, 0x00000004, 0x8000001a,
     "AMD Phenom(tm) 9550 Quad-Core Processor"},
    {"core2duo", 10, DEFAULT_VENDOR, 6, 15, 11, 0x078bfbfd, 0x00000209, 0x20100800, 0, 0x80000008,
     "Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz"},
#endif
    {"vexa32", 2, DEFAULT_VENDOR, 6, 3, 3, 0x0781abfd, 0x00000001, 0, 0, 0, vexa_model_id},
    {"coreduo", 10, DEFAULT_VENDOR, 6, 14, 8, 0x0789fbff, 0x00000009, 0x00100000, 0, 0x80000008,
     "Genuine Intel(R) CPU           T2600  @ 2.16GHz"},
    {"486", 0, DEFAULT_VENDOR, 4, 0, 0, 0x0000000b, 0, 0, 0, 0, ""},
    {"pentium", 1, DEFAULT_VENDOR, 5, 4, 3, 0x008001bf, 0, 0, 0, 0, ""},
    // Both carry their local APIC (leaf 1 EDX bit 9): the board then has one
    // for the firmware's MP and ACPI tables to describe.
    {"pentium2", 2, DEFAULT_VENDOR, 6, 5, 2, 0x0183fbff, 0, 0, 0, 0, ""},
    {"pentium3", 2, DEFAULT_VENDOR, 6, 7, 3, 0x0383fbff, 0, 0, 0, 0, ""},
    {"athlon", 2, AMD, 6, 2, 3, 0x0783fbff, 0, 0xc1c1a3fd, 0, 0x80000008, vexa_model_id},
    {"n270", 5, DEFAULT_VENDOR, 6, 28, 2, 0x0789fbff, 0x00000209, 0x0191a3fd, 0, 0x8000000a,
     "Intel(R) Atom(TM) CPU N270   @ 1.60GHz"},
};
#undef AMD
#undef DEFAULT_VENDOR

// Feature names by bit; null where a bit has no name. No SSE4.1/4.2 names:
// those instructions stay undefined in every model.
static const char *const feature_names_1_edx[32] = {
    "fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
    "cx8", "apic", nullptr, "sep", "mtrr", "pge", "mca", "cmov",
    "pat", "pse36", "pn", "clflush", nullptr, "ds", "acpi", "mmx",
    "fxsr", "sse", "sse2", "ss", "ht", "tm", "ia64", "pbe",
};
static const char *const feature_names_1_ecx[32] = {
    "pni", nullptr, nullptr, "monitor", "ds_cpl", "vmx", nullptr, "est",
    "tm2", "ssse3", "cid", nullptr, nullptr, "cx16", "xtpr", nullptr,
    nullptr, nullptr, "dca", nullptr, nullptr, nullptr, nullptr, "popcnt",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "hypervisor",
};
static const char *const feature_names_ext_edx[32] = {
    "fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
    "cx8", "apic", nullptr, "syscall", "mtrr", "pge", "mca", "cmov",
    "pat", "pse36", nullptr, nullptr, "nx", nullptr, "mmxext", "mmx",
    "fxsr", "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow",
};
static const char *const feature_names_ext_ecx[32] = {
    "lahf_lm", "cmp_legacy", "svm", "extapic", "cr8legacy", "abm", "sse4a", "misalignsse",
    "3dnowprefetch", "osvw", nullptr, nullptr, "skinit", "wdt", nullptr, nullptr,
};

void list_cpu_models(FILE *out)
{
    for (const X86CpuModel &m : cpu_models)
        fprintf(out, "x86 %16s\n", m.name);
}

// ORs name's bit of one table into word; true when the table holds the name.
static bool feature_lookup(const char *const table[32], const char *name, uint32_t *word)
{
    bool found = false;
    for (int bit = 0; bit < 32; bit++) {
        if (table[bit] && strcmp(table[bit], name) == 0) {
            *word |= 1u << bit;
            found = true;
        }
    }
    return found;
}

void add_feature_name(const char *name, uint32_t *edx_1, uint32_t *ecx_1, uint32_t *ext_edx,
                      uint32_t *ext_ecx)
{
    // Every table is searched: "fpu" .. "pat" name a bit in both EDX words.
    bool found = feature_lookup(feature_names_1_edx, name, edx_1);
    found |= feature_lookup(feature_names_1_ecx, name, ecx_1);
    found |= feature_lookup(feature_names_ext_edx, name, ext_edx);
    found |= feature_lookup(feature_names_ext_ecx, name, ext_ecx);
    if (!found)
        fprintf(stderr, "CPU feature %s not found\n", name);
}

// Decimal digits only, at most max; false for an empty value, a sign or trailing text.
static bool parse_number(const char *text, long max, int32_t *out)
{
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end || errno == ERANGE || v > max)
        return false;
    *out = (int32_t)v;
    return true;
}

static uint32_t pack_vendor_word(const char *four)
{
    return (uint32_t)(uint8_t)four[0] | (uint32_t)(uint8_t)four[1] << 8 | (uint32_t)(uint8_t)four[2] << 16
           | (uint32_t)(uint8_t)four[3] << 24;
}

static const X86CpuModel *find_model(const char *name)
{
    for (const X86CpuModel &m : cpu_models)
        if (strcmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

// Next ","-separated token of *cursor (empty tokens skipped), terminated in
// place; null at the end.
static char *next_token(char **cursor)
{
    char *p = *cursor;
    while (*p == ',')
        p++;
    if (!*p)
        return nullptr;
    char *tok = p;
    while (*p && *p != ',')
        p++;
    if (*p)
        *p++ = 0;
    *cursor = p;
    return tok;
}

// The options of one model string, applied to a copy of the model's row.
struct ParsedModel {
    X86CpuModel row;
    char model_id[48];
    uint32_t plus[4], minus[4];   // 1 EDX, 1 ECX, ext EDX, ext ECX
};

static bool parse_option(ParsedModel *pm, char *tok)
{
    if (tok[0] == '+' || tok[0] == '-') {
        uint32_t *w = tok[0] == '+' ? pm->plus : pm->minus;
        add_feature_name(tok + 1, &w[0], &w[1], &w[2], &w[3]);
        return true;
    }
    char *eq = strchr(tok, '=');
    if (!eq) {
        fprintf(stderr, "feature string `%s' not in format (+feature|-feature|feature=xyz)\n", tok);
        return false;
    }
    *eq = 0;
    const char *key = tok, *val = eq + 1;
    if (!strcmp(key, "family") || !strcmp(key, "model") || !strcmp(key, "stepping")) {
        long max = !strcmp(key, "family") ? INT_MAX : !strcmp(key, "model") ? 255 : 15;
        int32_t n;
        if (!parse_number(val, max, &n)) {
            fprintf(stderr, "bad numerical value %s\n", val);
            return false;
        }
        if (key[0] == 'f')
            pm->row.family = n;
        else if (key[0] == 'm')
            pm->row.model = n;
        else
            pm->row.stepping = n;
    } else if (!strcmp(key, "vendor")) {
        if (strlen(val) != 12) {
            fprintf(stderr, "vendor string must be 12 chars long\n");
            return false;
        }
        pm->row.vendor1 = pack_vendor_word(val);
        pm->row.vendor2 = pack_vendor_word(val + 4);
        pm->row.vendor3 = pack_vendor_word(val + 8);
    } else if (!strcmp(key, "model_id")) {
        text_copy_bounded(pm->model_id, sizeof(pm->model_id), val);
    } else {
        fprintf(stderr, "unrecognized feature %s\n", key);
        return false;
    }
    return true;
}

int parse_cpu_model(GuestCpuState *cpu, const char *model_string)
{
    ParsedModel pm;
    memset(&pm, 0, sizeof(pm));
    char *copy = text_dup(model_string);
    char *cursor = copy;
    char *name = next_token(&cursor);
    const X86CpuModel *def = name ? find_model(name) : nullptr;
    bool ok = def != nullptr;
    if (ok) {
        pm.row = *def;
        text_copy_bounded(pm.model_id, sizeof(pm.model_id), def->model_id);
        add_feature_name("hypervisor", &pm.plus[0], &pm.plus[1], &pm.plus[2], &pm.plus[3]);
        while (char *tok = next_token(&cursor)) {
            if (!parse_option(&pm, tok)) {
                ok = false;
                break;
            }
        }
    }
    mem_free(copy);
    if (!ok)
        return -1;

    const X86CpuModel &r = pm.row;
    cpu->cpuid_max_leaf = r.max_leaf;
    cpu->cpuid_max_ext_leaf = r.max_ext_leaf;
    cpu->cpuid_1_edx = (r.features_1_edx | pm.plus[0]) & ~pm.minus[0];
    cpu->cpuid_1_ecx = (r.features_1_ecx | pm.plus[1]) & ~pm.minus[1];
    cpu->cpuid_ext_edx = (r.features_ext_edx | pm.plus[2]) & ~pm.minus[2];
    cpu->cpuid_ext_ecx = (r.features_ext_ecx | pm.plus[3]) & ~pm.minus[3];
    if (r.vendor1 == 0) {
        cpu->cpuid_vendor[0] = VENDOR_INTEL_1;
        cpu->cpuid_vendor[1] = VENDOR_INTEL_2;
        cpu->cpuid_vendor[2] = VENDOR_INTEL_3;
    } else {
        cpu->cpuid_vendor[0] = r.vendor1;
        cpu->cpuid_vendor[1] = r.vendor2;
        cpu->cpuid_vendor[2] = r.vendor3;
    }
    uint32_t family = (uint32_t)r.family;
    uint32_t version = family < 16 ? family << 8 : 0xf00 | (family - 15) << 20;
    version |= ((uint32_t)r.model & 15) << 4 | ((uint32_t)r.model >> 4) << 16 | (uint32_t)r.stepping;
    cpu->cpuid_version = version;
    memset(cpu->cpuid_model_id, 0, sizeof(cpu->cpuid_model_id));
    memcpy(cpu->cpuid_model_id, pm.model_id, strlen(pm.model_id));
    return 0;
}

static uint32_t model_id_word(const GuestCpuState *cpu, int index)
{
    const uint8_t *p = (const uint8_t *)cpu->cpuid_model_id + index * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

void cpuid_query(GuestCpuState *cpu, uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx,
                 uint32_t *ecx, uint32_t *edx)
{
    if (leaf & 0x80000000) {
        if (leaf > cpu->cpuid_max_ext_leaf)
            leaf = cpu->cpuid_max_leaf;
    } else if (leaf > cpu->cpuid_max_leaf) {
        leaf = cpu->cpuid_max_leaf;
    }
    *eax = *ebx = *ecx = *edx = 0;
    switch (leaf) {
    case 0:
    case 0x80000000:
        *eax = leaf == 0 ? cpu->cpuid_max_leaf : cpu->cpuid_max_ext_leaf;
        *ebx = cpu->cpuid_vendor[0];
        *edx = cpu->cpuid_vendor[1];
        *ecx = cpu->cpuid_vendor[2];
        break;
    case 1:
        *eax = cpu->cpuid_version;
        *ebx = (cpu->cpuid_apic_id << 24) | 0x800;   // CLFLUSH line: 8 quadwords
        *ecx = cpu->cpuid_1_ecx;
        *edx = cpu->cpuid_1_edx;
        break;
    case 2:
        *eax = 1;
        *edx = 0x2c307d;
        break;
    case 4:   // 32 KiB 8-way L1 data and instruction caches, 4 MiB 16-way L2; 64-byte lines
        switch (subleaf) {
        case 0: *eax = 0x121; *ebx = 0x1c0003f; *ecx = 0x3f; *edx = 1; break;
        case 1: *eax = 0x122; *ebx = 0x1c0003f; *ecx = 0x3f; *edx = 1; break;
        case 2: *eax = 0x143; *ebx = 0x3c0003f; *ecx = 0xfff; *edx = 1; break;
        }
        break;
    case 5:
        *ecx = 3;
        break;
    case 0x80000001:
        *eax = cpu->cpuid_version;
        *ecx = cpu->cpuid_ext_ecx;
        *edx = cpu->cpuid_ext_edx & 0x3fffffff;   // 3DNow! bits always reported clear
        break;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
        int base = (int)(leaf - 0x80000002) * 4;
        *eax = model_id_word(cpu, base);
        *ebx = model_id_word(cpu, base + 1);
        *ecx = model_id_word(cpu, base + 2);
        *edx = model_id_word(cpu, base + 3);
        break;
    }
    case 0x80000005:
        *eax = 0x01ff01ff;
        *ebx = 0x01ff01ff;
        *ecx = 0x40020140;
        *edx = 0x40020140;
        break;
    case 0x80000006:
        *ebx = 0x42004200;
        *ecx = 0x02008140;
        break;
    case 0x80000008:   // 32 physical address bits; 48 linear bits with long mode
        *eax = (cpu->cpuid_ext_edx & (1u << 29)) ? 0x3020 : 0x20;
        break;
    case 0x8000000a:
        *eax = 1;
        *ebx = 0x10;
        break;
    }
}
