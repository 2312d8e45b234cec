// Device properties: kinds, defaults, compatibility rows, setters
#include "hw/bus/vdev_props.h"
#include "hw/bus/vdev.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads and writes fields of a device record by property name. A property row gives a byte offset
// and a kind, and the kind holds the size, type code and text functions for that field. Lookup
// goes through vdev_prop_find; text is then handed to the kind's parser, while the typed setters
// compare type codes and copy raw bytes. Defaults, compatibility rows and setters write the same
// fields and the last writer wins, so defaults have to be applied before vdev_prop_apply_compat.
// The installed compatibility list is shared by all devices and matched by descriptor name.
static const PropertyOverride *compat_rows;

void *vdev_prop_field(DeviceState *dev, DeviceProperty *prop)
{
    return (uint8_t *)dev + prop->offset;
}

// ---- Kinds ---------------------------------------------------------------------

// "0x.." (either case) as hexadecimal, anything else as decimal; exactly one value.
static int parse_u32_text(const char *text, uint32_t *out)
{
    unsigned v;
    char extra;   // a second conversion means text after the number
    int n;
    // The prefix alone picks the base, so "010" is decimal 10 and "0x1F" is 31.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        n = sscanf(text, "%x%c", &v, &extra);
    else
        n = sscanf(text, "%u%c", &v, &extra);
    // "12" gives one conversion and passes; "12k" gives two and an empty string gives EOF, so both
    // fail. *out is written after this test, which lets parse_uint32 pass the device field itself
    // and keep its old value on failure.
    if (n != 1)
        return -1;
    *out = v;
    return 0;
}

static int parse_uint16(DeviceState *dev, DeviceProperty *prop, const char *text)
{
    // Parsed into a 32-bit local because parse_u32_text stores four bytes, which would run over
    // the field after a 16-bit one.
    uint32_t v;
    if (parse_u32_text(text, &v) < 0)
        return -1;
    *(uint16_t *)vdev_prop_field(dev, prop) = (uint16_t)v;
    return 0;
}

static int print_uint16(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%u", *(uint16_t *)vdev_prop_field(dev, prop));
}

static int parse_uint32(DeviceState *dev, DeviceProperty *prop, const char *text)
{
    return parse_u32_text(text, (uint32_t *)vdev_prop_field(dev, prop));
}

static int print_uint32(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%u", *(uint32_t *)vdev_prop_field(dev, prop));
}

static int parse_hex32(DeviceState *dev, DeviceProperty *prop, const char *text)
{
    unsigned v;
    char extra;
    // Hexadecimal with or without a prefix: "10" stores 16 here, while the uint32 kind reads it as
    // 10.
    if (sscanf(text, "%x%c", &v, &extra) != 1)
        return -1;
    *(uint32_t *)vdev_prop_field(dev, prop) = v;
    return 0;
}

static int print_hex32(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "0x%x", *(uint32_t *)vdev_prop_field(dev, prop));
}

static int print_ptr(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "<%p>", *(void **)vdev_prop_field(dev, prop));
}

static int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Six hexadecimal pairs, the first five followed by ':' or '-'. Each pair is
// stored once it and its separator are accepted; text after the sixth pair
// makes the parse fail.
static int parse_macaddr(DeviceState *dev, DeviceProperty *prop, const char *text)
{
    uint8_t *mac = (uint8_t *)vdev_prop_field(dev, prop);
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        int hi = hex_digit((unsigned char)p[0]);
        // The second character is looked at only if the first was a digit, so a string that ends
        // early is not read past its terminator.
        int lo = hi < 0 ? -1 : hex_digit((unsigned char)p[1]);
        if (lo < 0)
            return -1;
        p += 2;
        if (i < 5) {
            if (*p != ':' && *p != '-')
                return -1;
            p++;
        }
        // The shift binds tighter than the or: "5a" gives 5 << 4 | 10 = 0x5a.
        mac[i] = (uint8_t)(hi << 4 | lo);
    }
    return *p ? -1 : 0;
}

