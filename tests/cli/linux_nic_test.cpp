// Debian's kernels drive each NIC model with their own drivers: DHCP from the
// user-mode stack, ping to the host, 1 MB over HTTP from a server on the
// host's loopback and over TFTP, each checked by its sha256 in the guest;
// for some, 2 MB sent to a host listener (checked by its sha256 on the host)
// and the link taken down and up from the monitor while the guest watches its
// carrier. Everything runs in a network namespace of its own (root only).
#include "tests/support/guest_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <unistd.h>

namespace {

struct NicCase {
    const char *name;
    const char *program;
    const char *word;
    std::vector<std::string> machine;   // -M and -net options
    const char *driver;                 // vexa.nic= and its options
    bool tftp;
    bool send = false;                  // 2 MB from the guest to a host listener
    const char *link = nullptr;         // client name for set_link
};

// Takes the link of the client named argv[3] down and up from the monitor
// at 127.0.0.1:argv[2], each once the guest's serial output (argv[1]) says
// it is ready for that step.
const char *link_driver_py = R"(import socket, sys, time
serial, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
deadline = time.time() + 90
def wait_for(text):
    while time.time() < deadline:
        try:
            if text in open(serial, errors='replace').read():
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False
if not wait_for('vexa: link test'):
    sys.exit(1)
mon = socket.create_connection(('127.0.0.1', port), timeout=10)
mon.sendall(('set_link %s down\n' % name).encode())
if wait_for('vexa: carrier 0'):
    mon.sendall(('set_link %s up\n' % name).encode())
wait_for('vexa: carrier 1')
time.sleep(0.5)
)";

std::ostream &operator<<(std::ostream &o, const NicCase &c) { return o << c.name; }

class LinuxNic : public ::testing::TestWithParam<NicCase> {};

TEST_P(LinuxNic, DhcpPingHttpAndTftpIntact)
{
    const NicCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::string kernel = guest_file(std::string("vmlinuz-") + c.word);
    std::string initrd = guest_file(std::string("initrd-net-") + c.word + ".img");
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";

    std::string dir = make_temp_dir();
    {
        std::mt19937 gen(1234);
        std::string blob(1 << 20, '\0');
        for (char &ch : blob)
            ch = (char)(gen() & 0xff);
        std::ofstream(dir + "/blob", std::ios::binary) << blob;
    }
    RunResult sum = run_program("/bin/sh", {"-c", "sha256sum " + dir + "/blob"});
    std::string digest = sum.out.substr(0, 64);
    ASSERT_EQ(digest.size(), 64u);

    std::string serial = dir + "/serial.txt";
    std::string append = std::string("console=ttyS0 vexa.port=8080 vexa.file=blob ") + c.driver;
    // Host helpers live only as long as the emulator: the shell ends them.
    std::string helpers;
    if (c.send) {
        helpers += "{ socat -u TCP-LISTEN:8081,bind=127.0.0.1 OPEN:" + dir +
                   "/received,creat,trunc & } && pids=\"$pids $!\" && ";
        append += " vexa.send=8081";
    }
    std::vector<std::string> monitor = {"-monitor", "none"};
    if (c.link) {
        std::ofstream(dir + "/link.py") << link_driver_py;
        helpers += "{ python3 " + dir + "/link.py " + dir + "/serial.txt 8082 " + c.link +
                   " & } && pids=\"$pids $!\" && ";
        append += " vexa.link=1";
        monitor = {"-monitor", "tcp:127.0.0.1:8082,server,nowait"};
    }
    std::string cmd = "ip link set lo up && cd " + dir +
                      " && { python3 -m http.server 8080 --bind 127.0.0.1 >/dev/null 2>&1 & } && pids=$! && " +
                      helpers +
                      "for i in $(seq 50); do python3 -c 'import socket; "
                      "socket.create_connection((\"127.0.0.1\", 8080))' 2>/dev/null && break; "
                      "sleep 0.1; done; \"$@\"; rc=$?; kill $pids 2>/dev/null; exit $rc";
    std::vector<std::string> args = {"-n", "/bin/sh", "-c", cmd, "sh", program_path(c.program),
                                     "-kernel", kernel, "-initrd", initrd, "-append", append,
                                     "-nographic", "-serial", "file:" + serial};
    args.insert(args.end(), monitor.begin(), monitor.end());
    for (const std::string &m : c.machine) {
        std::string a = m;
        size_t at = a.find("DIR");
        if (at != std::string::npos)
            a.replace(at, 3, dir);
        args.push_back(a);
    }
    RunResult r = run_program("/usr/bin/unshare", args, 120.0);
    std::string out = read_file(serial);
    std::string tail = out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find("vexa: address 10.0.2.15/24"), std::string::npos) << tail;
    EXPECT_NE(out.find("vexa: ping ok"), std::string::npos) << tail;
    EXPECT_NE(out.find("vexa: http " + digest), std::string::npos) << tail;
    if (c.tftp) {
        EXPECT_NE(out.find("vexa: tftp " + digest), std::string::npos) << tail;
    }
    if (c.send) {
        RunResult got = run_program("/bin/sh", {"-c", "sha256sum " + dir + "/received"});
        std::string host_digest = got.out.substr(0, 64);
        EXPECT_EQ(host_digest.size(), 64u) << got.err;
        EXPECT_NE(out.find("vexa: sending " + host_digest), std::string::npos) << tail;
        EXPECT_NE(out.find("vexa: sent"), std::string::npos) << tail;
    }
    if (c.link) {
        size_t down = out.find("vexa: carrier 0");
        EXPECT_NE(down, std::string::npos) << tail;
        EXPECT_NE(out.find("vexa: carrier 1", down == std::string::npos ? 0 : down), std::string::npos)
            << tail;
    }
    EXPECT_NE(out.find("VEXA-NET-DONE"), std::string::npos) << tail;
}

