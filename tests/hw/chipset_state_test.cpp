// Saved state of the PCI bus and the chipset: round trips and crafted
// sections that must be refused without changing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/hw/hw_fixture.h"

namespace {

StateSection *section(const char *name)
{
    board();
    StateSection *se = state_section_find(name, 0);
    EXPECT_TRUE(se) << name;
    return se;
}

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

void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// Layout of a function block: be32 version, 256 config bytes, 4 be32 pin levels.
enum { CONFIG_AT = 4, PINS_AT = 4 + 256, BLOCK_END = PINS_AT + 16 };

TEST(ChipsetStateTest, HostBridgeRoundTripReappliesTheMap)
{
    StateSection *se = section("I440FX");
    Board &b = board();
    EXPECT_EQ(se->version_id, 2);
    cfg_write(0, 0x59, 0x30, 1);
    pirq_levels[2] = 1;
    std::vector<uint8_t> bytes = save_of(se);
    ASSERT_EQ(bytes.size(), (size_t)BLOCK_END + 1 + 16);

    cfg_write(0, 0x59, 0x00, 1);
    pirq_levels[2] = 0;
    b.ram_host[0xf0040] = 0x66;
    ASSERT_EQ(load_into(se, bytes, 2), 0);
    EXPECT_EQ(b.host->config[0x59], 0x30);
    EXPECT_EQ(phys_load_u8(0xf0040), 0x66u);        // RAM again
    EXPECT_EQ(pirq_levels[2], 1);
    pirq_levels[2] = 0;
    cfg_write(0, 0x59, 0x00, 1);
}

TEST(ChipsetStateTest, IsaBridgeRoundTrip)
{
    StateSection *se = section("PIIX3");
    cfg_write(8, 0x60, 0x0b, 1);
    std::vector<uint8_t> bytes = save_of(se);
    cfg_write(8, 0x60, 0x80, 1);
    EXPECT_EQ(load_into(se, bytes, 1), -EINVAL);    // only version 2
    EXPECT_EQ(isa_bridge_function->config[0x60], 0x80);
    ASSERT_EQ(load_into(se, bytes, 2), 0);
    EXPECT_EQ(isa_bridge_function->config[0x60], 0x0b);
    cfg_write(8, 0x60, 0x80, 1);
}

// Every crafted section is refused with -EINVAL and changes nothing.
TEST(ChipsetStateTest, CraftedSectionsAreRefused)
{
    StateSection *host = section("I440FX");
    const std::vector<uint8_t> good = save_of(host);
    struct Craft {
        const char *what;
        int version;
        void (*edit)(std::vector<uint8_t> &b);
    } rows[] = {
        {"section version", 3, [](std::vector<uint8_t> &) {}},
        {"block version", 2, [](std::vector<uint8_t> &b) { put_be32(b, 0, 3); }},
        {"vendor id", 2, [](std::vector<uint8_t> &b) { b[CONFIG_AT + 0] ^= 1; }},
        {"class", 2, [](std::vector<uint8_t> &b) { b[CONFIG_AT + 0x0b] = 0x02; }},
        {"pin level", 2, [](std::vector<uint8_t> &b) { put_be32(b, PINS_AT + 4, 5); }},
        {"smm byte", 2, [](std::vector<uint8_t> &b) { b[BLOCK_END] = 2; }},
        {"pirq level", 2, [](std::vector<uint8_t> &b) { put_be32(b, BLOCK_END + 1 + 8, 0x80000000); }},
        {"cut short", 2, [](std::vector<uint8_t> &b) { b.resize(100); }},
    };
    Board &bd = board();
    for (auto &row : rows) {
        std::vector<uint8_t> bytes = good;
        row.edit(bytes);
        bytes[CONFIG_AT + 0x59] = 0x30;            // a change that must not stick
        EXPECT_EQ(load_into(host, bytes, row.version), -EINVAL) << row.what;
        EXPECT_EQ(bd.host->config[0x59], 0x00) << row.what;
        EXPECT_EQ(phys_load_u8(0xf0000), 0xeeu) << row.what;
        EXPECT_EQ(pirq_levels[2], 0) << row.what;
    }

    // The bus section checks its input count and the counts themselves.
    StateSection *bus = section("PCIBUS");
    std::vector<uint8_t> counts = save_of(bus);
    ASSERT_EQ(counts.size(), 4u + 4 * 4);
    EXPECT_EQ(load_into(bus, counts, 2), -EINVAL);
    std::vector<uint8_t> nirq = counts;
    put_be32(nirq, 0, 5);
    EXPECT_EQ(load_into(bus, nirq, 1), -EINVAL);
    std::vector<uint8_t> negative = counts;
    put_be32(negative, 4 + 4, 0xffffffff);
    EXPECT_EQ(load_into(bus, negative, 1), -EINVAL);
    EXPECT_EQ(bd.bus->irq_count[1], 0);
    EXPECT_EQ(load_into(bus, counts, 1), 0);

    // Through the whole-state loader: the crafted section fails the load.
    StateStream *f = stream_open_memory();
    ASSERT_EQ(save_vm_state_complete(f), 0);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    std::vector<uint8_t> all(d, d + len);
    stream_close(f);
    // The host bridge's vendor id follows its name, instance and version.
    auto at = std::search(all.begin(), all.end(), "I440FX", "I440FX" + 6);
    ASSERT_NE(at, all.end());
    size_t vendor = (size_t)(at - all.begin()) + 6 + 4 + 4 + CONFIG_AT;
    ASSERT_EQ(all[vendor], 0x86);
    all[vendor] = 0x87;
    StateStream *r = stream_open_memory_read(all.data(), (int)all.size());
    EXPECT_EQ(load_vm_state(r), -EINVAL);
    stream_close(r);
}

}  // namespace
