// PC board hooks: interrupt acknowledge, the PIC output towards the CPUs, the
// FPU error line, A20 and port 0x92, the SMM notification and the TSC.
#include "hw/pc/pc_hooks.h"

#include <x86intrin.h>

#include "engine/exec.h"
#include "hw/pc/apic.h"
#include "hw/pc/i8259.h"
#include "hw/bus/irq.h"
#include "hw/pc/mc146818rtc.h"
#include "hw/pc/pc_chipset.h"
#include "runtime/clock.h"

// Connects the CPU loop and the I/O ports to the board's devices. Calls that need CPU state go
// through pc_cpu_hooks, and an empty slot gives a neutral answer, so these functions can run
// before the CPU side has filled the record. The PIC pair's output comes in through
// pc_cpu_irq_handler, and the CPU later fetches the vector with pc_cpu_next_interrupt. A20 and the
// SMM notification concern the first CPU alone.
PcCpuHooks pc_cpu_hooks;
CmosRtc *pc_board_rtc;
PciFunction *pc_board_i440fx;
IrqLine *pc_board_fpu_error_irq;

// ---- CPU hook wrappers ---------------------------------------------------------------
uint32_t pc_cpu_apic_id(GuestCpuState *cpu)
{
    return pc_cpu_hooks.apic_id ? pc_cpu_hooks.apic_id(cpu) : (uint32_t)cpu_index_of(cpu);
}

void pc_cpu_set_local_apic(GuestCpuState *cpu, LocalApic *apic)
{
    if (pc_cpu_hooks.set_local_apic)
        pc_cpu_hooks.set_local_apic(cpu, apic);
}

void pc_cpu_set_halted(GuestCpuState *cpu, int halted)
{
    if (pc_cpu_hooks.set_halted)
        pc_cpu_hooks.set_halted(cpu, halted);
}

void pc_cpu_reset(GuestCpuState *cpu)
{
    if (pc_cpu_hooks.reset)
        pc_cpu_hooks.reset(cpu);
}

void pc_cpu_start_at_sipi(GuestCpuState *cpu, int vector)
{
    if (pc_cpu_hooks.start_at_sipi)
        pc_cpu_hooks.start_at_sipi(cpu, vector);
}

void pc_cpu_clear_apic_feature(GuestCpuState *cpu)
{
    if (pc_cpu_hooks.clear_apic_feature)
        pc_cpu_hooks.clear_apic_feature(cpu);
}

// ---- Interrupts --------------------------------------------------------------------
int pc_cpu_next_interrupt(GuestCpuState *cpu)
{
    int vector = apic_take_interrupt(cpu);
    if (vector >= 0) {
        // A request still pending at the PIC raises the CPU's again.
        if (isa_pic_pair)
            pic_update_output(isa_pic_pair);
        return vector;
    }
    if (apic_accepts_pic(cpu) && isa_pic_pair)
        return pic_acknowledge(isa_pic_pair);
    return -1;
}

void pc_cpu_irq_handler(void *opaque, int n, int level)
{
    if (!first_cpu)
        return;
    // With local APICs both levels of the line go to each CPU whose APIC accepts the PIC. Without
    // them the line drives the first CPU's request directly, so a falling line has to clear it or
    // the request would stay pending.
    if (apic_of_cpu(first_cpu)) {
        for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu))
            if (apic_accepts_pic(cpu))
                apic_deliver_lint0(cpu, level);
    } else if (level) {
        post_interrupt_request(first_cpu, INTREQ_HARD);
    } else {
        clear_interrupt_request(first_cpu, INTREQ_HARD);
    }
}

// ---- FPU error line ------------------------------------------------------------------
void pc_raise_fpu_error(void)
{
    irq_line_raise(pc_board_fpu_error_irq);
}

void pc_portf0_write(void *opaque, uint32_t port, uint32_t value)
{
    // The value written does not matter: any write drops the line that pc_raise_fpu_error raised.
    irq_line_lower(pc_board_fpu_error_irq);
}

// ---- A20 ----------------------------------------------------------------------------
void pc_set_a20(int enabled)
{
    if (first_cpu && pc_cpu_hooks.set_a20)
        pc_cpu_hooks.set_a20(first_cpu, enabled);
}

int pc_a20_state(void)
{
    if (!first_cpu || !pc_cpu_hooks.a20_enabled)
        return 1;
    // Reduced to 0 or 1 because pc_port92_read shifts it into bit 1: enabled reads as 2, disabled
    // as 0.
    return pc_cpu_hooks.a20_enabled(first_cpu) ? 1 : 0;
}

uint32_t pc_port92_read(void *opaque, uint32_t port)
{
    return pc_a20_state() << 1;
}

// Bit 0 (fast reset on real chipsets) has no effect here.
void pc_port92_write(void *opaque, uint32_t port, uint32_t value)
{
    // Only bit 1 counts: 0x02 and 0x03 both enable A20, 0x01 disables it.
    pc_set_a20((value >> 1) & 1);
}

// ---- SMM, TSC, BSP, S3 ---------------------------------------------------------------
void pc_smm_state_changed(GuestCpuState *cpu)
{
    if (pc_board_i440fx && cpu == first_cpu)
        i440fx_smm_changed(pc_board_i440fx, pc_cpu_hooks.in_smm ? pc_cpu_hooks.in_smm(cpu) : 0);
}

uint64_t pc_read_tsc(GuestCpuState *cpu)
{
    // The host's counter is used only while the accelerator runs this very CPU; otherwise time
    // comes from the emulator's own tick count.
    if (pc_cpu_hooks.accel_running && pc_cpu_hooks.accel_running(cpu))
        return __rdtsc();
    return (uint64_t)guest_ticks_read();
}

int pc_cpu_is_bsp(GuestCpuState *cpu)
{
    return pc_cpu_apic_id(cpu) == 0;
}

void pc_cmos_set_s3_resume(void)
{
    if (pc_board_rtc)
        rtc_cmos_set_byte(pc_board_rtc, 0x0f, 0xfe);
}
