// The user-mode stack of the real program as a guest sees it: a TAP client
// on its hub is moved into a second network namespace that plays the guest,
// whose busybox, curl and nc use DHCP, ping, HTTP to a server on the host's
// 127.0.0.1, TFTP and a host forward. Everything runs in namespaces the
// test makes.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string, so a step that wrote no result shows up
// as a failed comparison and not as an exception.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string busybox() { return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/pkg-busybox-amd64/bin/busybox"; }

// Fills *why only when it returns false, and the callers hand that text to GTEST_SKIP, so a
// machine that cannot host the rig skips the test instead of failing it.
bool rig_usable(std::string *why)
{
    if (access(busybox().c_str(), X_OK) != 0) {
        *why = "no fetched busybox";
        return false;
    }
    // Making a namespace is tried for real, with /bin/true as its only process, because that
    // answers whether the caller has the privilege; access() returns non-zero when /dev/net/tun
    // cannot be both read and written.
    if (run_program("/usr/bin/unshare", {"-n", "/bin/true"}).status != 0 || access("/dev/net/tun", R_OK | W_OK)) {
        *why = "no network namespaces or TAP here (needs root)";
        return false;
    }
    return true;
}

// The rig: in namespace H (this script's) the program runs with
// "-net user,USER_OPTS -net tap,ifname=tap0"; tap0 moves to namespace G,
// where g runs commands and the guest has leased its address. SETUP runs
// before the program starts, BODY after the lease.
RunResult run_rig(const std::string &dir, const std::string &user_opts, const std::string &setup,
                  const std::string &body)
{
    // There is set -u but no set -e, so a failed command does not end the script; the checks leave
    // their outcome in files for the test to compare. SETUP comes before the program's command
    // line, so a shell variable it assigns can be used in USER_OPTS. The sleep process keeps
    // namespace G alive, and the 0.2 s pause lets unshare enter it before tap0 is moved there by
    // pid. tap0 is awaited for up to 100 * 0.05 = 5 s. The quoted 'E' leaves $ip and the rest for
    // udhcpc to supply when it runs dhcp.sh.
    std::string script =
        "set -u\ncd " + dir + "\n"
        "VEXA=" + program_path("vexa-pc64") + "\n"
        "BIOS=" + std::string(VEXA_GUEST_DIR) + "/pc_cmos_bios.bin\n"
        "BB=" + busybox() + "\n"
        "port() { python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'; }\n"
        "mon() { printf '%s\\n' \"$2\" | timeout 10 socat -t 0.5 - TCP:127.0.0.1:$1,retry=100,interval=0.05; }\n"
        "listening() { for i in $(seq 100); do socat -u /dev/null TCP:127.0.0.1:$1 2>/dev/null && return; sleep 0.1; done; }\n"
        "ip link set lo up\n"
        "M=$(port)\n" + setup +
        "\"$VEXA\" -nographic -S -serial null -bios \"$BIOS\" -net user," + user_opts +
        " -net tap,ifname=tap0 -net dump,file=u.pcap -monitor tcp:127.0.0.1:$M,server,nowait > vm.out 2>&1 &\n"
        "for i in $(seq 100); do ip link show tap0 > /dev/null 2>&1 && break; sleep 0.05; done\n"
        "unshare -n sleep 40 & G=$!\n"
        "sleep 0.2\n"
        "ip link set tap0 netns $G\n"
        "g() { nsenter -t $G -n \"$@\"; }\n"
        "g ip link set lo up; g ip link set tap0 up\n"
        "cat > dhcp.sh <<'E'\n#!/bin/sh\n"
        "[ \"$1\" = bound ] || exit 0\n"
        "ip addr add $ip/$mask dev $interface; ip route add default via $router\n"
        "echo \"$ip $router $dns $lease $hostname\" > lease.txt\nE\n"
        "chmod +x dhcp.sh\n"
        "g timeout 10 $BB udhcpc -i tap0 -n -q -f -s ./dhcp.sh > udhcpc.log 2>&1\n" + body +
        "mon $M quit > /dev/null\n"
        "kill $G $(jobs -p) 2>/dev/null; wait\n";
    std::ofstream(dir + "/run.sh") << script;
    return run_program("/usr/bin/unshare", {"-n", "/bin/bash", dir + "/run.sh"}, 120.0);
}