INSTANTIATE_TEST_SUITE_P(
    Models, LinuxNic,
    ::testing::Values(
        // No -net option: the default NIC on the user-mode stack.
        NicCase{"DefaultNetworkPc64", "vexa-pc64", "pc64", {}, "vexa.nic=ne2k-pci", false},
        NicCase{"Ne2kPciPc32", "vexa-pc32", "pc32",
                {"-net", "nic,model=ne2k_pci", "-net", "user,tftp=DIR"}, "vexa.nic=ne2k-pci", true},
        NicCase{"Rtl8139Pc64", "vexa-pc64", "pc64",
                {"-net", "nic,model=rtl8139", "-net", "user,tftp=DIR"}, "vexa.nic=8139cp", true},
        NicCase{"E1000Pc64", "vexa-pc64", "pc64",
                {"-net", "nic,model=e1000", "-net", "user,tftp=DIR"}, "vexa.nic=e1000", true, true, "e1000.0"},
        NicCase{"E1000Pc32", "vexa-pc32", "pc32",
                {"-net", "nic,model=e1000", "-net", "user,tftp=DIR"}, "vexa.nic=e1000", true, true},
        NicCase{"I82557bPc32", "vexa-pc32", "pc32",
                {"-net", "nic,model=i82557b", "-net", "user,tftp=DIR"}, "vexa.nic=e100", true, true},
        NicCase{"I82559erPc64", "vexa-pc64", "pc64",
                {"-net", "nic,model=i82559er", "-net", "user,tftp=DIR"}, "vexa.nic=e100", true},
        NicCase{"VirtioPc64", "vexa-pc64", "pc64",
                {"-net", "nic,model=virtio", "-net", "user,tftp=DIR"}, "vexa.nic=virtio_net", true, true,
                "virtio.0"},
        NicCase{"VirtioPc32", "vexa-pc32", "pc32",
                {"-net", "nic,model=virtio", "-net", "user,tftp=DIR"}, "vexa.nic=virtio_net", true},
        NicCase{"PcnetPc32", "vexa-pc32", "pc32",
                {"-net", "nic,model=pcnet", "-net", "user,tftp=DIR"}, "vexa.nic=pcnet32", true},
        NicCase{"Ne2kIsaPc32", "vexa-pc32", "pc32",
                {"-M", "isapc", "-no-reboot", "-net", "nic,model=ne2k_isa", "-net", "user,tftp=DIR"},
                "vexa.nic=ne vexa.io=0x300 vexa.irq=9 vexa.end=reboot", true}),
    [](const ::testing::TestParamInfo<NicCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The largest pings a guest can send, 65507 bytes of data in a 65535-byte
// datagram, leave Debian's Linux in fragments and are answered by the
// user-mode stack's gateway on both programs; so is one of 65480.
TEST(LinuxUserNet, LargestPingsToTheGatewayAreAnswered)
{
    for (const char *word : {"pc32", "pc64"}) {
        SCOPED_TRACE(word);
        std::string kernel = guest_file(std::string("vmlinuz-") + word);
        std::string initrd = guest_file(std::string("initrd-net-") + word + ".img");
        ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
        std::string serial = make_temp_dir() + "/serial.txt";
        std::string init =
            "/bin/busybox --install -s /bin; mkdir -p /proc /sys /dev; mount -t proc p /proc; "
            "mount -t sysfs s /sys; mount -t devtmpfs d /dev; insmod /nic/e1000.ko; ip link set eth0 up; "
            "ip addr add 10.0.2.15/24 dev eth0; ping -c 1 -W 5 10.0.2.2; "
            "for n in 65480 65507; do ping -c 2 -W 10 -s $n 10.0.2.2 | grep -q ' 2 packets received' "
            "&& echo vexa: ping $n ok; done; echo VEXA-PINGS-DONE; poweroff -f";
        RunResult r = run_program(program_path(std::string("vexa-") + word),
                                  {"-kernel", kernel, "-initrd", initrd, "-m", "128", "-append",
                                   "console=ttyS0 quiet rdinit=/bin/busybox -- sh -c \"" + init + "\"",
                                   "-net", "nic,model=e1000", "-net", "user", "-nographic", "-serial",
                                   "file:" + serial, "-monitor", "none"},
                                  120.0);
        std::string out = read_file(serial);
        std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
        EXPECT_NE(out.find("VEXA-PINGS-DONE"), std::string::npos) << tail << r.err;
        EXPECT_NE(out.find("vexa: ping 65480 ok"), std::string::npos) << tail;
        EXPECT_NE(out.find("vexa: ping 65507 ok"), std::string::npos) << tail;
    }
}

// The default NIC on a TAP interface of a fresh namespace: the guest pings the
// host's address on it, and tcpdump there sees the echo requests come from
// the card's MAC.
TEST(LinuxNicTap, GuestPingsTheHostThroughTap)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun";
    std::string kernel = guest_file("vmlinuz-pc64"), initrd = guest_file("initrd-net-pc64.img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir();
    std::string serial = dir + "/serial.txt", dump = dir + "/td.out";
    std::string cmd =
        "ip link set lo up; \"$@\" & vm=$!; "
        "for i in $(seq 100); do ip link show tap0 >/dev/null 2>&1 && break; sleep 0.05; done; "
        "ip addr add 10.0.3.1/24 dev tap0 && ip link set tap0 up; "
        "timeout 60 tcpdump -i tap0 -e -nn -c 3 icmp and icmp[icmptype] = icmp-echo > " + dump +
        " 2>/dev/null & td=$!; wait $vm; rc=$?; kill $td 2>/dev/null; wait $td; exit $rc";
    RunResult r = run_program(
        "/usr/bin/unshare",
        {"-n", "/bin/sh", "-c", cmd, "sh", program_path("vexa-pc64"), "-kernel", kernel, "-initrd",
         initrd, "-append", "console=ttyS0 vexa.nic=ne2k-pci vexa.ip=10.0.3.15 vexa.peer=10.0.3.1",
         "-net", "nic", "-net", "tap,ifname=tap0", "-nographic", "-serial", "file:" + serial,
         "-monitor", "none"},
        120.0);
    std::string out = read_file(serial), seen = read_file(dump);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find("vexa: ping ok"), std::string::npos)
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(seen.find("52:54:00:12:34:56 > "), std::string::npos) << seen;
    EXPECT_NE(seen.find("10.0.3.15 > 10.0.3.1: ICMP echo request"), std::string::npos) << seen;
}

}  // namespace

