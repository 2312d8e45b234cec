// LM8323 I2C keypad and light controller ("lm8323").
#pragma once

struct DeviceState;

// Queues a key event (key number, pressed 0 or 1) in the chip's FIFO.
void lm832x_key_event(DeviceState *dev, int key, int state);
void lm8323_register(void);
