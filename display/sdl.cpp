// SDL 1.2 front-end: the window, its allocator and observer, the grab and
// hot keys, keys as PC scancodes, text-console keys, relative and absolute
// mouse, and the guest's hardware cursor.
#include "display/sdl.h"

#include "runtime/input.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XKBstr.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

// Shows the guest's display in an SDL 1.2 window and feeds host keys and mouse back to it.
// sdl_display_setup opens SDL's video, fills st and registers the hooks; from then on refresh
// drains the event queue and passes work to key_event and mouse_to_guest. Pixels take one of two
// paths: the guest draws straight into the window's memory, or into separate memory that
// guest_view wraps and update copies or scales into the window. The functions share st, so the
// order in which they change its grab, cursor and scaling flags matters.
struct SdlState {
    SDL_PixelFormat host_format;
    SDL_Surface *window;
    // Wraps the display surface's pixels without copying them; resize sets it to null when the
    // guest draws directly into the window.
    SDL_Surface *guest_view;
    int window_width, window_height;
    // Set once the user resizes the window and cleared on entering full screen. It decides in
    // create_surface between the window's own memory and a separate buffer.
    int scaling;
    int full_screen, no_frame;
    // initial_grab keeps a focus loss from ending the grab; saved_grab is the grab state on
    // entering full screen, consulted on leaving it.
    int initial_grab, saved_grab, grabbed;
    // hot_key_used marks that the held combination has already triggered something, so letting go
    // of it does not also toggle the grab.
    int combo_down, hot_key_used;
    // Indexed by the full scancode, with bit 7 marking an 0xE0 key, so left Ctrl (0x1d) and right
    // Ctrl (0x9d) have separate slots.
    uint8_t modifier_down[256];
    int last_running;
    DisplayObserver observer;
    SurfaceAllocator allocator;
    // Nonzero while the display surface is the window's own memory: set by create_surface, cleared
    // by free_surface.
    int allocator_active;
    SDL_Cursor *blank_cursor, *normal_cursor, *guest_cursor_shape;
    int guest_cursor_on, guest_cursor_x, guest_cursor_y;
    // Lags behind mouse_wants_absolute() until the next mouse event, which lets mouse_to_guest
    // notice a change of mode and act on it once.
    int absolute_mode;
    int cursor_hiding;
    // -1 when the keys do not come from X11, 0 for the xfree86 keycode table, otherwise 1.
    int evdev;
    DisplayContext *ds;
};
SdlState st;

void set_title()
{
    const char *status = "";
    if (!vm_run_flag)
        status = " [Stopped]";
    else if (st.grabbed)
        status = alt_grab ? " - Press Ctrl-Alt-Shift to exit grab" : " - Press Ctrl-Alt to exit grab";
    char title[1024];
    if (guest_name)
        snprintf(title, sizeof(title), "VEXA (%s)%s", guest_name, status);
    else
        snprintf(title, sizeof(title), "VEXA%s", status);
    SDL_WM_SetCaption(title, "VEXA");
}

// Replaces the window's surface, so pixel pointers taken from the former one must be renewed
// afterwards. The requested size is recorded for scaling absolute mouse positions; failure ends
// the process.
void video_mode(int w, int h, int bpp)
{
    Uint32 flags = SDL_HWSURFACE | SDL_ASYNCBLIT | SDL_RESIZABLE | SDL_HWACCEL;
    if (st.full_screen)
        flags |= SDL_FULLSCREEN;
    if (st.no_frame)
        flags |= SDL_NOFRAME;
    st.window_width = w;
    st.window_height = h;
    st.window = SDL_SetVideoMode(w, h, bpp, flags);
    if (!st.window) {
        fprintf(stderr, "Could not open SDL display\n");
        exit(1);
    }
}

