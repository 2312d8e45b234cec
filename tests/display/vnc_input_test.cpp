// VNC keys and pointer as the guest receives them: en-us keysyms to set-1
// bytes, modifiers and the console switch, the Num Lock tap, extended key
// events, and relative, centred and absolute pointer events.
#include "tests/display/vnc_rig.h"
#include "runtime/chardev.h"
#include "runtime/input.h"

#include <vector>

namespace {

std::vector<int> scancodes;
struct MouseEvent {
    int dx, dy, dz, buttons;
    bool operator==(const MouseEvent &o) const
    {
        return dx == o.dx && dy == o.dy && dz == o.dz && buttons == o.buttons;
    }
};
std::vector<MouseEvent> mouse_events;

struct InputRig : VncRig {
    explicit InputRig(int w = 640, int h = 480) : VncRig(w, h)
    {
        scancodes.clear();
        mouse_events.clear();
        keyboard_handler_set([](void *, int sc) { scancodes.push_back(sc); }, nullptr);
        handshake();
    }
    void key(uint32_t keysym, bool down) { send(std::string{4, (char)down, 0, 0} + be32(keysym)); }
    void tap(uint32_t keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }
    void ext_key(uint32_t keysym, uint32_t keycode, bool down)
    {
        send(std::string("\xff\x00", 2) + be16(down) + be32(keysym) + be32(keycode));
    }
    void pointer(int mask, int x, int y) { send(std::string{5, (char)mask} + be16(x) + be16(y)); }
};

void record_mouse(void *, int dx, int dy, int dz, int buttons)
{
    mouse_events.push_back({dx, dy, dz, buttons});
}

} // namespace

TEST(VncKeys, KeysymsBecomeSetOneBytes)
{
    InputRig rig;
    rig.tap('A');               // looked up as 'a' on a graphic console
    rig.tap(0xff52);            // Up: 0xE0 prefixed
    rig.key(0xffe1, true);      // Shift_L held
    EXPECT_EQ(rig.state()->key_down[0x2a], 1);
    rig.tap('1');
    rig.key(0xffe1, false);
    EXPECT_EQ(scancodes, (std::vector<int>{0x1e, 0x9e, 0xe0, 0x48, 0xe0, 0xc8, 0x2a, 0x02, 0x82, 0xaa}));

    // Caps Lock toggles its state on the release only.
    scancodes.clear();
    rig.key(0xffe5, true);
    EXPECT_EQ(rig.state()->key_down[0x3a], 0);
    rig.key(0xffe5, false);
    EXPECT_EQ(rig.state()->key_down[0x3a], 1);
    EXPECT_EQ(scancodes, (std::vector<int>{0x3a, 0xba}));
}

TEST(VncKeys, LeftCtrlAltDigitSwitchesConsoles)
{
    InputRig rig;
    console_new_graphic(nullptr, nullptr, nullptr, nullptr, nullptr);
    rig.key(0xffe3, true);      // Control_L
    rig.key(0xffe9, true);      // Alt_L
    scancodes.clear();
    rig.key('2', true);
    EXPECT_EQ(scancodes, (std::vector<int>{0x9d, 0xb8})) << "held keys released first";
    EXPECT_EQ(active_console, consoles[1]);
    EXPECT_EQ(rig.state()->key_down[0x1d], 0);
    console_activate(0);

    // The right-hand pair sends the digit to the guest.
    scancodes.clear();
    rig.key(0xffe4, true);      // Control_R
    rig.key(0xffea, true);      // Alt_R
    rig.key('3', true);
    EXPECT_EQ(scancodes, (std::vector<int>{0xe0, 0x1d, 0xe0, 0x38, 0x04}));
    EXPECT_EQ(active_console, consoles[0]);
}

TEST(VncKeys, NumLockFollowsTheKeypadKeysyms)
{
    InputRig rig;
    rig.tap(0xffb7);            // KP_7 while the guest's Num Lock is off
    rig.tap(0xff95);            // KP_Home on the same key
    EXPECT_EQ(scancodes, (std::vector<int>{0x45, 0xc5, 0x47, 0xc7, 0x45, 0xc5, 0x47, 0xc7}));
    EXPECT_EQ(rig.state()->key_down[0x45], 0);
}

