// Machine-wide monitor commands: run state, log, mouse, boot order, balloon,
// named descriptors and audio captures, with their messages.
#include "monitor_test_fixture.h"

#include "display/console.h"
#include "hw/pc/ps2.h"
#include "runtime/clock.h"
#include "runtime/input.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Sends command lines to the monitor through a TestMonitor and compares the text it prints, then
// often checks the global or device state behind the command. Callbacks that the commands reach
// are lambdas without captures, so they record into variables at namespace level, which the tests
// read afterwards. The mouse, balloon, capture and console tests hook into process-wide tables and
// lists, and each takes its entry out again before it ends, so that later tests do not meet it.
TEST(MonitorVm, RunStateAndSingleStep)
{
    clocks_init();
    TestMonitor t;
    t.run("stop");
    EXPECT_EQ(t.run("info status"), "VM status: paused\n");
    t.run("cont");
    EXPECT_EQ(t.run("info status"), "VM status: running\n");
    EXPECT_EQ(t.run("singlestep"), "");
    EXPECT_EQ(t.run("info status"), "VM status: running (single step mode)\n");
    // A refused option changes nothing: the flag set by the bare command above is still 1.
    EXPECT_EQ(t.run("singlestep x"), "unexpected option x\n");
    EXPECT_EQ(singlestep, 1);
    EXPECT_EQ(t.run("singlestep off"), "");
    EXPECT_EQ(singlestep, 0);
    t.run("c");
    t.run("stop");
    EXPECT_EQ(vm_run_flag, 0);
}

TEST(MonitorVm, FixedReports)
{
    TestMonitor t;
    EXPECT_EQ(t.run("info version"), "0.11.0\n");
    EXPECT_EQ(t.run("info kvm"), "kvm support: not compiled\n");
    EXPECT_EQ(t.run("info profile"), "Internal profiler not compiled\n");
    EXPECT_EQ(t.run("info uuid"), "00000000-0000-0000-0000-000000000000\n");
    EXPECT_EQ(t.run("info name"), "");
    // Expects that no balloon handler is registered, which is why the balloon test clears its own
    // at the end.
    EXPECT_EQ(t.run("info balloon"), "Ballooning not activated in VM\n");
    EXPECT_EQ(t.run("boot_set c"), "no function defined to set boot device list for this architecture\n");
}

TEST(MonitorVm, LogItems)
{
    TestMonitor t;
    int mask = log_mask;
    // No log item is called foo, so the command answers with its help and the list of items and
    // leaves the mask as it was.
    std::string list = t.run("log foo");
    EXPECT_EQ(list.substr(0, 4), "log ");
    EXPECT_NE(list.find("Log items (comma separated):"), std::string::npos);
    EXPECT_EQ(log_mask, mask);
}

TEST(MonitorVm, HistoryListsEachLineOnce)
{
    TestMonitor t;
    t.term.type("help log\rhelp log\rinfo history\r");
    t.term.take();
    // The same line again adds no third entry, just as the repeated "help log" added no second
    // one. The prompt directly after entry 1 in the expected text proves that the list ends there.
    t.term.type("info history\r");
    std::string out = TestMonitor::plain(t.term.take());
    EXPECT_NE(out.find("\n0: 'help log'\n1: 'info history'\n(vexa) "), std::string::npos) << out;
}

struct MouseEvent {
    int dx, dy, dz, buttons;
    bool operator==(const MouseEvent &o) const = default;
};
// Filled by the handler below, which has no captures and gets a null opaque pointer, so it has
// nowhere else to store events.
std::vector<MouseEvent> mouse_events;

TEST(MonitorVm, MouseEvents)
{
    TestMonitor t;
    MouseHandlerEntry *m = mouse_handler_add(
        [](void *, int dx, int dy, int dz, int b) { mouse_events.push_back({dx, dy, dz, b}); }, nullptr, 0, "test");
    // Numbers follow the C prefixes: 0x10 is 16 here, and 010 further down is octal 8.
    t.run("mouse_move 0x10 -5");
    // A button change is reported with zero motion, and the state is held: the next move carries
    // buttons 4 as well.
    t.run("mouse_button 4");
    t.run("mouse_move 010 0 -2");
    EXPECT_EQ(mouse_events, (std::vector<MouseEvent>{{16, -5, 0, 0}, {0, 0, 0, 4}, {8, 0, -2, 4}}));
    t.run("mouse_button 0");
    mouse_handler_remove(m);
}

// The values the help names reach a PS/2 mouse as those buttons: bit 0
// left, 1 right, 2 middle of the packet's first byte.
TEST(MonitorVm, MouseButtonHelpMatchesThePs2Buttons)
{
    TestMonitor t;
    EXPECT_EQ(t.run("help mouse_button"), "mouse_button state -- change mouse button state (1=L, 2=R, 4=M)\n");
    Ps2Mouse *m = ps2_mouse_create([](void *, int) {}, nullptr);
    // 0xf4 turns on data reporting. The mouse answers with the acknowledge byte 0xfa, which has to
    // leave the queue before packet bytes can be counted.
    ps2_mouse_command(m, 0xf4);
    ASSERT_EQ(ps2_dequeue(&m->common), 0xfa);
    struct {
        const char *value;
        int bit;
    } cases[] = {{"1", 0x01}, {"2", 0x02}, {"4", 0x04}, {"0", 0}};
    for (auto &c : cases) {
        t.run(std::string("mouse_button ") + c.value);
        ASSERT_EQ(m->common.count, 3) << c.value;
        // Bit 3 is set in the first byte of a standard packet, so value 4 gives 0x08 | 0x04 =
        // 0x0c.
        EXPECT_EQ(ps2_dequeue(&m->common), 0x08 | c.bit) << c.value;
        // The two motion bytes are taken out too, so that the count of 3 holds for the next case.
        ps2_dequeue(&m->common);
        ps2_dequeue(&m->common);
    }
    mouse_handler_remove(m->handler);
}