PixelLayout layout_of(const SDL_PixelFormat *f)
{
    PixelLayout l{};
    l.bits_per_pixel = f->BitsPerPixel;
    l.bytes_per_pixel = f->BytesPerPixel;
    l.depth = f->BitsPerPixel == 32 ? 24 : f->BitsPerPixel;
    l.red_mask = f->Rmask, l.green_mask = f->Gmask, l.blue_mask = f->Bmask, l.alpha_mask = f->Amask;
    l.red_shift = f->Rshift, l.green_shift = f->Gshift, l.blue_shift = f->Bshift, l.alpha_shift = f->Ashift;
    // SDL gives the bits a channel loses against 8: a 5-bit red has Rloss 3, hence 8 - 3 = 5 bits
    // and a maximum of 31. A loss of 8 yields 0 bits and maximum 0.
    l.red_bits = 8 - f->Rloss, l.green_bits = 8 - f->Gloss, l.blue_bits = 8 - f->Bloss, l.alpha_bits = 8 - f->Aloss;
    auto max_of = [](int bits) { return (uint8_t)((1u << (bits > 8 ? 8 : bits)) - 1); };
    l.red_max = max_of(l.red_bits), l.green_max = max_of(l.green_bits), l.blue_max = max_of(l.blue_bits);
    l.alpha_max = max_of(l.alpha_bits);
    return l;
}

PixelSurface *create_surface(int w, int h)
{
    PixelSurface *s = (PixelSurface *)calloc(1, sizeof(PixelSurface));
    if (!s) {
        fprintf(stderr, "sdl_create_displaysurface: malloc failed\n");
        exit(1);
    }
    s->width = w;
    s->height = h;
    if (st.scaling) {
        int b = st.host_format.BytesPerPixel;
        // sdl_scale_blit takes only 16 and 32 bits per pixel, so a host format of 1 or 3 bytes is
        // replaced by a 32-bit layout.
        if (b == 2 || b == 4) {
            s->line_bytes = w * b;
            s->layout = layout_of(&st.host_format);
        } else {
            s->line_bytes = 4 * w;
            s->layout = pixel_layout_for_depth(32);
        }
        s->flags = SURFACE_OWNS_PIXELS;
        s->pixels = (uint8_t *)calloc((size_t)s->line_bytes * (h > 0 ? h : 1), 1);
        return s;
    }
    // The depth is 16 on a 16-bit host and 32 otherwise. Layout and line length are then read back
    // from the window, because SDL chooses the pitch and it may exceed the width times the pixel
    // size.
    video_mode(w, h, st.host_format.BitsPerPixel == 16 ? 16 : 32);
    s->layout = layout_of(st.window->format);
    s->line_bytes = st.window->pitch;
    s->pixels = (uint8_t *)st.window->pixels;
    // The pixels belong to SDL: free_surface must leave them alone, and the next video_mode makes
    // the pointer stale.
    s->flags = SURFACE_HOST_PIXELS;
    st.allocator_active = 1;
    return s;
}

void free_surface(PixelSurface *s)
{
    st.allocator_active = 0;
    if (!s)
        return;
    if (s->flags & SURFACE_OWNS_PIXELS)
        free(s->pixels);
    free(s);
}

// The old picture is lost, so callers need a redraw. The size is passed by value, which keeps a
// call with the old surface's own width and height valid after the free.
PixelSurface *resize_surface(PixelSurface *s, int w, int h)
{
    free_surface(s);
    return create_surface(w, h);
}

// SDL_CreateRGBSurfaceFrom keeps the pixel pointer instead of copying, so this must run again when
// the surface's memory, size or layout changes. Freeing the wrapper leaves the pixels to the
// surface.
void setdata(DisplayContext *ds)
{
    if (st.guest_view)
        SDL_FreeSurface(st.guest_view);
    PixelSurface *s = ds->surface;
    const PixelLayout &l = s->layout;
    st.guest_view = SDL_CreateRGBSurfaceFrom(s->pixels, s->width, s->height, l.bits_per_pixel, s->line_bytes,
                                             l.red_mask, l.green_mask, l.blue_mask, l.alpha_mask);
}

