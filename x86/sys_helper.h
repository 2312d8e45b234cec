// Helpers of generated code for instructions with system-wide effects: port
// input and output, LMSW, HLT, MONITOR/MWAIT, RDTSC, RDPMC, the interrupt flag
// and shadow, the debugger's stop; and the TSS I/O permission bitmap checks
// that precede a port access. The CPU is executing_cpu. TARGET code only.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

// The port functions of the engine for the executing CPU; reads zero-extended.
target_ulong inb(uint32_t port);
target_ulong inw(uint32_t port);
target_ulong inl(uint32_t port);
void outb(uint32_t port, uint32_t value);
void outw(uint32_t port, uint32_t value);
void outl(uint32_t port, uint32_t value);

// CR0 := MP, EM, TS from value; PE can be set, never cleared.
void lmsw(target_ulong value);
// EIP += addend, halted, then back to the loop with EXEC_EXIT_HLT.
[[noreturn]] void hlt(int32_t next_eip_addend);
// #GP unless ECX is 0; halts like hlt only on a machine of one CPU.
void mwait(int32_t next_eip_addend);
void monitor(target_ulong addr);
// EDX:EAX := time-stamp counter + tsc_offset; #GP at CPL > 0 with CR4.TSD.
void rdtsc(void);
// #GP at CPL > 0 without CR4.PCE, else #UD: no performance counters.
void rdpmc(void);   // never returns
void cli(void);
void sti(void);
void set_inhibit_irq(void);
void reset_inhibit_irq(void);
void reset_rf(void);
[[noreturn]] void debug(void);
// Refills the code TLB entry of `linear` by fetching its first byte; a fault
// there is raised as that fetch's own (the caller has stored EIP = linear).
void fetch_probe(uint32_t linear, int32_t mode);

// #GP(0) unless the current 32-bit TSS's bitmap clears the 1, 2 or 4 bits of
// the ports accessed from `port` on.
void check_iob(uint32_t port);
void check_iow(uint32_t port);
void check_iol(uint32_t port);
// The bitmap test itself: true when the access of `mask` bits is allowed.
bool io_bitmap_allows(GuestCpuState *cpu, uint32_t port, uint32_t mask);
