// Character devices: byte streams between one back-end (host file, terminal,
// serial port, local socket, TCP/UDP socket, serial mouse, multiplexer) and
// one front-end (a port model, the monitor, the debugger stub, ...).
//
// Front-ends install can_read/read/event and an opaque; back-ends deliver
// input by asking can_read for room first and then calling read. Everything
// runs on the main thread, driven by the wait round of runtime/bh.h.
#pragma once
#include <cstdint>

struct BottomHalf;
struct MonitorConsole;

enum CharDeviceEvent {
    CHARDEV_EVENT_BREAK = 0,
    CHARDEV_EVENT_FOCUS = 1,        // text consoles only
    CHARDEV_EVENT_RESET = 2,        // the link is (re-)established
    CHARDEV_EVENT_MUX_FOCUS_IN = 3,
    CHARDEV_EVENT_MUX_FOCUS_OUT = 4,
};

// Result of chardev_ioctl on a back-end without that control.
enum { CHARDEV_ENOTSUP = -4096 };

// ioctl commands. SERIAL_SET_PARAMS takes a CharSerialParams; host serial
// ports apply it to the line, every other back-end answers CHARDEV_ENOTSUP.
// The modem-line pair takes an int of CHARDEV_TIOCM_* bits.
enum {
    CHARDEV_IOCTL_SERIAL_SET_PARAMS = 1,
    CHARDEV_IOCTL_SERIAL_SET_TIOCM = 13,
    CHARDEV_IOCTL_SERIAL_GET_TIOCM = 14,
};
enum {
    CHARDEV_TIOCM_DTR = 0x002,
    CHARDEV_TIOCM_RTS = 0x004,
    CHARDEV_TIOCM_CTS = 0x020,
    CHARDEV_TIOCM_CAR = 0x040,
    CHARDEV_TIOCM_RI = 0x080,
    CHARDEV_TIOCM_DSR = 0x100,
};
struct CharSerialParams {
    int speed;          // bits per second
    int parity;         // 'N', 'E' or 'O'
    int data_bits;      // 5..8
    int stop_bits;      // 1 or 2
};

typedef int CharCanReadFn(void *opaque);
typedef void CharReadFn(void *opaque, const uint8_t *buf, int len);
typedef void CharEventFn(void *opaque, int event);

struct CharDevice {
    // back-end operations
    int (*write)(CharDevice *chr, const uint8_t *buf, int len);   // count taken, or -1
    void (*update_read_handler)(CharDevice *chr);   // front-end handlers changed
    int (*ioctl)(CharDevice *chr, int cmd, void *arg);
    int (*get_msgfd)(CharDevice *chr);
    // front-end handlers
    CharEventFn *event;
    CharCanReadFn *can_read;
    CharReadFn *read;
    void *frontend_opaque;
    // more back-end operations
    void (*send_event)(CharDevice *chr, int event);
    void (*close)(CharDevice *chr);
    void (*accept_input)(CharDevice *chr);          // the front-end has room again
    void *backend_state;
    int focus;              // 0 with one front-end; multiplexer: the focused one, -1 before any
    BottomHalf *reset_bh;   // pending reset, nullptr when none
    char *label;            // owned
    char *filename;         // owned
    CharDevice *next, *prev;
};

// Opens a back-end string (see chardev.cpp for the list); nullptr when the
// string is not recognised (silently) or the back-end failed (it printed why).
CharDevice *chardev_open(const char *label, const char *spec);
// The same, for the string inside "mon:".
CharDevice *chardev_open_inner(const char *label, const char *spec);

int chardev_write(CharDevice *chr, const uint8_t *buf, int len);
// Formats into 4096 bytes (longer output is cut at 4095) and writes it.
int chardev_printf(CharDevice *chr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int chardev_ioctl(CharDevice *chr, int cmd, void *arg);
void chardev_set_handlers(CharDevice *chr, CharCanReadFn *can_read, CharReadFn *read,
                          CharEventFn *event, void *opaque);
int chardev_frontend_can_read(CharDevice *chr);
void chardev_frontend_receive(CharDevice *chr, const uint8_t *buf, int len);
void chardev_frontend_event(CharDevice *chr, int event);
int chardev_get_passed_fd(CharDevice *chr);
void chardev_accept_input(CharDevice *chr);
void chardev_send_event(CharDevice *chr, int event);
// Schedules one CHARDEV_EVENT_RESET for the front-end (merged with a pending
// one; dropped before chardev_initial_reset).
void chardev_reset(CharDevice *chr);
// Start-up, once: every open device gets its first reset.
void chardev_initial_reset(void);
// Unlinks and frees the device; a pending reset is cancelled.
void chardev_close(CharDevice *chr);

CharDevice *chardev_first(void);    // chardev_list in opening order
// The monitor's "info chardev": "%s: filename=%s\n" per device.
typedef void ChardevPrintFn(MonitorConsole *mon, const char *fmt, ...);
void monitor_info_chardev(MonitorConsole *mon, ChardevPrintFn *print);

// "mon:": the monitor attaches to a new multiplexer through this hook
// (monitor_create(chr, flags) with flags 2). Without a hook the multiplexer
// still serves its escape commands and its other front-ends.
typedef void ChardevMonitorCreateFn(CharDevice *chr, int flags);
void chardev_monitor_hook_set(ChardevMonitorCreateFn *fn);

// "vc" and "vc:SIZE": the display's text consoles make these devices
// (console_new_text_chr with nullptr or the size text). Without a hook both
// strings are refused like unknown ones.
typedef CharDevice *ChardevTextConsoleFn(const char *size);
void chardev_text_console_hook_set(ChardevTextConsoleFn *fn);
// 1 once a display has installed the text-console hook.
int chardev_text_consoles_available(void);

// For back-ends: a zero-filled device record.
CharDevice *chardev_alloc(void);
