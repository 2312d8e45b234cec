// Monitor expressions: signed 64-bit arithmetic over numbers, characters and
// '$' registers of the monitor's CPU.
#include "monitor/monitor_expr.h"

#include "monitor/monitor.h"
#include "x86/cpu.h"

#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

enum { WIDTH_WORD = 0, WIDTH_32 = 1 };

struct MonitorRegister {
    const char *name;                   // aliases separated by '|'
    size_t offset;                      // field in GuestCpuState
    int64_t (*get)(void);               // used instead of the field
    int width;                          // WIDTH_WORD or WIDTH_32 (sign-extended)
};

int64_t get_pc(void)
{
    GuestCpuState *cpu = monitor_current_cpu();
    if (!cpu)
        return 0;
    return (int64_t)(target_ulong)(cpu->seg[R_CS].base + cpu->eip);
}

#define GPR(name, n) {name, offsetof(GuestCpuState, gpr) + (n) * sizeof(target_ulong), nullptr, WIDTH_WORD}
#define SEG(name, n)                                                                              \
    {name, offsetof(GuestCpuState, seg) + (n) * sizeof(SegDescCache) + offsetof(SegDescCache, selector), \
     nullptr, WIDTH_32},                                                                          \
    {name ".base", offsetof(GuestCpuState, seg) + (n) * sizeof(SegDescCache) + offsetof(SegDescCache, base), \
     nullptr, WIDTH_WORD},                                                                        \
    {name ".limit", offsetof(GuestCpuState, seg) + (n) * sizeof(SegDescCache) + offsetof(SegDescCache, limit), \
     nullptr, WIDTH_32}

const MonitorRegister registers[] = {
    GPR("eax", R_EAX), GPR("ecx", R_ECX), GPR("edx", R_EDX), GPR("ebx", R_EBX),
    GPR("esp|sp", R_ESP), GPR("ebp|fp", R_EBP), GPR("esi", R_ESI), GPR("edi", R_EDI),
#if VEXA_TARGET_BITS == 64
    GPR("r8", 8), GPR("r9", 9), GPR("r10", 10), GPR("r11", 11),
    GPR("r12", 12), GPR("r13", 13), GPR("r14", 14), GPR("r15", 15),
#endif
    {"eflags", offsetof(GuestCpuState, eflags), nullptr, WIDTH_WORD},
    {"eip", offsetof(GuestCpuState, eip), nullptr, WIDTH_WORD},
    SEG("cs", R_CS), SEG("ds", R_DS), SEG("es", R_ES), SEG("ss", R_SS), SEG("fs", R_FS), SEG("gs", R_GS),
    {"pc", 0, get_pc, WIDTH_WORD},
};
static_assert(std::size(registers) == (VEXA_TARGET_BITS == 64 ? 37 : 29));

bool alias_is(const char *name, const char *word)
{
    size_t len = strlen(word);
    for (const char *p = name;;) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        if (n == len && !memcmp(p, word, len))
            return true;
        if (!bar)
            return false;
        p = bar + 1;
    }
}

// One expression being read. Errors leave through the jump buffer; the
// frames in between own nothing.
struct Parser {
    MonitorConsole *mon;
    const char *p;
    jmp_buf error;
};

[[noreturn]] void fail(Parser *ps, const char *msg)
{
    monitor_print(ps->mon, "%s\n", msg);
    longjmp(ps->error, 1);
}

void skip_blanks(Parser *ps)
{
    while (isspace((unsigned char)*ps->p))
        ps->p++;
}

int64_t read_register(Parser *ps)
{
    char name[128];
    int n = 0;
    while (isalnum((unsigned char)*ps->p) || *ps->p == '_' || *ps->p == '.') {
        if (n < (int)sizeof(name) - 1)
            name[n++] = *ps->p;
        ps->p++;
    }
    name[n] = '\0';
    for (const MonitorRegister &r : registers) {
        if (!alias_is(r.name, name))
            continue;
        if (r.get)
            return r.get();
        GuestCpuState *cpu = monitor_current_cpu();
        if (!cpu)
            fail(ps, "no cpu defined");
        const char *field = (const char *)cpu + r.offset;
        if (r.width == WIDTH_32)
            return (int32_t)*(const uint32_t *)field;
#if VEXA_TARGET_BITS == 64
        return (int64_t)*(const uint64_t *)field;
#else
        return (int32_t)*(const uint32_t *)field;
#endif
    }
    fail(ps, "unknown register");
}

int64_t parse_sum(Parser *ps);

int64_t parse_unary(Parser *ps)
{
    int64_t n;
    switch (*ps->p) {
    case '+':
        ps->p++;
        return parse_unary(ps);
    case '-':
        ps->p++;
        return (int64_t)(0 - (uint64_t)parse_unary(ps));
    case '~':
        ps->p++;
        return ~parse_unary(ps);
    case '(':
        ps->p++;
        n = parse_sum(ps);
        if (*ps->p != ')')
            fail(ps, "')' expected");
        ps->p++;
        break;
    case '\'':
        ps->p++;
        if (*ps->p == '\0')
            fail(ps, "character constant expected");
        n = (int8_t)*ps->p;
        ps->p++;
        if (*ps->p != '\'')
            fail(ps, "missing terminating ' character");
        ps->p++;
        break;
    case '$':
        ps->p++;
        n = read_register(ps);
        break;
    case '\0':
        fail(ps, "unexpected end of expression");
    default: {
        char *end;
        n = (int64_t)strtoull(ps->p, &end, 0);
        if (end == ps->p)
            fail(ps, "invalid char in expression");
        ps->p = end;
        break;
    }
    }
    skip_blanks(ps);
    return n;
}

int64_t parse_product(Parser *ps)
{
    int64_t v = parse_unary(ps);
    for (;;) {
        char op = *ps->p;
        if (op != '*' && op != '/' && op != '%')
            return v;
        ps->p++;
        skip_blanks(ps);
        int64_t r = parse_unary(ps);
        if (op == '*') {
            v = (int64_t)((uint64_t)v * (uint64_t)r);
        } else {
            if (r == 0)
                fail(ps, "division by zero");
            // The one quotient that does not fit wraps instead of trapping.
            if (r == -1)
                v = op == '/' ? (int64_t)(0 - (uint64_t)v) : 0;
            else
                v = op == '/' ? v / r : v % r;
        }
    }
}

int64_t parse_logic(Parser *ps)
{
    int64_t v = parse_product(ps);
    for (;;) {
        char op = *ps->p;
        if (op != '&' && op != '|' && op != '^')
            return v;
        ps->p++;
        skip_blanks(ps);
        int64_t r = parse_product(ps);
        v = op == '&' ? v & r : op == '|' ? v | r : v ^ r;
    }
}

int64_t parse_sum(Parser *ps)
{
    int64_t v = parse_logic(ps);
    for (;;) {
        char op = *ps->p;
        if (op != '+' && op != '-')
            return v;
        ps->p++;
        skip_blanks(ps);
        int64_t r = parse_logic(ps);
        v = (int64_t)(op == '+' ? (uint64_t)v + (uint64_t)r : (uint64_t)v - (uint64_t)r);
    }
}

} // namespace

int parse_expression(MonitorConsole *mon, int64_t *value, const char **cursor)
{
    Parser ps;
    ps.mon = mon;
    ps.p = *cursor;
    if (setjmp(ps.error))
        return -1;
    skip_blanks(&ps);
    int64_t v = parse_sum(&ps);
    *value = v;
    *cursor = ps.p;
    return 0;
}
