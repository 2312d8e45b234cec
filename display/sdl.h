// SDL 1.2 window front-end: shows the display, feeds host keys and mouse.
#pragma once
#include "display/console.h"

struct SDL_Surface;
struct SDL_Rect;

void sdl_display_setup(DisplayContext *ds, int full_screen, int no_frame);
// Scales source into destination over the rectangle (destination
// coordinates in, the rectangle drawn out); 0, or -1 for a source that is
// neither 16 nor 32 bits per pixel.
int sdl_scale_blit(SDL_Surface *src, SDL_Surface *dst, int smooth, SDL_Rect *rect);
// PC set-1 scancode of an X keycode (bit 7: sent after 0xE0), 0 for none.
int sdl_x_keycode_to_scancode(int keycode, int evdev);
int x11_keycode_to_scancode(int index);
int evdev_keycode_to_scancode(int index);
