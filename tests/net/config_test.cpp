// -net option texts, the NIC table, the user back-end's address plan and
// forwarding rules against a recording stand-in stack, and the network
// monitor commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "runtime/chardev.h"

namespace {

// A monitor sink that gathers everything printed to it. The sink keeps the address of this object,
// so a TextSink must not be copied or moved: the copy's sink would still write into the first
// object.
struct TextSink {
    std::string text;
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<TextSink *>(o)->text.append(t, n); },
                     this};
    MonitorSink *mon() { return &sink; }
    // Hands over the text and leaves the buffer empty, so that each check sees just what was
    // printed since the last one.
    std::string take()
    {
        std::string s;
        s.swap(text);
        return s;
    }
};

// inet_ntoa returns a static buffer that the next call overwrites. Copying it into a string at
// once lets fake_create join five addresses in one expression.
std::string ip(uint32_t network_order)
{
    struct in_addr a = {network_order};
    return inet_ntoa(a);
}

// ---- Recording stand-in for the user-mode stack -----------------------------------------
struct FakeStack {
    std::string config;               // the create arguments
    std::vector<std::string> log;     // forwards and targets, in order
    int destroyed = 0;
    // Nonzero makes fake_forward_add refuse, for the path where the syntax is right but the stack
    // says no.
    int fail_forward = 0;
    int rx_bytes = 0;
};
// Every stack made, in order of creation. The list owns them: they stay alive after their destroy
// call, so a test can still read their counters, and TearDown deletes them.
std::vector<FakeStack *> stacks;

UserNetStack *fake_create(int restricted, uint32_t network, uint32_t netmask, uint32_t host,
                          const char *hostname, const char *tftp, const char *bootfile,
                          uint32_t dhcp, uint32_t dns, void *opaque)
{
    FakeStack *s = new FakeStack;
    // Flattens the arguments into one line that a test can compare whole. A dash stands for a null
    // string, and r0 or r1 for the restrict flag.
    s->config = ip(network) + "/" + ip(netmask) + " host " + ip(host) + " dhcp " + ip(dhcp) +
                " dns " + ip(dns) + " r" + std::to_string(restricted) + " " +
                (hostname ? hostname : "-") + " " + (tftp ? tftp : "-") + " " +
                (bootfile ? bootfile : "-");
    stacks.push_back(s);
    return reinterpret_cast<UserNetStack *>(s);
}
FakeStack *fake(UserNetStack *s) { return reinterpret_cast<FakeStack *>(s); }
// Counts instead of freeing, because tests look at the object after its client is gone.
void fake_destroy(UserNetStack *s) { fake(s)->destroyed++; }
void fake_ethernet_in(UserNetStack *s, const uint8_t *, int len) { fake(s)->rx_bytes += len; }
int fake_forward_add(UserNetStack *s, int udp, uint32_t haddr, int hport, uint32_t gaddr, int gport)
{
    if (fake(s)->fail_forward)
        return -1;
    fake(s)->log.push_back(std::string(udp ? "udp " : "tcp ") + ip(haddr) + ":" +
                           std::to_string(hport) + "-" + ip(gaddr) + ":" + std::to_string(gport));
    return 0;
}
int fake_forward_remove(UserNetStack *s, int udp, uint32_t haddr, int hport)
{
    std::string key = std::string(udp ? "udp " : "tcp ") + ip(haddr) + ":" + std::to_string(hport) + "-";
    auto &log = fake(s)->log;
    for (auto it = log.begin(); it != log.end(); ++it)
        if (it->compare(0, key.size(), key) == 0) {
            log.erase(it);
            return 0;
        }
    return -1;
}
int fake_target_add(UserNetStack *s, CharDevice *, uint32_t *gaddr, int port)
{
    // A zero address asks the stack to choose. The choice is written back through the pointer, so
    // the caller learns it as well.
    if (!*gaddr)
        *gaddr = inet_addr("10.0.2.4");
    fake(s)->log.push_back("target " + ip(*gaddr) + ":" + std::to_string(port));
    return 0;
}
// An arbitrary value that a test can recognise when it comes back through the character device.
int fake_can_receive(UserNetStack *, uint32_t, int) { return 77; }
void fake_connections(UserNetStack *s, MonitorSink *mon) { monitor_print(mon, "  (table)\n"); }

// No test here sends data through a guest-forward device, so its receive hook can stay null.
const UserNetOps fake_ops = {
    .create = fake_create,
    .destroy = fake_destroy,
    .ethernet_in = fake_ethernet_in,
    .forward_add = fake_forward_add,
    .forward_remove = fake_forward_remove,
    .target_add = fake_target_add,
    .guestfwd_can_receive = fake_can_receive,
    .guestfwd_receive = nullptr,
    .connection_table = fake_connections,
};

