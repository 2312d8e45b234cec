// The "ide" section of the PIIX3 IDE function: a round trip, the version-2
// sense rule, and loads that would break the transfer code.
#include "tests/storage/ide_fixture.h"

#include "engine/ioport.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

namespace {

std::vector<uint8_t> save_of(StateSection *se)
{
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    std::vector<uint8_t> bytes(d, d + len);
    stream_close(f);
    return bytes;
}

int load_into(StateSection *se, const std::vector<uint8_t> &bytes, int version)
{
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int r = se->handlers.load(f, se->opaque, version);
    stream_close(f);
    return r;
}

void no_irq(void *, int, int) {}
int map_irq(PciFunction *, int pin) { return pin; }

// Made once: the function claims the legacy ports for the whole process.
StateSection *piix3_ide(BlockDevice *disk)
{
    static StateSection *se;
    if (!se) {
        PciBusState *bus = pci_bus_create(nullptr, "pci", no_irq, map_irq, nullptr, 0, 4);
        static LineProbe isa;
        BlockDevice *devs[4] = {disk, nullptr, nullptr, nullptr};
        ide_piix3_create(bus, devs, 8, isa.lines);
        // Other tests may have made functions with an "ide" section of their own.
        for (StateSection *e = state_sections_first(); e; e = e->next)
            if (!strcmp(e->idstr, "ide") && !strcmp(static_cast<PciFunction *>(e->opaque)->name, "PIIX3 IDE"))
                se = e;
    }
    return se;
}

uint8_t port(uint32_t p) { return (uint8_t)port_read_byte(nullptr, p); }
void port_w(uint32_t p, uint8_t v) { port_write_byte(nullptr, p, v); }

// Unit records sit at the end (28 bytes each without an IDENTIFY page),
// after 4 channel bytes and two 19-byte engine records.
constexpr size_t UNIT = 28, ENGINE = 19;

TEST_F(IdeTest, StateSectionRoundTripAndRefusals)
{
    BlockDevice *bs = disk(100);
    StateSection *se = piix3_ide(bs);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->version_id, 3);
    port_w(0x1f6, 0xe0);
    port_w(0x1f2, 8);
    port_w(0x1f7, 0xc6);   // multiple mode of 8
    port_w(0x1f3, 0x42);
    port_w(0x3f6, IDE_CONTROL_NIEN);
    std::vector<uint8_t> saved = save_of(se);
    size_t n = saved.size();
    ASSERT_GT(n, 4 * UNIT + 4 + 2 * ENGINE);
    size_t unit0 = n - 4 * UNIT, engine0 = unit0 - 4 - 2 * ENGINE;
    EXPECT_EQ(saved[unit0 + 3], 8);           // mult_sectors
    EXPECT_EQ(saved[unit0 + 14], 0x42);       // sector
    EXPECT_EQ(saved[unit0 - 4], IDE_CONTROL_NIEN);

    port_w(0x1f2, 0);
    port_w(0x1f7, 0xc6);
    port_w(0x1f3, 0x00);
    ASSERT_EQ(load_into(se, saved, 3), 0);
    EXPECT_EQ(port(0x1f3), 0x42);
    EXPECT_EQ(save_of(se), saved);

    // Version 2 has no medium-change byte: it follows from the sense.
    std::vector<uint8_t> v2(saved.begin(), saved.begin() + (long)unit0);
    for (int u = 0; u < 4; u++) {
        auto rec = saved.begin() + (long)(unit0 + u * UNIT);
        v2.insert(v2.end(), rec, rec + UNIT - 1);
    }
    v2[unit0 + 25] = 6;      // sense key: unit attention
    v2[unit0 + 26] = 0x28;   // medium may have changed
    EXPECT_EQ(load_into(se, v2, 2), 0);
    std::vector<uint8_t> after = save_of(se);
    EXPECT_EQ(after[unit0 + UNIT - 1], 1);

    const struct { const char *what; size_t at; std::vector<uint8_t> bytes; } crafted[] = {
        {"mult_sectors 3", unit0, {0, 0, 0, 3}},
        {"mult_sectors 32", unit0, {0, 0, 0, 32}},
        {"nsector 65537", unit0 + 10, {0, 1, 0, 1}},
        {"engine unit 4", engine0 + ENGINE - 1, {4}},
    };
    for (auto &c : crafted) {
        std::vector<uint8_t> bad = saved;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + (long)c.at);
        EXPECT_EQ(load_into(se, bad, 3), -EINVAL) << c.what;
        EXPECT_EQ(save_of(se), after) << c.what << ": a refused load changed the state";
    }
    EXPECT_EQ(load_into(se, saved, 4), -EINVAL);
    port_w(0x3f6, 0);
}

}  // namespace