TEST(UserNetRig, GuestToolsThroughTheStack)
{
    std::string bb = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/pkg-busybox-amd64/bin/busybox";
    if (access(bb.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no fetched busybox";
    if (run_program("/usr/bin/unshare", {"-n", "/bin/true"}).status != 0 || access("/dev/net/tun", R_OK | W_OK))
        GTEST_SKIP() << "no network namespaces or TAP here (needs root)";
    std::string dir = make_temp_dir();
    // The TFTP sizes sit around the protocol's 512-byte block: 511 bytes end in a short block,
    // while 512 and 1024 need an empty block to mark the end. got.f$n is created first so that cmp
    // has a file even if an empty transfer writes none. The 3000-byte ping exceeds a 1500-byte
    // frame payload and has to be fragmented. --path-as-is keeps curl from folding /../f0 into
    // /f0, which exists. wait $SO makes sure that the upload has been written out before cmp reads
    // it.
    std::string script =
        "set -u\ncd " + dir + "\n"
        "VEXA=" + program_path("vexa-pc64") + "\n"
        "BIOS=" + std::string(VEXA_GUEST_DIR) + "/pc_cmos_bios.bin\n"
        "BB=" + bb + "\n"
        "port() { python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'; }\n"
        "mon() { printf '%s\\n' \"$2\" | timeout 10 socat -t 0.5 - TCP:127.0.0.1:$1,retry=100,interval=0.05; }\n"
        "ip link set lo up\n"
        "HP=$(port); FP=$(port); M=$(port)\n"
        "mkdir www tftp sub\n"
        "head -c 3000000 /dev/urandom > www/big\n"
        "for n in 0 511 512 1024; do head -c $n /dev/urandom > tftp/f$n; done\n"
        "python3 -m http.server $HP --bind 127.0.0.1 --directory www > http.log 2>&1 & HTTP=$!\n"
        "\"$VEXA\" -nographic -S -serial null -bios \"$BIOS\" "
        "-net user,tftp=" + dir + "/tftp,hostname=g1,hostfwd=tcp:127.0.0.1:$FP-:22 "
        "-net tap,ifname=tap0 -net dump,file=u.pcap -monitor tcp:127.0.0.1:$M,server,nowait > vm.out 2>&1 &\n"
        "for i in $(seq 100); do ip link show tap0 > /dev/null 2>&1 && break; sleep 0.05; done\n"
        "unshare -n sleep 30 & G=$!\n"
        "sleep 0.2\n"
        "ip link set tap0 netns $G\n"
        "g() { nsenter -t $G -n \"$@\"; }\n"
        "g ip link set lo up; g ip link set tap0 up\n"
        "cat > dhcp.sh <<'E'\n#!/bin/sh\n"
        "[ \"$1\" = bound ] || exit 0\n"
        "ip addr add $ip/$mask dev $interface; ip route add default via $router\n"
        "echo \"$ip $router $dns $lease $hostname\" > lease.txt\nE\n"
        "chmod +x dhcp.sh\n"
        "g timeout 10 $BB udhcpc -i tap0 -n -q -f -s ./dhcp.sh > udhcpc.log 2>&1\n"
        "g timeout 10 $BB ping -c 3 -W 2 10.0.2.2 > /dev/null 2>&1; echo ping=$? >> r.txt\n"
        "g timeout 10 $BB ping -c 2 -W 2 -s 3000 10.0.2.2 > /dev/null 2>&1; echo ping3000=$? >> r.txt\n"
        "g timeout 20 curl -s -o got.big http://10.0.2.2:$HP/big; cmp -s got.big www/big; echo http=$? >> r.txt\n"
        "for n in 0 511 512 1024; do\n"
        "  : > got.f$n; g timeout 10 curl -s -o got.f$n tftp://10.0.2.2/f$n; cmp -s got.f$n tftp/f$n; echo tftp$n=$? >> r.txt\n"
        "done\n"
        "g timeout 10 curl -s --path-as-is -o /dev/null tftp://10.0.2.2/../f0; echo tftpdotdot=$? >> r.txt\n"
        "UP=$(port); socat -u TCP-LISTEN:$UP,bind=127.0.0.1 OPEN:up.out,creat & SO=$!\n"
        "sleep 0.2; g timeout 20 $BB nc -w 2 10.0.2.2 $UP < www/big; wait $SO; cmp -s up.out www/big; echo upload=$? >> r.txt\n"
        "g sh -c \"echo reply | timeout 10 $BB nc -l -p 22 > fwd.in\" & NC=$!\n"
        "sleep 0.3\n"
        "printf hello | timeout 10 socat -t 3 - TCP:127.0.0.1:$FP > fwd.out\n"
        "wait $NC\n"
        "mon $M 'info usernet' > usernet.txt\n"
        "mon $M quit > /dev/null\n"
        "kill $HTTP $G 2>/dev/null; wait\n";
    std::ofstream(dir + "/run.sh") << script;
    RunResult r = run_program("/usr/bin/unshare", {"-n", "/bin/bash", dir + "/run.sh"}, 120.0);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string lease = read_file(dir + "/lease.txt");
    // The fields are in the order dhcp.sh echoes them: address, router, DNS server, lease time in
    // seconds (86400 is one day) and the name set with hostname=g1.
    EXPECT_EQ(lease, "10.0.2.15 10.0.2.2 10.0.2.3 86400 g1\n") << read_file(dir + "/udhcpc.log");
    // 69 is curl's exit status for a TFTP access violation, so the path that climbs out of the
    // directory must be refused; a file reported as missing would give 68.
    EXPECT_EQ(read_file(dir + "/r.txt"),
              "ping=0\nping3000=0\nhttp=0\ntftp0=0\ntftp511=0\ntftp512=0\ntftp1024=0\ntftpdotdot=69\nupload=0\n")
        << read_file(dir + "/vm.out");
    EXPECT_EQ(read_file(dir + "/fwd.in"), "hello");
    EXPECT_EQ(read_file(dir + "/fwd.out"), "reply\n");
    EXPECT_NE(read_file(dir + "/usernet.txt").find("TCP[HOST_FORWARD]"), std::string::npos)
        << read_file(dir + "/usernet.txt");
}

}  // namespace

namespace {

TEST(UserNetRig, RestrictedGuestKeepsItsForwards)
{
    std::string why;
    if (!rig_usable(&why))
        GTEST_SKIP() << why;
    std::string dir = make_temp_dir();
    // $GP is left as text here; the shell fills it in when it starts the program, after SETUP has
    // chosen the port and started the listener. The forward to guest port 23 is added and removed
    // through the monitor while the program runs, and a connection made after the removal must
    // fail with socat's status 1.
    RunResult r = run_rig(dir, "restrict=y,guestfwd=tcp:10.0.2.100:5555-tcp:127.0.0.1:$GP",
        "GP=$(port)\n"
        "socat -u TCP-LISTEN:$GP,bind=127.0.0.1 OPEN:gfwd.in,creat & \n"
        "sleep 0.3\n",
        // Run-time host forward, under restrict=y.
        "P2=$(port)\n"
        "mon $M \"hostfwd_add tcp:127.0.0.1:$P2-:23\" > add.txt\n"
        "g sh -c \"echo second | timeout 10 $BB nc -l -p 23 > fwd.in\" & NC=$!\n"
        "sleep 0.3\n"
        "printf again | timeout 10 socat -t 3 - TCP:127.0.0.1:$P2 > fwd.out\n"
        "wait $NC\n"
        "mon $M \"hostfwd_remove tcp:127.0.0.1:$P2\" | tr -d '\\r' | grep 'host forwarding' > rm.txt\n"
        "socat -u /dev/null TCP:127.0.0.1:$P2 2>/dev/null; echo refused=$? > r.txt\n"
        // The guest reaches the device's peer, but not the host.
        "printf 'to device' | g timeout 5 $BB nc -w 2 10.0.2.100 5555\n"
        "sleep 0.3\n"
        "g timeout 3 $BB nc -w 1 10.0.2.2 $GP < /dev/null > /dev/null 2>&1; echo host=$? >> r.txt\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Restricted leases name no router and no DNS server.
    EXPECT_EQ(read_file(dir + "/lease.txt"), "10.0.2.15   86400 \n");
    EXPECT_EQ(read_file(dir + "/fwd.in"), "again");
    EXPECT_EQ(read_file(dir + "/fwd.out"), "second\n");
    EXPECT_NE(read_file(dir + "/rm.txt").find("removed"), std::string::npos) << read_file(dir + "/rm.txt");
    EXPECT_EQ(read_file(dir + "/gfwd.in"), "to device");
    std::string res = read_file(dir + "/r.txt");
    EXPECT_NE(res.find("refused=1"), std::string::npos) << res;
    EXPECT_EQ(res.find("host=0"), std::string::npos) << res;
}

TEST(UserNetRig, FtpPassiveAndActive)
{
    std::string why;
    if (!rig_usable(&why))
        GTEST_SKIP() << why;
    if (access("/usr/bin/lftp", X_OK) != 0 || run_program("/usr/bin/python3", {"-c", "import pyftpdlib"}).status != 0)
        GTEST_SKIP() << "needs lftp and python3-pyftpdlib";
    std::string dir = make_temp_dir();
    // The server takes port 21 because the guest's URL names none, and listening polls that port
    // so that lftp does not start before it accepts connections.
    RunResult r = run_rig(dir, "hostname=g1",
        "mkdir ftp; head -c 200000 /dev/urandom > ftp/f\n"
        "/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p 21 -d ftp > ftpd.log 2>&1 &\n"
        "listening 21\n",
        "for mode in on off; do\n"
        "  g timeout 20 lftp -c \"set ftp:passive-mode $mode; set net:max-retries 1; open ftp://10.0.2.2; get f -o got.$mode\" > lftp.$mode 2>&1\n"
        "  cmp -s got.$mode ftp/f; echo $mode=$? >> r.txt\n"
        "done\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/r.txt"), "on=0\noff=0\n")
        << read_file(dir + "/lftp.on") << read_file(dir + "/lftp.off") << read_file(dir + "/ftpd.log");
}

}  // namespace