// The host back-ends stay out of these tests: an empty table stands for
// back-ends that are not built in.
const NetBackendOps no_backends = {};

// Every test leaves no NIC entry, no user stack and no early rule behind.
class NetConfigTest : public ::testing::Test {
protected:
    TextSink out;
    void SetUp() override
    {
        // Must come before any option is applied: "user" creates its stack through this table, and
        // without one it fails with "Could not initialize device".
        usernet_ops_install(&fake_ops);
        net_backend_ops_install(&no_backends);
    }
    void TearDown() override
    {
        net_backend_ops_install(nullptr);
        // Releases entries without removing their clients; a test that sets vc by hand removes
        // that client itself.
        for (NicConfig &nd : nic_table)
            if (nd.used)
                nic_config_release(&nd);
        // Removing a client takes its link off the list, so the head moves on until the list is
        // empty.
        while (usernet_links)
            vlan_client_remove(usernet_links->vc);
        for (FakeStack *s : stacks)
            delete s;
        stacks.clear();
        usernet_ops_install(nullptr);
    }
    int apply(const char *type, const char *options) { return net_option_apply(out.mon(), type, options); }
    // The head of the list is the oldest stack still there. Call it after a "user" option has
    // succeeded, since it does not check for an empty list.
    FakeStack *first_stack() { return fake(usernet_links->stack); }
};

// ---- nic -------------------------------------------------------------------------------------
struct MacCase {
    const char *options;
    const char *mac;   // null: refused
};
// Lets googletest show a failing case by its option text instead of its raw bytes.
void PrintTo(const MacCase &c, std::ostream *os) { *os << c.options; }

class NicMacTest : public NetConfigTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(NicMacTest, Address)
{
    const MacCase &c = GetParam();
    int idx = apply("nic", c.options);
    if (!c.mac) {
        EXPECT_EQ(idx, -1);
        EXPECT_EQ(out.take(), "invalid syntax for ethernet address\n");
        // A refused address must not use up a table entry.
        EXPECT_FALSE(nic_table[0].used);
        return;
    }
    ASSERT_EQ(idx, 0);
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char text[18];
    const uint8_t *m = nic_table[0].macaddr;
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    EXPECT_STREQ(text, c.mac);
}

// A plain number fills the low three bytes behind 52:54:00, so 42 gives 00:00:2a, and 0x1000000 is
// refused because it needs a 25th bit. Otherwise there must be exactly six hex groups of at most
// 0xff, split by colons or dashes in any mix; "100" is 0x100 and too large.
INSTANTIATE_TEST_SUITE_P(
    Cases, NicMacTest,
    ::testing::Values(MacCase{"", "52:54:00:12:34:56"},
                      MacCase{"macaddr=0x0a0b0c", "52:54:00:0a:0b:0c"},
                      MacCase{"macaddr=42", "52:54:00:00:00:2a"},
                      MacCase{"macaddr=00-11:22-33:44-55", "00:11:22:33:44:55"},
                      MacCase{"macaddr=fe:ed:0:1:a:Bc", "fe:ed:00:01:0a:bc"},
                      MacCase{"macaddr=00:11:22:33:44", nullptr},
                      MacCase{"macaddr=00:11:22:33:44:55:66", nullptr},
                      MacCase{"macaddr=00:11:22:33:44:5g", nullptr},
                      MacCase{"macaddr=00:11:22:33:44:-5", nullptr},
                      MacCase{"macaddr=00:11:22:33:44:100", nullptr},
                      MacCase{"macaddr=0x1000000", nullptr}));

TEST_F(NetConfigTest, NicEntriesFillTheTable)
{
    int idx = apply("nic", "vlan=3,name=eth,model=e1000,addr=05,id=n0,vectors=0x10");
    ASSERT_EQ(idx, 0);
    // A reference to the slot, not a copy: after the release and the new "nic" below, it shows
    // what the slot holds then.
    NicConfig &nd = nic_table[0];
    EXPECT_EQ(nd.vlan->id, 3);
    EXPECT_EQ(nd.vlan->nic_count, 1);
    EXPECT_STREQ(nd.name, "eth");
    EXPECT_STREQ(nd.model, "e1000");
    EXPECT_STREQ(nd.devaddr, "05");
    EXPECT_STREQ(nd.id, "n0");
    EXPECT_EQ(nd.nvectors, 16);
    for (int i = 1; i < MAX_NICS; i++)
        ASSERT_EQ(apply("nic", ""), i);
    // The default address ends in 0x56 plus the table index: 0x56 + 7 = 0x5d.
    EXPECT_EQ(nic_table[7].macaddr[5], 0x5d);
    // -1 records that no vector count was given, which keeps it apart from a given zero.
    EXPECT_EQ(nic_table[7].nvectors, -1);
    EXPECT_EQ(nic_count, 8);
    EXPECT_EQ(apply("nic", ""), -1);
    EXPECT_EQ(out.take(), "Too Many NICs\n");

    // A released entry is taken again, without anything of its former NIC.
    nic_config_release(&nic_table[0]);
    // Reads the hub through the released entry, so a release has to leave the hub and this pointer
    // usable and just lower its count.
    EXPECT_EQ(nd.vlan->nic_count, 0);
    EXPECT_EQ(apply("nic", ""), 0);
    EXPECT_EQ(nd.model, nullptr);
    EXPECT_EQ(nd.devaddr, nullptr);
    EXPECT_EQ(nd.id, nullptr);
    EXPECT_EQ(nd.name, nullptr);
}

