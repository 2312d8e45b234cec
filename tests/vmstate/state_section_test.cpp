// The section registry and the VM state format: instance numbering, save
// order, live stages, loading by name and instance, and refused streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

namespace {

// Value is the opaque object behind each section registered here. The save callbacks write from it
// and the load callbacks record in it what arrived and with which version, so a test can save,
// clear the fields, load and compare. A non-zero load_result makes load_value refuse its data.
struct Value {
    uint32_t v = 0;
    int loaded_version = -1;
    int load_result = 0;
    // Stage numbers as decimal digits in call order: stages 1, 2 and 3 give 0 -> 1 -> 12 -> 123.
    int live_stages = 0;
};

void save_value(StateStream *f, void *o) { stream_put_be32(f, ((Value *)o)->v); }
int load_value(StateStream *f, void *o, int version)
{
    Value *v = (Value *)o;
    // Read before the refusal below: a version 3 record carries no data length, so a refusing
    // callback must still consume its four bytes or the next record would be read from the wrong
    // place.
    uint32_t x = stream_get_be32(f);
    v->loaded_version = version;
    if (v->load_result)
        return v->load_result;
    v->v = x;
    return 0;
}
// Writes the stage as its only byte, which load_live appends the same way, so a load rebuilds the
// number the save produced.
int live_value(StateStream *f, int stage, void *o)
{
    Value *v = (Value *)o;
    v->live_stages = v->live_stages * 10 + stage;
    stream_put_byte(f, stage);
    return 1;
}
int load_live(StateStream *f, void *o, int version)
{
    Value *v = (Value *)o;
    v->live_stages = v->live_stages * 10 + stream_get_byte(f);
    return 0;
}

class StateSectionTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The Values are locals of the test body and are gone by now, so the stored pointers serve
        // only as keys.
        for (auto &r : regs)
            unregister_state_section(r.first.c_str(), r.second);
        // The registry outlives a test; a leftover section would shift instance numbers and record
        // order in the next one.
        EXPECT_EQ(state_sections_first(), nullptr);
    }
    // Returns the instance number the registry settled on, which differs from the argument when
    // that is -1.
    int add(const char *name, int instance, int version, Value *v)
    {
        regs.push_back({name, v});
        register_state_section(name, instance, version, save_value, load_value, v);
        for (StateSection *se = state_sections_first(); se; se = se->next)
            if (se->opaque == v && se->idstr == std::string(name))
                return se->instance_id;
        return -100;
    }
    std::vector<std::pair<std::string, void *>> regs;
};

// Runs the three save phases in their required order. The caller must close the stream.
StateStream *saved()
{
    StateStream *f = stream_open_memory();
    EXPECT_EQ(save_vm_state_begin(f), 0);
    EXPECT_EQ(save_vm_state_iterate(f), 1);
    EXPECT_EQ(save_vm_state_complete(f), 0);
    return f;
}

// A version 3 stream with one full section record.
std::vector<uint8_t> v3_stream(const std::string &name, uint32_t instance, uint32_t version,
                               std::vector<uint8_t> data, int type = 4)
{
    // Magic, format version 3, record type, section id 9 and a one-byte name length; numbers are
    // big-endian. The final 0 pushed below ends the stream.
    std::vector<uint8_t> s = {'V', 'X', 'V', 'M', 0, 0, 0, 3, (uint8_t)type, 0, 0, 0, 9,
                              (uint8_t)name.size()};
    for (char c : name)
        s.push_back((uint8_t)c);
    for (uint32_t x : {instance, version})
        for (int i = 24; i >= 0; i -= 8)
            s.push_back((uint8_t)(x >> i));
    s.insert(s.end(), data.begin(), data.end());
    s.push_back(0);
    return s;
}

int load_bytes(const std::vector<uint8_t> &bytes)
{
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int r = load_vm_state(f);
    stream_close(f);
    return r;
}

TEST_F(StateSectionTest, InstanceNumbers)
{
    Value a, b, c, d;
    EXPECT_EQ(add("i8259", -1, 1, &a), 0);
    EXPECT_EQ(add("i8259", -1, 1, &b), 1);
    EXPECT_EQ(add("i8259", 5, 1, &c), 5);
    // Automatic numbering goes one above the highest in use, so after 0, 1 and 5 comes 6, not the
    // free 2.
    EXPECT_EQ(add("i8259", -1, 1, &d), 6);
}

