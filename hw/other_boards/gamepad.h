// Push buttons driven by host keys: each button's line is raised while its
// key is held. Key codes are make codes, plus 0x80 for 0xE0-prefixed keys.
#pragma once

struct GamepadState;
struct IrqLine;

// Becomes the keyboard sink.
GamepadState *gamepad_create(int count, IrqLine **irq, const int *keycode);