// The cases separate a number with trailing characters, a well-formed number out of range, an
// unknown parameter name and a name without a value. Each must fail with its own message and leave
// nic_count at 0.
TEST_F(NetConfigTest, NicOptionErrors)
{
    struct {
        const char *options;
        const char *message;
    } cases[] = {
        {"vectors=12x", "invalid syntax for # of vectors\n"},
        {"vectors=0x8000000", "invalid # of vectors\n"},
        {"modle=e1000", "invalid parameter 'modle' in 'modle=e1000'\n"},
        {"model", "invalid parameter 'model' in 'model'\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(apply("nic", c.options), -1) << c.options;
        EXPECT_EQ(out.take(), c.message);
        EXPECT_EQ(nic_count, 0);
    }
    // A failed option leaves nothing for the next one to inherit.
    EXPECT_EQ(apply("nic", "model=pcnet,vectors=x"), -1);
    out.take();
    EXPECT_EQ(apply("nic", ""), 0);
    EXPECT_EQ(nic_table[0].model, nullptr);
}

// With the empty back-end table, "Could not initialize" is as far as good options can get. That
// message therefore shows that the parameters were accepted, while the other messages show a
// refusal during parsing. The fd=sock0 message carries no newline.
TEST_F(NetConfigTest, OtherTypes)
{
    struct {
        const char *type, *options, *message;
        int result;
    } cases[] = {
        {"none", "", "", 0},
        {"none", "vlan=1", "'none' takes no parameters\n", -1},
        {"bogus", "", "Unknown network device: bogus\n", -1},
        {"tap", "vlan=1", "tap: no interface name\n", -1},
        {"tap", "ifname=tap0,script=x", "invalid parameter 'script' in 'ifname=tap0,script=x'\n", -1},
        {"tap", "ifname=tap0", "Could not initialize device 'tap'\n", -1},
        {"socket", "vlan=1", "Unknown socket options: vlan=1\n", -1},
        {"socket", "listen=:1234,fd=3", "invalid parameter 'listen' in 'listen=:1234,fd=3'\n", -1},
        {"socket", "connect=127.0.0.1:1234", "Could not initialize device 'socket'\n", -1},
        {"socket", "fd=sock0", "No file descriptor named sock0 found", -1},
        {"dump", "file=/nonexistent/x.pcap", "Could not initialize device 'dump'\n", -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(apply(c.type, c.options), c.result) << c.type << "," << c.options;
        EXPECT_EQ(out.take(), c.message);
    }
}

TEST_F(NetConfigTest, BootMask)
{
    apply("nic", "");
    apply("nic", "");
    // Mask 2 has just bit 1 set, so entry 0 is not bootable and entry 1 is.
    nic_boot_mask_apply(2);
    EXPECT_FALSE(nic_table[0].bootable);
    EXPECT_TRUE(nic_table[1].bootable);
    // Mask 4 is bit 2 and names a third NIC, but the table holds two. The exit happens in a child
    // process, so the masks checked above are not disturbed.
    EXPECT_EXIT(nic_boot_mask_apply(4), testing::ExitedWithCode(1),
                "^Cannot boot from non-existent NIC\n$");
}

// The entries here are local objects outside nic_table, so the fixture and its cleanup are not
// needed.
TEST(NicModelDeathTest, ListsAndRefusals)
{
    static const char *const models[] = {"ne2k_pci", "e1000", nullptr};
    NicConfig nd{};
    // An entry without a model takes the default, which is written into the entry.
    EXPECT_EQ(nic_model_validate(&nd, models, "ne2k_pci"), 0);
    EXPECT_STREQ(nd.model, "ne2k_pci");
    NicConfig ask{};
    ask.model = strdup("?");
    // Asking for the list with "?" is a success and exits with 0; an unknown model prints the same
    // kind of list but exits with 1.
    EXPECT_EXIT(nic_model_validate(&ask, models, "ne2k_pci"), testing::ExitedWithCode(0),
                "^vexa: Supported NIC models: ne2k_pci,e1000\n$");
    NicConfig bad{};
    bad.model = strdup("rtl8139");
    EXPECT_EXIT(nic_model_validate_one(&bad, "ne2k_isa"), testing::ExitedWithCode(1),
                "^vexa: Unsupported NIC model: rtl8139\nvexa: Supported NIC models: ne2k_isa\n$");
}

// net_option_parse ends the program on an error, where net_option_apply returns -1. The messages
// are the same, with "vexa: " in front.
TEST(NetStartupDeathTest, ErrorsEndTheProgram)
{
    EXPECT_EXIT(net_option_parse("nic,macaddr=1:2"), testing::ExitedWithCode(1),
                "^vexa: invalid syntax for ethernet address\n$");
    // The type word is cut at 63 characters.
    std::string long_word = "nic" + std::string(70, 'x');
    // The word has 3 + 70 = 73 characters; the message shows 3 + 60 = 63 of them.
    EXPECT_EXIT(net_option_parse(long_word.c_str()), testing::ExitedWithCode(1),
                "^vexa: Unknown network device: nic" + std::string(60, 'x') + "\n$");
    // This test has no fixture, so no user stack table is installed and even a correct "user"
    // option cannot start.
    EXPECT_EXIT(net_option_parse("user"), testing::ExitedWithCode(1),
                "^vexa: Could not initialize device 'user'\n$");
}

// ---- user --------------------------------------------------------------------------------
struct UserCase {
    const char *options;
    const char *config;   // null: refused
};
void PrintTo(const UserCase &c, std::ostream *os) { *os << c.options; }

class UserPlanTest : public NetConfigTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserPlanTest, AddressPlan)
{
    const UserCase &c = GetParam();
    int r = apply("user", c.options);
    if (!c.config) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out.take(), "Could not initialize device 'user'\n");
        // A refused plan must not leave a half-made stack on the list.
        EXPECT_EQ(usernet_links, nullptr);
        return;
    }
    ASSERT_EQ(r, 0) << out.text;
    EXPECT_EQ(first_stack()->config, c.config);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserPlanTest,
    ::testing::Values(
        UserCase{"", "10.0.2.0/255.255.255.0 host 10.0.2.2 dhcp 10.0.2.15 dns 10.0.2.3 r0 - - -"},
        UserCase{"net=10.0.0.0/8", "10.0.0.0/255.0.0.0 host 10.0.2.2 dhcp 10.0.2.15 dns 10.0.2.3 r0 - - -"},
        UserCase{"net=192.168.7.9/16,restrict=yes,hostname=box,tftp=/srv,bootfile=pxe.0",
                 "192.168.0.0/255.255.0.0 host 192.168.2.2 dhcp 192.168.2.15 dns 192.168.2.3 r1 box /srv pxe.0"},
        UserCase{"net=172.16.5.0", "172.16.0.0/255.240.0.0 host 172.16.2.2 dhcp 172.16.2.15 dns 172.16.2.3 r0 - - -"},
        UserCase{"net=200.1.1.0", "200.1.1.0/255.255.255.0 host 200.1.1.2 dhcp 200.1.1.15 dns 200.1.1.3 r0 - - -"},
        UserCase{"net=230.1.1.0", "230.1.1.0/255.255.255.240 host 230.1.1.2 dhcp 230.1.1.15 dns 230.1.1.3 r0 - - -"},
        UserCase{"net=198.18.3.0", "198.18.0.0/255.254.0.0 host 198.18.2.2 dhcp 198.18.2.15 dns 198.18.2.3 r0 - - -"},
        UserCase{"net=130.1.0.0", "130.1.0.0/255.255.0.0 host 130.1.2.2 dhcp 130.1.2.15 dns 130.1.2.3 r0 - - -"},
        UserCase{"net=10.1.2.0/255.255.255.0", "10.1.2.0/255.255.255.0 host 10.1.2.2 dhcp 10.1.2.15 dns 10.1.2.3 r0 - - -"},
        UserCase{"ip=10.9.9.0", "10.9.9.0/255.255.255.0 host 10.9.9.2 dhcp 10.9.9.15 dns 10.9.9.3 r0 - - -"},
        UserCase{"ip=10.9.9.0,net=10.8.0.0/16", "10.8.0.0/255.255.0.0 host 10.8.2.2 dhcp 10.8.2.15 dns 10.8.2.3 r0 - - -"},
        UserCase{"host=10.0.2.9,dhcpstart=10.0.2.100,dns=10.0.2.4",
                 "10.0.2.0/255.255.255.0 host 10.0.2.9 dhcp 10.0.2.100 dns 10.0.2.4 r0 - - -"},
        UserCase{"restrict=no,smb=/tmp,smbserver=10.0.2.4", "10.0.2.0/255.255.255.0 host 10.0.2.2 dhcp 10.0.2.15 dns 10.0.2.3 r0 - - -"},
        UserCase{"net=10.0.0.0/3", nullptr},
        UserCase{"net=10.0.0.0/33", nullptr},
        UserCase{"net=10.0.0", nullptr},
        UserCase{"net=10.0.0.0.0.0.0.0.0.0/8", nullptr},
        UserCase{"host=10.0.3.2", nullptr},
        UserCase{"dhcpstart=10.0.2.2", nullptr},
        UserCase{"dhcpstart=10.0.2.3", nullptr},
        UserCase{"dns=10.0.3.3", nullptr},
        UserCase{"dns=10.0.2.2", nullptr},
        UserCase{"host=10.0.2.7,dns=10.0.2.7", nullptr}));

