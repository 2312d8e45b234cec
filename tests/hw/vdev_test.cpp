// Interrupt lines, the device framework's registry and tree, properties and
// the system bus.
#include <gtest/gtest.h>

#include "hw/bus/irq.h"
#include "hw/bus/sysbus.h"
#include "hw/bus/vdev.h"
#include "hw/bus/vdev_props.h"
#include "tests/hw/hw_fixture.h"

namespace {

// Checks interrupt lines first, then device creation by name, property parsing and compat
// overrides, and finally the system bus with its printed tree. A handler appends each line change
// to a log, so both the order and the number of calls are compared. The device tests share one set
// of registered kinds and one global compat list. Each test frees its devices and clears what it
// installed, because the tree test compares the whole text of the bus.
struct LineLog {
    std::vector<std::pair<int, int>> calls;   // (line number, level)
};

void log_handler(void *opaque, int n, int level) { static_cast<LineLog *>(opaque)->calls.push_back({n, level}); }

TEST(IrqLineTest, LinesCallTheirHandlerEveryTime)
{
    LineLog log;
    IrqLine **a = irq_lines_new(log_handler, &log, 3);
    IrqLine **b = irq_lines_new(log_handler, &log, 2);
    irq_line_set(a[2], 1);
    irq_line_set(a[2], 1);          // no level memory: called again
    irq_line_set(b[0], 0);          // numbers restart in every array
    irq_line_set(nullptr, 1);       // a missing line swallows the change
    IrqLine *inv = irq_line_invert(a[1]);
    irq_line_set(inv, 1);
    irq_line_set(inv, 0);
    std::vector<std::pair<int, int>> want = {{2, 1}, {2, 1}, {0, 0}, {1, 1}, {1, 0}, {1, 1}};
    EXPECT_EQ(log.calls, want);
    irq_lines_free(a);
    irq_lines_free(b);
}

// ---- Registry ---------------------------------------------------------------------

struct PlainDevice {
    // Must stay first: the tests and init functions cast one pointer between DeviceState,
    // SysBusDevice and PlainDevice.
    SysBusDevice sys;
    uint32_t u32;
    uint32_t hex;
    uint16_t u16;
    uint8_t mac[6];
    uint64_t taddr;
    void *ptr;
    IrqLine *out;
    int which;
};

// Defaults are given by address. A property with nullptr instead starts at zero, as the tree test
// prints for "port" and "base".
const uint32_t minus_one = 0xffffffff;
const uint32_t hex_default = 0x180;
DeviceProperty plain_props[] = {
    VDEV_PROP("count", prop_kind_uint32, PlainDevice, u32, &minus_one),
    VDEV_PROP("mask", prop_kind_hex32, PlainDevice, hex, &hex_default),
    VDEV_PROP("port", prop_kind_uint16, PlainDevice, u16, nullptr),
    VDEV_PROP("mac", prop_kind_macaddr, PlainDevice, mac, nullptr),
    VDEV_PROP("base", prop_kind_taddr, PlainDevice, taddr, nullptr),
    VDEV_PROP("chr", prop_kind_ptr, PlainDevice, ptr, nullptr),
    VDEV_PROP_END,
};

// Each init function stores its own number in the device, which is how a test tells which of the
// similarly named descriptors was picked.
int init_first(SysBusDevice *d) { ((PlainDevice *)d)->which = 1; return 0; }
int init_second(SysBusDevice *d) { ((PlainDevice *)d)->which = 2; return 0; }
int init_aliased(SysBusDevice *d) { ((PlainDevice *)d)->which = 3; return 0; }

// The order matters. "vexa-twin" is registered first and last, with a kind in between that carries
// the same word as an alias, so a lookup has three candidates and must settle on the last.
SysBusDeviceDescriptor kinds[] = {
    {.vdev = {.name = "vexa-twin", .size = sizeof(PlainDevice), .props = plain_props}, .init = init_first},
    {.vdev = {.name = "vexa-aliased", .alias = "vexa-twin", .size = sizeof(PlainDevice)}, .init = init_aliased},
    {.vdev = {.name = "vexa-twin", .size = sizeof(PlainDevice), .props = plain_props}, .init = init_second},
};

void register_kinds()
{
    // The tests share one registry, so the kinds are added once however many tests call this.
    // Calling it from each test lets any of them run alone.
    static bool done;
    if (done)
        return;
    done = true;
    for (auto &k : kinds)
        sysbus_register_descriptor(&k);
}

TEST(VdevTest, CreationByNameOnTheBusKind)
{
    register_kinds();
    // The later registration of a name wins, and a name beats an alias.
    DeviceState *dev = vdev_new(nullptr, "vexa-twin");
    vdev_run_init(dev);
    EXPECT_EQ(((PlainDevice *)dev)->which, 2);
    DeviceState *al = vdev_new(nullptr, "vexa-aliased");
    vdev_run_init(al);
    EXPECT_EQ(((PlainDevice *)al)->which, 3);
    // Another bus kind does not see system-bus kinds.
    EXPECT_DEATH(vdev_new(&board().bus->qbus, "vexa-twin"), "Unknown device 'vexa-twin' for bus 'PCI'");
    // The death check above ran in a child process, so both devices still exist here and have to
    // be freed.
    vdev_free(al);
    vdev_free(dev);
}

TEST(VdevTest, PropertyDefaultsParsersAndSetters)
{
    register_kinds();
    DeviceState *dev = vdev_new(nullptr, "vexa-twin");
    PlainDevice *p = (PlainDevice *)dev;
    EXPECT_EQ(p->u32, 0xffffffffu);
    EXPECT_EQ(p->hex, 0x180u);

    // The rows run in order on one device, and the printed value shows what is stored after each.
    // A rejected "1f" therefore still prints 31 from the row before. "0x10000" is accepted for the
    // 16-bit port but only its low bits are kept, giving 0.
    struct { const char *prop, *text; int result; const char *printed; } rows[] = {
        {"count", "0x1F", 0, "31"},   {"count", "0X1f", 0, "31"}, {"count", "31", 0, "31"},
        {"count", "1f", -1, "31"},    {"mask", "0180", 0, "0x180"}, {"mask", "0x0180", 0, "0x180"},
        {"port", "0x10000", 0, "0"},  {"mac", "52:54:00:12:34:56", 0, "52:54:00:12:34:56"},
        {"mac", "52-54-00-ab-cd-ef", 0, "52:54:00:ab:cd:ef"},
        {"mac", "11:22:33:44:55", -1, "11:22:33:44:cd:ef"},   // four pairs stored, then the failure
        {"base", "fee00000", 0, "0x00000000fee00000"}, {"base", "zz", 0, "0x0000000000000000"},
        {"chr", "x", -1, nullptr},    {"nothere", "1", -1, nullptr},
    };
    for (auto &row : rows) {
        EXPECT_EQ(vdev_prop_parse(dev, row.prop, row.text), row.result) << row.prop << "=" << row.text;
        // Rows without expected text have nothing to print: "chr" exists but cannot be parsed from
        // text, and "nothere" has no property to look up.
        if (row.printed) {
            DeviceProperty *prop = vdev_prop_find(dev, row.prop);
            char buf[64];
            prop->kind->print(dev, prop, buf, sizeof(buf));
            EXPECT_STREQ(buf, row.printed) << row.prop << "=" << row.text;
        }
    }
    vdev_prop_put_u32(dev, "count", 7);
    vdev_prop_put_u16(dev, "port", 0x3f8);
    vdev_prop_put_taddr(dev, "base", 0x123456789ull);
    EXPECT_EQ(p->u32, 7u);
    EXPECT_EQ(p->u16, 0x3f8);
    EXPECT_EQ(p->taddr, 0x123456789ull);
    // The typed setters abort on a wrong kind or name, unlike the parser, which returns -1.
    EXPECT_DEATH(vdev_prop_put_u32(dev, "chr", 1), "vdev_prop_set: property \"vexa-twin.chr\" type mismatch");
    EXPECT_DEATH(vdev_prop_put_u32(dev, "nothere", 1), "vdev_prop_set: property \"vexa-twin.nothere\" not found");
    vdev_free(dev);
}

TEST(VdevTest, CompatRowsApplyInOrder)
{
    register_kinds();
    static const PropertyOverride rows[] = {
        {"vexa-twin", "count", "5"},
        {"vexa-aliased", "count", "9"},   // another kind: not applied to vexa-twin
        {"vexa-twin", "count", "6"},
        {nullptr},
    };
    // The list is applied when a device is created, over the descriptor's defaults: count goes
    // from 0xffffffff to 5 and then to 6.
    vdev_install_compat_list(rows);
    DeviceState *dev = vdev_new(nullptr, "vexa-twin");
    EXPECT_EQ(((PlainDevice *)dev)->u32, 6u);
    vdev_free(dev);
    static const PropertyOverride bad[] = {{"vexa-twin", "nothere", "1"}, {nullptr}};
    // Installing replaces the earlier list and checks nothing; the unknown property is only
    // noticed when a matching device is created.
    vdev_install_compat_list(bad);
    EXPECT_DEATH(vdev_new(nullptr, "vexa-twin"), "property \"vexa-twin.nothere\" not found");
    // The list is global, so leaving the bad one in place would make every later "vexa-twin"
    // creation abort.
    vdev_install_compat_list(nullptr);
}

int mmio_cb_calls;
void count_map(SysBusDevice *, uint64_t) { mmio_cb_calls++; }

TEST(VdevTest, SystemBusAndDeviceTree)
{
    register_kinds();
    board();
    DeviceState *dev = vdev_new(nullptr, "vexa-twin");
    SysBusDevice *s = (SysBusDevice *)dev;
    PlainDevice *p = (PlainDevice *)dev;
    sysbus_add_mmio_cb(s, 0x1000, count_map);
    // Wiring slot 0 stores the line in the device's own field, here p->out. Slot 1 is given no
    // field.
    sysbus_add_irq(s, &p->out);
    sysbus_add_irq(s, nullptr);
    LineLog log;
    IrqLine **lines = irq_lines_new(log_handler, &log, 2);
    sysbus_wire_irq(s, 0, lines[1]);
    sysbus_wire_irq(s, 1, lines[0]);           // a slot without a field: nothing
    EXPECT_EQ(p->out, lines[1]);
    sysbus_place_mmio(s, 0, 0xd0000000);
    sysbus_place_mmio(s, 0, 0xd0000000);       // the same address: no remap
    EXPECT_EQ(mmio_cb_calls, 1);

    DeviceState *child = vdev_new(nullptr, "vexa-aliased");
    ((SysBusDevice *)child)->num_mmio = 0;
    // This region is never placed, so the tree prints its address as all ones.
    sysbus_add_mmio(((SysBusDevice *)child), 0x20, PAGE_CODE_UNASSIGNED);
    TextSink out;
    vdev_info_tree(out.mon());
    // The child was created last but is listed first. Its kind has no property table, so it has no
    // dev-prop lines.
    EXPECT_EQ(out.text,
              "bus: main-system-bus\n"
              "  type System\n"
              "  dev: vexa-aliased, id \"\"\n"
              "    mmio ffffffffffffffff/0000000000000020\n"
              "  dev: vexa-twin, id \"\"\n"
              "    dev-prop: count = 4294967295\n"
              "    dev-prop: mask = 0x180\n"
              "    dev-prop: port = 0\n"
              "    dev-prop: mac = 00:00:00:00:00:00\n"
              "    dev-prop: base = 0x0000000000000000\n"
              "    dev-prop: chr = <(nil)>\n"
              "    mmio 00000000d0000000/0000000000001000\n");
    vdev_free(child);
    vdev_free(dev);
    irq_lines_free(lines);
}

}  // namespace
