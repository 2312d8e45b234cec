// VMware backdoor and vmmouse on a CPU record of this guest width.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/exec.h"
#include "engine/ioport.h"
#include "hw/pc/isa_devices.h"
#include "hw/pc/vmport.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/settings.h"
#include "tests/hw/isa_test_fixture.h"
#include "x86/cpu.h"

namespace {

// Issues guest port accesses against a zeroed CPU record and checks the values left in its
// registers. The devices take command and arguments from the record that executing_cpu points at,
// so a record is installed before each test and unhooked after it. The vmmouse commands share port
// 0x5658 with the others, and their queue and mode persist from one call to the next.
class VmportTest : public ::testing::Test {
protected:
    GuestCpuState *cpu;
    void SetUp() override
    {
        // The devices are created once per process and shared by the tests; only the CPU record is
        // new each time.
        static bool made;
        if (!made) {
            vmport_create();
            kbd_controller_create(nullptr, nullptr, 0x60);
            made = true;
        }
        cpu = mem_new_zeroed<GuestCpuState>();
        executing_cpu = cpu;
    }
    void TearDown() override
    {
        // The global is cleared before the record is freed, so it never points at released memory.
        executing_cpu = nullptr;
        mem_free(cpu);
    }
    uint32_t call(uint32_t command, uint32_t ebx = 0)
    {
        // Reloaded on every call because a command may overwrite its own inputs: command 10 leaves
        // its second result in EBX.
        cpu->gpr[R_EAX] = VMPORT_MAGIC;
        cpu->gpr[R_ECX] = command;
        cpu->gpr[R_EBX] = ebx;
        return port_read_long(nullptr, 0x5658);
    }
};

TEST_F(VmportTest, VersionRamSizeAndWrongMagic)
{
    cpu->gpr[R_EAX] = 0x1234;
    // Without the magic value in EAX the read returns EAX as it was.
    EXPECT_EQ(port_read_long(nullptr, 0x5658), 0x1234u);
    EXPECT_EQ(call(10), 6u);
    EXPECT_EQ((uint64_t)cpu->gpr[R_EBX], 0x564d5868u);
    EXPECT_EQ(call(0x10a), 6u);   // the port decodes one byte of ECX
    guest_ram_size = 64 << 20;
    EXPECT_EQ(call(20), 64u << 20);
    EXPECT_EQ((uint64_t)cpu->gpr[R_EBX], 0x1177u);
    EXPECT_EQ(call(11), VMPORT_MAGIC);   // no handler
    cpu->gpr[R_EAX] = VMPORT_MAGIC;
    cpu->gpr[R_ECX] = 10;
    port_write_long(nullptr, 0x5658, 0);   // OUT works too: the result lands in EAX
    EXPECT_EQ((uint64_t)cpu->gpr[R_EAX], 6u);
}

TEST_F(VmportTest, VmmouseIdentifiesQueuesAbsoluteClicksAndDisablesOnOverread)
{
    EXPECT_EQ(call(41, 0x45414552), VMPORT_MAGIC);   // read id
    EXPECT_EQ(call(40), 1u);                          // status 0, one word
    EXPECT_EQ(call(39, 1), 0x3442554au);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(0x1028), VMPORT_MAGIC);   // port command 40, but the vmmouse reads 16 bits
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vmmouse: unknown command 1028\n");
    call(41, 0x53424152);                             // absolute
    EXPECT_EQ(mouse_wants_absolute(), 1);
    mouse_send_event(100, 200, 0, 1);
    // One event queues four words. Position (100, 200) comes back doubled as 200 and 400 in EBX
    // and ECX.
    EXPECT_EQ(call(40), 4u);
    cpu->gpr[R_ESI] = ~(target_ulong)0;
    EXPECT_EQ(call(39, 4), 0x20u);
    EXPECT_EQ((uint64_t)cpu->gpr[R_EBX], 200u);
    EXPECT_EQ((uint64_t)cpu->gpr[R_ECX], 400u);
    EXPECT_EQ((uint64_t)cpu->gpr[R_EDX], 0u);
#if VEXA_TARGET_BITS == 64
    EXPECT_EQ((uint64_t)cpu->gpr[R_ESI], 0xffffffffu);   // upper half cleared
#endif
    mouse_send_event(1, 2, 0, 0);
    std::vector<uint8_t> saved = save_section("vmmouse", 0);
    // A 4-byte capacity, 1024 queue words of 4 bytes, then 5 bytes that start with the big-endian
    // queue length.
    ASSERT_EQ(saved.size(), 4u + 4096 + 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(39, 5), VMPORT_MAGIC);   // 4 queued: too much, disabled
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vmmouse: driver requested too much data 5\n");
    // The low half still counts the 4 queued words; 0xffff in the high half marks the disabled
    // state.
    EXPECT_EQ(call(40), 0xffff0004u);
    EXPECT_EQ(mouse_wants_absolute(), 0);

    ASSERT_EQ(load_section("vmmouse", 0, saved, 0), 0);   // enabled and absolute again
    EXPECT_EQ(mouse_wants_absolute(), 1);
    EXPECT_EQ(call(40), 4u);
    std::vector<uint8_t> bad = saved;
    bad[4 + 4096] = 0x04;   // queue length 1025
    bad[4 + 4096 + 1] = 0x01;
    EXPECT_EQ(load_section("vmmouse", 0, bad, 0), -EINVAL);
    bad = saved;
    bad[2] = 0x08;   // capacity 2048
    EXPECT_EQ(load_section("vmmouse", 0, bad, 0), -EINVAL);
    EXPECT_EQ(load_section("vmmouse", 0, saved, 1), -EINVAL);
    // The rejected images have left the queue as the good load set it.
    EXPECT_EQ(call(40), 4u);
    call(41, 0xf5);
    EXPECT_EQ(call(40) >> 16, 0xffffu);
}

} // namespace