namespace {

// Debian's iPXE with its own drivers for the card (82540em, eepro100,
// virtio-net): its DHCP exchange with the user-mode stack, read by tshark
// from a dump of the hub, has the card's request and the stack's
// acknowledgement, so frames went both ways. In a namespace of its own.
class IpxeNic : public ::testing::TestWithParam<const char *> {};

TEST_P(IpxeNic, DhcpRequestAndAcknowledge)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::string lkrn = guest_file("ipxe.lkrn");
    ASSERT_EQ(access(lkrn.c_str(), R_OK), 0) << lkrn << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir(), dump = dir + "/hub.pcap";
    // iPXE keeps trying to boot: stop the machine once the lease is seen.
    std::string acked = "tshark -r " + dump + " -Y 'dhcp.option.dhcp == 5' 2>/dev/null | grep -q .";
    std::string cmd = "ip link set lo up; \"$@\" >/dev/null 2>&1 & vm=$!; "
                      "for i in $(seq 60); do sleep 0.5; " + acked + " && break; done; "
                      "kill $vm; wait $vm; exit 0";
    RunResult r = run_program("/usr/bin/unshare",
                              {"-n", "/bin/sh", "-c", cmd, "sh", program_path("vexa-pc64"), "-kernel", lkrn,
                               "-nographic", "-monitor", "none", "-net", std::string("nic,model=") + GetParam(),
                               "-net", "user", "-net", "dump,file=" + dump},
                              60.0);
    EXPECT_EQ(r.status, 0) << r.err;
    RunResult fields = run_program(
        "/bin/sh", {"-c", "tshark -r " + dump + " -Y dhcp -T fields -e eth.src -e dhcp.option.dhcp 2>/dev/null"});
    EXPECT_NE(fields.out.find("52:54:00:12:34:56\t3"), std::string::npos) << fields.out;   // request
    EXPECT_NE(fields.out.find("\t5"), std::string::npos) << fields.out;                    // ack
}

INSTANTIATE_TEST_SUITE_P(Cards, IpxeNic, ::testing::Values("e1000", "i82559er", "virtio"));

}  // namespace
