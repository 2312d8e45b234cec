// Key=value option texts and creation options.
#include "runtime/option_string.h"
#include "runtime/cutils.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *option_copy_name(char *out, int size, const char *text, char delim)
{
    const char *p = text;
    int n = 0;
    for (; *p && *p != delim; p++) {
        if (out && n < size - 1)
            out[n++] = *p;
    }
    if (out && size > 0)
        out[n] = '\0';
    return p;
}

const char *option_copy_value(char *out, int size, const char *text)
{
    const char *p = text;
    int n = 0;
    for (; *p; p++) {
        if (*p == ',') {
            if (p[1] != ',')
                break;
            p++; // ",," is one ','
        }
        if (out && n < size - 1)
            out[n++] = *p;
    }
    if (out && size > 0)
        out[n] = '\0';
    return p;
}

int option_keys_check(char *buf, int size, const char *const *keys, const char *text)
{
    const char *p = text;
    if (!*p)
        return 0;
    for (;;) {
        p = option_copy_name(buf, size, p, '=');
        if (*p != '=')
            return -1;
        const char *const *k = keys;
        while (*k && strcmp(*k, buf) != 0)
            k++;
        if (!*k)
            return -1;
        p = option_copy_value(nullptr, 0, p + 1);
        if (*p != ',')
            return 0;
        p++;
    }
}

int option_value_next(char *out, int size, const char *key, const char **cursor)
{
    char name[128];
    const char *p = *cursor;
    for (;;) {
        p = option_copy_name(name, sizeof(name), p, '=');
        if (*p != '=')
            return 0;
        p++;
        if (strcmp(name, key) == 0) {
            p = option_copy_value(out, size, p);
            if (*p == ',')
                p++;
            *cursor = p;
            return (int)strlen(out);
        }
        p = option_copy_value(nullptr, 0, p);
        if (*p != ',')
            return 0;
        p++;
    }
}

int option_value_get(char *out, int size, const char *key, const char *text)
{
    const char *cursor = text;
    return option_value_next(out, size, key, &cursor);
}

CreationOption *creation_option_find(CreationOption *list, const char *name)
{
    for (; list && list->name; list++) {
        if (strcmp(list->name, name) == 0)
            return list;
    }
    return nullptr;
}

int creation_option_set_number(CreationOption *list, const char *name, uint64_t value)
{
    CreationOption *row = creation_option_find(list, name);
    if (!row) {
        fprintf(stderr, "Unknown option '%s'\n", name);
        return -1;
    }
    if (row->type != CREATION_FLAG && row->type != CREATION_NUMBER && row->type != CREATION_SIZE)
        return -1;
    row->value.n = value;
    return 0;
}

// A decimal (possibly fractional) number with one of the suffixes T, G, M, K/k
// or b. Negative, non-finite or out-of-range values are refused rather than
// converted, since the conversion would be undefined.
static bool parse_size_text(const char *text, uint64_t *out)
{
    char *end;
    double v = strtod(text, &end);
    double mult;
    if (!strcmp(end, "T"))
        mult = 1024.0 * 1024 * 1024 * 1024;
    else if (!strcmp(end, "G"))
        mult = 1024.0 * 1024 * 1024;
    else if (!strcmp(end, "M"))
        mult = 1024.0 * 1024;
    else if (!strcmp(end, "K") || !strcmp(end, "k"))
        mult = 1024.0;
    else if (!strcmp(end, "b") || !*end)
        mult = 1.0;
    else
        return false;
    double product = v * mult;
    if (!(product >= 0.0) || !(product < 18446744073709551616.0))
        return false; // negative, NaN, infinite or beyond 64 bits
    *out = (uint64_t)product;
    return true;
}

int creation_option_set(CreationOption *list, const char *name, const char *value)
{
    CreationOption *row = creation_option_find(list, name);
    if (!row) {
        fprintf(stderr, "Unknown option '%s'\n", name);
        return -1;
    }
    switch (row->type) {
    case CREATION_FLAG:
        if (!value || !strcmp(value, "on")) {
            row->value.n = 1;
        } else if (!strcmp(value, "off")) {
            row->value.n = 0;
        } else {
            fprintf(stderr, "Option '%s': Use 'on' or 'off'\n", name);
            return -1;
        }
        return 0;
    case CREATION_SIZE: {
        if (!value) {
            fprintf(stderr, "Option '%s' needs a parameter\n", name);
            return -1;
        }
        uint64_t n;
        if (!parse_size_text(value, &n)) {
            fprintf(stderr, "Option '%s' needs size as parameter\n", name);
            fprintf(stderr, "You may use k, M, G or T suffixes for kilobytes, megabytes, "
                            "gigabytes and terabytes.\n");
            return -1;
        }
        row->value.n = n;
        return 0;
    }
    case CREATION_STRING:
        if (!value) {
            fprintf(stderr, "Option '%s' needs a parameter\n", name);
            return -1;
        }
        mem_free(row->value.s); // a repeated option keeps the last value
        row->value.s = text_dup(value);
        return 0;
    default:
        fprintf(stderr, "Bug: Option '%s' has an unknown type\n", name);
        return -1;
    }
}

static void creation_options_free_strings(CreationOption *list)
{
    for (CreationOption *row = list; row->name; row++) {
        if (row->type == CREATION_STRING) {
            mem_free(row->value.s);
            row->value.s = nullptr;
        }
    }
}

CreationOption *creation_options_parse(const char *text, const CreationOption *templ,
                                       CreationOption *dest)
{
    if (!templ)
        return nullptr;
    bool fresh = false;
    if (!dest) {
        size_t rows = 1;
        for (const CreationOption *row = templ; row->name; row++)
            rows++;
        dest = mem_new_zeroed<CreationOption>(rows);
        memcpy(dest, templ, rows * sizeof(*dest));
        fresh = true;
    }
    const char *p = text;
    while (*p) {
        const char *eq = strchr(p, '=');
        const char *comma = strchr(p, ',');
        char delim = (eq && (!comma || eq < comma)) ? '=' : ',';
        char name[256], value[256];
        p = option_copy_name(name, sizeof(name), p, delim);
        bool has_value = false;
        if (delim == '=' && *p == '=') {
            p = option_copy_value(value, sizeof(value), p + 1);
            has_value = true;
        }
        if (*p == ',')
            p++;
        if (creation_option_set(dest, name, has_value ? value : nullptr) < 0) {
            if (fresh)
                creation_options_free(dest);
            return nullptr;
        }
    }
    return dest;
}

void creation_options_print(const CreationOption *list)
{
    for (const CreationOption *row = list; row && row->name; row++) {
        switch (row->type) {
        case CREATION_FLAG:
            printf("%s=%s ", row->name, row->value.n ? "on" : "off");
            break;
        case CREATION_NUMBER:
        case CREATION_SIZE:
            printf("%s=%" PRId64 " ", row->name, (int64_t)row->value.n);
            break;
        case CREATION_STRING:
            if (row->value.s)
                printf("%s='%s' ", row->name, row->value.s);
            break;
        default:
            printf("%s=(unkown type) ", row->name);
            break;
        }
    }
}

void creation_options_print_help(const CreationOption *list)
{
    printf("Supported options:\n");
    for (const CreationOption *row = list; row && row->name; row++)
        printf("%-16s %s\n", row->name, row->help ? row->help : "No description available");
}

void creation_options_free(CreationOption *list)
{
    if (!list)
        return;
    creation_options_free_strings(list);
    mem_free(list);
}
