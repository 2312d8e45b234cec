// Key injection: "sendkey" presses a chord of keys at once and releases them
// in reverse order when the hold time has passed on the virtual clock.
#include "monitor/monitor_sendkey.h"

#include "monitor/line_editor.h"
#include "monitor/monitor.h"
#include "monitor/monitor_handlers.h"
#include "runtime/clock.h"
#include "runtime/input.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

struct SendKeyName {
    const char *name;
    int keycode;        // set 1 make code; bit 7: extended (0xE0 prefix)
};

static const SendKeyName key_names[] = {
    {"shift", 0x2a}, {"shift_r", 0x36}, {"alt", 0x38}, {"alt_r", 0xb8}, {"altgr", 0x64},
    {"altgr_r", 0xe4}, {"ctrl", 0x1d}, {"ctrl_r", 0x9d}, {"menu", 0xdd}, {"esc", 0x01},
    {"1", 0x02}, {"2", 0x03}, {"3", 0x04}, {"4", 0x05}, {"5", 0x06},
    {"6", 0x07}, {"7", 0x08}, {"8", 0x09}, {"9", 0x0a}, {"0", 0x0b},
    {"minus", 0x0c}, {"equal", 0x0d}, {"backspace", 0x0e}, {"tab", 0x0f}, {"q", 0x10},
    {"w", 0x11}, {"e", 0x12}, {"r", 0x13}, {"t", 0x14}, {"y", 0x15},
    {"u", 0x16}, {"i", 0x17}, {"o", 0x18}, {"p", 0x19}, {"ret", 0x1c},
    {"a", 0x1e}, {"s", 0x1f}, {"d", 0x20}, {"f", 0x21}, {"g", 0x22},
    {"h", 0x23}, {"j", 0x24}, {"k", 0x25}, {"l", 0x26}, {"z", 0x2c},
    {"x", 0x2d}, {"c", 0x2e}, {"v", 0x2f}, {"b", 0x30}, {"n", 0x31},
    {"m", 0x32}, {"comma", 0x33}, {"dot", 0x34}, {"slash", 0x35}, {"asterisk", 0x37},
    {"spc", 0x39}, {"caps_lock", 0x3a}, {"f1", 0x3b}, {"f2", 0x3c}, {"f3", 0x3d},
    {"f4", 0x3e}, {"f5", 0x3f}, {"f6", 0x40}, {"f7", 0x41}, {"f8", 0x42},
    {"f9", 0x43}, {"f10", 0x44}, {"num_lock", 0x45}, {"scroll_lock", 0x46}, {"kp_divide", 0xb5},
    {"kp_multiply", 0x37}, {"kp_subtract", 0x4a}, {"kp_add", 0x4e}, {"kp_enter", 0x9c}, {"kp_decimal", 0x53},
    {"sysrq", 0x54}, {"kp_0", 0x52}, {"kp_1", 0x4f}, {"kp_2", 0x50}, {"kp_3", 0x51},
    {"kp_4", 0x4b}, {"kp_5", 0x4c}, {"kp_6", 0x4d}, {"kp_7", 0x47}, {"kp_8", 0x48},
    {"kp_9", 0x49}, {"<", 0x56}, {"f11", 0x57}, {"f12", 0x58}, {"print", 0xb7},
    {"home", 0xc7}, {"pgup", 0xc9}, {"pgdn", 0xd1}, {"end", 0xcf}, {"left", 0xcb},
    {"up", 0xc8}, {"down", 0xd0}, {"right", 0xcd}, {"insert", 0xd2}, {"delete", 0xd3},
};
static_assert(std::size(key_names) == 100);

enum { MAX_KEYS = 16, KEY_PART_MAX = 15, DEFAULT_HOLD_MS = 100 };

static int pending_keys[MAX_KEYS];
static int pending_count;           // 0: no release pending
static ClockTimer *release_timer;

static void send_code(int keycode, int release)
{
    if (keycode & 0x80)
        keyboard_send_scancode(0xe0);
    keyboard_send_scancode((keycode & 0x7f) | (release ? 0x80 : 0));
}

static void release_keys(void *opaque)
{
    for (int i = pending_count - 1; i >= 0; i--)
        send_code(pending_keys[i], 1);
    pending_count = 0;
}

void sendkey_timer_init(void)
{
    if (!release_timer)
        release_timer = vexa_new_timer(virtual_clock, release_keys, nullptr);
}

// The code of one key name or "0x" number from 1 to 255; -1 when neither.
static int key_code(const char *part)
{
    for (const SendKeyName &k : key_names) {
        if (!strcmp(k.name, part))
            return k.keycode;
    }
    if (part[0] == '0' && part[1] == 'x') {
        char *end;
        long v = strtol(part, &end, 16);
        if (*end == '\0' && end != part + 2 && v >= 1 && v <= 255)
            return (int)v;
    }
    return -1;
}

void do_sendkey(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *text = monitor_arg_str(args, 0);
    int has_hold = monitor_arg_int(args, 1);
    int hold_ms = has_hold ? monitor_arg_int(args, 2) : DEFAULT_HOLD_MS;

    if (pending_count) {
        vexa_cancel_timer(release_timer);
        release_keys(nullptr);
    }
    int keys[MAX_KEYS];
    int count = 0;
    for (const char *p = text; *p;) {
        const char *dash = strchr(p, '-');
        size_t n = dash ? (size_t)(dash - p) : strlen(p);
        if (n > 0) {
            if (n > KEY_PART_MAX) {
                monitor_print(mon, "invalid key: '%.*s...'\n", KEY_PART_MAX, p);
                return;
            }
            char part[KEY_PART_MAX + 1];
            memcpy(part, p, n);
            part[n] = '\0';
            if (count == MAX_KEYS) {
                monitor_print(mon, "too many keys\n");
                return;
            }
            int code = key_code(part);
            if (code < 0) {
                monitor_print(mon, "unknown key: '%s'\n", part);
                return;
            }
            keys[count++] = code;
        }
        p += n;
        if (*p == '-')
            p++;
    }
    for (int i = 0; i < count; i++) {
        pending_keys[i] = keys[i];
        send_code(keys[i], 0);
    }
    pending_count = count;
    sendkey_timer_init();
    vexa_arm_timer(release_timer, vexa_read_clock(virtual_clock) + (int64_t)hold_ms * (ticks_per_second / 1000));
}

void sendkey_complete(LineEditor *ed, const char *part)
{
    size_t len = strlen(part);
    for (const SendKeyName &k : key_names) {
        if (!strncmp(k.name, part, len))
            line_editor_add_completion(ed, k.name);
    }
}