static int print_macaddr(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len)
{
    const uint8_t *m = (const uint8_t *)vdev_prop_field(dev, prop);
    return snprintf(buf, len, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Guest physical addresses are 64-bit in both programs.
static int parse_taddr(DeviceState *dev, DeviceProperty *prop, const char *text)
{
    *(uint64_t *)vdev_prop_field(dev, prop) = strtoull(text, nullptr, 16);
    return 0;
}

static int print_taddr(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "0x%016" PRIx64, *(uint64_t *)vdev_prop_field(dev, prop));
}

PropertyKind prop_kind_uint16 = {
    .name = "uint16", .size = 2, .type = PROP_TYPE_UINT16, .parse = parse_uint16, .print = print_uint16,
};
PropertyKind prop_kind_uint32 = {
    .name = "uint32", .size = 4, .type = PROP_TYPE_UINT32, .parse = parse_uint32, .print = print_uint32,
};
// Shares its type code with uint32, so vdev_prop_put_u32 accepts both kinds; they differ only in
// their text form.
PropertyKind prop_kind_hex32 = {
    .name = "hex32", .size = 4, .type = PROP_TYPE_UINT32, .parse = parse_hex32, .print = print_hex32,
};
// With no parser, a pointer property cannot be set from text: vdev_prop_parse returns -1 and a
// compatibility row aborts.
PropertyKind prop_kind_ptr = {
    .name = "ptr", .size = sizeof(void *), .type = PROP_TYPE_PTR, .parse = nullptr, .print = print_ptr,
};
PropertyKind prop_kind_macaddr = {
    .name = "mac-addr", .size = 6, .type = PROP_TYPE_MACADDR, .parse = parse_macaddr,
    .print = print_macaddr,
};
PropertyKind prop_kind_taddr = {
    .name = "taddr", .size = 8, .type = PROP_TYPE_TADDR, .parse = parse_taddr, .print = print_taddr,
};

// ---- Lookup, defaults and compatibility rows -------------------------------------

static DeviceProperty *find_in(DeviceProperty *props, const char *name)
{
    for (DeviceProperty *p = props; p && p->name; p++)
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

DeviceProperty *vdev_prop_find(DeviceState *dev, const char *name)
{
    // The descriptor's list is searched first, so a device property hides a bus property of the
    // same name.
    DeviceProperty *p = find_in(dev->descriptor->props, name);
    if (!p && dev->parent_bus)
        p = find_in(dev->parent_bus->info->props, name);
    return p;
}

void vdev_prop_apply_defaults(DeviceState *dev, DeviceProperty *props)
{
    // A null list is allowed. Rows without a default leave the field as it was.
    for (DeviceProperty *p = props; p && p->name; p++)
        if (p->defval)
            memcpy(vdev_prop_field(dev, p), p->defval, (size_t)p->kind->size);
}

// Keeps the pointer and copies nothing, so the rows must stay valid as long as devices are set up.
// Null turns the compatibility step off.
void vdev_install_compat_list(const PropertyOverride *rows) { compat_rows = rows; }

void vdev_prop_apply_compat(DeviceState *dev)
{
    if (!compat_rows)
        return;
    // Rows are applied in list order, so for a repeated property the later row takes effect. A bad
    // row aborts instead of leaving a machine that differs from the one requested.
    for (const PropertyOverride *row = compat_rows; row->driver; row++) {
        if (strcmp(row->driver, dev->descriptor->name) != 0)
            continue;
        DeviceProperty *p = vdev_prop_find(dev, row->property);
        if (!p) {
            fprintf(stderr, "property \"%s.%s\" not found\n", row->driver, row->property);
            abort();
        }
        if (!p->kind->parse) {
            fprintf(stderr, "property \"%s.%s\" has no parser\n", row->driver, row->property);
            abort();
        }
        if (p->kind->parse(dev, p, row->value) != 0)
            abort();
    }
}

// ---- Setters -------------------------------------------------------------------

void vdev_prop_set(DeviceState *dev, const char *name, const void *value, int type)
{
    DeviceProperty *p = vdev_prop_find(dev, name);
    if (!p) {
        fprintf(stderr, "%s: property \"%s.%s\" not found\n", __func__, dev->descriptor->name, name);
        abort();
    }
    // The type code is the only guard on the copy below, which reads kind->size bytes from an
    // untyped pointer: a uint16 value given to a uint32 property would be read two bytes too far.
    if (p->kind->type != type) {
        fprintf(stderr, "%s: property \"%s.%s\" type mismatch\n", __func__, dev->descriptor->name,
                name);
        abort();
    }
    memcpy(vdev_prop_field(dev, p), value, (size_t)p->kind->size);
}

void vdev_prop_put_u16(DeviceState *dev, const char *name, uint16_t value)
{
    vdev_prop_set(dev, name, &value, PROP_TYPE_UINT16);
}

void vdev_prop_put_u32(DeviceState *dev, const char *name, uint32_t value)
{
    vdev_prop_set(dev, name, &value, PROP_TYPE_UINT32);
}

void vdev_prop_put_taddr(DeviceState *dev, const char *name, uint64_t value)
{
    vdev_prop_set(dev, name, &value, PROP_TYPE_TADDR);
}

void vdev_prop_put_ptr(DeviceState *dev, const char *name, void *value)
{
    // Passes the address of the parameter, so the pointer itself is copied into the field and not
    // the data it points to.
    vdev_prop_set(dev, name, &value, PROP_TYPE_PTR);
}

int vdev_prop_parse(DeviceState *dev, const char *name, const char *text)
{
    DeviceProperty *p = vdev_prop_find(dev, name);
    if (!p) {
        fprintf(stderr, "property \"%s.%s\" not found\n", dev->descriptor->name, name);
        return -1;
    }
    if (!p->kind->parse) {
        fprintf(stderr, "property \"%s.%s\" has no parser\n", dev->descriptor->name, name);
        return -1;
    }
    // The parser's 0 or -1 goes straight back, leaving the caller to decide what a bad value
    // means; vdev_prop_apply_compat aborts in the same case.
    return p->kind->parse(dev, p, text);
}
