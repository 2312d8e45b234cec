// Start-up registry order and the machine list.
#include "runtime/registry.h"
#include "hw/pc/boards.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
// Checks that start-up functions run by kind in the order they were added, and that the built-in
// machines end up in a linked list with the right order, fields and lookups. The small init
// functions each append a letter to the shared trace, so its text shows both order and count. The
// machine test needs the set-up call first and then a run of the machine kind, which is what fills
// the list.
std::string trace;
void init_a()
{
    trace += "A";
}
void init_b()
{
    trace += "B";
}
void init_c()
{
    trace += "C";
}
} // namespace

// Kind 0 has no built-in entries yet, so the test owns it here.
TEST(InitRegistry, RunsEachKindInAppendOrder)
{
    trace.clear();
    init_registry_run(INIT_BLOCK_FORMATS); // empty: nothing happens
    EXPECT_EQ(trace, "");
    init_registry_add(init_a, INIT_BLOCK_FORMATS);
    init_registry_add(init_b, INIT_BLOCK_FORMATS);
    init_registry_add(init_c, INIT_BLOCK_FORMATS);
    init_registry_run(INIT_BLOCK_FORMATS);
    EXPECT_EQ(trace, "ABC");
    // A kind outside the known range is ignored, so the trace does not grow.
    init_registry_run(7); // no such kind
    EXPECT_EQ(trace, "ABC");
}

TEST(InitRegistry, BuiltInMachinesRegisterInOrder)
{
    init_registry_setup();
    init_registry_setup(); // only the first call adds entries
    init_registry_run(INIT_MACHINES);

    // In list order; a null alias means that the machine must have none, and compat tells whether
    // it carries property overrides.
    struct Row {
        const char *name, *alias, *description;
        int max_cpus, is_default;
        bool compat;
    } rows[] = {
        {"pc-0.11", "pc", "Standard PC", 255, 1, false},
        {"pc-0.10", nullptr, "Standard PC, vexa 0.10", 255, 0, true},
        {"isapc", nullptr, "ISA-only PC", 1, 0, false},
    };
    MachineDescriptor *m = machine_list_first();
    for (const Row &r : rows) {
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, r.name);
        if (r.alias) {
            EXPECT_STREQ(m->alias, r.alias);
        } else {
            EXPECT_EQ(m->alias, nullptr);
        }
        EXPECT_STREQ(m->description, r.description);
        EXPECT_EQ(m->max_cpus, r.max_cpus);
        EXPECT_EQ(m->is_default, r.is_default);
        EXPECT_EQ(m->compat != nullptr, r.compat);
        EXPECT_NE(m->init, nullptr);
        m = m->next;
    }
    // Nothing may follow the last expected row.
    EXPECT_EQ(m, nullptr);

    EXPECT_STREQ(machine_find("pc")->name, "pc-0.11");
    EXPECT_STREQ(machine_find("isapc")->name, "isapc");
    EXPECT_EQ(machine_find("bogus"), nullptr);
    EXPECT_EQ(machine_find("pc-0"), nullptr); // exact names only
    EXPECT_STREQ(machine_default()->name, "pc-0.11");

    // Registering a listed machine again must not loop the list.
    machine_descriptor_register(machine_find("pc-0.10"));
    int count = 0;
    // The bound of 10 lets a list that loops back on itself fail the count instead of hanging the
    // test.
    for (m = machine_list_first(); m && count < 10; m = m->next)
        count++;
    EXPECT_EQ(count, 3);

    const PropertyOverride *c = machine_find("pc-0.10")->compat;
    EXPECT_STREQ(c[0].driver, "virtio-blk-pci");
    EXPECT_STREQ(c[1].value, "0x0380");
    EXPECT_STREQ(c[2].property, "vectors");
    // Three overrides, then an entry with a null driver that ends the array.
    EXPECT_EQ(c[3].driver, nullptr);
}
