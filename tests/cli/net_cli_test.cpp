// Network options and monitor commands of the real programs.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;

std::string guest(const char *name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

// Gives the option n times over, so nets(9, "nic") is 18 arguments. This is how the table below
// goes past the limits on NICs and on network clients.
Args nets(int n, const std::string &spec)
{
    Args a;
    for (int i = 0; i < n; i++) {
        a.push_back("-net");
        a.push_back(spec);
    }
    return a;
}

TEST(NetOptions, BadTextsEndTheProgramWithTheirMessage)
{
    // Each case holds only the options that differ; the loop puts the common ones in front. The
    // expected text includes its line ends, and where two messages are listed their order counts.
    struct Case {
        Args args;
        const char *err;   // the whole of standard error
    } cases[] = {
        {{"-net", "nic,macaddr=00:11:22:33:44"}, "vexa: invalid syntax for ethernet address\n"},
        {nets(9, "nic"), "vexa: Too Many NICs\n"},
        {nets(33, "none"), "vexa: too many network clients\n"},
        {{"-net", "user,net=10.0.0.0/3"}, "vexa: Could not initialize device 'user'\n"},
        {{"-net", "user,dhcpstart=10.0.2.2"}, "vexa: Could not initialize device 'user'\n"},
        {{"-net", "user,dns=10.0.3.3"}, "vexa: Could not initialize device 'user'\n"},
        {{"-net", "nic,speed=10"}, "vexa: invalid parameter 'speed' in 'speed=10'\n"},
        {{"-net", "none,vlan=1"}, "vexa: 'none' takes no parameters\n"},
        {{"-net", "tap"}, "vexa: tap: no interface name\n"},
        {{"-net", "hub"}, "vexa: Unknown network device: hub\n"},
        {{"-net", "socket,mcast=10.0.0.1:1234"},
         "vexa: error: specified mcastaddr \"10.0.0.1\" (0x0a000001) does not contain a multicast "
         "address\nvexa: Could not initialize device 'socket'\n"},
        {{"-net", "dump,file=/nonexistent/d.pcap"},
         "-net dump: can't open /nonexistent/d.pcap\nvexa: Could not initialize device 'dump'\n"},
        // The default NIC is bootable but its ROM is the user's to supply.
        {{"-boot", "n"}, "Could not load option rom 'pxe-ne2k_pci.bin'\n"},
        {{"-boot", "cn", "-net", "none"}, "Cannot boot from non-existent NIC\n"},
        // The hub check runs before the machine is built.
        {{"-M", "isapc", "-net", "nic,vlan=1,model=e1000"},
         "Warning: vlan 1 is not connected to host network\n"
         "vexa: Unsupported NIC model: e1000\n"},
    };
    // Both programs must refuse each case in the same words, so a message changed for one of them
    // has to change for the other too.
    for (const char *program : {"vexa-pc64", "vexa-pc32"}) {
        for (const Case &c : cases) {
            Args args = {"-nographic", "-bios", guest("pc_cmos_bios.bin")};
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunResult r = run_program(program_path(program), args, 10.0);
            // Names the program and its arguments in a failure, since all the cases share the same
            // two checks.
            std::string what = std::string(program) + " " + testing::PrintToString(c.args);
            EXPECT_EQ(r.status, 1) << what;
            // Compares from the first byte on, for the length of the expected text. Output in
            // front of the message fails the case, while output after it is accepted.
            EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err) << what;
        }
    }
}

