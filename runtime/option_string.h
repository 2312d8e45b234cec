// Comma-separated key=value option texts and the typed creation-option lists
// of the image formats. Inside a value ",," stands for one ','; a single ','
// ends the value.
#pragma once
#include <cstdint>

// Copies text up to delim (or the end) into out, at most size - 1 characters,
// terminated when out is given. Returns the position of delim or of the NUL.
const char *option_copy_name(char *out, int size, const char *text, char delim);
// Copies a value up to a single ',' (",," becomes ','), at most size - 1
// characters. Returns the position of the ending ',' or of the NUL.
const char *option_copy_value(char *out, int size, const char *text);
// 0 when every key of text is followed by '=' and is in keys (a NULL-ended
// list); -1 otherwise, with the offending key left in buf. An empty text is 0.
int option_keys_check(char *buf, int size, const char *const *keys, const char *text);
// Finds the next pair named key from *cursor on. Copies its value into out
// (at most size - 1 characters), moves *cursor past it and its ',' and returns
// the copied length; 0 when not found (*cursor unchanged).
int option_value_next(char *out, int size, const char *key, const char **cursor);
// option_value_next from the start of text; 0 also for an empty value.
int option_value_get(char *out, int size, const char *key, const char *text);

enum { CREATION_FLAG = 0, CREATION_NUMBER = 1, CREATION_SIZE = 2, CREATION_STRING = 3 };

struct CreationOption {
    const char *name; // nullptr ends an array
    int type;         // CREATION_*
    union {
        uint64_t n; // flag, number, size
        char *s;    // string: own copy, or nullptr when unset
    } value;
    const char *help; // or nullptr
};

CreationOption *creation_option_find(CreationOption *list, const char *name);
// Stores a number in a flag, number or size row. -1 for a string row or an
// unknown name (message on stderr).
int creation_option_set_number(CreationOption *list, const char *name, uint64_t value);
// Sets a row from text (nullptr when no "=value" was given) by its type.
// 0, or -1 after a message on stderr; the row is unchanged on failure.
int creation_option_set(CreationOption *list, const char *name, const char *value);
// Parses "name[=value],..." into dest, or into a fresh copy of templ when dest
// is nullptr. The filled array, or nullptr on error (a fresh copy is freed then;
// a caller's dest keeps what was set before the error).
CreationOption *creation_options_parse(const char *text, const CreationOption *templ,
                                       CreationOption *dest);
void creation_options_print(const CreationOption *list);      // stdout, no line end
void creation_options_print_help(const CreationOption *list); // stdout
// Frees the string values and the array itself.
void creation_options_free(CreationOption *list);
