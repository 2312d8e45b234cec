// VNC keyboard and pointer: keysyms to PC scancodes through the layout,
// modifier and lock tracking per viewer, Ctrl+Alt+1..9 console switches,
// Num Lock kept in step with the keysyms, text-console keys, and absolute
// or relative pointer events with the viewer told the mode.
#include "display/vnc.h"

#include "display/keymap.h"
#include "runtime/input.h"

static int is_modifier(int sc)
{
    return sc == 0x1d || sc == 0x2a || sc == 0x36 || sc == 0x38 || sc == 0x9d || sc == 0xb8;
}

void vnc_release_keys(VncState *vs)
{
    for (int i = 0; i < 256; i++) {
        if (!vs->key_down[i])
            continue;
        if (i & 0x80)
            keyboard_send_scancode(0xe0);
        keyboard_send_scancode(i | 0x80);
        vs->key_down[i] = 0;
    }
}

void vnc_tap_key(VncState *vs)
{
    int sc = keymap_lookup_scancode(vs->server->layout, 0xff7f);   // Num_Lock
    keyboard_send_scancode(sc & 0x7f);
    keyboard_send_scancode(sc | 0x80);
}

// What a text console gets for a keypad key, by Num Lock state.
static int text_key(int sc, int keysym, int numlock)
{
    switch (sc) {
    case 0x37: return '*';
    case 0x47: return numlock ? '7' : (int)CONSOLE_KEY_HOME;
    case 0x48: return numlock ? '8' : (int)CONSOLE_KEY_UP;
    case 0x49: return numlock ? '9' : (int)CONSOLE_KEY_PAGEUP;
    case 0x4a: return '-';
    case 0x4b: return numlock ? '4' : (int)CONSOLE_KEY_LEFT;
    case 0x4c: return '5';
    case 0x4d: return numlock ? '6' : (int)CONSOLE_KEY_RIGHT;
    case 0x4e: return '+';
    case 0x4f: return numlock ? '1' : (int)CONSOLE_KEY_END;
    case 0x50: return numlock ? '2' : (int)CONSOLE_KEY_DOWN;
    case 0x51: return numlock ? '3' : (int)CONSOLE_KEY_PAGEDOWN;
    case 0x52: return '0';
    case 0x53: return numlock ? '.' : (int)CONSOLE_KEY_DELETE;
    case 0x9c: return '\n';
    case 0xb5: return '/';
    case 0xc7: return CONSOLE_KEY_HOME;
    case 0xc8: return CONSOLE_KEY_UP;
    case 0xc9: return CONSOLE_KEY_PAGEUP;
    case 0xcb: return CONSOLE_KEY_LEFT;
    case 0xcd: return CONSOLE_KEY_RIGHT;
    case 0xcf: return CONSOLE_KEY_END;
    case 0xd0: return CONSOLE_KEY_DOWN;
    case 0xd1: return CONSOLE_KEY_PAGEDOWN;
    case 0xd3: return CONSOLE_KEY_DELETE;
    default: return keysym;
    }
}

void vnc_key_scancode_event(VncState *vs, int down, int sc, uint32_t keysym)
{
    sc &= 0xff;     // set-1 codes with bit 7 for the 0xE0 keys
    if (is_modifier(sc)) {
        vs->key_down[sc] = (uint8_t)(down != 0);
    } else if (sc >= 0x02 && sc <= 0x0a) {
        if (down && vs->key_down[0x1d] && vs->key_down[0x38]) {
            vnc_release_keys(vs);
            console_activate((unsigned)(sc - 2));
            return;
        }
    } else if ((sc == 0x3a || sc == 0x45) && !down) {
        vs->key_down[sc] ^= 1;
    }

    if (keymap_is_keypad_code(vs->server->layout, sc)) {
        int wants = keymap_is_numlock_sym(vs->server->layout, (int)(keysym & 0xffff));
        if (wants && !vs->key_down[0x45]) {
            vs->key_down[0x45] = 1;
            vnc_tap_key(vs);
        } else if (!wants && vs->key_down[0x45]) {
            vs->key_down[0x45] = 0;
            vnc_tap_key(vs);
        }
    }

    if (console_active_is_graphic()) {
        if (sc & 0x80)
            keyboard_send_scancode(0xe0);
        keyboard_send_scancode(down ? sc & 0x7f : sc | 0x80);
        return;
    }
    if (!down || is_modifier(sc))
        return;
    console_feed_keysym(text_key(sc, (int)keysym, vs->key_down[0x45]));
}

void vnc_key_keysym_event(VncState *vs, int down, uint32_t keysym)
{
    if (console_active_is_graphic() && keysym >= 'A' && keysym <= 'Z')
        keysym = keysym - 'A' + 'a';
    int sc = keymap_lookup_scancode(vs->server->layout, (int)(keysym & 0xffff));
    vnc_key_scancode_event(vs, down, sc, keysym);
}

void vnc_pointer_event(VncState *vs, int mask, int x, int y)
{
    int buttons = 0;
    if (mask & 0x01)
        buttons |= 1;
    if (mask & 0x04)
        buttons |= 2;
    if (mask & 0x02)
        buttons |= 4;
    int dz = (mask & 0x10) ? 1 : (mask & 0x08) ? -1 : 0;
    PixelSurface *s = vs->display->surface;
    if (vs->absolute) {
        // A display one pixel wide or high still scales without a zero divisor.
        int wd = s->width > 1 ? s->width - 1 : 1, hd = s->height > 1 ? s->height - 1 : 1;
        mouse_send_event(x * 0x7fff / wd, y * 0x7fff / hd, dz, buttons);
    } else if (vs->features & VNC_FEATURE_POINTER_TYPE_CHANGE) {
        mouse_send_event(x - 0x7fff, y - 0x7fff, dz, buttons);
    } else {
        if (vs->last_x != -1)
            mouse_send_event(x - vs->last_x, y - vs->last_y, dz, buttons);
        vs->last_x = x;
        vs->last_y = y;
    }
    vnc_check_pointer_mode(vs);
}

void vnc_check_pointer_mode(VncState *vs)
{
    int mode = mouse_wants_absolute() ? 1 : 0;
    if ((vs->features & VNC_FEATURE_POINTER_TYPE_CHANGE) && mode != vs->absolute) {
        PixelSurface *s = vs->display->surface;
        vnc_queue_u8(vs, 0);
        vnc_queue_u8(vs, 0);
        vnc_queue_u16(vs, 1);
        vnc_rect_header(vs, mode, 0, s->width, s->height, VNC_ENCODING_POINTER_TYPE_CHANGE);
        vnc_flush_output(vs);
    }
    vs->absolute = mode;
}