TEST_F(NetConfigTest, UserClientOnItsHub)
{
    ASSERT_EQ(apply("user", "vlan=4,net=10.5.0.0/16,restrict=y"), 0);
    NetClient *nc = usernet_links->vc;
    EXPECT_EQ(nc->vlan->id, 4);
    EXPECT_STREQ(nc->model, "user");
    EXPECT_STREQ(nc->info_str, "net=10.5.0.0, restricted=y");
    EXPECT_EQ(nc->vlan->host_count, 1);
    // Frames of the hub reach the stack whole.
    NetClient *peer = vlan_client_create_basic(nc->vlan, "peer", nullptr,
                                               [](NetClient *, const uint8_t *, int s) { return s; },
                                               nullptr, nullptr);
    EXPECT_EQ(usernet_vlan_can_output(usernet_links), 1);
    vlan_send_frame(peer, reinterpret_cast<const uint8_t *>("123456"), 6);
    EXPECT_EQ(first_stack()->rx_bytes, 6);
    vlan_client_remove(peer);
    nc->vlan->host_count = 0;
}

// ---- forwarding rules ------------------------------------------------------------------------
struct RuleCase {
    const char *rule;
    // Nonzero selects the older form protocol:port:guest address:guest port, which has no host
    // address and no dash.
    int legacy;
    const char *logged;   // null: refused as syntax
};
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.rule << (c.legacy ? " (legacy)" : ""); }

