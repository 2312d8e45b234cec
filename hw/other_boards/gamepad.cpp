// Gamepad buttons on the host keyboard
#include "hw/other_boards/gamepad.h"

#include <cerrno>

#include "hw/bus/irq.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/input.h"

struct GamepadButton {
    IrqLine *irq;
    int keycode;              // make code, | 0x80 for extended keys
    uint8_t pressed;          // 0 or 1
};

struct GamepadState {
    GamepadButton *buttons;
    int num_buttons;
    int32_t extension;        // 0x80 after an 0xE0 prefix byte, else 0
};

static void gamepad_put_key(void *opaque, int keycode)
{
    GamepadState *s = (GamepadState *)opaque;
    if (keycode == 0xE0 && !s->extension) {
        s->extension = 0x80;
        return;
    }
    int down = (keycode & 0x80) == 0;
    keycode = s->extension | (keycode & 0x7F);
    for (int i = 0; i < s->num_buttons; i++) {
        GamepadButton *b = &s->buttons[i];
        if (b->keycode == keycode && b->pressed != down) {
            b->pressed = (uint8_t)down;
            irq_line_set(b->irq, down);
        }
    }
    s->extension = 0;
}

static void gamepad_state_save(StateStream *f, void *opaque)
{
    GamepadState *s = (GamepadState *)opaque;
    walk_i32(f, STATE_SAVE, &s->extension);
    for (int i = 0; i < s->num_buttons; i++)
        walk_u8(f, STATE_SAVE, &s->buttons[i].pressed);
}

// The lines are left where they are: their receivers keep their own state.
static int gamepad_state_load(StateStream *f, void *opaque, int version)
{
    GamepadState *s = (GamepadState *)opaque;
    if (version != 1)
        return -EINVAL;
    int32_t extension;
    walk_i32(f, STATE_LOAD, &extension);
    uint8_t *pressed = mem_new_zeroed<uint8_t>((size_t)s->num_buttons + 1);
    for (int i = 0; i < s->num_buttons; i++)
        walk_u8(f, STATE_LOAD, &pressed[i]);
    int ok = !stream_has_error(f);
    if (ok) {
        s->extension = extension;
        for (int i = 0; i < s->num_buttons; i++)
            s->buttons[i].pressed = pressed[i];
    }
    mem_free(pressed);
    return ok ? 0 : -EIO;
}

GamepadState *gamepad_create(int count, IrqLine **irq, const int *keycode)
{
    GamepadState *s = mem_new_zeroed<GamepadState>();
    s->buttons = mem_new_zeroed<GamepadButton>((size_t)count + 1);
    for (int i = 0; i < count; i++) {
        s->buttons[i].irq = irq[i];
        s->buttons[i].keycode = keycode[i];
    }
    s->num_buttons = count;
    keyboard_handler_set(gamepad_put_key, s);
    register_state_section("stellaris_gamepad", -1, 1, gamepad_state_save, gamepad_state_load, s);
    return s;
}