void resize(DisplayContext *ds)
{
    // create_surface has already set the video mode and the guest draws into the window, so there
    // is nothing to blit from.
    if (st.allocator_active) {
        if (st.guest_view)
            SDL_FreeSurface(st.guest_view);
        st.guest_view = nullptr;
        return;
    }
    // Unscaled, a depth of 0 asks SDL for the current display depth and the blit in update
    // converts. Scaled, the window keeps its size but must take the surface's depth, because the
    // zoom code reads and writes pixels of the same width.
    if (!st.scaling)
        video_mode(ds->surface->width, ds->surface->height, 0);
    else if (st.window->format->BitsPerPixel != ds->surface->layout.bits_per_pixel)
        video_mode(st.window->w, st.window->h, ds->surface->layout.bits_per_pixel);
    setdata(ds);
}

void update(DisplayContext *, int x, int y, int w, int h)
{
    SDL_Rect r = {(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
    if (st.guest_view) {
        if (st.scaling) {
            // The rectangle goes in as guest coordinates and comes back as the window area drawn,
            // which is what SDL_UpdateRect needs.
            if (sdl_scale_blit(st.guest_view, st.window, 1, &r) < 0) {
                fprintf(stderr, "Zoom blit failed\n");
                exit(1);
            }
        } else {
            SDL_UpperBlit(st.guest_view, &r, st.window, &r);
        }
    }
    // Without a guest_view the pixels are already in the window and only need to be shown.
    SDL_UpdateRect(st.window, r.x, r.y, r.w, r.h);
}

void fill(DisplayContext *, int x, int y, int w, int h, uint32_t colour)
{
    SDL_Rect r = {(Sint16)x, (Sint16)y, (Uint16)w, (Uint16)h};
    SDL_FillRect(st.window, &r, colour);
}

void hide_cursor()
{
    if (!st.cursor_hiding)
        return;
    // A blank cursor instead of a hidden one: under an input grab SDL 1.2 answers a hidden cursor
    // with relative motion, while this mode needs positions.
    if (mouse_wants_absolute()) {
        SDL_ShowCursor(1);
        SDL_SetCursor(st.blank_cursor);
    } else {
        SDL_ShowCursor(0);
    }
}

void restore_cursor()
{
    // In absolute mode the blank cursor stays, even when mouse_to_guest ends the grab on entering
    // that mode.
    if (!st.cursor_hiding || mouse_wants_absolute())
        return;
    SDL_ShowCursor(1);
    if (st.guest_cursor_on && (st.grabbed || mouse_wants_absolute() || st.absolute_mode) && st.guest_cursor_shape)
        SDL_SetCursor(st.guest_cursor_shape);
    else
        SDL_SetCursor(st.normal_cursor);
}

void take_grab()
{
    // The cursor is settled before the grab is tried, and put back if the grab is refused.
    if (st.guest_cursor_on && st.guest_cursor_shape) {
        SDL_SetCursor(st.guest_cursor_shape);
        // Moving the host pointer onto the guest's cursor makes both start from one place. In
        // absolute mode the host position leads, so it is not moved.
        if (!mouse_wants_absolute() && !st.absolute_mode)
            SDL_WarpMouse((Uint16)st.guest_cursor_x, (Uint16)st.guest_cursor_y);
    } else {
        hide_cursor();
    }
    if (SDL_WM_GrabInput(SDL_GRAB_ON) == SDL_GRAB_ON) {
        st.grabbed = 1;
        set_title();
    } else {
        restore_cursor();
    }
}

void release_grab()
{
    SDL_WM_GrabInput(SDL_GRAB_OFF);
    // restore_cursor and set_title read this flag, so it has to drop first.
    st.grabbed = 0;
    restore_cursor();
    set_title();
}

// Sends a break code for each modifier the guest was told is held: slot 0x9d gives 0xe0 0x9d, slot
// 0x2a gives 0xaa. Needed where the host's own release events will not be forwarded.
void release_modifiers()
{
    for (int i = 0; i < 256; i++) {
        if (!st.modifier_down[i])
            continue;
        if (i & 0x80)
            keyboard_send_scancode(0xe0);
        keyboard_send_scancode(i | 0x80);
        st.modifier_down[i] = 0;
    }
}

// The host key's PC scancode: the X keycode translated, other drivers as given.
int host_scancode(const SDL_KeyboardEvent *ev)
{
    return st.evdev >= 0 ? sdl_x_keycode_to_scancode(ev->keysym.scancode, st.evdev) : ev->keysym.scancode;
}

void send_key(const SDL_KeyboardEvent *ev)
{
    bool up = ev->type == SDL_KEYUP;
    // Pause has a prefix of its own: a press sends 0xe1 0x1d 0x45, a release 0xe1 0x9d 0xc5.
    if (ev->keysym.sym == SDLK_PAUSE) {
        int v = up ? 0x80 : 0;
        keyboard_send_scancode(0xe1);
        keyboard_send_scancode(0x1d | v);
        keyboard_send_scancode(0x45 | v);
        return;
    }
    int sc = host_scancode(ev) & 0xff;
    if (!sc) {
        release_modifiers();
        return;
    }
    switch (sc) {
    case 0x2a: case 0x36: case 0x1d: case 0x9d: case 0x38: case 0xb8:
        st.modifier_down[sc] = !up;
        break;
    // SDL 1.2 reports Num Lock and Caps Lock as down when the lock goes on and up when it goes
    // off, so each event stands for a full press and release.
    case 0x45: case 0x3a:
        keyboard_send_scancode(sc);
        keyboard_send_scancode(sc | 0x80);
        return;
    }
    // Right Ctrl, 0x9d, goes out as 0xe0 0x1d on a press and 0xe0 0x9d on a release.
    if (sc & 0x80)
        keyboard_send_scancode(0xe0);
    keyboard_send_scancode(up ? sc | 0x80 : sc & 0x7f);
}

// A result of 0 makes key_event fall back to the character SDL translated, which is also how Ctrl
// with Delete or Backspace gets through.
int console_key(const SDL_KeyboardEvent *ev)
{
    bool ctrl = ev->keysym.mod & (KMOD_LCTRL | KMOD_RCTRL);
    switch (ev->keysym.sym) {
    case SDLK_UP: return ctrl ? CONSOLE_KEY_CTRL_UP : CONSOLE_KEY_UP;
    case SDLK_DOWN: return ctrl ? CONSOLE_KEY_CTRL_DOWN : CONSOLE_KEY_DOWN;
    case SDLK_LEFT: return ctrl ? CONSOLE_KEY_CTRL_LEFT : CONSOLE_KEY_LEFT;
    case SDLK_RIGHT: return ctrl ? CONSOLE_KEY_CTRL_RIGHT : CONSOLE_KEY_RIGHT;
    case SDLK_HOME: return ctrl ? CONSOLE_KEY_CTRL_HOME : CONSOLE_KEY_HOME;
    case SDLK_END: return ctrl ? CONSOLE_KEY_CTRL_END : CONSOLE_KEY_END;
    case SDLK_PAGEUP: return ctrl ? CONSOLE_KEY_CTRL_PAGEUP : CONSOLE_KEY_PAGEUP;
    case SDLK_PAGEDOWN: return ctrl ? CONSOLE_KEY_CTRL_PAGEDOWN : CONSOLE_KEY_PAGEDOWN;
    case SDLK_DELETE: return ctrl ? 0 : CONSOLE_KEY_DELETE;
    case SDLK_BACKSPACE: return ctrl ? 0 : CONSOLE_KEY_BACKSPACE;
    default: return 0;
    }
}

void mouse_to_guest(int dx, int dy, int dz, int x, int y, int state)
{
    // SDL's bits run left, middle, right, while the event sent on has left, right, middle: state
    // 4, the right button, becomes 2. Wheel bits are dropped.
    int buttons = (state & 1 ? 1 : 0) | (state & 4 ? 2 : 0) | (state & 2 ? 4 : 0);
    if (mouse_wants_absolute()) {
        // First event in absolute mode: the blank cursor goes on and the grab ends. release_grab
        // does not undo the blank cursor, since restore_cursor returns early in this mode.
        if (!st.absolute_mode) {
            hide_cursor();
            if (st.grabbed)
                release_grab();
            st.absolute_mode = 1;
        }
        // A window of one pixel has no span to scale over.
        int wd = st.window_width > 1 ? st.window_width - 1 : 1, ht = st.window_height > 1 ? st.window_height - 1 : 1;
        // Maps 0 to width - 1 onto 0 to 0x7fff: in a window 1024 wide, x 1023 gives 32767 and x
        // 512 gives 16399.
        dx = x * 0x7fff / wd;
        dy = y * 0x7fff / ht;
    } else if (st.absolute_mode) {
        restore_cursor();
        st.absolute_mode = 0;
    } else if (st.guest_cursor_on) {
        // Deltas are taken from the remembered guest cursor, not from SDL's relative motion, so
        // the event caused by warping the pointer to that position yields 0, 0.
        dx = x - st.guest_cursor_x;
        dy = y - st.guest_cursor_y;
        st.guest_cursor_x = x;
        st.guest_cursor_y = y;
    }
    mouse_send_event(dx, dy, dz, buttons);
}

// The modifiers held once this press is in: the event's own record, not the
// host's state, which has moved on when a burst is taken from the queue. A
// press carries the modifiers from before it.
int pressed_modifiers(const SDL_KeyboardEvent *ev)
{
    int mods = ev->keysym.mod;
    switch (ev->keysym.sym) {
    case SDLK_LCTRL: return mods | KMOD_LCTRL;
    case SDLK_RCTRL: return mods | KMOD_RCTRL;
    case SDLK_LSHIFT: return mods | KMOD_LSHIFT;
    case SDLK_RSHIFT: return mods | KMOD_RSHIFT;
    case SDLK_LALT: return mods | KMOD_LALT;
    case SDLK_RALT: return mods | KMOD_RALT;
    default: return mods;
    }
}

void key_event(DisplayContext *ds, SDL_KeyboardEvent *ev)
{
    // In SDL's modifier bits 0x40 is left Ctrl, 0x100 left Alt and 0x1 left Shift. A press needs
    // the whole set to count as the combination.
    int combo = alt_grab ? 0x141 : 0x140;
    if (ev->type == SDL_KEYDOWN) {
        st.combo_down = (pressed_modifiers(ev) & combo) == combo;
        if (st.combo_down) {
            int sc = host_scancode(ev);
            // Scancodes 2 to 10 are the digit keys 1 to 9, so scancode 3 selects console 1,
            // counting from 0.
            if (sc >= 2 && sc <= 10) {
                // The guest may have been sent the combination's own keys and would see them held
                // after the switch.
                release_modifiers();
                console_activate((unsigned)(sc - 2));
                if (!console_active_is_graphic() && st.grabbed)
                    release_grab();
                st.hot_key_used = 1;
            } else if (sc == 0x21) {
                st.full_screen = !st.full_screen;
                if (st.full_screen) {
                    // Full screen takes on the guest's own mode, so the surface no longer needs a
                    // separate buffer for scaling.
                    st.scaling = 0;
                    st.saved_grab = st.grabbed;
                    take_grab();
                } else if (!st.saved_grab) {
                    // Reached only if no grab was held before full screen; an earlier grab
                    // outlives it.
                    release_grab();
                }
                // The adapter resizes the display only when the guest's mode
                // changes, so the window takes its new video mode here.
                if (!surface_is_shared(ds->surface)) {
                    ds->surface = st.allocator.resize(ds->surface, ds->surface->width, ds->surface->height);
                    display_notify_resize(ds);
                } else {
                    resize(ds);
                }
                console_hw_invalidate();
                console_hw_refresh();
                st.hot_key_used = 1;
            }
        } else if (!console_active_is_graphic()) {
            // Special keys come first, then the translated character; a key with neither is
            // dropped.
            int k = console_key(ev);
            if (!k)
                k = ev->keysym.unicode;
            if (k)
                console_feed_keysym(k);
        }
    } else {
        int mods = ev->keysym.mod & combo;
        // The combination counts as released once its last key is up. If no hot key was used
        // meanwhile, this toggles the grab.
        if (!mods && st.combo_down) {
            st.combo_down = 0;
            if (st.hot_key_used) {
                st.hot_key_used = 0;
            } else {
                if (st.grabbed)
                    release_grab();
                else if (SDL_GetAppState() & SDL_APPACTIVE)
                    take_grab();
                // This release is not forwarded, so the modifiers the guest holds are lifted here
                // before returning.
                release_modifiers();
                return;
            }
        }
    }
    if (console_active_is_graphic() && !st.hot_key_used)
        send_key(ev);
    (void)ds;
}

void refresh(DisplayContext *ds)
{
    // A button event names one button while mouse_to_guest wants the state of them all, so a full
    // state is kept here and adjusted per event.
    int buttons = SDL_GetMouseState(nullptr, nullptr) & 0xff;
    if (vm_run_flag != st.last_running) {
        st.last_running = vm_run_flag;
        set_title();
    }
    console_hw_refresh();
    // Character translation serves text consoles; graphic ones take scancodes.
    SDL_EnableUNICODE(!console_active_is_graphic());
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        switch (ev.type) {
        case SDL_VIDEOEXPOSE:
            update(ds, 0, 0, st.window->w, st.window->h);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            key_event(ds, &ev.key);
            break;
        case SDL_QUIT:
            if (!no_quit)
                request_shutdown();
            break;
        case SDL_MOUSEMOTION:
            // absolute_mode is tested too, so that an event still gets through after the guest
            // leaves absolute mode and mouse_to_guest can restore the cursor.
            if (st.grabbed || mouse_wants_absolute() || st.absolute_mode)
                mouse_to_guest(ev.motion.xrel, ev.motion.yrel, 0, ev.motion.x, ev.motion.y, ev.motion.state);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            SDL_MouseButtonEvent *b = &ev.button;
            // Without a grab, a left click takes the grab and is not passed to the guest.
            if (!st.grabbed && !mouse_wants_absolute()) {
                if (ev.type == SDL_MOUSEBUTTONDOWN && b->button == SDL_BUTTON_LEFT)
                    take_grab();
                break;
            }
            int dz = 0;
            if (ev.type == SDL_MOUSEBUTTONDOWN) {
                buttons |= 1 << (b->button - 1);
                // Buttons 4 and 5 are the wheel and count on the press alone, as -1 and 1.
                dz = b->button == 4 ? -1 : b->button == 5 ? 1 : 0;
            } else {
                buttons &= ~(1 << (b->button - 1));
            }
            mouse_to_guest(0, 0, dz, b->x, b->y, buttons);
            break;
        }
        case SDL_ACTIVEEVENT:
            if (st.grabbed && ev.active.state == SDL_APPINPUTFOCUS && !ev.active.gain && !st.initial_grab)
                release_grab();
            if (ev.active.state & SDL_APPACTIVE) {
                // An iconified window is refreshed at 500 ms and marked idle; when it comes back
                // both values return to 0.
                st.observer.refresh_interval_ms = ev.active.gain ? 0 : 500;
                st.observer.idle = ev.active.gain ? 0 : 1;
            }
            break;
        case SDL_VIDEORESIZE: {
            int bpp = st.window->format->BitsPerPixel;
            video_mode(ev.resize.w, ev.resize.h, bpp == 16 || bpp == 32 ? bpp : 32);
            // Must precede the reallocation: create_surface then makes a separate buffer, which is
            // needed because video_mode has just replaced the window memory the surface may have
            // used.
            st.scaling = 1;
            if (!surface_is_shared(ds->surface)) {
                ds->surface = st.allocator.resize(ds->surface, ds->surface->width, ds->surface->height);
                display_notify_resize(ds);
            }
            // A reallocated buffer starts zeroed, so the whole picture is asked for again.
            console_hw_invalidate();
            console_hw_refresh();
            break;
        }
        default:
            break;
        }
    }
}

