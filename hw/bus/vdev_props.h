// Device properties: named, typed fields of a device record, with defaults,
// machine compatibility rows and typed setters.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/pc/boards.h"   // PropertyOverride, the machine's compatibility rows

struct DeviceState;
struct DeviceProperty;

enum PropertyTypeCode {
    PROP_TYPE_UINT16 = 1,
    PROP_TYPE_UINT32 = 2,    // "uint32" and "hex32"
    PROP_TYPE_TADDR = 3,
    PROP_TYPE_MACADDR = 4,
    PROP_TYPE_PTR = 5,
};

struct PropertyKind {
    const char *name;
    int size;                // bytes copied by defaults and setters
    int type;                // PropertyTypeCode
    int (*parse)(DeviceState *dev, DeviceProperty *prop, const char *text);   // 0 / -1, or null
    int (*print)(DeviceState *dev, DeviceProperty *prop, char *buf, size_t len);
};

extern PropertyKind prop_kind_uint16, prop_kind_uint32, prop_kind_hex32, prop_kind_ptr,
    prop_kind_macaddr, prop_kind_taddr;

// One row; a list ends with a row whose name is null.
struct DeviceProperty {
    const char *name;
    PropertyKind *kind;
    int offset;              // of the field from the start of the device record
    const void *defval;      // kind->size bytes, or null (the field stays zero)
};

// Row builders: VDEV_PROP_UINT32("devfn", PciFunction, devfn, default) and so on.
#define VDEV_PROP(_name, _kind, _type, _field, _def) \
    { .name = (_name), .kind = &(_kind), .offset = (int)offsetof(_type, _field), .defval = (_def) }
#define VDEV_PROP_END { .name = nullptr }

void *vdev_prop_field(DeviceState *dev, DeviceProperty *prop);
void vdev_prop_apply_defaults(DeviceState *dev, DeviceProperty *props);
void vdev_install_compat_list(const PropertyOverride *rows);
void vdev_prop_apply_compat(DeviceState *dev);
// Descriptor list first, then the bus kind's; null when neither has it.
DeviceProperty *vdev_prop_find(DeviceState *dev, const char *name);

// A property of the wrong name or type is a programming error: message and abort.
void vdev_prop_set(DeviceState *dev, const char *name, const void *value, int type);
void vdev_prop_put_u16(DeviceState *dev, const char *name, uint16_t value);
void vdev_prop_put_u32(DeviceState *dev, const char *name, uint32_t value);
void vdev_prop_put_taddr(DeviceState *dev, const char *name, uint64_t value);
void vdev_prop_put_ptr(DeviceState *dev, const char *name, void *value);
// 0, or -1 with a message when the property is missing or cannot be parsed.
int vdev_prop_parse(DeviceState *dev, const char *name, const char *text);
