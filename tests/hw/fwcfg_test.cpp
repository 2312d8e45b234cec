// The firmware configuration device through its ports: signature after
// reset, items and keys, the end of an item, writable items, refused
// lengths and its saved state.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ioport.h"
#include "hw/pc/fw_cfg.h"
#include "runtime/settings.h"
#include "tests/hw/isa_test_fixture.h"

namespace {

// Drives one shared configuration device: keys go to port 0x510, data bytes through port 0x511,
// and items are installed by direct calls to the fw_cfg_put functions. fw() makes the device on
// its first call and keeps it, so installed items and the selected key carry over from test to
// test, and a test must select its key before it reads. The CPU count and UUID bytes are set
// before the device is made, and the item test reads them back.
FirmwareConfig *fw()
{
    static FirmwareConfig *s;
    if (!s) {
        cpu_count = 2;
        machine_uuid[0] = 0x12;
        machine_uuid[15] = 0x34;
        s = fw_cfg_create(0x510, 0x511, 0, 0);
    }
    return s;
}

void select_key(uint16_t key) { port_write_word(nullptr, 0x510, key); }
std::vector<int> read_bytes(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back((int)port_read_byte(nullptr, 0x511));
    return v;
}

TEST(FwCfg, SignatureAfterResetWithoutSelect)
{
    FirmwareConfig *s = fw();
    select_key(0x0005);
    // One byte is read to move the offset off 0, so the reset has to restore the offset as well as
    // the key for the signature to come out whole.
    read_bytes(1);
    run_reset_handlers();
    EXPECT_EQ(s->cur_entry, 0);
    EXPECT_EQ(read_bytes(4), (std::vector<int>{'V', 'E', 'X', 'A'}));
    EXPECT_EQ(read_bytes(2), (std::vector<int>{0, 0}));   // past the end: 0, no wrap
}

TEST(FwCfg, ItemsThroughThePorts)
{
    FirmwareConfig *s = fw();
    static uint8_t acpi[3] = {0xa1, 0xa2, 0xa3};
    ASSERT_EQ(fw_cfg_put_u64(s, FW_CFG_RAM_SIZE, 0x0000000108000000ull), 1);
    ASSERT_EQ(fw_cfg_put_blob(s, FW_CFG_ACPI_TABLES, acpi, 3), 1);
    // Some rows ask for more bytes than the item holds, to see zeros past its end. The RAM size
    // comes out low byte first: 0x108000000 gives 0, 0, 0, 8, 1, 0, 0, 0, and the ninth byte is
    // past the end.
    struct Row {
        uint16_t key;
        std::vector<int> bytes;
    } rows[] = {
        {FW_CFG_RAM_SIZE, {0, 0, 0, 0x08, 1, 0, 0, 0, 0}},
        {FW_CFG_NB_CPUS, {2, 0, 0}},
        {FW_CFG_ACPI_TABLES, {0xa1, 0xa2, 0xa3, 0}},
        {FW_CFG_ACPI_TABLES | FW_CFG_WRITE_CHANNEL, {0xa1, 0xa2, 0xa3}},   // bit 14 reads too
        {0x0010, {0, 0, 0}},        // index 16: no item
        {0x0009, {0, 0}},           // unused index
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << r.key);
        select_key(r.key);
        EXPECT_EQ(read_bytes((int)r.bytes.size()), r.bytes);
    }
    select_key(FW_CFG_UUID);
    std::vector<int> uuid = read_bytes(16);
    EXPECT_EQ(uuid[0], 0x12);
    EXPECT_EQ(uuid[15], 0x34);
    // Selecting the selected key again starts over.
    select_key(FW_CFG_ACPI_TABLES);
    read_bytes(2);
    select_key(FW_CFG_ACPI_TABLES);
    EXPECT_EQ(read_bytes(1), std::vector<int>{0xa1});
}