void mouse_set(int x, int y, int on)
{
    if (on) {
        // Tests the former state, since the new one is stored at the end.
        if (!st.guest_cursor_on)
            restore_cursor();
        if ((st.grabbed || mouse_wants_absolute() || st.absolute_mode) && st.guest_cursor_shape) {
            SDL_SetCursor(st.guest_cursor_shape);
            if (!mouse_wants_absolute() && !st.absolute_mode)
                SDL_WarpMouse((Uint16)x, (Uint16)y);
        }
    } else if (st.grabbed) {
        hide_cursor();
    }
    st.guest_cursor_on = on;
    st.guest_cursor_x = x;
    st.guest_cursor_y = y;
}

void define_cursor(int width, int height, int bpp, int hot_x, int hot_y, uint8_t *image, uint8_t *mask)
{
    if (st.guest_cursor_shape)
        SDL_FreeCursor(st.guest_cursor_shape);
    // Stays null for a refused shape; the other functions test for that before using it.
    st.guest_cursor_shape = nullptr;
    // The sprite has 2048 bits: larger shapes are refused.
    if (width <= 0 || height <= 0 || width > 2048 || (int64_t)width * height > 2048 || (width & 7))
        return;
    uint8_t sprite[256] = {0};
    // Image rows are padded to 32 bits: width 8 at 24 bits gives (192 + 31) / 32 * 4 = 24 bytes.
    // Mask rows have no padding, as the width is a multiple of 8, so d simply runs on across rows.
    int line_bytes = ((width * bpp + 31) / 32) * 4;
    uint32_t c = 0;
    for (int y = 0, d = 0; y < height; y++) {
        const uint8_t *line = image + y * line_bytes;
        for (int x = 0; x < width; x++, d++) {
            switch (bpp) {
            case 32: c = line[4 * x] | line[4 * x + 1] | line[4 * x + 2]; break;
            case 24: c = line[3 * x] | line[3 * x + 1] | line[3 * x + 2]; break;
            case 16:
            case 15: c = line[2 * x] | line[2 * x + 1]; break;
            case 8: c = line[x]; break;
            case 4: c = ((line[x / 2] >> (x & 1)) << 2) & 0xf; break;
            case 2: c = ((line[x / 4] >> (x & 3)) << 1) & 3; break;
            case 1: c = (line[x / 8] >> (x & 7)) & 1; break;
            default: break;
            }
            // In an SDL cursor, data and mask both set is black, and mask alone is white. Limiting
            // the data to masked pixels avoids the combination that inverts the screen.
            if (!c)
                sprite[d / 8] |= mask[d / 8] & (0x80 >> (d & 7));
        }
    }
    st.guest_cursor_shape = SDL_CreateCursor(sprite, mask, width, height, hot_x, hot_y);
    if (st.guest_cursor_on && (st.grabbed || mouse_wants_absolute() || st.absolute_mode))
        SDL_SetCursor(st.guest_cursor_shape);
}