class HostFwdTest : public NetConfigTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(HostFwdTest, Syntax)
{
    const RuleCase &c = GetParam();
    ASSERT_EQ(apply("user", ""), 0);
    int r = usernet_hostfwd_parse(usernet_links, out.mon(), c.rule, c.legacy);
    if (!c.logged) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out.take(), "invalid host forwarding rule '" + std::string(c.rule) + "'\n");
        // Bad syntax has to be caught before the stack is asked for anything.
        EXPECT_TRUE(first_stack()->log.empty());
        return;
    }
    EXPECT_EQ(r, 0) << out.text;
    EXPECT_EQ(first_stack()->log, std::vector<std::string>{c.logged});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostFwdTest,
    ::testing::Values(
        RuleCase{"tcp::5555-:22", 0, "tcp 0.0.0.0:5555-0.0.0.0:22"},
        RuleCase{":127.0.0.1:0x100-10.0.2.15:80", 0, "tcp 127.0.0.1:256-10.0.2.15:80"},
        RuleCase{"udp:127.0.0.2:53-:5353", 0, "udp 127.0.0.2:53-0.0.0.0:5353"},
        RuleCase{"tcp:5555::22", 1, "tcp 0.0.0.0:5555-0.0.0.0:22"},
        RuleCase{"udp:6000:10.0.2.20:7", 1, "udp 0.0.0.0:6000-10.0.2.20:7"},
        RuleCase{"icmp::1-:2", 0, nullptr},
        RuleCase{"tcp", 0, nullptr},
        RuleCase{"tcp::0-:22", 0, nullptr},
        RuleCase{"tcp::65536-:22", 0, nullptr},
        RuleCase{"tcp::22:22", 0, nullptr},
        RuleCase{"tcp:host:22-:22", 0, nullptr},
        RuleCase{"tcp::22-:22x", 0, nullptr},
        RuleCase{"tcp::22-:", 0, nullptr},
        RuleCase{"tcp::22-10.0.2:x:5", 0, nullptr},
        RuleCase{"tcp:5555-:22", 1, nullptr}));

