// The -bt options on both programs: every refusal with its message and exit
// code, and the accepted forms starting a machine that keeps running.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

// One row of bt_cases. OptionsMessagesAndExitCodes gives each text in bt its own -bt option,
// keeping the order, which matters because a device row needs an hci before it to avoid the
// warning about an empty scatternet.
struct BtCase {
    std::vector<std::string> bt;   // -bt texts in order
    int status;                    // 0: still running when stopped
    // Compared with the whole of standard error, so an empty text demands that the program prints
    // nothing there.
    std::string err;
};

// The cast turns a negative n into a huge count, so n must be zero or more.
std::vector<std::string> repeat_bt(const std::string &text, int n)
{
    return std::vector<std::string>((size_t)n, text);
}

// Two limits meet here: nine hci texts pass the option list and fail at the eighth HCI, while
// eleven are refused by the list itself with another message.
const BtCase bt_cases[] = {
    {{"hci", "hci"}, 0, ""},
    {{"hci,null"}, 0, ""},
    {{"hci,vlan=0x10", "hci,vlan=-2", "hci,vlan=010"}, 0, ""},
    {{"hci,host"}, 1, "vexa: bluetooth passthrough not supported (yet)\n"},
    {{"hci,host:hci1"}, 1, "vexa: bluetooth passthrough not supported (yet)\n"},
    {{"hci,vlan=2x"}, 1, "vexa: Unknown bluetooth HCI `hci,vlan=2x'.\n"},
    {{"hci,bogus"}, 1, "vexa: Unknown bluetooth HCI `bogus'.\n"},
    {{"hcix"}, 1, "vexa: bad bluetooth parameter 'hcix'\n"},
    {repeat_bt("hci", 9), 1, "vexa: Too many bluetooth HCIs (max 8).\n"},
    {repeat_bt("hci,null", 9), 1, "vexa: Too many bluetooth HCIs (max 8).\n"},
    {repeat_bt("hci", 11), 1, "vexa: too many bluetooth options\n"},
    {{"vhci,foo"}, 1, "vexa: bad parameter 'foo'\n"},
    {{"vhci,vlan=3z"}, 1, "vexa: bad scatternet '3z'\n"},
    {{"vhcix"}, 1, "vexa: bad bluetooth parameter 'vhcix'\n"},
    {{"device:mouse"}, 1, "vexa: warning: adding a slave device to an empty scatternet 0\n"
                          "vexa: unsupported bluetooth device `mouse'\n"},
    {{"hci", "device:keyboardxyz,vlan=0"}, 1, "vexa: unsupported bluetooth device `keyboardx'\n"},
    {{"device:keyboard"}, 0, "vexa: warning: adding a slave device to an empty scatternet 0\n"},
    {{"hci", "device:keyboard,vlan=0"}, 0, ""},
    {{"device:keyboard,vlan=3q"}, 1, "vexa: unrecognised bluetooth vlan Id\n"},
    {{"radio"}, 1, "vexa: bad bluetooth parameter 'radio'\n"},
};

// A host without the virtual HCI node (as CI's kernel has no Bluetooth).
TEST(BtCliVhci, MissingNodeEndsTheProgram)
{
    // Either node would let an open succeed, and the text expected below needs both to fail.
    if (access("/dev/vhci", F_OK) == 0 || access("/dev/hci_vhci", F_OK) == 0)
        GTEST_SKIP() << "this host has a vhci node";
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        // The plain hci fills scatternet 0, so vlan=1 is still empty and the warning names
        // scatternet 1.
        RunResult r = run_program(program_path(prog), {"-S", "-nographic", "-serial", "null", "-monitor", "null",
                                                       "-net", "none", "-bt", "hci", "-bt", "vhci,vlan=1"});
        EXPECT_EQ(r.status, 255) << prog;
        EXPECT_EQ(r.err, "vexa: warning: adding a VHCI to an empty scatternet 1\n"
                         "vexa: Can't open `/dev/vhci': No such file or directory (2)\n"
                         "vexa: Can't open `/dev/hci_vhci': No such file or directory (2)\n") << prog;
    }
}

class BtCli : public ::testing::TestWithParam<const char *> {};

TEST_P(BtCli, OptionsMessagesAndExitCodes)
{
    for (const BtCase &c : bt_cases) {
        std::vector<std::string> args = {"-S", "-nographic", "-serial", "null", "-monitor", "null", "-net", "none"};
        std::string shown;
        for (const std::string &t : c.bt) {
            args.insert(args.end(), {"-bt", t});
            shown += " -bt " + t;
        }
        SCOPED_TRACE(shown);
        // A refused row ends by itself well within 10 seconds, while an accepted one runs until
        // the limit, so that is kept at 2.
        RunResult r = run_program(program_path(GetParam()), args, c.status ? 10.0 : 2.0);
        // An accepted row must be killed at the limit, which shows as 128 + 9 = 137. An exit with
        // status 0 would fail the check.
        EXPECT_EQ(r.status, c.status ? c.status : 128 + SIGKILL);
        EXPECT_EQ(r.err, c.err);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, BtCli, ::testing::Values("vexa-pc64", "vexa-pc32"));

} // namespace
