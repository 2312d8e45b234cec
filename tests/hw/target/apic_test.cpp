// Local APICs, the I/O APIC and the board hooks on four guest CPU records
// linked into the engine's CPU list: priorities, the LVT timer, IPIs with
// INIT and start-up, destinations, MSI, the I/O APIC's pins, and the
// acknowledge path from APIC or PIC.
#include <gtest/gtest.h>

#include <cstddef>

#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/apic.h"
#include "hw/pc/i8259.h"
#include "hw/pc/ioapic.h"
#include "hw/bus/irq.h"
#include "hw/pc/pc_hooks.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "x86/cpu.h"

namespace {

constexpr int NCPU = 4;

struct Machine {
    GuestCpuState *cpu[NCPU];
    IoApic *ioapic;
    IrqLine **isa;
    IrqLine *cpu_line;
    IrqLine *fpu_line;
    int fpu_level = 0;

    Machine()
    {
        clocks_init();
        ticks_enabled = 0;
        phys_memory_init();
        exec_cpu_hooks.common_offset = offsetof(GuestCpuState, common);
        pc_cpu_hooks.apic_id = [](GuestCpuState *c) { return c->cpuid_apic_id; };
        pc_cpu_hooks.set_local_apic = [](GuestCpuState *c, LocalApic *a) { c->local_apic = a; };
        pc_cpu_hooks.set_halted = [](GuestCpuState *c, int h) { c->common.halted = (uint32_t)h; };
        pc_cpu_hooks.start_at_sipi = [](GuestCpuState *c, int v) {
            c->eip = 0;
            c->seg[R_CS].selector = (uint32_t)v << 8;     // the x86 CPU loads the whole cache
            c->seg[R_CS].base = (target_ulong)v << 12;
        };
        pc_cpu_hooks.clear_apic_feature = [](GuestCpuState *c) { c->cpuid_1_edx &= ~(1u << 9); };
        pc_cpu_hooks.set_a20 = [](GuestCpuState *c, int on) {
            c->a20_mask = on ? ~(uint64_t)0 : ~(uint64_t)(1u << 20);
        };
        pc_cpu_hooks.a20_enabled = [](GuestCpuState *c) { return (int)((c->a20_mask >> 20) & 1); };
        for (int i = 0; i < NCPU; i++) {
            cpu[i] = mem_new_zeroed<GuestCpuState>();
            cpu[i]->common.cpu_index = i;
            cpu[i]->cpuid_apic_id = (uint32_t)i;
            cpu[i]->cpuid_1_edx = 1u << 9;
            cpu[i]->a20_mask = ~(uint64_t)0;
            if (i)
                cpu[i - 1]->common.next_cpu = cpu[i];
        }
        first_cpu = cpu[0];
        for (GuestCpuState *c : cpu)
            EXPECT_EQ(apic_create(c), 0);
        cpu_line = irq_lines_new(pc_cpu_irq_handler, nullptr, 1)[0];
        isa = pic_pair_create(cpu_line);
        ioapic = ioapic_create();
        pic_set_alternate_output(isa_pic_pair, ioapic_pin_handler, ioapic);
        fpu_line = irq_lines_new([](void *o, int, int l) { static_cast<Machine *>(o)->fpu_level = l; }, this, 1)[0];
        pc_board_fpu_error_irq = fpu_line;
    }
};

Machine &machine()
{
    static Machine *m = new Machine;
    return *m;
}

uint32_t requests(GuestCpuState *c) { return c->common.interrupt_request.load(); }

class ApicTest : public ::testing::Test {
protected:
    Machine &m = machine();

    void SetUp() override
    {
        for (GuestCpuState *c : m.cpu) {
            apic_reset_on_init(c);
            c->common.interrupt_request.store(0);
            c->common.halted = 0;
            as(c);
            mmio_write(0xf0, 0x1ff);            // software enable, spurious vector 0xff
            mmio_write(0xe0, 0xffffffff);       // flat model
        }
        executing_cpu = nullptr;
        ioapic_reset(m.ioapic);
        port_write_byte(nullptr, 0x20, 0x11);
        port_write_byte(nullptr, 0x21, 0x08);
        port_write_byte(nullptr, 0x21, 0x04);
        port_write_byte(nullptr, 0x21, 0x01);
        port_write_byte(nullptr, 0xa0, 0x11);
        port_write_byte(nullptr, 0xa1, 0x70);
        port_write_byte(nullptr, 0xa1, 0x02);
        port_write_byte(nullptr, 0xa1, 0x01);
        for (int i = 0; i < 16; i++)
            irq_line_set(m.isa[i], 0);
        clear_interrupt_request(m.cpu[0], ~0u);
    }
    void TearDown() override { executing_cpu = nullptr; }

