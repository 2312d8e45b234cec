// The debugger stub's view of one CPU, built per guest word size
// (monitor/gdbstub_regs.cpp): the register set, the program counter, the
// halted flag and the watchpoint hit.
#pragma once
#include <cstdint>

struct GuestCpuState;
struct CpuCommon;

enum { GDB_MAX_REGISTER_BYTES = 16 };

extern const int gdb_core_register_count;   // registers of a 'g' packet: 57 or 41
extern const int gdb_guest_word_bytes;      // 8 or 4

// Register n into buf, little-endian: its size, 0 for an unknown number.
// Numbers past the core set reach the extra sets of that CPU.
int gdb_read_register(GuestCpuState *cpu, uint8_t *buf, int n);
// Stores register n from buf: its size, 0 for an unknown number.
int gdb_write_register(GuestCpuState *cpu, const uint8_t *buf, int n);
// Size of core register n (0 <= n < gdb_core_register_count).
int gdb_core_register_size(int n);

void gdb_set_pc(GuestCpuState *cpu, uint64_t pc);
int gdb_cpu_halted(GuestCpuState *cpu);
// 1 with the address and flags of the watchpoint that stopped the CPU, whose
// hit is then cleared; 0 when no hit is recorded.
int gdb_take_watchpoint_hit(GuestCpuState *cpu, uint64_t *addr, uint32_t *flags);

// The main loop's hook: gdb_select_cpu for the CPU around that block.
void gdb_select_common_cpu(CpuCommon *c);

// Extra register sets appended per CPU after the core set. get/set return the
// size of register reg (numbered inside the set) or 0. A set whose name the
// CPU has already is ignored; expected_base, when non-zero, must be the next
// free number.
typedef int GdbRegGetFn(GuestCpuState *cpu, uint8_t *buf, int reg);
typedef int GdbRegSetFn(GuestCpuState *cpu, const uint8_t *buf, int reg);
void gdb_add_register_set(GuestCpuState *cpu, GdbRegGetFn *get, GdbRegSetFn *set, int count,
                          const char *name, int expected_base);
