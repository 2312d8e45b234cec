// A tiny guest for the engine tests and benchmark: a CPU record that embeds
// CpuCommon, a byte-coded instruction set translated into IR, a page walk
// over a small table, and fake interrupt delivery that records what it did.
//
// Instructions (registers r0-r3, 32-bit; pc-relative targets from the next
// instruction):
//   01 rd imm32    movi   rd = imm
//   02 rd ra       ld32   rd = [ra]
//   03 rs ra       st32   [ra] = rs
//   04 rd imm8     addi   rd += sign-extended imm
//   05 rel32       jmp    (ends the block, chainable slot 0 on the same page)
//   06 r rel32     jnz    r != 0: slot 0 to the target, else slot 1 to the next
//   07 port r      out    port_write_byte(port, r)
//   08 vec         raise  exception vec at this instruction (ends the block)
//   09             halt   pc = next, halted, EXEC_EXIT_HLT (ends the block)
//   0a rs ra       st8    [ra] = low byte of rs
//   0b rd ra       ld64   rd = low word of the 8-byte load at [ra], r3 = high word
//   0c rs ra       st64   [ra] = r3:rs
//   0d r           jr     pc = r (ends the block, successor looked up in generated code)
// A block also ends before an instruction that starts on another page, at the
// cflags limit (default 64) and after 400 ops. An instruction with a breakpoint
// is replaced by a debug exit (pc left at it); with single-step flags set every
// block ends after one instruction with a debug exit.
#pragma once
#include <cstdint>
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"

struct TestCpu {
    uint32_t regs[4];
    target_ulong pc;
    target_ulong cs_base;
    uint32_t flags;            // block key flags (CPL in bits 0-1)
    uint32_t if_flag;          // interrupts enabled
    uint32_t in_smm, nmi_blocked, gif;
    uint32_t last_io_tsc;
    uint64_t cr2;              // address of the last page fault
    uint32_t lazy;             // 1 between enter_exec and leave_exec
    CpuCommon common;
};

static inline GuestCpuState *guest(TestCpu *t) { return reinterpret_cast<GuestCpuState *>(t); }
static inline TestCpu *test_cpu(GuestCpuState *g) { return reinterpret_cast<TestCpu *>(g); }

// What the fake CPU did: vectors delivered (exceptions, then interrupts as
// 0x100 + IRQ_KIND_*), in order.
enum { EVENT_MAX = 64 };
extern int events[EVENT_MAX];
extern int event_count;
extern uint64_t event_pc[EVENT_MAX];   // pc at the delivery
// Every delivery jumps to handler_base + 16 * vector (interrupts: kind).
extern target_ulong handler_base;
extern int hard_vector;                // vector of INTREQ_HARD

// Page walk table: virtual page -> physical page with rights; unlisted pages fault.
void walk_reset_identity(int pages);   // pages 0 .. pages-1 mapped to themselves, all rights
void walk_set(target_ulong vpage, uint64_t ppage, int rights);
void walk_unmap(target_ulong vpage);
extern int walk_calls;

// Sets the hooks, starts the engine once (1 MiB code buffer), registers the
// front-end's globals; attaches and returns the test CPU.
TestCpu *frontend_init(void);
// Fresh state: registers, RAM (ram_pages of RAM mapped at physical 0), dirty
// bytes, TLB, code cache, requests, events.
void frontend_reset(TestCpu *cpu);
extern uint8_t *guest_ram;             // host address of physical 0
constexpr int RAM_PAGES = 64;

// Assembler helpers: each writes the instruction at guest physical addr and
// returns the address after it.
uint32_t asm_movi(uint32_t a, int rd, uint32_t imm);
uint32_t asm_ld32(uint32_t a, int rd, int ra);
uint32_t asm_st32(uint32_t a, int rs, int ra);
uint32_t asm_addi(uint32_t a, int rd, int imm);
uint32_t asm_jmp(uint32_t a, uint32_t target);
uint32_t asm_jnz(uint32_t a, int r, uint32_t target);
uint32_t asm_out(uint32_t a, int port, int r);
uint32_t asm_raise(uint32_t a, int vec);
uint32_t asm_halt(uint32_t a);
uint32_t asm_st8(uint32_t a, int rs, int ra);
uint32_t asm_ld64(uint32_t a, int rd, int ra);
uint32_t asm_st64(uint32_t a, int rs, int ra);
uint32_t asm_jr(uint32_t a, int r);

// Host pc of the last state restore.
extern uintptr_t last_restore_host_pc;

// Block limit the translator uses when cflags has none.
extern int frontend_default_limit;
