// Keyboard and mouse routing, the board hooks and the PCMCIA listing.
#include "runtime/input.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Output accumulates here over several monitor calls, so a test clears it before checking the text
// of the next one.
std::string printed;

void capture(MonitorConsole *, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printed += buf;
}

struct Mouse {
    std::vector<std::vector<int>> events;
};

// The opaque pointer is the Mouse given at registration, so each handler records into its own
// object and a test can tell which one was called.
void mouse_record(void *opaque, int dx, int dy, int dz, int buttons)
{
    ((Mouse *)opaque)->events.push_back({ dx, dy, dz, buttons });
}

class InputTest : public ::testing::Test {
protected:
    // The printer and the portrait flag are global, so they are set before each test and put back
    // afterwards.
    void SetUp() override
    {
        printed.clear();
        input_monitor_printer_install(capture);
        portrait = 0;
    }
    void TearDown() override
    {
        input_monitor_printer_install(nullptr);
        portrait = 0;
    }
};

TEST_F(InputTest, EventsGoToTheCurrentMouseAndTheMonitorMovesIt)
{
    monitor_info_mice(nullptr);
    monitor_cmd_mouse_set(nullptr, 0);
    // Both commands print the same line when the list is empty. The null monitor is fine because
    // capture ignores it.
    EXPECT_EQ(printed, "No mouse devices connected\nNo mouse devices connected\n");
    mouse_send_event(1, 1, 0, 0);       // nobody listens: nothing happens
    EXPECT_EQ(mouse_wants_absolute(), 0);

    Mouse ps2, tablet;
    MouseHandlerEntry *e_ps2 = mouse_handler_add(mouse_record, &ps2, 0, "PS/2 Mouse");
    // The handler added last becomes the current one, so the first event goes to the tablet and
    // absolute mode follows it.
    MouseHandlerEntry *e_tab = mouse_handler_add(mouse_record, &tablet, 1, "Tablet");
    mouse_send_event(3, 4, 0, 1);
    EXPECT_EQ(tablet.events.size(), 1u);
    EXPECT_TRUE(ps2.events.empty());
    EXPECT_EQ(mouse_wants_absolute(), 1);
    printed.clear();
    monitor_info_mice(nullptr);
    // Indexes follow the order of registration, and the star marks the current mouse.
    EXPECT_EQ(printed, "Mouse devices available:\n  Mouse #0: PS/2 Mouse\n* Mouse #1: Tablet\n");

    printed.clear();
    // An unknown index prints a message and leaves the current mouse as it was.
    monitor_cmd_mouse_set(nullptr, 5);
    EXPECT_EQ(printed, "Mouse at given index not found\n");
    monitor_cmd_mouse_set(nullptr, 0);
    mouse_send_event(-2, 7, 1, 4);
    ASSERT_EQ(ps2.events.size(), 1u);
    EXPECT_EQ(ps2.events[0], (std::vector<int>{ -2, 7, 1, 4 }));
    EXPECT_EQ(mouse_wants_absolute(), 0);

    // Removing the current first entry makes the new first one current.
    mouse_handler_remove(e_ps2);
    mouse_send_event(1, 0, 0, 0);
    EXPECT_EQ(tablet.events.size(), 2u);
    mouse_handler_remove(e_tab);
    // Removing null is accepted and does nothing. With the list empty again, the event below
    // reaches nobody.
    mouse_handler_remove(nullptr);
    EXPECT_EQ(mouse_wants_absolute(), 0);
    mouse_send_event(1, 0, 0, 0);
}

TEST_F(InputTest, RemovingTheCurrentSecondMouseMakesTheFirstCurrent)
{
    Mouse a, b, c;
    MouseHandlerEntry *ea = mouse_handler_add(mouse_record, &a, 0, "a");
    MouseHandlerEntry *eb = mouse_handler_add(mouse_record, &b, 0, "b");
    // The second mouse was current because it was added last. Its removal must not leave the
    // current pointer on a deleted entry, so the first takes over.
    mouse_handler_remove(eb);
    mouse_send_event(1, 0, 0, 0);
    EXPECT_EQ(a.events.size(), 1u);
    // Removing an entry that is not current leaves the current one.
    MouseHandlerEntry *ec = mouse_handler_add(mouse_record, &c, 0, "c");
    mouse_handler_remove(ea);
    mouse_send_event(1, 0, 0, 0);
    EXPECT_EQ(c.events.size(), 1u);
    mouse_handler_remove(ec);
}