TEST(FwCfg, WritesReachOnlyWritableItems)
{
    FirmwareConfig *s = fw();
    static uint8_t ro[2] = {1, 2};
    static uint8_t rw[3];
    static int completions;
    static uint8_t seen[3];
    fw_cfg_put_blob(s, 0x000c, ro, 2);
    EXPECT_EQ(fw_cfg_put_writable(s, 0x000c, nullptr, nullptr, rw, 3), 0);   // bit 14 missing
    ASSERT_EQ(fw_cfg_put_writable(s, 0x400c | 0x8000, [](void *, uint8_t *d) {
        completions++;
        // The bytes are copied inside the callback because the fourth write below overwrites
        // rw[0]. The lambda can name seen and completions without a capture since both are static.
        memcpy(seen, d, 3);
    }, nullptr, rw, 3), 1);

    select_key(0x000c);
    port_write_byte(nullptr, 0x511, 0xee);
    EXPECT_EQ(ro[0], 1);
    select_key(0x0010);
    port_write_byte(nullptr, 0x511, 0xee);   // invalid key: nothing

    select_key(0xc00c);
    // 7, 8 and 9 fill the three bytes and complete the item once; 10 then starts over, leaving rw
    // as 10, 8, 9 and seen as 7, 8, 9.
    for (int b : {7, 8, 9, 10})
        port_write_byte(nullptr, 0x511, (uint32_t)b);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(seen[0], 7);
    EXPECT_EQ(seen[2], 9);
    EXPECT_EQ(rw[0], 10);   // the offset went back to 0 after the last byte
}

TEST(FwCfg, LengthsBeyondSixteenBitsAreRefusedNotCut)
{
    FirmwareConfig *s = fw();
    // One byte more than a 16-bit length can hold: cut to 16 bits, 0x10000 would become 0.
    static std::vector<uint8_t> big(0x10000, 0x5a);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fw_cfg_put_blob(s, FW_CFG_SMBIOS_ENTRIES, big.data(), (uint32_t)big.size()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit"), std::string::npos);
    EXPECT_EQ(fw_cfg_put_writable(s, 0x4008, nullptr, nullptr, big.data(), 0x10000), 0);
    select_key(FW_CFG_SMBIOS_ENTRIES);
    EXPECT_EQ(read_bytes(1), std::vector<int>{0});   // nothing installed
    EXPECT_EQ(fw_cfg_put_blob(s, FW_CFG_SMBIOS_ENTRIES, big.data(), 0xffff), 1);
    EXPECT_EQ(s->entries[1][1].length, 0xffff);
}

TEST(FwCfg, SavedStateKeysAreValidated)
{
    FirmwareConfig *s = fw();
    StateSection *se = nullptr;
    // Both the name and the opaque pointer must match, so a section of the same name for another
    // device is passed over.
    for (se = state_sections_first(); se && !(strcmp(se->idstr, "fw_cfg") == 0 && se->opaque == s);
         se = se->next) {
    }
    ASSERT_TRUE(se);
    select_key(FW_CFG_NB_CPUS);
    read_bytes(1);
    std::vector<uint8_t> saved = save_section("fw_cfg", se->instance_id);
    // The key comes first, then the offset, both high byte first: key 5, and offset 1 after the
    // single read.
    EXPECT_EQ(saved, (std::vector<uint8_t>{0x00, 0x05, 0x00, 0x01}));

    struct Row {
        std::vector<uint8_t> bytes;
        int version, result;
    } rows[] = {
        {{0x80, 0x00, 0x00, 0x02}, 1, 0},
        {{0xff, 0xff, 0x00, 0x00}, 1, 0},         // nothing selected
        {{0x00, 0x10, 0x00, 0x00}, 1, -EINVAL},   // index 16
        {{0x3f, 0xff, 0x00, 0x00}, 1, -EINVAL},
        {{0x00, 0x00, 0x00, 0x00}, 2, -EINVAL},
    };
    for (const Row &r : rows) {
        // Selecting a known key before the load lets the refused rows show that a failed load
        // leaves the selection as it was.
        select_key(FW_CFG_NB_CPUS);
        EXPECT_EQ(load_section("fw_cfg", se->instance_id, r.bytes, r.version), r.result);
        if (r.result == 0)
            EXPECT_EQ(s->cur_entry, (uint16_t)(r.bytes[0] << 8 | r.bytes[1]));
        else
            EXPECT_EQ(s->cur_entry, FW_CFG_NB_CPUS);
    }
}

} // namespace