// Asking for the list with model=? counts as success and ends with status 0, though the list goes
// to standard error. An unknown model prints the same list after its own message and ends with
// status 1.
TEST(NetOptions, ModelListing)
{
    RunResult r = run_program(program_path("vexa-pc64"),
                              {"-nographic", "-bios", guest("pc_cmos_bios.bin"), "-net", "nic,model=?"});
    EXPECT_EQ(r.status, 0);
    // After the warning for the NIC's hub, which is checked first.
    EXPECT_NE(r.err.find("vexa: Supported NIC models: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    r = run_program(program_path("vexa-pc64"),
                    {"-nographic", "-bios", guest("pc_cmos_bios.bin"), "-net", "nic,model=nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vexa: Unsupported NIC model: nosuch\nvexa: Supported NIC models: "),
              std::string::npos) << r.err;
}

// Port 0 in the zeroed address makes bind pick an unused port, and getsockname reads back which
// one, in network byte order. Nothing holds the port after close, so the caller should use the
// number at once.
int free_tcp_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Types the lines into a monitor on a TCP port (socat as the client) and
// returns what came back; the last line should end the program.
std::string monitor_session(const Args &extra, const std::string &lines, RunResult *run)
{
    // The port is needed on both sides, in the program's -monitor option and in socat's address,
    // so it is chosen before either starts.
    int port = free_tcp_port();
    Args args = {"-nographic", "-S", "-serial", "null", "-bios", guest("pc_cmos_bios.bin"),
                 "-monitor", "tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The program runs in a thread of its own because this function has to act as its client in
    // the meantime. The lambda holds references to args and to run, so both must live, and *run
    // must not be read, until the join below.
    std::thread vm([&] { *run = run_program(program_path("vexa-pc64"), args, 20.0); });
    std::string dir = make_temp_dir();
    std::string input = dir + "/in.txt";
    // The lines go through a file so that the shell can feed them to socat unchanged, with no
    // quoting. fclose writes them out before socat starts.
    FILE *f = fopen(input.c_str(), "w");
    fputs(lines.c_str(), f);
    fclose(f);
    // socat retries 100 times at 0.1 s, about 10 s, while the program is starting. After the end
    // of the input, -t 3 keeps it reading replies for up to 3 s. Its own errors are merged into
    // the output, so a refused connection shows up in the failure text.
    std::string cmd = "socat -t 3 - TCP:127.0.0.1:" + std::to_string(port) +
                      ",retry=100,interval=0.1 < " + input + " 2>&1";
    std::string out;
    // Reads until the pipe closes, which is when socat has ended. If popen fails, out stays empty
    // and the caller's check for the prompt reports it.
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    // Waits for the program to end, for which the lines should finish with quit. After this *run
    // is complete.
    vm.join();
    return out;
}

// One session runs all the commands, because later ones depend on earlier ones: dump.1 exists only
// between its host_net_add and its host_net_remove. The good and the bad commands are mixed, so
// the session also shows that a refused command leaves the monitor working.
TEST(NetMonitor, CommandsOverTcp)
{
    RunResult run;
    std::string dir = make_temp_dir();
    std::string out = monitor_session({"-net", "dump,file=" + dir + "/a.pcap"},
                                      "set_link dump.0 down\n"
                                      "info network\n"
                                      "set_link dump.0 sideways\n"
                                      "set_link dump.0 up\n"
                                      "host_net_add dump vlan=2,file=" + dir + "/b.pcap\n"
                                      "info network\n"
                                      "host_net_remove 2 dump.1\n"
                                      "info network\n"
                                      "set_link eth9 up\n"
                                      "host_net_add user net=10.0.0.0/3\n"
                                      "host_net_add nic\n"
                                      "host_net_add tap\n"
                                      "host_net_remove 0 eth9\n"
                                      "host_net_remove 3 eth9\n"
                                      "hostfwd_add tcp::2222-:22\n"
                                      "hostfwd_remove 0 user.0\n"
                                      "info network\n"
                                      "info usernet\n"
                                      "quit\n",
                                      &run);
    // Status 0 shows that the program went through the whole list to quit despite the refused
    // commands.
    EXPECT_EQ(run.status, 0) << run.err;
    // Without a prompt there was no session, and the checks below would only repeat that failure.
    ASSERT_NE(out.find("(vexa) "), std::string::npos) << out << run.err;
    // Each message may stand anywhere in the output; their order is not checked. Lines end in
    // \r\n, as the monitor sends them over the connection.
    for (const char *msg : {
             "could not find network device 'eth9'\r\n",
             "Could not initialize device 'user'\r\nadding host network device user failed\r\n",
             "invalid host network device nic\r\n",
             "tap: no interface name\r\nadding host network device tap failed\r\n",
             "can't find device eth9 on VLAN 0\r\n",
             "unknown VLAN 3\r\n",
             "user mode network stack not in use\r\n",
             "invalid format\r\n",
             "invalid link status 'sideways'; only 'up' or 'down' valid\r\n",
         })
        EXPECT_NE(out.find(msg), std::string::npos) << msg << "\nin:\n" << out;
    // Neither dump was given a len, so 65536 in both listings is the default.
    std::string listing = "VLAN 0 devices:\r\n  dump.0: dump to " + dir + "/a.pcap (len=65536)\r\n";
    std::string second = "VLAN 2 devices:\r\n  dump.1: dump to " + dir + "/b.pcap (len=65536)\r\n";
    size_t first = out.find(listing);
    ASSERT_NE(first, std::string::npos) << out;
    // The search starts at the first listing of hub 0, so hub 2 must be listed after it. The
    // position found is then the starting point for the check on the removal.
    size_t added = out.find(second, first);
    ASSERT_NE(added, std::string::npos) << out;
    // After the removal hub 2 is listed empty.
    EXPECT_NE(out.find("VLAN 2 devices:\r\n(vexa) ", added + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("not available"), std::string::npos) << out;
}

}  // namespace