    static void as(GuestCpuState *c) { executing_cpu = c; }
    static uint32_t mmio_read(uint32_t off) { return phys_load_u32(APIC_WINDOW_BASE + off); }
    static void mmio_write(uint32_t off, uint32_t v) { phys_store_u32(APIC_WINDOW_BASE + off, v); }
    static int irr_bit(GuestCpuState *c, int v)
    {
        as(c);
        return (mmio_read(0x200 + (v / 32) * 0x10) >> (v % 32)) & 1;
    }
    static void deliver_fixed(GuestCpuState *c, int vector)
    {
        apic_deliver_irq((uint8_t)cpu_index_of(c), 0, 0, (uint8_t)vector, 0, 0);
    }
    static void ioapic_write(uint32_t reg, uint32_t v)
    {
        phys_store_u32(IOAPIC_BASE, reg);
        phys_store_u32(IOAPIC_BASE + 0x10, v);
    }
    static uint32_t ioapic_read(uint32_t reg)
    {
        phys_store_u32(IOAPIC_BASE, reg);
        return phys_load_u32(IOAPIC_BASE + 0x10);
    }
    static void advance_to(int64_t t)
    {
        for (;;) {
            ClockTimer *f = clock_first_timer(CLOCK_KIND_VIRTUAL);
            if (!f || f->expire_time > t)
                break;
            clock_offset = std::max(clock_offset, f->expire_time);
            run_expired_timers(virtual_clock);
        }
        clock_offset = std::max(clock_offset, t);
    }
};

TEST_F(ApicTest, RegisterWindowOfTheExecutingCpu)
{
    as(m.cpu[2]);
    EXPECT_EQ(mmio_read(0x030), 0x00050011u);
    EXPECT_EQ(mmio_read(0x020), 2u << 24);
    EXPECT_EQ(mmio_read(0x280), 0u);
    EXPECT_EQ(mmio_read(0x040), 0u);            // illegal register
    EXPECT_EQ(mmio_read(0x280), 0x80u);
    EXPECT_EQ(mmio_read(0x1030), 0x00050011u);  // the page repeats for reads
    EXPECT_EQ(phys_load_u8(APIC_WINDOW_BASE + 0x30), 0u);
    executing_cpu = nullptr;
    EXPECT_EQ(mmio_read(0x030), 0u);            // no CPU: nothing to show
}

TEST_F(ApicTest, TaskPriorityGatesRequests)
{
    GuestCpuState *c = m.cpu[1];
    as(c);
    mmio_write(0x080, 0x20);
    deliver_fixed(c, 0x25);
    EXPECT_EQ(requests(c) & INTREQ_HARD, 0u);
    deliver_fixed(c, 0x35);
    EXPECT_NE(requests(c) & INTREQ_HARD, 0u);
    EXPECT_EQ(apic_take_interrupt(c), 0x35);
    as(c);
    EXPECT_EQ(mmio_read(0x0a0), 0x30u);         // PPR follows the in-service class

    apic_reset_on_init(c);
    as(c);
    mmio_write(0xf0, 0x1ff);
    mmio_write(0x080, 0x35);
    c->common.interrupt_request.store(0);
    deliver_fixed(c, 0x31);
    EXPECT_EQ(requests(c) & INTREQ_HARD, 0u);
    EXPECT_EQ(apic_take_interrupt(c), 0xff);    // spurious, 0x31 stays pending
    EXPECT_EQ(irr_bit(c, 0x31), 1);
}

TEST_F(ApicTest, EoiEndsTheHighestInService)
{
    GuestCpuState *c = m.cpu[0];
    deliver_fixed(c, 0x40);
    EXPECT_EQ(apic_take_interrupt(c), 0x40);
    deliver_fixed(c, 0x60);
    EXPECT_EQ(apic_take_interrupt(c), 0x60);
    as(c);
    mmio_write(0x0b0, 0);
    EXPECT_EQ(mmio_read(0x130), 0u);            // 0x60 ended
    EXPECT_EQ(mmio_read(0x120), 1u);            // 0x40 still in service
}

TEST_F(ApicTest, TimerOneShotPeriodicAndDivider)
{
    GuestCpuState *c = m.cpu[3];
    as(c);
    struct Row { uint32_t dcr; int shift; } rows[] = {{0xb, 0}, {0x0, 1}, {0xa, 7}};
    for (const Row &row : rows) {
        mmio_write(0x3e0, row.dcr);
        mmio_write(0x320, 0x50);                // one-shot, vector 0x50
        int64_t t0 = vexa_read_clock(virtual_clock);
        mmio_write(0x380, 1000);
        advance_to(t0 + (500 << row.shift));
        as(c);
        EXPECT_EQ(mmio_read(0x390), 500u);
        advance_to(t0 + (1001 << row.shift) - 1);
        EXPECT_EQ(irr_bit(c, 0x50), 0);
        advance_to(t0 + (1001 << row.shift));
        EXPECT_EQ(irr_bit(c, 0x50), 1);
        EXPECT_EQ(apic_take_interrupt(c), 0x50);
        as(c);
        mmio_write(0x0b0, 0);
        EXPECT_EQ(mmio_read(0x390), 0u);
    }

    mmio_write(0x3e0, 0xb);
    mmio_write(0x320, 0x20051);                 // periodic, vector 0x51
    int64_t t0 = vexa_read_clock(virtual_clock);
    mmio_write(0x380, 99);
    int taken = 0;
    for (int i = 1; i <= 5; i++) {
        advance_to(t0 + 100 * i);
        if (apic_take_interrupt(c) == 0x51) {
            taken++;
            as(c);
            mmio_write(0x0b0, 0);
        }
    }
    EXPECT_EQ(taken, 5);

    // The largest initial count gives a period of 2^32 counts, not a division by zero.
    t0 = vexa_read_clock(virtual_clock);
    mmio_write(0x380, 0xffffffff);
    advance_to(t0 + 10);
    as(c);
    EXPECT_EQ(mmio_read(0x390), 0xffffffffu - 10);
    advance_to(t0 + ((int64_t)1 << 32));
    EXPECT_EQ(apic_take_interrupt(c), 0x51);
    as(c);
    mmio_write(0x0b0, 0);
    mmio_write(0x320, 0x10000);                 // masked: the timer stops
    advance_to(t0 + ((int64_t)3 << 32));
    EXPECT_EQ(apic_take_interrupt(c), -1);
}

TEST_F(ApicTest, IpiShorthandsInitAndStartup)
{
    as(m.cpu[0]);
    mmio_write(0x300, 0xc4040);                 // all excluding self, fixed 0x40
    EXPECT_EQ(irr_bit(m.cpu[0], 0x40), 0);
    for (int i = 1; i < NCPU; i++)
        EXPECT_EQ(irr_bit(m.cpu[i], 0x40), 1);

    as(m.cpu[0]);
    mmio_write(0x300, 0xc8500);                 // INIT level de-assert: ids only
    for (GuestCpuState *c : m.cpu)
        EXPECT_EQ(requests(c) & INTREQ_INIT, 0u);
    mmio_write(0x310, 2u << 24);
    mmio_write(0x300, 0x4500);                  // INIT assert to APIC 2
    EXPECT_NE(requests(m.cpu[2]) & INTREQ_INIT, 0u);
    EXPECT_EQ(requests(m.cpu[1]) & INTREQ_INIT, 0u);

    apic_reset_on_init(m.cpu[2]);               // what handle_cpu_init_signal ends with
    EXPECT_EQ(m.cpu[2]->common.halted, 1u);
    as(m.cpu[0]);
    mmio_write(0x300, 0x469a);                  // start-up, vector 0x9a
    EXPECT_NE(requests(m.cpu[2]) & INTREQ_SIPI, 0u);
    apic_handle_startup_ipi(m.cpu[2]);
    EXPECT_EQ(m.cpu[2]->common.halted, 0u);
    EXPECT_EQ(m.cpu[2]->seg[R_CS].selector, 0x9a00u);
    EXPECT_EQ(m.cpu[2]->seg[R_CS].base, (target_ulong)0x9a000);
    EXPECT_EQ(m.cpu[2]->eip, (target_ulong)0);
    EXPECT_EQ(requests(m.cpu[2]) & INTREQ_SIPI, 0u);
    m.cpu[2]->eip = 0x1234;
    as(m.cpu[0]);
    mmio_write(0x300, 0x4611);                  // a second one finds it running
    apic_handle_startup_ipi(m.cpu[2]);
    EXPECT_EQ(m.cpu[2]->eip, (target_ulong)0x1234);
}

TEST_F(ApicTest, DestinationsAndMsi)
{
    for (int i = 0; i < NCPU; i++) {
        as(m.cpu[i]);
        mmio_write(0x0d0, (1u << i) << 24);     // logical destination bit i
    }
    apic_deliver_irq(0x03, 1, 0, 0x41, 0, 0);   // logical flat 0x03: APICs 0 and 1
    EXPECT_EQ(irr_bit(m.cpu[0], 0x41), 1);
    EXPECT_EQ(irr_bit(m.cpu[1], 0x41), 1);
    EXPECT_EQ(irr_bit(m.cpu[2], 0x41), 0);
    apic_deliver_irq(0xff, 0, 0, 0x42, 0, 0);   // physical broadcast
    for (GuestCpuState *c : m.cpu)
        EXPECT_EQ(irr_bit(c, 0x42), 1);
    apic_deliver_irq(0x0e, 1, 1, 0x43, 0, 0);   // lowest priority: the lowest index
    EXPECT_EQ(irr_bit(m.cpu[1], 0x43), 1);
    EXPECT_EQ(irr_bit(m.cpu[2], 0x43), 0);

    executing_cpu = nullptr;                    // MSI needs no executing CPU
    phys_store_u32(APIC_WINDOW_BASE + 0x1004, 0x4041 + 4);   // logical destination 1, vector 0x45
    EXPECT_EQ(irr_bit(m.cpu[0], 0x45), 1);
    EXPECT_EQ(irr_bit(m.cpu[1], 0x45), 0);
    executing_cpu = nullptr;
    phys_store_u32(APIC_WINDOW_BASE + 0x3000, 0x400);        // physical 3, NMI
    EXPECT_NE(requests(m.cpu[3]) & INTREQ_NMI, 0u);
}

TEST_F(ApicTest, BaseMsrDisablesForGood)
{
    GuestCpuState *c = m.cpu[1];
    EXPECT_EQ(apic_get_base(c), 0xfee00800u);
    apic_set_base(c, 0xfee00100);               // BSP bit cannot be set, enable cleared
    EXPECT_EQ(apic_get_base(c), 0xfee00000u);
    EXPECT_EQ(c->cpuid_1_edx & (1u << 9), 0u);
    EXPECT_EQ(apic_accepts_pic(c), 1);
    apic_set_base(c, 0xfee00800);
    EXPECT_EQ(apic_get_base(c), 0xfee00000u);
    apic_set_tpr_cr8(c, 3);
    EXPECT_EQ(apic_get_tpr_cr8(c), 3u);
    apic_reset(c->local_apic);                  // a machine reset enables it again
    EXPECT_EQ(apic_get_base(c), 0xfee00800u);
    c->cpuid_1_edx |= 1u << 9;
}

TEST_F(ApicTest, IoApicRoutesPinsToTheApics)
{
    EXPECT_EQ(ioapic_read(0x01), 0x00170011u);
    EXPECT_EQ(ioapic_read(0x02), 0u);
    ioapic_write(0x17, 1u << 24);               // entry 3 destination APIC 1
    ioapic_pin_handler(m.ioapic, 3, 1);         // masked: stays pending
    EXPECT_EQ(irr_bit(m.cpu[1], 0x63), 0);
    ioapic_write(0x16, 0x63);                   // unmask: delivered at once
    EXPECT_EQ(ioapic_read(0x17), 1u << 24);
    EXPECT_EQ(irr_bit(m.cpu[1], 0x63), 1);

    ioapic_write(0x14, 0x62);                   // entry 2, fixed, APIC 0
    irq_line_set(m.isa[0], 1);                  // ISA line 0 arrives on pin 2
    EXPECT_EQ(irr_bit(m.cpu[0], 0x62), 1);

}

// A level pin is held back by remote IRR while in service; the EOI of its
// vector delivers it again as long as the line stays high.
TEST_F(ApicTest, IoApicLevelPinWaitsForTheEoiOfItsVector)
{
    as(m.cpu[0]);
    mmio_write(0xf0, 0x1ff);
    ioapic_write(0x1a, 0x8065);                 // entry 5 level-triggered
    ioapic_pin_handler(m.ioapic, 5, 1);
    EXPECT_EQ(apic_take_interrupt(m.cpu[0]), 0x65);
    EXPECT_NE(ioapic_read(0x1a) & 0x4000, 0u);  // remote IRR
    ioapic_write(0x1a, 0x8065 | 0x4000);        // read-only for the guest
    ioapic_pin_handler(m.ioapic, 3, 1);         // another pin's service: held back
    EXPECT_EQ(irr_bit(m.cpu[0], 0x65), 0);
    mmio_write(0xb0, 0);                        // EOI: delivered again
    EXPECT_EQ(irr_bit(m.cpu[0], 0x65), 1);
    EXPECT_EQ(apic_take_interrupt(m.cpu[0]), 0x65);
    ioapic_pin_handler(m.ioapic, 5, 0);         // low before the EOI: nothing more
    mmio_write(0xb0, 0);
    EXPECT_EQ(irr_bit(m.cpu[0], 0x65), 0);
    EXPECT_EQ(ioapic_read(0x1a) & 0x4000, 0u);

    ioapic_pin_handler(m.ioapic, 5, 1);         // in service again; edge mode clears it
    EXPECT_NE(ioapic_read(0x1a) & 0x4000, 0u);
    ioapic_write(0x1a, 0x65);
    EXPECT_EQ(ioapic_read(0x1a) & 0x4000, 0u);
}

TEST_F(ApicTest, IoApicExtIntTakesThePicVector)
{
    ioapic_write(0x1c, 0x700);                  // entry 6: ExtINT to APIC 0
    irq_line_set(m.isa[6], 1);
    EXPECT_EQ(irr_bit(m.cpu[0], 0x0e), 1);      // PIC master base 0x08 + 6
}

TEST_F(ApicTest, BoardAcknowledgeAndPicOutput)
{
    // LINT0 in ExtINT on the BSP: the PIC output reaches CPU 0 only.
    as(m.cpu[0]);
    mmio_write(0x350, 0x700);
    irq_line_set(m.isa[4], 1);
    EXPECT_NE(requests(m.cpu[0]) & INTREQ_HARD, 0u);
    EXPECT_EQ(requests(m.cpu[1]) & INTREQ_HARD, 0u);
    EXPECT_EQ(pc_cpu_next_interrupt(m.cpu[0]), 0x0c);
    // An APIC that does not take PIC interrupts and has nothing pending: -1.
    EXPECT_EQ(apic_accepts_pic(m.cpu[1]), 0);
    EXPECT_EQ(pc_cpu_next_interrupt(m.cpu[1]), -1);
    deliver_fixed(m.cpu[1], 0x77);
    EXPECT_EQ(pc_cpu_next_interrupt(m.cpu[1]), 0x77);
    EXPECT_EQ(pc_cpu_is_bsp(m.cpu[0]), 1);
    EXPECT_EQ(pc_cpu_is_bsp(m.cpu[3]), 0);
}

TEST_F(ApicTest, Port92AndFpuErrorLine)
{
    pc_port92_write(nullptr, 0x92, 0x00);
    EXPECT_EQ(pc_port92_read(nullptr, 0x92), 0u);
    EXPECT_EQ(pc_a20_state(), 0);
    pc_port92_write(nullptr, 0x92, 0x01);       // bit 0 never resets the machine
    EXPECT_EQ(pc_port92_read(nullptr, 0x92), 0u);
    pc_port92_write(nullptr, 0x92, 0x02);
    EXPECT_EQ(pc_port92_read(nullptr, 0x92), 2u);
    EXPECT_EQ(m.cpu[0]->a20_mask, ~(uint64_t)0);

    pc_raise_fpu_error();
    EXPECT_EQ(m.fpu_level, 1);
    pc_portf0_write(nullptr, 0xf0, 0x5a);
    EXPECT_EQ(m.fpu_level, 0);
}

}  // namespace