TEST_F(NetConfigTest, HostFwdStackRefusal)
{
    ASSERT_EQ(apply("user", ""), 0);
    // The rule is well formed, so the error must be the one about setting it up, not the one about
    // syntax.
    first_stack()->fail_forward = 1;
    EXPECT_EQ(usernet_hostfwd_parse(usernet_links, out.mon(), "tcp::80-:80", 0), -1);
    EXPECT_EQ(out.take(), "could not set up host forwarding rule 'tcp::80-:80'\n");
}

// Rules given before the first stack wait for it and apply newest first;
// later ones go to the first stack at once.
TEST_F(NetConfigTest, EarlyRulesGoToTheFirstStackNewestFirst)
{
    // No stack exists yet, so these two rules and the channel below are held back until "user"
    // creates one.
    usernet_legacy_redirect("tcp:1001::21");
    usernet_legacy_redirect("udp:1002::22");
    ASSERT_EQ(apply("channel", "4321:null"), 0);
    ASSERT_EQ(apply("user", "hostfwd=tcp::2001-:23,guestfwd=tcp::99-null,hostfwd=tcp::2002-:24"), 0);
    // Read from the end, this is the order of queueing: 1001, 1002, the channel on 4321, then the
    // rules of the "user" option itself. Within that option port 99 comes out first although it
    // was typed between the two hostfwd rules, so the two kinds do not keep their typed order. The
    // channel and port 99 give no address, so the stack chose 10.0.2.4.
    EXPECT_EQ(first_stack()->log,
              (std::vector<std::string>{"target 10.0.2.4:99", "tcp 0.0.0.0:2002-0.0.0.0:24",
                                        "tcp 0.0.0.0:2001-0.0.0.0:23", "target 10.0.2.4:4321",
                                        "udp 0.0.0.0:1002-0.0.0.0:22", "tcp 0.0.0.0:1001-0.0.0.0:21"}));
    // A second stack is added behind the first. The early rules must not be applied again, and a
    // later redirect still goes to the first stack.
    ASSERT_EQ(apply("user", "vlan=1"), 0);
    EXPECT_STREQ(usernet_links->vc->name, "user.0");
    EXPECT_STREQ(usernet_links->next->vc->name, "user.1");
    usernet_legacy_redirect("tcp:1003::25");
    EXPECT_EQ(first_stack()->log.back(), "tcp 0.0.0.0:1003-0.0.0.0:25");
    EXPECT_TRUE(stacks[1]->log.empty());
}

// Guest forwarding accepts tcp alone, and its port must be decimal: "0x50" is refused here
// although a host port may be hex. The last bad rule parses correctly and fails when its device is
// opened, hence the other message. No bad rule may reach the stack.
TEST_F(NetConfigTest, GuestFwdSyntaxAndDevice)
{
    ASSERT_EQ(apply("user", ""), 0);
    struct {
        const char *rule;
        int legacy;
        const char *message;
    } bad[] = {
        {"udp::80-null", 0, "invalid guest forwarding rule 'udp::80-null'\n"},
        {"tcp:10.0.2.x:80-null", 0, "invalid guest forwarding rule 'tcp:10.0.2.x:80-null'\n"},
        {"tcp::80:null", 0, "invalid guest forwarding rule 'tcp::80:null'\n"},
        {"tcp::0x50-null", 0, "invalid guest forwarding rule 'tcp::0x50-null'\n"},
        {"80-null", 1, "invalid guest forwarding rule '80-null'\n"},
        {"tcp::80-nosuchdevice:", 0, "could not open guest forwarding device 'guestfwd.tcp:80'\n"},
    };
    for (auto &c : bad) {
        EXPECT_EQ(usernet_guestfwd_parse(usernet_links, out.mon(), c.rule, c.legacy), -1) << c.rule;
        EXPECT_EQ(out.take(), c.message);
    }
    EXPECT_TRUE(first_stack()->log.empty());

    ASSERT_EQ(usernet_guestfwd_parse(usernet_links, out.mon(), "tcp:10.0.2.9:4444-null", 0), 0);
    EXPECT_EQ(first_stack()->log, std::vector<std::string>{"target 10.0.2.9:4444"});
    CharDevice *chr = nullptr;
    // The device is found by the label that the rule gave it, built from the protocol and port.
    // The loop ends with null in chr if there is none.
    for (CharDevice *c = chardev_first(); c; c = c->next)
        if (!strcmp(c->label, "guestfwd.tcp:4444"))
            chr = c;
    ASSERT_NE(chr, nullptr);
    // The device's front end asks the stack about that target.
    EXPECT_EQ(chardev_frontend_can_read(chr), 77);

    // Removing the stack's client takes its guest-forward devices with it.
    TextSink mon;
    net_cmd_host_net_remove(mon.mon(), 0, "user.0");
    EXPECT_EQ(mon.text, "");
    EXPECT_EQ(stacks[0]->destroyed, 1);
    // The device may be gone by now, so chr is just compared as an address and never followed.
    for (CharDevice *c = chardev_first(); c; c = c->next)
        EXPECT_NE(c, chr);
}