void video_exit(void)
{
    if (st.guest_cursor_shape)
        SDL_FreeCursor(st.guest_cursor_shape);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Which table the X server's keycodes follow, from its XKB keycode names;
// -1 when the keys do not come from X11.
int x_keycode_kind()
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWMInfo(&info) <= 0 || info.subsystem != SDL_SYSWM_X11)
        return -1;
    // Looked up at run time, so the program needs no link to libX11; without the library the
    // result is 1.
    void *lib = dlopen("libX11.so.6", RTLD_LAZY);
    if (!lib)
        return 1;
    auto get_kbd = (XkbDescPtr(*)(Display *, unsigned, unsigned))dlsym(lib, "XkbGetKeyboard");
    auto atom_name = (char *(*)(Display *, Atom))dlsym(lib, "XGetAtomName");
    auto free_kbd = (void (*)(XkbDescPtr, unsigned, Bool))dlsym(lib, "XkbFreeKeyboard");
    auto xfree = (int (*)(void *))dlsym(lib, "XFree");
    int evdev = 1;
    Display *dpy = info.info.x11.display;
    if (get_kbd && atom_name && free_kbd && xfree && dpy) {
        // SDL uses this connection for its own events, so Xlib calls on it belong between SDL's
        // lock functions.
        info.info.x11.lock_func();
        XkbDescPtr desc = get_kbd(dpy, XkbGBN_AllComponentsMask, XkbUseCoreKbd);
        if (desc && desc->names && desc->names->keycodes) {
            char *name = atom_name(dpy, desc->names->keycodes);
            if (name) {
                // A name such as evdev+aliases(qwerty) keeps 1; only one that begins with xfree86
                // gives 0.
                evdev = strncmp(name, "xfree86", 7) != 0;
                xfree(name);
            }
        }
        if (desc)
            free_kbd(desc, XkbGBN_AllComponentsMask, True);
        info.info.x11.unlock_func();
    }
    return evdev;
}

} // namespace