TEST(VncKeys, ExtendedKeyEventsTakeTheScancode)
{
    InputRig rig;
    rig.set_encodings({-258});
    EXPECT_NE(rig.receive(), "") << "acknowledged";
    rig.ext_key(0xff8d, 0x9c, true);    // KP_Enter
    rig.ext_key(0xff8d, 0x9c, false);
    rig.ext_key('q', 0x10, true);
    rig.ext_key('q', 0x0310, true);      // only the low byte names a key here
    EXPECT_EQ(scancodes, (std::vector<int>{0xe0, 0x1c, 0xe0, 0x9c, 0x10, 0x10}));
}

TEST(VncPointer, RelativeCentredAndAbsolute)
{
    {
        InputRig rig;
        MouseHandlerEntry *m = mouse_handler_add(record_mouse, nullptr, 0, "rel");
        rig.pointer(0, 100, 100);   // first event: no movement yet
        rig.pointer(0x01 | 0x04, 110, 95);
        rig.pointer(0x02 | 0x10, 110, 95);
        rig.pointer(0x08, 110, 95);
        EXPECT_EQ(mouse_events, (std::vector<MouseEvent>{{10, -5, 0, 3}, {0, 0, 1, 4}, {0, 0, -1, 0}}));
        mouse_handler_remove(m);
    }
    {
        // A viewer that takes pointer-type notices: told at once, then centred.
        InputRig rig;
        MouseHandlerEntry *m = mouse_handler_add(record_mouse, nullptr, 0, "rel");
        rig.set_encodings({-257});
        WireReader r{rig.receive()};
        r.u16(), r.u16();
        EXPECT_EQ(r.u16(), 0) << "relative";
        r.u16(), r.u16(), r.u16();
        EXPECT_EQ(r.s32(), VNC_ENCODING_POINTER_TYPE_CHANGE);
        rig.pointer(0, 0x7fff, 0x7fff);
        rig.pointer(0, 0x7fff + 3, 0x7fff - 2);
        EXPECT_EQ(mouse_events, (std::vector<MouseEvent>{{0, 0, 0, 0}, {3, -2, 0, 0}}));
        // A tablet appears: the next event is absolute and the viewer is told.
        MouseHandlerEntry *tablet = mouse_handler_add(record_mouse, nullptr, 1, "tablet");
        rig.pointer(0, 639, 479);
        r = WireReader{rig.receive()};
        r.u16(), r.u16();
        EXPECT_EQ(r.u16(), 1) << "absolute";
        EXPECT_EQ(rig.state()->absolute, 1);
        rig.pointer(0, 639, 479);
        EXPECT_EQ(mouse_events.back(), (MouseEvent{0x7fff, 0x7fff, 0, 0}));
        mouse_handler_remove(tablet);
        mouse_handler_remove(m);
    }
    {
        // Absolute scaling on a one-pixel display divides by something.
        InputRig rig(1, 1);
        MouseHandlerEntry *tablet = mouse_handler_add(record_mouse, nullptr, 1, "tablet");
        rig.pointer(0, 0, 0);
        rig.pointer(0, 1, 1);
        EXPECT_EQ(mouse_events.back(), (MouseEvent{0x7fff, 0x7fff, 0, 0}));
        mouse_handler_remove(tablet);
    }
}

TEST(VncKeys, TextConsoleGetsKeysymsAndKeypadValues)
{
    InputRig rig;
    CharDevice *chr = console_new_text_chr(nullptr);
    ASSERT_NE(chr, nullptr);
    console_attach_text_consoles(rig.ds);
    static std::string typed;
    typed.clear();
    chardev_set_handlers(
        chr, [](void *) { return 100; },
        [](void *, const uint8_t *b, int n) { typed.append((const char *)b, (size_t)n); }, nullptr, nullptr);
    console_activate(1);
    ASSERT_FALSE(console_active_is_graphic());
    rig.tap('A');               // fed as typed, upper case kept
    rig.key(0xffe1, true);      // modifiers feed nothing
    rig.key(0xffe1, false);
    rig.tap(0xff95);            // KP_Home, Num Lock off: Home
    rig.tap(0xffb7);            // KP_7 turns the guest's Num Lock on first: '7'
    rig.tap(0xff8d);            // KP_Enter
    rig.tap(0xff54);            // Down on its own key
    EXPECT_EQ(typed, "A\x1b[1~7\n\x1b[B");
    EXPECT_TRUE(scancodes.empty() || scancodes == (std::vector<int>{0x45, 0xc5})) << "only the Num Lock tap";
    console_activate(0);
}
