// Scatternets, device addresses, the configured-HCI table and the HCI
// device-text parser.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/bt/bt.h"
#include "tests/hw/isa_timer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These tests cover how devices join a scatternet, how configured controllers are handed out, and
// how a device's default callbacks behave. The scatternet list and the table of configured HCIs
// are global, so each test begins with bt_forget_all. A device set up on a net goes to the head of
// its list, which is how the tests find the controller made last. Devices declared by a test must
// be taken off with bt_device_done, since the list points straight at them.
Bytes addr(const BtDevice *d) { return Bytes(d->bd_addr, d->bd_addr + 6); }

TEST(BtCore, ConfiguredHcisTakeTheirAddressesInOrderThenTheNullHci)
{
    stop_virtual_clock();
    bt_forget_all();
    BtDevice plain;
    bt_device_setup(&plain, bt_scatternet_get(0));
    EXPECT_EQ(addr(&plain), (Bytes{0, 0, 0xd0, 0xba, 0xbe, 0xba}));
    bt_option_apply("hci");
    bt_option_apply("hci,null");
    bt_option_apply("hci,vlan=0x10");
    BtScatternet *net0 = bt_scatternet_get(0);
    // The controller was created after the plain device, so it is now the head of the list.
    ASSERT_NE(net0->devices, &plain);
    EXPECT_EQ(addr(net0->devices), (Bytes{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    BtScatternet *net16 = bt_scatternet_get(16);
    ASSERT_NE(net16->devices, nullptr);
    // The null HCI keeps no address: the third controller gets 0x58.
    EXPECT_EQ(addr(net16->devices), (Bytes{0x52, 0x54, 0x00, 0x12, 0x34, 0x58}));
    EXPECT_EQ(bt_scatternet_list->next->id, 16);
    // Each call hands out the next configured entry in order. The null HCI is returned both for an
    // entry configured as null and once the table is used up, so the pointer alone does not tell
    // the two apart.
    HciInterface *first = bt_hci_next_configured();
    EXPECT_NE(first, &bt_null_hci);
    EXPECT_EQ(bt_hci_next_configured(), &bt_null_hci);   // the one from hci,null
    EXPECT_NE(bt_hci_next_configured(), &bt_null_hci);
    EXPECT_EQ(bt_hci_next_configured(), &bt_null_hci);   // all taken
    EXPECT_EQ(bt_hci_next_configured(), &bt_null_hci);
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(bt_null_hci.set_address(&bt_null_hci, a), BT_ENOTSUP);
    // Must come before the function returns, as the net's list still points at this local
    // variable.
    bt_device_done(&plain);
}

TEST(BtCore, HciSpecifications)
{
    // Lies outside the vlan numbers in the rows. A value such as -1 would look like a real id,
    // since negative ids are accepted.
    const int NULL_HCI = -1000;
    stop_virtual_clock();
    bt_forget_all();
    // The vlan number follows C prefixes, so 010 means 8. It must be present and use up the rest
    // of the text, which is why "2x" and an empty value are refused.
    struct Row {
        const char *spec;
        bool made;
        int vlan;          // scatternet of a made controller; NULL_HCI: the null HCI
        const char *err;
    } rows[] = {
        {"null", true, NULL_HCI, ""},
        {"hci", true, 0, ""},
        {"hci,vlan=-3", true, -3, ""},
        {"hci,vlan=010", true, 8, ""},
        {"hci,vlan=2x", false, 0, "vexa: Unknown bluetooth HCI `hci,vlan=2x'.\n"},
        {"hci,vlan=", false, 0, "vexa: Unknown bluetooth HCI `hci,vlan='.\n"},
        {"host", false, 0, "vexa: bluetooth passthrough not supported (yet)\n"},
        {"host:hci1", false, 0, "vexa: bluetooth passthrough not supported (yet)\n"},
        {"hostx", false, 0, "vexa: Unknown bluetooth HCI `hostx'.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.spec);
        testing::internal::CaptureStderr();
        HciInterface *h = bt_hci_from_spec(r.spec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_EQ(h != nullptr, r.made);
        // Refused specs and the null HCI have no scatternet to inspect. The check inside still
        // tells the two apart, because a refused spec must give a null pointer and not the null
        // HCI.
        if (!h || r.vlan == NULL_HCI) {
            EXPECT_EQ(h == &bt_null_hci, r.vlan == NULL_HCI);
            continue;
        }
        BtDevice *newest = bt_scatternet_get(r.vlan)->devices;
        ASSERT_NE(newest, nullptr);
        EXPECT_EQ(newest->lmp_features, 0x8000199b7e85355full);
    }
}

// A plain device accepts through its default callback: the host hears
// refusal reason 0 with a link naming both.
TEST(BtCore, DefaultDeviceAcceptsAndFreesItsLink)
{
    bt_forget_all();
    BtScatternet *net = bt_scatternet_get(5);
    BtDevice host, slave;
    bt_device_setup(&slave, net);
    bt_device_setup(&host, net);
    // Static because a lambda that captures cannot be stored in a plain function pointer.
    static BtLink *answered;
    // Starts nonzero so that the 0 expected below must have been written by the accept.
    host.refusal_reason = 9;
    host.lmp_connection_complete = [](BtLink *l) { answered = l; };
    BtLink req = {.slave = &slave, .host = &host};
    slave.lmp_connection_request(&req);
    ASSERT_NE(answered, nullptr);
    // The request lives on the stack, so the accept has to make a link of its own. The disconnect
    // below frees that one.
    EXPECT_NE(answered, &req);
    EXPECT_EQ(host.refusal_reason, 0);
    EXPECT_EQ(answered->slave, &slave);
    EXPECT_EQ(answered->host, &host);
    slave.lmp_disconnect_slave(answered);   // frees it
    bt_device_done(&host);
    bt_device_done(&slave);
    EXPECT_EQ(net->devices, nullptr);
}

TEST(BtCoreDeathTest, StrayCallsAndMissingDevicesEndTheProgram)
{
    bt_forget_all();
    BtScatternet *net = bt_scatternet_get(0);
    static BtDevice d;
    bt_device_setup(&d, net);
    BtLink l = {.slave = &d, .host = &d};
    // EXPECT_EXIT runs the call in a child process, so the device here is unchanged and can be
    // used again. An exit code of -1 is seen as 255.
    EXPECT_EXIT(d.lmp_disconnect_master(&l), testing::ExitedWithCode(255),
                "bt_dummy_lmp_disconnect_master: stray LMP_detach received, fixme\n");
    EXPECT_EXIT(d.lmp_acl_resp(&l, nullptr, 1, 0), testing::ExitedWithCode(255),
                "bt_dummy_lmp_acl_resp: stray ACL response PDU, fixme\n");
    bt_device_done(&d);
    d.name = (char *)"gone";
    // The device already left the list above, so this second removal finds no match and ends the
    // program, naming the device.
    EXPECT_EXIT(bt_device_done(&d), testing::ExitedWithCode(255), "bt_device_done: bad bt device \"gone\"\n");
    d.name = nullptr;
}

} // namespace