uint32_t balloon_target;

TEST(MonitorVm, BalloonTargetDoesNotWrap)
{
    TestMonitor t;
    balloon_handler_set([](void *, uint32_t target) -> uint64_t {
        // A call with target 0 records nothing, so the last real request stays visible. The
        // returned 256 MiB is what "info balloon" prints as actual=256.
        if (target)
            balloon_target = target;
        return 256u << 20;
    }, nullptr);
    t.run("balloon 100");
    EXPECT_EQ(balloon_target, 100u << 20);
    t.run("balloon 4097");          // would be 1 MiB in 32 bits
    // 4097 MiB is 0x100100000 bytes, which 32 bits would cut to 0x00100000. The request is limited
    // to 4095 MiB instead, the largest whole number of MiB that fits.
    EXPECT_EQ(balloon_target, 0xfff00000u);
    EXPECT_EQ(t.run("info balloon"), "balloon: actual=256\n");
    balloon_handler_set(nullptr, nullptr);
}

// A device that says a descriptor came with the last message.
int passed_fd = -1;

TEST(MonitorVm, NamedDescriptors)
{
    TestMonitor t;
    // Runs before the device gets its get_msgfd hook below, so there is no descriptor to take.
    EXPECT_EQ(t.run("getfd a"), "getfd: no file descriptor supplied via SCM_RIGHTS\n");
    t.term.chr->get_msgfd = [](CharDevice *) { return passed_fd; };
    passed_fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(t.run("getfd a"), "");
    EXPECT_EQ(t.run("getfd 1a"), "getfd: monitor names may not begin with a number\n");
    ASSERT_NE(t.mon->named_fds, nullptr);
    int first = t.mon->named_fds->fd;
    EXPECT_NE(first, passed_fd);     // a copy of its own
    EXPECT_EQ(t.run("getfd a"), ""); // the same name: the old copy is closed
    // This works only if the new copy is made before the old one is closed; otherwise the freed
    // number could be handed out again and fcntl would succeed.
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    // The entry was replaced, not joined by a second one of the same name.
    EXPECT_EQ(t.mon->named_fds->next, nullptr);
    EXPECT_EQ(t.run("closefd a"), "");
    EXPECT_EQ(t.run("closefd a"), "Failed to find file descriptor named a\n");
    close(passed_fd);
}

std::vector<std::string> capture_log;

TEST(MonitorVm, Captures)
{
    TestMonitor t;
    // Static, so that the info lambda can use it without a capture and still convert to a plain
    // function pointer.
    static MonitorConsole *mon = t.mon;
    for (const char *name : {"older", "newer"}) {
        MonitorCapture *c = (MonitorCapture *)calloc(1, sizeof(MonitorCapture));
        c->entry.destroy = [](void *o) { capture_log.push_back(std::string("destroy ") + (const char *)o); };
        c->entry.info = [](void *o) { monitor_print(mon, "%s\n", (const char *)o); };
        c->entry.opaque = (void *)name;
        // Each node goes to the front of the list, so "newer", added last, is listed as index 0.
        // The test hands the nodes over and does not free them itself.
        c->next = monitor_captures;
        monitor_captures = c;
    }
    EXPECT_EQ(t.run("info capture"), "[0]: newer\n[1]: older\n");
    // An index past the end or below zero is ignored without a message, and no destroy callback
    // runs.
    EXPECT_EQ(t.run("stopcapture 5"), "");
    EXPECT_EQ(t.run("stopcapture -1"), "");
    EXPECT_TRUE(capture_log.empty());
    t.run("stopcapture 0");
    EXPECT_EQ(capture_log, std::vector<std::string>{"destroy newer"});
    // Indexes are positions in the list, not fixed ids: "older" moves from 1 to 0 once "newer" is
    // gone.
    EXPECT_EQ(t.run("info capture"), "[0]: older\n");
    t.run("stopcapture 0");
    EXPECT_EQ(monitor_captures, nullptr);
}

std::vector<std::string> dumped;

// A file the dump cannot create is named on the monitor, with the reason;
// the adapter is not asked for it.
TEST(MonitorVm, ScreenDumpSaysWhyNoFileCame)
{
    console_table_reset();
    dumped.clear();
    // The dump callback just notes the file name it is given, so the vector shows whether and how
    // often the adapter was asked.
    console_new_graphic(nullptr, nullptr, [](void *, const char *f) { dumped.push_back(f); }, nullptr, nullptr);
    TestMonitor t;
    EXPECT_EQ(t.run("screendump /nonexistent/dir/f.ppm"),
              "could not open '/nonexistent/dir/f.ppm': No such file or directory\n");
    EXPECT_TRUE(dumped.empty());
    std::string ok = make_temp_dir() + "/f.ppm";
    EXPECT_EQ(t.run("screendump " + ok), "");
    EXPECT_EQ(dumped, std::vector<std::string>{ok});
    console_table_reset();
}

} // namespace
