// Fixture of the system-helper tests: a CPU over 1 MiB of real guest RAM
// mapped at physical 0, entered into the soft TLB of both MMU modes with
// virtual = physical (addresses beyond miss and fault through the slow-path
// stand-ins), descriptor-table builders, and a recorder for raises and for
// jumps back into the execution loop.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "engine/exec.h"
#include "engine/physmem.h"
#include "x86/cpu.h"
#include "x86/exception.h"
#include "x86_fixture.h"

inline constexpr uint32_t SYS_RAM_SIZE = 1u << 20;
inline constexpr uint32_t GDT_BASE = 0x1000, LDT_BASE = 0x2000, IDT_BASE = 0x3000;
inline constexpr uint32_t TSS_A = 0x5000, TSS_B = 0x5800, TSS_16 = 0x6000;

// Selectors of the standard GDT.
enum : uint32_t {
    SEL_CODE0 = 0x08, SEL_DATA0 = 0x10, SEL_CODE3 = 0x1b, SEL_DATA3 = 0x23,
    SEL_TSS_A = 0x28, SEL_TSS_B = 0x30, SEL_CONF0 = 0x38, SEL_CODE64 = 0x40, SEL_TSS16 = 0x48,
    SEL_CODE1 = 0x51, SEL_DATA1 = 0x59,
};
// Descriptor word-2 flag bits (type, S, DPL, P, L, B, G) of the standard kinds.
enum : uint32_t {
    D_CODE32 = 0xc09b00, D_DATA32 = 0xc09300, D_CODE64 = 0xa09b00,
    D_DPL3 = 0x6000, D_DPL1 = 0x2000, D_TSS32 = 0x8900, D_TSS16 = 0x8100,
};

// Calls seen by the engine, SVM, APIC and runtime stand-ins of sys_stubs.cpp.
struct SysStubLog {
    int installs;
    target_ulong install_vaddr;
    uint64_t install_paddr;
    int install_rights, install_mode;
    int evict_page_count;
    target_ulong evict_page_addr;
    uint32_t apic_tpr;   // as stored by apic_set_tpr_cr8 (value << 4, 8 bits)
    uint64_t apic_base;
    int breakpoints, watchpoints;   // inserted and not yet removed
    int last_vmexit;                // -1 none
};
extern SysStubLog sys_stubs;
// The runtime's reset request (runtime/main_loop.h): 1 once after request_reset.
int take_reset_request(void);

struct Outcome {
    int vector;       // -1: returned normally; EXCP_NONE-style values from the loop jump otherwise
    int32_t code;     // error code of a raise
    bool left_loop;   // true when the helper left through the execution-loop jump
};

class SysTest : public ::testing::Test {
protected:
    GuestCpuState *cpu = nullptr;
    uint8_t *ram = nullptr;

    void SetUp() override;
    void TearDown() override;

    uint8_t *at(uint64_t phys) { return ram + phys; }
    uint32_t rd32(uint64_t a) { uint32_t v; memcpy(&v, at(a), 4); return v; }
    uint16_t rd16(uint64_t a) { uint16_t v; memcpy(&v, at(a), 2); return v; }
    uint64_t rd64(uint64_t a) { uint64_t v; memcpy(&v, at(a), 8); return v; }
    void wr32(uint64_t a, uint32_t v) { memcpy(at(a), &v, 4); }
    void wr16(uint64_t a, uint16_t v) { memcpy(at(a), &v, 2); }
    void wr64(uint64_t a, uint64_t v) { memcpy(at(a), &v, 8); }

    // Descriptor at table + index * 8 from base, limit (20-bit field) and flags.
    void set_desc(uint32_t table, int index, uint32_t base, uint32_t limit, uint32_t flags);
    void set_gdt(int index, uint32_t base, uint32_t limit, uint32_t flags) { set_desc(GDT_BASE, index, base, limit, flags); }
    // Gate (IDT, call or task gate) of type with selector and offset.
    void set_gate(uint32_t addr, uint32_t selector, uint32_t offset, uint32_t type_flags);
    void set_idt_gate(int vector, uint32_t selector, uint32_t offset, uint32_t type_flags)
    {
        set_gate(IDT_BASE + vector * 8, selector, offset, type_flags);
    }
    // Protected mode with the standard GDT, IDT and TSS A loaded (TR available
    // type), flat segments of ring cpl, ESP = esp.
    void enter_protected(int cpl, uint32_t esp);
    // Loads cache n from the GDT entry of selector.
    void load_from_gdt(int n, uint32_t selector);

    // Runs f with the raise recorder armed.
    template <typename F> Outcome run(F f)
    {
        Outcome o = {-1, 0, false};
        raised.vector = -1;
        raised.armed = 1;
        cpu->common.exception_index = EXCP_NONE;
        if (setjmp(raised.jump) != 0) {
            raised.armed = 0;
            o.vector = raised.vector;
            o.code = raised.error_code;
            return o;
        }
        if (setjmp(cpu->common.jump_buffer) != 0) {
            raised.armed = 0;
            o.vector = cpu->common.exception_index;
            o.code = cpu->pending_error_code;
            o.left_loop = true;
            return o;
        }
        f();
        raised.armed = 0;
        return o;
    }
};

#define EXPECT_RAISES(outcome, vec, err)                  \
    do {                                                  \
        Outcome o_ = (outcome);                           \
        EXPECT_EQ(o_.vector, (vec));                      \
        if (o_.vector == (vec)) {                         \
            EXPECT_EQ((uint32_t)o_.code, (uint32_t)(err)) \
                << "vector " << o_.vector;                \
        }                                                 \
    } while (0)