// A socket's fd= name is taken from the console it was typed on.
TEST_F(NetConfigTest, NamedDescriptorComesFromTheConsole)
{
    // A console is needed because named descriptors belong to one; the plain sink of the other
    // tests has none.
    CharDevice *chr = chardev_open("nettest-monitor", "null");
    ASSERT_NE(chr, nullptr);
    monitor_create(chr, 0);
    MonitorConsole *con = monitor_first();
    NamedFd *rest = con->named_fds;
    NamedFd *e = static_cast<NamedFd *>(malloc(sizeof(NamedFd)));
    *e = NamedFd{strdup("sock0"), 99, rest};
    // Puts the entry at the front of the list. rest is the list without it, so the list being
    // equal to rest again shows that the entry was taken out.
    con->named_fds = e;
    EXPECT_EQ(net_option_apply(con, "socket", "fd=sock0"), -1);
    EXPECT_EQ(con->named_fds, rest);   // taken, though no socket back-end is built in
    // The second try fails as well, this time because the name is no longer on the list.
    EXPECT_EQ(net_option_apply(con, "socket", "fd=sock0"), -1);
}

// ---- monitor commands ------------------------------------------------------------------------
TEST_F(NetConfigTest, HostNetAddAndRemove)
{
    struct {
        const char *type, *options, *message;
    } add[] = {
        {"nic", nullptr, "invalid host network device nic\n"},
        {"socket", "vlan=2", "Unknown socket options: vlan=2\nadding host network device socket failed\n"},
        {"tap", "ifname=t0", "Could not initialize device 'tap'\nadding host network device tap failed\n"},
        {"user", "vlan=2,name=u2", ""},
        {"user", nullptr, ""},
    };
    for (auto &c : add) {
        net_cmd_host_net_add(out.mon(), c.type, c.options);
        EXPECT_EQ(out.take(), c.message) << c.type;
    }
    ASSERT_EQ(apply("nic", "vlan=2,name=card"), 0);
    // Gives hub 2 a client that is a NIC, so that removal by name finds it and must still refuse
    // it as no host device.
    nic_table[0].vc = vlan_client_create_basic(nic_table[0].vlan, "e1000", "card",
                                               [](NetClient *, const uint8_t *, int s) { return s; },
                                               nullptr, nullptr);
    // The checks run in this order: the hub, the name on that hub, then the kind of client. Just
    // the last case passes all three.
    struct {
        int vlan;
        const char *name, *message;
    } remove[] = {
        {77, "u2", "unknown VLAN 77\n"},
        {2, "nobody", "can't find device nobody on VLAN 2\n"},
        {2, "card", "invalid host network device card\n"},
        {2, "u2", ""},
    };
    for (auto &c : remove) {
        net_cmd_host_net_remove(out.mon(), c.vlan, c.name);
        EXPECT_EQ(out.take(), c.message) << c.name;
    }
    EXPECT_EQ(vlan_client_by_name("u2"), nullptr);
    ASSERT_NE(usernet_links, nullptr);
    // The other user client, added without a hub number, must survive the removal.
    EXPECT_EQ(usernet_links->next, nullptr);
    vlan_client_remove(nic_table[0].vc);
}

// Global because a lambda that becomes a plain function pointer cannot capture a local counter.
int link_calls;
TEST_F(NetConfigTest, SetLinkAndInfoNetwork)
{
    ASSERT_EQ(apply("user", "vlan=5,name=slirp5"), 0);
    NetClient *nc = usernet_links->vc;
    nc->link_changed = [](NetClient *) { link_calls++; };
    link_calls = 0;
    // The third case shows that an invalid status still calls link_changed, with the link left as
    // it was. The count goes from 2 to 3 there, and an unknown name leaves it at 3.
    struct {
        const char *name, *status, *message;
        int link_down, calls;
    } cases[] = {
        {"slirp5", "down", "", 1, 1},
        {"slirp5", "up", "", 0, 2},
        {"slirp5", "sideways", "invalid link status 'sideways'; only 'up' or 'down' valid\n", 0, 3},
        {"ghost", "up", "could not find network device 'ghost'\n", 0, 3},
    };
    for (auto &c : cases) {
        net_cmd_set_link(out.mon(), c.name, c.status);
        EXPECT_EQ(out.take(), c.message);
        EXPECT_EQ(nc->link_down, c.link_down);
        EXPECT_EQ(link_calls, c.calls);
    }
    net_cmd_info_network(out.mon());
    // Searches for the part about hub 5 instead of comparing everything, since hubs of earlier
    // tests may be listed too. The usernet list below can be compared whole, because TearDown
    // removes every user stack.
    EXPECT_NE(out.text.find("VLAN 5 devices:\n  slirp5: net=10.0.2.0, restricted=n\n"),
              std::string::npos) << out.text;
    out.take();
    net_cmd_info_usernet(out.mon());
    EXPECT_EQ(out.take(), "VLAN 5 (slirp5):\n  (table)\n");
}