void sdl_display_setup(DisplayContext *ds, int full_screen_opt, int no_frame_opt)
{
    st.ds = ds;
    st.no_frame = no_frame_opt;
    // Left to itself SDL falls back from X to drivers that draw ASCII art over
    // the terminal (or take the console framebuffer): without a driver named
    // in SDL_VIDEODRIVER only X is tried, and its absence is an error that
    // points at the display options that need no window.
    bool driver_named = getenv("SDL_VIDEODRIVER") != nullptr;
    if (!driver_named)
        setenv("SDL_VIDEODRIVER", "x11", 1);
    int failed = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE);
    // Removed again so that the forced driver does not stay in the process environment.
    if (!driver_named)
        unsetenv("SDL_VIDEODRIVER");
    if (failed && !driver_named) {
        const char *display = getenv("DISPLAY");
        fprintf(stderr,
                "vexa: no graphical display for the SDL window (%s%s)\n"
                "Use -nographic for the serial console on this terminal, or -vnc :0 for a VNC "
                "server\n",
                display ? "cannot open DISPLAY " : "DISPLAY is not set", display ? display : "");
        exit(1);
    }
    if (failed) {
        fprintf(stderr, "Could not initialize SDL - exiting\n");
        exit(1);
    }
    // Read before the first video_mode, when SDL reports the format it considers best for the
    // screen. The palette pointer is SDL's, so the copy drops it.
    st.host_format = *SDL_GetVideoInfo()->vfmt;
    st.host_format.palette = nullptr;
    st.cursor_hiding = 1;
    st.last_running = vm_run_flag;
    st.observer.update = update;
    st.observer.resize = resize;
    st.observer.setdata = setdata;
    st.observer.refresh = refresh;
    st.observer.fill = fill;
    ds->mouse_set_hook = mouse_set;
    ds->cursor_define_hook = define_cursor;
    display_observer_register(ds, &st.observer);
    st.allocator = {create_surface, resize_surface, free_surface};
    // Once the display has accepted this allocator, the surface it already had is replaced, which
    // also opens the window. The old size is read before the old surface is freed.
    if (display_allocator_install(ds, &st.allocator) == &st.allocator) {
        PixelSurface *old = ds->surface;
        PixelSurface *s = create_surface(old->width, old->height);
        surface_free_default(old);
        ds->surface = s;
        display_notify_resize(ds);
    }
    st.evdev = x_keycode_kind();
    set_title();
    SDL_EnableKeyRepeat(250, 50);
    st.grabbed = 0;
    // Data and mask both 0 make an 8x1 cursor with no visible pixel.
    uint8_t data = 0, mask = 0;
    st.blank_cursor = SDL_CreateCursor(&data, &mask, 8, 1, 0, 0);
    st.normal_cursor = SDL_GetCursor();
    atexit(video_exit);
    if (full_screen_opt) {
        st.full_screen = 1;
        st.initial_grab = 1;
        take_grab();
    }
}
