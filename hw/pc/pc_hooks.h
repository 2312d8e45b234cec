// The PC board's entry points for the CPU loop, the CPU helpers and the
// chipset, and the record through which board code built once reaches the
// word-size dependent CPU state.
#pragma once
#include <cstdint>

struct CmosRtc;
struct GuestCpuState;
struct IrqLine;
struct LocalApic;
struct PciFunction;

// What the board and the local APIC need of a CPU beyond the engine's
// interface. The x86 CPU fills it at start-up; each wrapper below answers
// for an empty slot as noted.
struct PcCpuHooks {
    uint32_t (*apic_id)(GuestCpuState *cpu);                   // cpuid_apic_id; empty: the CPU index
    void (*set_local_apic)(GuestCpuState *cpu, LocalApic *apic);   // links local_apic; empty: nothing
    void (*set_halted)(GuestCpuState *cpu, int halted);        // empty: nothing
    void (*reset)(GuestCpuState *cpu);                         // reset_x86_cpu; empty: nothing
    // EIP := 0, CS := selector vector << 8, base vector << 12, limit 0xffff,
    // attributes 0. Empty: nothing.
    void (*start_at_sipi)(GuestCpuState *cpu, int vector);
    void (*clear_apic_feature)(GuestCpuState *cpu);            // CPUID leaf 1 EDX bit 9; empty: nothing
    // set_a20 with its effects (request 0x04, TLB flush, A20 mask). Empty: nothing.
    void (*set_a20)(GuestCpuState *cpu, int enabled);
    int (*a20_enabled)(GuestCpuState *cpu);                    // A20 mask bit 20; empty: 1
    int (*in_smm)(GuestCpuState *cpu);                         // empty: 0
    int (*accel_running)(GuestCpuState *cpu);                  // hovex runs the CPU; empty: 0
};
extern PcCpuHooks pc_cpu_hooks;

uint32_t pc_cpu_apic_id(GuestCpuState *cpu);
void pc_cpu_set_local_apic(GuestCpuState *cpu, LocalApic *apic);
void pc_cpu_set_halted(GuestCpuState *cpu, int halted);
void pc_cpu_reset(GuestCpuState *cpu);
void pc_cpu_start_at_sipi(GuestCpuState *cpu, int vector);
void pc_cpu_clear_apic_feature(GuestCpuState *cpu);

// Board globals the hooks use; the board sets them as it creates the devices.
extern CmosRtc *pc_board_rtc;              // or null
extern PciFunction *pc_board_i440fx;       // the host function, null on "isapc"
extern IrqLine *pc_board_fpu_error_irq;    // ISA line 13

// The CPU loop's acknowledge: a vector from the local APIC, else from the PIC
// pair when the APIC takes PIC interrupts (or there is none), else -1.
int pc_cpu_next_interrupt(GuestCpuState *cpu);
// Handler of the PIC pair's output line (opaque unused, n 0).
void pc_cpu_irq_handler(void *opaque, int n, int level);

void pc_raise_fpu_error(void);
void pc_portf0_write(void *opaque, uint32_t port, uint32_t value);

void pc_set_a20(int enabled);
int pc_a20_state(void);
uint32_t pc_port92_read(void *opaque, uint32_t port);
void pc_port92_write(void *opaque, uint32_t port, uint32_t value);

void pc_smm_state_changed(GuestCpuState *cpu);
uint64_t pc_read_tsc(GuestCpuState *cpu);
int pc_cpu_is_bsp(GuestCpuState *cpu);
void pc_cmos_set_s3_resume(void);