TEST_F(InputTest, PortraitTurnsRelativeAndAbsoluteMotion)
{
    // In portrait mode the new y is the old x, and the new x comes from the old y: negated for a
    // relative move, subtracted from 0x7FFF for a position. A move of 5,3 becomes -3,5, and the
    // position 100,0x7FFF becomes 0,100.
    portrait = 1;
    // The expected positions mirror across 0x7FFF and not across this width, which shows that the
    // pixel size plays no part.
    screen_width = 800;
    struct { int absolute; int dx, dy; int out_dx, out_dy; } rows[] = {
        { 0, 5, 0, 0, 5 },          // a relative move only changes sign
        { 0, 5, 3, -3, 5 },
        { 0, -4, -6, 6, -4 },
        { 1, 5, 0, 0x7FFF, 5 },     // a position mirrors across its range
        { 1, 100, 0x7FFF, 0, 100 },
    };
    for (auto &row : rows) {
        Mouse m;
        // Each row's handler is the newest and therefore current. It must be removed before the
        // loop turn ends, because it holds the address of the local Mouse. The wheel value 2 and
        // button value 1 pass through unturned.
        MouseHandlerEntry *e = mouse_handler_add(mouse_record, &m, row.absolute, "m");
        mouse_send_event(row.dx, row.dy, 2, 1);
        ASSERT_EQ(m.events.size(), 1u);
        EXPECT_EQ(m.events[0], (std::vector<int>{ row.out_dx, row.out_dy, 2, 1 }))
            << row.absolute << " " << row.dx << "," << row.dy;
        mouse_handler_remove(e);
    }
}

// The lambda below has no captures, so that it converts to a plain function pointer, and can reach
// just global or static variables.
int last_key = -1;

TEST_F(InputTest, KeyboardAndBoardHooksAnswerNeutrallyWithoutProvider)
{
    keyboard_send_scancode(0x1e);       // ignored without a handler
    // Without a balloon handler the query gives 0 and a request is dropped, while a boot order
    // change reports -EINVAL.
    EXPECT_EQ(balloon_query(), 0u);
    balloon_request(1 << 20);
    EXPECT_EQ(boot_order_change("c"), -EINVAL);

    keyboard_handler_set([](void *, int k) { last_key = k; }, nullptr);
    keyboard_send_scancode(0x9e);
    EXPECT_EQ(last_key, 0x9e);
    keyboard_handler_set(nullptr, nullptr);

    static uint32_t target = 7;
    // A query reaches the handler as target 0, which this one treats as "no change". It returns
    // twice the target, so the 2000 after a request for 1000 proves that the query passes on the
    // handler's own answer.
    balloon_handler_set([](void *o, uint32_t t) -> uint64_t {
        if (t)
            *(uint32_t *)o = t;
        return (uint64_t)*(uint32_t *)o * 2;
    }, &target);
    balloon_request(1000);
    EXPECT_EQ(target, 1000u);
    EXPECT_EQ(balloon_query(), 2000u);
    balloon_handler_set(nullptr, nullptr);

    static std::string order;
    boot_set_handler_set([](void *, const char *o) { order = o; return 0; }, nullptr);
    EXPECT_EQ(boot_order_change("dc"), 0);
    EXPECT_EQ(order, "dc");
    // Handlers outlast the test that sets them, so each one is taken out again before the next
    // test relies on there being none.
    boot_set_handler_set(nullptr, nullptr);
}

TEST_F(InputTest, PcmciaListing)
{
    monitor_info_pcmcia(nullptr);
    EXPECT_EQ(printed, "No PCMCIA sockets\n");
    PcmciaSocket s0 = { 0, "slot 0", "card" }, s1 = { 1, "slot 1", "Microdrive" };
    pcmcia_slot_register(&s0);
    pcmcia_slot_register(&s1);
    printed.clear();
    monitor_info_pcmcia(nullptr);
    // The socket registered last is listed first. Slot 0 has a card text, but its first field is
    // 0, so it is shown as empty.
    EXPECT_EQ(printed, "slot 1: Microdrive\nslot 0: Empty\n");
    // The sockets are local variables, so both leave the list before the test returns.
    pcmcia_slot_unregister(&s1);
    pcmcia_slot_unregister(&s0);
    printed.clear();
    monitor_info_pcmcia(nullptr);
    EXPECT_EQ(printed, "No PCMCIA sockets\n");
}

} // namespace
