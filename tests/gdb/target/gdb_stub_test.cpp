// The debugger stub in-process, from a raw protocol client on loopback:
// framing and acknowledgements, the packet and query table, memory and
// register transfers at the packet size, stop replies and reconnection.
#include "gdb_fixture.h"

#include <cstring>

#include "engine/debug.h"
#include "monitor/monitor.h"

namespace {

const int word_bytes = VEXA_TARGET_BITS / 8;

TEST_F(GdbStubTest, FramingAcknowledgesResendsAndRejectsBadChecksums)
{
    send_raw("$?#3f");
    ASSERT_TRUE(pump_until([&] { return in.size() >= 18; }));
    EXPECT_EQ(in, "+$T05thread:01;#07");
    in.clear();
    send_raw("-");   // the reply was not received: sent again
    ASSERT_TRUE(pump_until([&] { return in.size() >= 17; }));
    EXPECT_EQ(in, "$T05thread:01;#07");
    in.clear();
    send_raw("+-");  // acknowledged: a later '-' resends nothing
    send_raw("$?#00");
    pump(100);
    EXPECT_EQ(in, "-") << "a bad checksum is answered with '-' only";
    in.clear();
    send_raw("$?#3F");   // upper-case checksum digits count the same
    ASSERT_TRUE(pump_until([&] { return in.size() >= 18; }));
    EXPECT_EQ(in, "+$T05thread:01;#07");
}

TEST_F(GdbStubTest, PacketsAndQueriesAnswerAsTheProtocolExpects)
{
    struct Row {
        const char *packet, *reply;
    } rows[] = {
        {"qvexa.sstepbits", "ENABLE=1,NOIRQ=2,NOTIMER=4"},
        {"qvexa.sstep", "0x7"},
        {"Qvexa.sstep=5", "OK"},
        {"qvexa.sstep", "0x5"},
        {"Qvexa.sstep=7", "OK"},
        {"qC", "QC1"},
        {"qSupported:multiprocess+;swbreak+", "PacketSize=1000"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "m2"},
        {"qsThreadInfo", "l"},
        {"qAttached", ""},
        {"vMustReplyEmpty", ""},
        {"vCont?", "vCont;c;C;s;S"},
        {"Hg2", "OK"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"Hg3", "E22"},
        {"Hx1", "E22"},
        {"T2", "OK"},
        {"T3", "E22"},
        {"p0", ""},     // single registers are not offered: the debugger uses 'g'
        {"P0=00", ""},
        {"Z9,0,1", ""},
        {"Z2,1000,4", "OK"},
        {"Z2,1001,4", "E22"},
        {"z2,1000,4", "OK"},
        {"z2,1000,4", "E22"},
        {"Z1,2000,1", "OK"},
        {"z1,2000,1", "OK"},
        {"qRcmd,696", "E01"},
        {"X1000,0:", ""},
        {"qXfer:features:read:target.xml:0,fff", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(request(r.packet), r.reply) << r.packet;
    cpu1->common.halted = 1;
    EXPECT_EQ(request("qThreadExtraInfo,2"), gdb_hex("CPU#1 [halted ]"));
    cpu1->common.halted = 0;
    EXPECT_EQ(request("qThreadExtraInfo,1"), gdb_hex("CPU#0 [running]"));
    EXPECT_EQ(request("qThreadExtraInfo,9"), "");
}

TEST_F(GdbStubTest, WatchpointKindsReachEveryCpuWithTheDebuggerFlags)
{
    struct Row {
        int kind;
        uint32_t flags;
    } rows[] = {{2, 0x12}, {3, 0x11}, {4, 0x13}};
    for (const Row &r : rows) {
        std::string z = std::to_string(r.kind) + ",1000,4";
        ASSERT_EQ(request("Z" + z), "OK");
        for (GuestCpuState *c : {cpu, cpu1}) {
            DebugWatchpoint *wp = c->common.watchpoints;
            ASSERT_NE(wp, nullptr);
            EXPECT_EQ(wp->vaddr, 0x1000u);
            EXPECT_EQ(wp->flags, r.flags) << "kind " << r.kind;
        }
        ASSERT_EQ(request("z" + z), "OK");
        EXPECT_EQ(cpu1->common.watchpoints, nullptr);
    }
    // '?' starts a new session: the debugger's points go, on every CPU.
    ASSERT_EQ(request("Z0,f0000,1"), "OK");
    ASSERT_EQ(request("Z3,2000,2"), "OK");
    ASSERT_NE(cpu1->common.breakpoints, nullptr);
    EXPECT_EQ(request("?"), "T05thread:01;");
    EXPECT_EQ(cpu->common.breakpoints, nullptr);
    EXPECT_EQ(cpu1->common.watchpoints, nullptr);
}

TEST_F(GdbStubTest, MemoryMovesWholePacketsAndRefusesWhatCannotFit)
{
    // A payload of exactly the advertised 4096 bytes arrives whole.
    std::string data;
    for (int i = 0; i < 0x7fb; i++)
        data += (char)(i * 7 + 1);
    std::string m = "M1000," + std::string("7fb:") + gdb_hex(data);
    ASSERT_EQ(m.size(), 4096u);
    EXPECT_EQ(request(m), "OK");
    EXPECT_EQ(request("m1000,7fb"), gdb_hex(data));
    uint8_t back[4];
    ASSERT_EQ(debug_memory_access(cpu, 0x1000, back, 4, 0), 0);
    EXPECT_EQ(back[1], (uint8_t)8);
    // The largest read that fits one reply, then one byte more.
    EXPECT_EQ(request("m1000,800").size(), 4096u);
    EXPECT_EQ(request("m1000,801"), "E22");
    EXPECT_EQ(request("m0,ffffffff"), "E22");
    // Hex shorter than the length given.
    EXPECT_EQ(request("M1000,10:0102"), "E22");
    EXPECT_EQ(request("M1000,ffffffff:00"), "E22");
    EXPECT_EQ(request("m1000,1"), gdb_hex(data.substr(0, 1))) << "a refused write changes nothing";
    // A payload over the packet size is abandoned: no acknowledgement, no reply.
    send_raw(gdb_frame("M1000,7fc:" + gdb_hex(data + "x")));
    pump(100);
    EXPECT_EQ(in, "");
    EXPECT_EQ(request("?"), "T05thread:01;") << "the receiver is idle again";
}

TEST_F(GdbStubTest, StopRepliesNameTheSignalTheCpuAndTheWatchpoint)
{
    // A byte while the guest runs stops it; SIGINT.
    send_raw(gdb_frame("c"));
    pump(50);
    EXPECT_EQ(in, "+") << "no reply until the guest stops";
    in.clear();
    EXPECT_EQ(vm_run_flag, 1);
    send_raw("\x03");
    EXPECT_EQ(next_packet(), "T02thread:01;");
    EXPECT_EQ(vm_run_flag, 0);

    // A debug event on the second CPU, with the watchpoint that caused it.
    ASSERT_EQ(request("Z3,1000,4"), "OK");
    vm_resume();
    gdb_select_cpu(cpu1);
    cpu1->common.watchpoint_hit = cpu1->common.watchpoints;
    vm_pause(EXEC_EXIT_DEBUG);
    std::string addr = word_bytes == 8 ? "0000000000001000" : "00001000";
    EXPECT_EQ(next_packet(), "T05thread:02;rwatch:" + addr + ";");
    EXPECT_EQ(cpu1->common.watchpoint_hit, nullptr) << "the hit is reported once";
    vm_resume();
    vm_pause(EXEC_EXIT_DEBUG);
    EXPECT_EQ(next_packet(), "T05thread:02;");

    // A step runs the selected CPU with the single-step flags; the stop ends it.
    EXPECT_EQ(request("Hc1"), "OK");
    send_raw(gdb_frame("vCont;c;s:1"));
    pump(50);
    EXPECT_EQ(in, "+");
    in.clear();
    EXPECT_EQ(cpu->common.single_step, 7);
    EXPECT_EQ(vm_run_flag, 1);
    vm_pause(EXEC_EXIT_DEBUG);
    EXPECT_EQ(next_packet(), "T05thread:01;");
    EXPECT_EQ(cpu->common.single_step, 0);
    EXPECT_EQ(request("vCont;c:5"), "E22");
    EXPECT_EQ(vm_run_flag, 0);

    // Other stops (a snapshot, a shutdown pause) send nothing.
    vm_resume();
    vm_pause(0);
    pump(50);
    EXPECT_EQ(in, "");

    // Detach: the points go, the guest runs on.
    ASSERT_EQ(request("Z0,f0000,1"), "OK");
    EXPECT_EQ(request("D"), "OK");
    EXPECT_EQ(cpu->common.breakpoints, nullptr);
    EXPECT_EQ(vm_run_flag, 1);
}

TEST_F(GdbStubTest, ANewClientStopsTheGuestAndIsServed)
{
    vm_resume();
    close(fd);
    fd = -1;
    pump(50);
    connect_client();
    EXPECT_EQ(vm_run_flag, 0) << "the connection's reset stops the guest";
    in.clear();
    EXPECT_EQ(request("?"), "T05thread:01;");
    // A restart replaces the device; the old port is free again.
    int old = port;
    close(fd);
    ASSERT_EQ(start_gdb_server("none"), 0);
    EXPECT_EQ(start_gdb_server(nullptr), -1);
    ASSERT_EQ(start_gdb_server(("tcp:127.0.0.1:" + std::to_string(old)).c_str()), 0);
    connect_client();
    EXPECT_EQ(request("qC"), "QC1");
}

TEST_F(GdbStubTest, RegistersTravelInTheDebuggersLayout)
{
    std::string g = request("g");
    ASSERT_EQ(g.size(), VEXA_TARGET_BITS == 64 ? 1072u : 616u);
    cpu->gpr[R_EBX] = 0x1122334455667788ull & (target_ulong)-1;
    cpu->eip = 0xfff0;
    g = request("g");
    // rbx is the second register in vexa-pc64, ebx the fourth in vexa-pc32.
    if (VEXA_TARGET_BITS == 64)
        EXPECT_EQ(g.substr(16, 16), "8877665544332211");
    else
        EXPECT_EQ(g.substr(3 * 8, 8), "88776655");
    EXPECT_EQ(g.substr(CPU_NB_REGS * 2 * word_bytes, 2 * word_bytes),
              word_bytes == 8 ? "f0ff000000000000" : "f0ff0000");

    // 'G' stores them back: eflags sign-extended, the x87 top from the status
    // word, the zero-read x87 fields ignored, a short tail dropped.
    std::string G = g;
    size_t flags_at = (CPU_NB_REGS + 1) * 2 * word_bytes;
    G.replace(flags_at, 8, "02000080");
    size_t fstat_at = flags_at + 8 + 6 * 8 + 8 * 20 + 8;
    G.replace(fstat_at, 8, "ff3f0000");   // top 7, other bits 0x07ff
    G.replace(fstat_at + 8, 8, "ffffffff");
    G.replace(0, 2, "5a");
    EXPECT_EQ(request("G" + G + "123"), "OK");
    EXPECT_EQ(cpu->gpr[R_EAX] & 0xff, 0x5au);
    EXPECT_EQ(cpu->eflags, (target_ulong)(target_long)(int32_t)0x80000002);
    EXPECT_EQ(cpu->fpu_top, 7u);
    EXPECT_EQ(cpu->fpu_status, 0x07ffu);
    std::string back = request("g");
    EXPECT_EQ(back.substr(fstat_at, 16), "ff3f000000000000");
    // A short 'G' stores only the registers it covers.
    EXPECT_EQ(request("G" + std::string(2 * word_bytes, '0')), "OK");
    EXPECT_EQ(cpu->gpr[R_EAX], 0u);
    EXPECT_EQ(cpu->eip, 0xfff0u);
}

// Selector numbers in the 'G' layout: CS SS DS ES FS GS after eflags.
struct SelectorCase {
    const char *what;
    bool protected_mode;
    int reg;                  // 0 CS, 2 DS
    uint32_t selector;
    uint32_t base, limit;     // expected cache
    bool changed;
};

TEST_F(GdbStubTest, SelectorWritesLoadTheSegmentForTheCpuMode)
{
    // GDT at 0x3000: 0x08 32-bit code, 0x10 data base 0x00100000, limit 0xfffff pages.
    const uint64_t gdt[] = {0, 0x00cf9b000000ffffull, 0x00cf93100000ffffull};
    ASSERT_EQ(debug_memory_access(cpu, 0x3000, (void *)gdt, sizeof(gdt), 1), 0);
    const SelectorCase cases[] = {
        {"real mode: base from the value", false, 2, 0x1234, 0x12340, 0xffff, true},
        {"protected mode: from the GDT", true, 2, 0x10, 0x00100000, 0xffffffff, true},
        {"protected mode: past the GDT limit", true, 2, 0x18, 0, 0, false},
        {"protected mode: 32-bit code", true, 0, 0x08, 0, 0xffffffff, true},
    };
    const int seg_index[] = {R_CS, R_SS, R_DS};
    for (const SelectorCase &c : cases) {
        SCOPED_TRACE(c.what);
        reset_x86_cpu(cpu);
        if (c.protected_mode) {
            cpu->cr[0] |= CR0_PE;
            cpu->hidden_flags |= HF_PE;
            cpu->gdt.base = 0x3000;
            cpu->gdt.limit = sizeof(gdt) - 1;
        }
        SegDescCache before = cpu->seg[seg_index[c.reg]];
        std::string G = request("g");
        size_t at = (CPU_NB_REGS + 1) * 2 * word_bytes + 8 + c.reg * 8;
        char sel[9];
        snprintf(sel, sizeof(sel), "%02x%02x0000", c.selector & 0xff, (c.selector >> 8) & 0xff);
        G.replace(at, 8, sel);
        ASSERT_EQ(request("G" + G), "OK");
        const SegDescCache &after = cpu->seg[seg_index[c.reg]];
        if (!c.changed) {
            EXPECT_EQ(after.selector, before.selector);
            EXPECT_EQ(after.base, before.base);
            continue;
        }
        EXPECT_EQ(after.selector, c.selector);
        EXPECT_EQ(after.base, c.base);
        EXPECT_EQ(after.limit, c.limit);
        if (c.reg == 0) {
            EXPECT_TRUE(cpu->hidden_flags & HF_CS32) << "the code size follows the B bit";
        } else if (c.protected_mode) {
            EXPECT_TRUE(cpu->hidden_flags & HF_ADDSEG) << "a non-zero data base";
        }
    }
    reset_x86_cpu(cpu);
}

} // namespace

namespace {

TEST_F(GdbStubTest, MonitorQueryRunsOneCommandAndSendsItsOutput)
{
    send_raw(gdb_frame("qRcmd," + gdb_hex("help gdbserver")));
    std::string out;
    for (std::string p = next_packet(); p != "OK"; p = next_packet()) {
        ASSERT_EQ(p[0], 'O') << p;
        for (size_t i = 1; i + 1 < p.size(); i += 2)
            out += (char)std::stoi(p.substr(i, 2), nullptr, 16);
    }
    EXPECT_EQ(out, "gdbserver [device] -- start gdbserver on given device (default 'tcp::1234'), stop "
                   "with 'none'\r\n");
    // The command may even replace the stub's own device.
    send_raw(gdb_frame("qRcmd," + gdb_hex("gdbserver none")));
    pump(50);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "the connection is closed";
}

// Output of a console made for the test.
std::string console_out;
int console_write(CharDevice *, const uint8_t *buf, int len)
{
    console_out.append((const char *)buf, len);
    return len;
}

TEST_F(GdbStubTest, GdbserverCommandStartsStopsAndReports)
{
    CharDevice *chr = chardev_alloc();
    chr->write = console_write;
    chr->focus = 0;
    monitor_create(chr, 0);
    MonitorConsole *mon = monitor_first();
    close(fd);
    int other = gdb_free_port();
    std::string dev = "tcp:127.0.0.1:" + std::to_string(other);
    struct Row {
        std::string line, reply;
    } rows[] = {
        {"gdbserver none", "Disabled gdbserver\r\n"},
        {"gdbserver nonsense:", "Could not open gdbserver on device 'nonsense:'\r\n"},
        {"gdbserver " + dev, "Waiting for gdb connection on device '" + dev + "'\r\n"},
    };
    for (const Row &r : rows) {
        console_out.clear();
        monitor_execute_line(mon, r.line.c_str());
        EXPECT_EQ(console_out, r.reply) << r.line;
    }
    port = other;
    connect_client();
    EXPECT_EQ(request("qC"), "QC1");
    // Without a device the default is loopback's port 1234 (busy or not).
    close(fd);
    fd = -1;
    console_out.clear();
    monitor_execute_line(mon, "gdbserver");
    EXPECT_NE(console_out.find("on device 'tcp:127.0.0.1:1234'\r\n"), std::string::npos) << console_out;
    start_gdb_server("none");
}

} // namespace

namespace {

GuestCpuState *syscall_cpu;
uint64_t syscall_ret;
uint32_t syscall_err;
void syscall_done(GuestCpuState *c, uint64_t ret, uint32_t err)
{
    syscall_cpu = c;
    syscall_ret = ret;
    syscall_err = err;
}

TEST_F(GdbStubTest, FileIoRequestsGoToTheDebuggerAndComeBack)
{
    EXPECT_EQ(gdb_syscalls_enabled(), 1);
    vm_resume();
    gdb_request_syscall(syscall_done, "open,%s,%x,%lx", (target_ulong)0x1000, 5, (target_ulong)2,
                        (uint64_t)0x1a4);
    EXPECT_EQ(vm_run_flag, 0);
    std::string word = VEXA_TARGET_BITS == 64 ? "00000000000" : "000";
    EXPECT_EQ(next_packet(), "Fopen," + word + "01000/5," + word + "00002,1a4")
        << "the request, and no stop reply before it";
    send_raw(gdb_frame("F-1,2"));
    pump(50);
    EXPECT_EQ(in, "+");
    in.clear();
    EXPECT_EQ(syscall_cpu, cpu);
    EXPECT_EQ(syscall_ret, ~0ull);
    EXPECT_EQ(syscall_err, 2u);
    EXPECT_EQ(vm_run_flag, 1) << "the guest goes on";
    // Interrupted by the user: the debugger is told of the stop instead.
    vm_pause(0);
    gdb_request_syscall(syscall_done, "close,%x", (target_ulong)3);
    next_packet();
    EXPECT_EQ(request("F0,0,C"), "T02");
    EXPECT_EQ(vm_run_flag, 0);
}

} // namespace
