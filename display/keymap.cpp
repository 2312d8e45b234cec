// Keyboard layout files: reader, include chains and scancode lookups.
#include "display/keymap.h"

#include "runtime/cutils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Include chains deeper than this are taken for a loop.
enum { KEYMAP_MAX_INCLUDE_DEPTH = 8 };

static int lookup_name(const KeysymName *table, const char *name)
{
    for (const KeysymName *p = table; p->name; p++)
        if (!strcmp(p->name, name))
            return p->keysym;
    return 0;
}

static void range_add(KeyRange **list, int value)
{
    for (KeyRange *r = *list; r; r = r->next) {
        if (value >= r->first && value <= r->last)
            return;
        if (r->first == value + 1) {
            r->first = value;
            return;
        }
        if (r->last == value - 1) {
            r->last = value;
            return;
        }
    }
    KeyRange *r = mem_new_zeroed<KeyRange>();
    r->first = r->last = value;
    r->next = *list;
    *list = r;
}

static int range_contains(const KeyRange *r, int value)
{
    for (; r; r = r->next)
        if (value >= r->first && value <= r->last)
            return 1;
    return 0;
}

static void parse_line(const KeysymName *table, KeyLayout *k, char *line)
{
    char *space = strchr(line, ' ');
    if (!space)
        return;
    *space = 0;
    const char *rest = space + 1;
    int keysym = lookup_name(table, line);
    if (!keysym)
        return;
    int scancode = (int)strtol(rest, nullptr, 0);
    if (strstr(rest, "numlock")) {
        range_add(&k->keypad_ranges, scancode);
        range_add(&k->numlock_ranges, keysym);
    }
    if (keysym < KEYMAP_DIRECT_CODES) {
        k->direct_codes[keysym] = (uint16_t)scancode;
        return;
    }
    if (k->extra_count >= KEYMAP_MAX_EXTRA) {
        fprintf(stderr, "Warning: Could not assign keysym %s (0x%x) because of memory constraints.\n",
                line, keysym);
        return;
    }
    k->extra[k->extra_count].keysym = keysym;
    k->extra[k->extra_count].scancode = (uint16_t)scancode;
    k->extra_count++;
}

static KeyLayout *parse_file(const KeysymName *table, const char *name, KeyLayout *k, int depth)
{
    char *path = find_data_file(DATA_FILE_KEYMAP, name);
    FILE *f = path ? fopen(path, "r") : nullptr;
    mem_free(path);
    if (!f) {
        fprintf(stderr, "Could not read keymap file: '%s'\n", name);
        return nullptr;
    }
    if (!k)
        k = mem_new_zeroed<KeyLayout>();
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n')
            line[len - 1] = 0;
        const char *rest;
        if (line[0] == '#' || text_starts_with(line, "map ", nullptr))
            continue;
        if (text_starts_with(line, "include ", &rest)) {
            if (depth >= KEYMAP_MAX_INCLUDE_DEPTH)
                fprintf(stderr, "Keymap '%s': includes nested too deeply at '%s'\n", name, rest);
            else
                parse_file(table, rest, k, depth + 1);
            continue;
        }
        parse_line(table, k, line);
    }
    fclose(f);
    return k;
}

KeyLayout *keymap_parse_file(const KeysymName *table, const char *name, KeyLayout *layout)
{
    return parse_file(table, name, layout, 0);
}

KeyLayout *keymap_load(const KeysymName *table, const char *name)
{
    return keymap_parse_file(table, name, nullptr);
}

int keymap_lookup_scancode(KeyLayout *k, int keysym)
{
    if (keysym >= 0 && keysym < KEYMAP_DIRECT_CODES) {
        if (!k->direct_codes[keysym])
            fprintf(stderr, "Warning: no scancode found for keysym %d\n", keysym);
        return k->direct_codes[keysym];
    }
    // A keysym listed twice: its first line wins.
    for (int i = 0; i < k->extra_count; i++)
        if (k->extra[i].keysym == keysym)
            return k->extra[i].scancode;
    return 0;
}

int keymap_is_keypad_code(KeyLayout *k, int scancode)
{
    return range_contains(k->keypad_ranges, scancode);
}

int keymap_is_numlock_sym(KeyLayout *k, int keysym)
{
    return range_contains(k->numlock_ranges, keysym);
}
