// PS/2 keyboard and mouse behind the i8042: byte queues towards the
// controller and the command interpreters for the bytes the guest sends.
#pragma once
#include <cstdint>

struct MouseHandlerEntry;

enum { PS2_QUEUE_SIZE = 256 };

// Called with 1 when the queue holds data, 0 when it does not.
typedef void Ps2QueueFn(void *opaque, int level);

struct Ps2Port {
    uint8_t data[PS2_QUEUE_SIZE];
    int32_t read_index;        // 0-255
    int32_t write_index;       // 0-255
    int32_t count;             // 0-256
    int32_t pending_command;   // command waiting for its argument, -1 none
    Ps2QueueFn *queue_cb;      // not saved
    void *cb_opaque;           // not saved
};

struct Ps2Keyboard {
    Ps2Port common;            // must stay first
    int32_t scan_enabled;
    int32_t translate;         // the controller's command-byte bit 6
    int32_t scancode_set;      // 0 after reset, then 1-3
};

struct Ps2Mouse {
    Ps2Port common;            // must stay first
    uint8_t status;            // PS2_MOUSE_STATUS_*
    uint8_t resolution;
    uint8_t sample_rate;
    uint8_t wrap;
    uint8_t type;              // 0 standard, 3 wheel, 4 wheel with five buttons
    uint8_t detect_state;      // 0-3
    int32_t dx, dy, dz;        // motion not yet sent
    uint8_t buttons;           // bit 0 left, 1 right, 2 middle, 3-4 fourth and fifth
    MouseHandlerEntry *handler;   // not saved
};
enum {
    PS2_MOUSE_STATUS_SCALING = 0x10,
    PS2_MOUSE_STATUS_ENABLED = 0x20,
    PS2_MOUSE_STATUS_REMOTE = 0x40,
};

Ps2Keyboard *ps2_keyboard_create(Ps2QueueFn *cb, void *opaque);
Ps2Mouse *ps2_mouse_create(Ps2QueueFn *cb, void *opaque);
void ps2_enqueue(Ps2Port *port, int byte);      // dropped when full
int ps2_dequeue(Ps2Port *port);                 // empty: the last byte again
void ps2_set_translation(Ps2Keyboard *kbd, int flag);
void ps2_keyboard_command(Ps2Keyboard *kbd, int byte);
void ps2_mouse_command(Ps2Mouse *mouse, int byte);
void ps2_key_event(void *keyboard, int keycode);
void ps2_mouse_input(void *mouse, int dx, int dy, int dz, int buttons);
