// A bare test machine for the translator and the CPU: guest RAM, a flat binary
// loaded at an address, a result port, an exit port and an interrupt port,
// virtual windows that map chosen virtual pages onto RAM, stand-ins for the
// CPU helpers that do not exist yet, and on request the CPU's own delivery of
// exceptions and interrupts. Test-only; one machine per test process.
#pragma once
#include <cstdint>
#include <string>
#include "engine/target_types.h"
#include "x86/cpu.h"

enum : uint32_t {
    BARE_RAM_SIZE = 4u << 20,
    BARE_RESULT_PORT = 0x500,   // 32-bit writes: values appended to the result list
    BARE_EXIT_PORT = 0x501,     // any write: the run ends with that status
    BARE_IRQ_PORT = 0x502,      // write a vector: a hardware interrupt is requested
    BARE_MAILBOX = 0x500,       // guest address of the status word written before the exit port
};

enum BareMode { BARE_REAL16, BARE_PROT32, BARE_LONG64 };

enum BareEnd {
    BARE_END_EXIT,        // the exit port was written
    BARE_END_EXCEPTION,   // a guest exception or software interrupt was raised
    BARE_END_TIMEOUT,     // the watchdog stopped a run that did not end
    BARE_END_HALT,        // HLT (or MWAIT) and nothing to wake the CPU
    BARE_END_RESET,       // with CPU delivery: a triple fault asked for a reset
};

struct BareRun {
    BareEnd end;
    int vector;                 // BARE_END_EXCEPTION
    target_ulong eip;           // EIP when the run ended
    uint32_t exit_status;       // BARE_END_EXIT
    uint32_t mailbox;           // dword at BARE_MAILBOX
    int results;                // values written to the result port
    uint32_t result[16];
};

// Engine, RAM, hooks and the CPU; idempotent.
void bare_machine_init();
GuestCpuState *bare_cpu();
uint8_t *bare_ram();            // host address of guest physical 0
// CPU state for a mode: flat segments (real mode: CS:IP = cs:ip), EFLAGS 0x2,
// registers 0, no windows, the mailbox cleared, TLB and code cache flushed.
void bare_reset(BareMode mode, target_ulong eip, uint16_t cs = 0);
void bare_load(uint32_t addr, const void *bytes, uint32_t len);
// After bare_reset, for the run that follows: exceptions and interrupts are
// delivered by the CPU itself (IVT, IDT, long-mode IDT) and the page walk is
// the CPU's; the interrupt port's vector arrives as a hardware interrupt. The
// next bare_reset goes back to stopping at the first exception.
void bare_use_cpu_delivery();
// Loads build/guests/NAME.bin at addr; false when missing.
bool bare_load_guest(const char *name, uint32_t addr);
// Maps virtual page vpage (aligned) onto guest physical page ppage.
void bare_map_window(target_ulong vpage, uint32_t ppage);
// Runs until the exit port, a guest exception or timeout_ms.
BareRun bare_run(int timeout_ms = 2000);