TEST_F(NetConfigTest, HostFwdCommandsSelectTheStack)
{
    net_cmd_hostfwd_add(out.mon(), "tcp::80-:80", nullptr, nullptr);
    EXPECT_EQ(out.take(), "user mode network stack not in use\n");
    ASSERT_EQ(apply("user", ""), 0);
    ASSERT_EQ(apply("user", "vlan=6,name=second"), 0);
    ASSERT_EQ(apply("nic", "vlan=6,name=card6"), 0);
    // A client on the second stack's hub that is no user stack, for the "invalid device specified"
    // case.
    nic_table[0].vc = vlan_client_create_basic(nic_table[0].vlan, "e1000", "card6",
                                               [](NetClient *, const uint8_t *, int s) { return s; },
                                               nullptr, nullptr);
    FakeStack *first = stacks[0], *second = stacks[1];

    net_cmd_hostfwd_add(out.mon(), "tcp::8080-:80", nullptr, nullptr);
    // With three arguments the first is the hub number, which may be hex, and the second the
    // client's name. A lone rule, as above, goes to the first stack. Port 8080 is put on both
    // stacks so that the removal below shows which one it hit.
    net_cmd_hostfwd_add(out.mon(), "0x6", "second", "udp::53-:53");
    net_cmd_hostfwd_add(out.mon(), "6", "second", "tcp::8080-:81");
    EXPECT_EQ(out.take(), "");
    // The first three fail while choosing the stack, so their good rules are never parsed. The
    // last two reach the rule parser, where a null rule shows up as an empty one.
    struct {
        const char *a1, *a2, *a3, *message;
    } errors[] = {
        {"6", "card6", "tcp::1-:1", "invalid device specified\n"},
        {"9", "second", "tcp::1-:1", "unknown VLAN 9\n"},
        {"6", "nobody", "tcp::1-:1", "can't find device nobody on VLAN 6\n"},
        {"6", "second", nullptr, "invalid host forwarding rule ''\n"},
        {"bad", nullptr, nullptr, "invalid host forwarding rule 'bad'\n"},
    };
    for (auto &e : errors) {
        net_cmd_hostfwd_add(out.mon(), e.a1, e.a2, e.a3);
        EXPECT_EQ(out.take(), e.message);
    }

    // Removal with a hub and a name hits that stack, not the first one.
    net_cmd_hostfwd_remove(out.mon(), "6", "second", "tcp::8080");
    EXPECT_EQ(out.take(), "host forwarding rule for tcp::8080 removed\n");
    EXPECT_EQ(first->log, std::vector<std::string>{"tcp 0.0.0.0:8080-0.0.0.0:80"});
    EXPECT_EQ(second->log, std::vector<std::string>{"udp 0.0.0.0:53-0.0.0.0:53"});
    // The udp rule exists on the second stack, but without a hub and name the first one is
    // searched, so it is not found.
    net_cmd_hostfwd_remove(out.mon(), "udp::53", nullptr, nullptr);
    EXPECT_EQ(out.take(), "host forwarding rule for udp::53 not found\n");
    net_cmd_hostfwd_remove(out.mon(), ":127.0.0.1:8080", nullptr, nullptr);
    EXPECT_EQ(out.take(), "host forwarding rule for :127.0.0.1:8080 not found\n");
    net_cmd_hostfwd_remove(out.mon(), "tcp::8080", nullptr, nullptr);
    EXPECT_EQ(out.take(), "host forwarding rule for tcp::8080 removed\n");
    // A removal takes protocol, host address and port, with both colons required and no guest
    // part: "tcp:8080" has one colon too few, and "tcp::" has no port.
    for (const char *bad : {"", "tcp:8080", "sctp::1", "tcp::", "tcp::80x", "tcp:1.2.3:80"}) {
        net_cmd_hostfwd_remove(out.mon(), bad, nullptr, nullptr);
        EXPECT_EQ(out.take(), "invalid format\n") << bad;
    }
    // A null rule gets the format message here, where the add command reports an empty rule.
    net_cmd_hostfwd_remove(out.mon(), "6", "second", nullptr);
    EXPECT_EQ(out.take(), "invalid format\n");
    vlan_client_remove(nic_table[0].vc);
}

}  // namespace
