// Keyboard layouts: text files in the data folder's "keymaps" that turn key
// symbols into PC scancodes (set 1; bit 7 marks a key sent after 0xE0).
//
// A file has one "NAME SCANCODE [words...]" line per key; "#" starts a
// comment, "map " lines are skipped, "include NAME" reads another layout
// into the same record. A line whose words hold "numlock" marks a keypad key.
// The names are looked up in the front-end's table, so one file serves the
// SDL key values and the X11 keysyms of VNC viewers.
#pragma once
#include <cstdint>

struct KeysymName {
    const char *name;       // nullptr ends the table
    int keysym;
};

// The two vocabularies: SDL 1.2 key values and X11 keysyms.
extern const KeysymName sdl_key_names[];
extern const KeysymName vnc_key_names[];

struct KeyRange {
    int first, last;        // both included
    KeyRange *next;
};

enum { KEYMAP_DIRECT_CODES = 512, KEYMAP_MAX_EXTRA = 256 };

struct KeyLayout {
    uint16_t direct_codes[KEYMAP_DIRECT_CODES];     // by keysym 0..511; 0 = none
    struct {
        int keysym;
        uint16_t scancode;
    } extra[KEYMAP_MAX_EXTRA];                      // keysyms above 511, file order
    int extra_count;
    KeyRange *keypad_ranges;    // scancodes of "numlock" lines
    KeyRange *numlock_ranges;   // their keysyms
};

// A new layout read from keymaps/NAME; nullptr (with a message) when the
// file cannot be read.
KeyLayout *keymap_load(const KeysymName *table, const char *name);
// Reads keymaps/NAME into layout (a new one when nullptr); nullptr when the
// file cannot be read.
KeyLayout *keymap_parse_file(const KeysymName *table, const char *name, KeyLayout *layout);
int keymap_lookup_scancode(KeyLayout *layout, int keysym);     // 0 when none
int keymap_is_keypad_code(KeyLayout *layout, int scancode);
int keymap_is_numlock_sym(KeyLayout *layout, int keysym);