TEST_F(StateSectionTest, RoundTripInRegistrationOrder)
{
    Value a, b, live;
    a.v = 0x11111111;
    b.v = 0x22222222;
    // Names in reverse alphabetical order, so sorting by name would fail the order check.
    add("zeta", 0, 2, &a);
    add("alpha", 3, 1, &b);
    // add() registers only plain callbacks, so the live section is entered by hand for TearDown to
    // remove.
    regs.push_back({"ram", &live});
    register_live_state_section("ram", 0, 4, live_value, nullptr, load_live, &live);

    StateStream *f = saved();
    EXPECT_EQ(live.live_stages, 123);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    std::string text((const char *)d, (size_t)len);
    EXPECT_EQ(text.compare(0, 4, "VXVM"), 0);
    EXPECT_LT(text.find("zeta"), text.find("alpha"));

    a.v = b.v = 0;
    // Without this reset the load would append to the old digits and give 123123.
    live.live_stages = 0;
    EXPECT_EQ(load_vm_state(f), 0);
    EXPECT_EQ(a.v, 0x11111111u);
    EXPECT_EQ(a.loaded_version, 2);
    EXPECT_EQ(b.v, 0x22222222u);
    EXPECT_EQ(live.live_stages, 123);
    stream_close(f);
}

TEST_F(StateSectionTest, RefusedStreams)
{
    Value a;
    add("dev", 0, 2, &a);
    const std::vector<uint8_t> data = {0, 0, 0, 42};
    EXPECT_EQ(load_bytes({'V', 'X', 'V', 'N', 0, 0, 0, 3, 0}), -EINVAL);
    EXPECT_EQ(load_bytes({'V', 'X', 'V', 'M', 0, 0, 0, 4, 0}), -4096);
    EXPECT_EQ(load_bytes(v3_stream("dev", 1, 2, data)), -EINVAL);          // no such instance
    EXPECT_EQ(load_bytes(v3_stream("nodev", 0, 2, data)), -EINVAL);
    EXPECT_EQ(load_bytes(v3_stream("dev", 0, 3, data)), -EINVAL);          // newer than registered
    EXPECT_EQ(load_bytes(v3_stream("dev", 0, 2, data, 7)), -EINVAL);       // unknown record type
    // Type 2 refers to section id 9, which no earlier record introduced.
    EXPECT_EQ(load_bytes({'V', 'X', 'V', 'M', 0, 0, 0, 3, 2, 0, 0, 0, 9, 0}), -EINVAL);   // part of nothing
    EXPECT_EQ(load_bytes({'V', 'X', 'V', 'M', 0, 0, 0, 3, 4}), -EIO);     // cut short
    // An accepted record would have left 42 here.
    EXPECT_EQ(a.v, 0u);

    EXPECT_EQ(load_bytes(v3_stream("dev", 0, 1, data)), 0);                // an older version loads
    EXPECT_EQ(a.loaded_version, 1);
    EXPECT_EQ(a.v, 42u);
}

// A section that refuses its data does not stop the others, but the load
// as a whole fails.
TEST_F(StateSectionTest, RefusingSectionFailsTheLoad)
{
    Value a, b;
    add("first", 0, 1, &a);
    add("second", 0, 1, &b);
    a.v = 1;
    b.v = 2;
    StateStream *f = saved();
    a.v = b.v = 0;
    a.load_result = -EINVAL;
    EXPECT_EQ(load_vm_state(f), -EINVAL);
    // "first" is loaded before "second", so this value shows that loading went on after the
    // refusal.
    EXPECT_EQ(b.v, 2u);
    stream_close(f);
}

TEST_F(StateSectionTest, VersionTwoStreams)
{
    Value a;
    add("old", 0, 1, &a);
    std::vector<uint8_t> rec = {3, 'o', 'l', 'd', 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 6,
                                0, 0, 0, 42, 0xff, 0xff};   // the record holds 2 unread bytes
    // Version 2 records carry their data length, here 1, so an unregistered name can be skipped.
    // It goes first in the stream, so "old" is reached only if the skip is exact.
    std::vector<uint8_t> absent = {2, 'n', 'o', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0x99};
    // After the version comes an eight-byte total of the record bytes: 22 + 16 = 38.
    std::vector<uint8_t> s = {'V', 'X', 'V', 'M', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                              (uint8_t)(rec.size() + absent.size())};
    s.insert(s.end(), absent.begin(), absent.end());
    s.insert(s.end(), rec.begin(), rec.end());
    EXPECT_EQ(load_bytes(s), 0);
    EXPECT_EQ(a.v, 42u);
    EXPECT_EQ(a.loaded_version, 7);                     // version 2 does not compare versions
    a.load_result = -EINVAL;
    EXPECT_EQ(load_bytes(s), -EINVAL);
}

}  // namespace
