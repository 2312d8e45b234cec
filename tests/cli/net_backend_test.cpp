// The network back-ends of the real programs with real peers: socket links
// fed by socat and python3, pcap dumps read back with capinfos and tshark,
// multicast and TAP inside a network namespace the test makes.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// VEXA_GUEST_DIR has to be a string literal given at build time. Wrapping it in std::string first
// makes the two + operators join strings instead of adding pointers.
std::string guest(const char *name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

// Binary mode and the stream buffer bring back NUL bytes and line ends untouched, which
// pcap_frames needs. A file that cannot be opened yields an empty string, so a dump that was never
// written shows up as a failed comparison.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The text goes out by its length, so frames with NUL bytes in
// them arrive whole. The stream is closed on return, before a script can open the file.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Frames of the fixture: sizes and a byte pattern of each.
const std::vector<int> frame_sizes = {60, 1514, 100, 4096, 42};

// Byte k is (k * 13 + i) mod 256, so frame(1) begins 1, 14, 27. The first byte equals i, which
// makes frames in the wrong order differ at once. 13 is odd, so no value repeats within 256 bytes
// and a shifted or lost piece shows up. i must be an index into frame_sizes; it is not checked.
std::string frame(int i)
{
    std::string f((size_t)frame_sizes[i], '\0');
    for (size_t k = 0; k < f.size(); k++)
        f[k] = (char)(k * 13 + i);
    return f;
}

// Builds what travels on a socket link: the frame's length in four bytes, highest first, then the
// frame. For 1514 bytes, which is 0x05EA, the prefix is 00 00 05 EA. The braces build the prefix
// from four characters, so its zero bytes are kept and do not end the string.
std::string prefixed(const std::string &f)
{
    uint32_t n = (uint32_t)f.size();
    return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} + f;
}

// The bash prelude of every script: the program, a free-port finder, a
// monitor client and a way to wait for a file to reach a size.
std::string prelude()
{
    // Each helper allows for slow starts. port lets the kernel pick a number and gives it up when
    // python exits, so scripts use it soon after. mon retries its connection for about 5 s.
    // waitsize polls 200 times at 0.05 s, about 10 s, counts a missing file as 0 bytes and returns
    // 1 if the size is never reached. vm runs the program in the background, so a script must tell
    // it to quit and then wait for it.
    return "set -u\n"
           "VEXA=" + program_path("vexa-pc64") + "\n"
           "BIOS=" + guest("pc_cmos_bios.bin") + "\n"
           "port() { python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
           "print(s.getsockname()[1])'; }\n"
           "mon() { printf '%s\\n' \"$2\" | timeout 10 socat -t 0.5 - "
           "TCP:127.0.0.1:$1,retry=100,interval=0.05; }\n"
           "waitsize() { for i in $(seq 200); do [ $(stat -c %s \"$1\" 2>/dev/null || echo 0) -ge $2 ] "
           "&& return 0; sleep 0.05; done; return 1; }\n"
           "vm() { \"$VEXA\" -nographic -S -serial null -bios \"$BIOS\" \"$@\" & }\n";
}

// The script is saved as run.sh in the test's directory, with the prelude in front. A bare wait in
// bash returns 0 whatever the programs returned, so scripts echo words such as "short" when
// something goes wrong and the tests search the output for them. With in_namespace, unshare gives
// bash an empty network of its own, where even the loopback interface is still down.
RunResult bash(const std::string &dir, const std::string &script, bool in_namespace = false)
{
    write_file(dir + "/run.sh", prelude() + script);
    if (in_namespace)
        return run_program("/usr/bin/unshare", {"-n", "/bin/bash", dir + "/run.sh"}, 60.0);
    return run_program("/bin/bash", {dir + "/run.sh"}, 60.0);
}

// "frame.len frame.cap_len" per record.
std::vector<std::pair<int, int>> pcap_lengths(const std::string &file)
{
    // tshark prints one line per record with the two numbers separated by a tab, which >> skips.
    // Reading stops at the first thing that is not a number, so a failed run gives an empty vector
    // and the comparison in the test fails.
    RunResult r = run_program("/usr/bin/tshark", {"-r", file, "-T", "fields", "-e", "frame.len",
                                                  "-e", "frame.cap_len"});
    std::vector<std::pair<int, int>> v;
    std::istringstream in(r.out);
    int a, b;
    while (in >> a >> b)
        v.emplace_back(a, b);
    return v;
}

std::string capinfos(const std::string &file)
{
    // -c prints the number of packets and -E the encapsulation, the two facts ListenerIntoDump
    // looks for.
    return run_program("/usr/bin/capinfos", {"-c", "-E", file}).out;
}

// Frame bytes of a pcap file (records in order).
std::vector<std::string> pcap_frames(const std::string &file)
{
    std::string b = read_file(file);
    std::vector<std::string> v;
    // A pcap file has a 24-byte header, then per record 16 bytes of header with the captured
    // length at offset 8, then the data. A first frame of 60 bytes lies at 40 to 99 and the next
    // record starts at 100. The length is copied in the host's byte order. An incomplete record
    // header ends the loop, and a record cut off in its data comes back short, since substr stops
    // at the end.
    for (size_t at = 24; at + 16 <= b.size();) {
        uint32_t caplen;
        memcpy(&caplen, b.data() + at + 8, 4);
        v.push_back(b.substr(at + 16, caplen));
        at += 16 + caplen;
    }
    return v;
}

// googletest makes a new object for each test, so each one gets its own directory and can use
// plain file names such as a.pcap. SetUp leaves frames.bin there, the five frames back to back as
// one link stream, which socat can send to a listening program as it is.
class NetBackendCli : public ::testing::Test {
protected:
    std::string dir = make_temp_dir();
    void SetUp() override
    {
        std::string all;
        // The stream comes to 5832 bytes: 5812 of frames and five prefixes of 4.
        for (size_t i = 0; i < frame_sizes.size(); i++)
            all += prefixed(frame((int)i));
        write_file(dir + "/frames.bin", all);
        // One frame whose length prefix arrives in two pieces.
        write_file(dir + "/split.py",
                   "import socket, sys, time\n"
                   "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                   "data = open(sys.argv[2], 'rb').read()\n"
                   "s.sendall(data[:2]); time.sleep(0.2); s.sendall(data[2:]); time.sleep(0.2)\n");
    }
};

// Runs the same traffic twice, once with room for whole frames and once with records cut at 64
// bytes. Each round sends the five fixture frames over one connection and frame 1 again over a
// second one, so six records are expected.
TEST_F(NetBackendCli, ListenerIntoDump)
{
    write_file(dir + "/one.bin", prefixed(frame(1)));
    // The old file is smaller than the 7446 bytes the first round waits for, so waitsize cannot be
    // satisfied by the stale contents.
    write_file(dir + "/d.pcap", std::string(5000, 'J'));   // replaced, not appended to
    // Each item is a length limit and the dump size to wait for. Whole: 24 + 6 * 16 + 5812 + 1514
    // = 7446. Cut at 64: the data shrinks to 60 + 64 + 64 + 64 + 42 + 64 = 358, which gives 478.
    // socat goes first because it retries until the program listens; split.py connects only once
    // and needs the listener to be up.
    RunResult r = bash(dir, "cd " + dir + "\n"
                       "for c in 65536:7446 64:478; do\n"
                       "  len=${c%:*}; size=${c#*:}\n"
                       "  P=$(port); M=$(port); f=d$len.pcap; [ $len = 65536 ] && f=d.pcap\n"
                       "  vm -net socket,listen=127.0.0.1:$P -net dump,file=$f,len=$len "
                       "-monitor tcp:127.0.0.1:$M,server,nowait\n"
                       "  socat -u FILE:frames.bin TCP:127.0.0.1:$P,retry=100,interval=0.05\n"
                       "  python3 split.py $P one.bin\n"
                       "  waitsize $f $size || echo short dump $f\n"
                       "  sleep 0.2; mon $M quit > /dev/null; wait\n"
                       "done\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("short dump"), std::string::npos) << r.out;

    std::string info = capinfos(dir + "/d.pcap");
    EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of packets:   6"), std::string::npos) << info;
    std::vector<std::pair<int, int>> whole, cut;
    for (int n : frame_sizes) {
        whole.emplace_back(n, n);
        // The cut dump still records the original length beside the captured one: 1514 becomes the
        // pair 1514 and 64, while 42 is below the limit and stays 42 and 42.
        cut.emplace_back(n, n < 64 ? n : 64);
    }
    // The sixth record is the frame split.py sent, after the fixture's five.
    whole.emplace_back(1514, 1514);
    cut.emplace_back(1514, 64);
    EXPECT_EQ(pcap_lengths(dir + "/d.pcap"), whole);
    EXPECT_EQ(pcap_lengths(dir + "/d64.pcap"), cut);
    std::vector<std::string> got = pcap_frames(dir + "/d.pcap");
    // Stops here on a wrong count, because the loop below indexes got without checking.
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < frame_sizes.size(); i++)
        EXPECT_EQ(got[i], frame((int)i)) << i;
}

// Two processes joined by a connect/listen link: frames fed into one show up
// in the other's dump; a bad length, a peer that stops reading and one that
// vanishes cost only their own links.
TEST_F(NetBackendCli, TwoProcessesAndBadPeers)
{
    // The prefix says 0x1001, or 4097 bytes, one more than the fixture's largest frame, which has
    // to pass. The explicit length of 4 is needed because the literal starts with a NUL and would
    // otherwise give an empty string.
    write_file(dir + "/bad.bin", std::string("\x00\x00\x10\x01", 4) + std::string(5000, 'x'));
    // Connects with a small receive buffer and never reads, so data sent to it soon backs up. The
    // file named by the second argument appears only after the connection is made, which tells the
    // script when the flood may start.
    write_file(dir + "/stall.py",
               "import socket, sys, time\n"
               "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
               "open(sys.argv[2], 'w').close(); time.sleep(8)\n");
    // Lingering switched on with a time of 0 makes close reset the connection instead of ending it
    // in the normal way.
    write_file(dir + "/vanish.py",
               "import socket, sys, struct\n"
               "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
               "s.close()\n");
    // Enough traffic to fill a peer that reads nothing.
    std::string flood;
    // 3000 frames of 1500 bytes, each 1504 on the link and 1516 in the dump.
    for (int i = 0; i < 3000; i++)
        flood += prefixed(std::string(1500, (char)i));
    write_file(dir + "/flood.bin", flood);
    // The fixture travels from socat to the second program, over the link to the first and into
    // a.pcap. The pause of 0.3 s lets the first program listen before the second connects. The
    // script waits for 5916 bytes before it brings in the bad peers, so the fixture holds the
    // first five records. The flood enters the first program directly, and info network is asked
    // while the programs still run.
    RunResult r = bash(dir, "cd " + dir + "\n"
                       "PA=$(port); MA=$(port); PB=$(port); MB=$(port)\n"
                       "vm -net socket,listen=127.0.0.1:$PA -net dump,file=a.pcap "
                       "-monitor tcp:127.0.0.1:$MA,server,nowait 2> a.err\n"
                       "sleep 0.3\n"
                       "vm -net socket,connect=127.0.0.1:$PA -net socket,listen=127.0.0.1:$PB "
                       "-monitor tcp:127.0.0.1:$MB,server,nowait 2> b.err\n"
                       "socat -u FILE:frames.bin TCP:127.0.0.1:$PB,retry=100,interval=0.05\n"
                       "waitsize a.pcap $((24 + 5 * 16 + 60 + 1514 + 100 + 4096 + 42)) || echo short\n"
                       "socat -u FILE:bad.bin TCP:127.0.0.1:$PA\n"
                       "python3 vanish.py $PA\n"
                       "python3 stall.py $PA ready & S=$!\n"
                       "while [ ! -e ready ]; do sleep 0.05; done\n"
                       "timeout 20 socat -u FILE:flood.bin TCP:127.0.0.1:$PA\n"
                       "waitsize a.pcap $((24 + 5 * 16 + 5812 + 3000 * 1516)) || echo short flood\n"
                       "mon $MA 'info network' > a.net\n"
                       "kill $S; mon $MB quit > /dev/null; mon $MA quit > /dev/null; wait\n"
                       "echo done\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Matches both "short" and "short flood", so either wait that ran out fails the test.
    EXPECT_EQ(r.out.find("short"), std::string::npos) << r.out;
    std::vector<std::string> got = pcap_frames(dir + "/a.pcap");
    // At least five frames are needed for the loop to index safely. The exact count is checked
    // after it, so a wrong total still shows whether the fixture came through.
    ASSERT_GE(got.size(), frame_sizes.size());
    for (size_t i = 0; i < frame_sizes.size(); i++)
        EXPECT_EQ(got[i], frame((int)i)) << i;
    // The flood went on reaching the dump while the stalled peer's link gave up.
    EXPECT_EQ(got.size(), frame_sizes.size() + 3000);

    // The oversized prefix was sent to the first program, so the message is expected in that
    // program's standard error.
    EXPECT_NE(read_file(dir + "/a.err").find("serious error: oversized packet received,"
                                             "connection terminated.\n"), std::string::npos);
    std::string net = read_file(dir + "/a.net");
    EXPECT_NE(net.find("VLAN 0 devices:"), std::string::npos) << net;
    // The check stops at the colon because the peer's port is chosen by the kernel and differs
    // from run to run.
    EXPECT_NE(net.find("socket: connection from 127.0.0.1:"), std::string::npos) << net;
    EXPECT_NE(net.find("dump to a.pcap (len=65536)"), std::string::npos) << net;
}

// fd=3: a launcher hands over one end of a socketpair.
TEST_F(NetBackendCli, PassedDescriptor)
{
    // The three extra descriptors take the lowest free numbers, 3 among them, so neither end of
    // the pair can be 3. Otherwise dup2 onto 3 could close the launcher's own end. pass_fds then
    // keeps 3 open in the program. The frame is held back until the peer has made its ready file,
    // because a frame sent earlier would have no listener connection to go to.
    write_file(dir + "/launch.py",
               "import os, socket, struct, subprocess, sys, time\n"
               "held = [os.open('/dev/null', os.O_RDONLY) for _ in range(3)]   # keeps 3 free of the pair\n"
               "a, b = socket.socketpair()\n"
               "os.dup2(b.fileno(), 3)\n"
               "vm = subprocess.Popen(sys.argv[1:], pass_fds=(3,))\n"
               "b.close()\n"
               "for _ in range(200):   # until the peer is connected\n"
               "    if os.path.exists('ready'): break\n"
               "    time.sleep(0.05)\n"
               "time.sleep(0.5)\n"
               "a.sendall(struct.pack('>I', 5) + b'hello')\n"
               "a.settimeout(10)\n"
               "got = b''\n"
               "while len(got) < 4 + 7:\n"
               "    got += a.recv(100)\n"
               "print('got', got[4:].decode())\n"
               "vm.terminate(); vm.wait()\n");
    // The launcher's frame reaches the listener's peer (connected by then),
    // whose answer comes back through the descriptor.
    write_file(dir + "/peer.py",
               "import socket, struct, sys, time\n"
               "for _ in range(200):   # the program may still be starting\n"
               "    try:\n"
               "        s = socket.create_connection(('127.0.0.1', int(sys.argv[1]))); break\n"
               "    except ConnectionRefusedError:\n"
               "        time.sleep(0.05)\n"
               "open('ready', 'w').close()\n"
               "s.settimeout(10)\n"
               "got = b''\n"
               "while len(got) < 4 + 5:   # the length and the frame may come apart\n"
               "    part = s.recv(100)\n"
               "    if not part: break\n"
               "    got += part\n"
               "print('peer', got[4:].decode())\n"
               "s.sendall(struct.pack('>I', 7) + b'goodbye')\n"
               "time.sleep(1)\n");
    // The launcher runs in the background because it and peer.py wait for each other: ready, then
    // hello one way, then goodbye the other. Both work in the same directory, which is how the
    // launcher sees the ready file.
    RunResult r = bash(dir, "cd " + dir + "\n"
                       "P=$(port)\n"
                       "python3 launch.py \"$VEXA\" -nographic -S -serial null -bios \"$BIOS\" "
                       "-monitor none -net socket,fd=3 -net socket,listen=127.0.0.1:$P &\n"
                       "L=$!\n"
                       "sleep 0.3\n"
                       "python3 peer.py $P\n"
                       "wait $L\n");
    // "peer hello" shows the way from the descriptor to the listener's connection, "got goodbye"
    // the way back.
    EXPECT_NE(r.out.find("peer hello"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("got goodbye"), std::string::npos) << r.out << r.err;
}

// Tries the real thing with a harmless command, since whether unshare may do this depends on the
// user and the system. why is written only when the result is false.
bool namespace_usable(std::string *why)
{
    RunResult r = run_program("/usr/bin/unshare", {"-n", "/bin/true"});
    if (r.status != 0) {
        *why = "cannot make a network namespace: " + r.err;
        return false;
    }
    return true;
}

// The frames enter the second program by TCP, leave it by multicast and must reach the dump of the
// first.
TEST_F(NetBackendCli, MulticastInANamespace)
{
    std::string why;
    if (!namespace_usable(&why))
        GTEST_SKIP() << why;
    // Sends a datagram with no data to the group before any frame does. It must neither add a
    // record nor stop the link from taking the frames that follow.
    write_file(dir + "/empty.py",
               "import socket\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.sendto(b'', ('230.0.0.1', 1234))\n");
    RunResult r = bash(dir, "cd " + dir + "\n"
                       "ip link set lo up; ip link set lo multicast on\n"
                       "ip route add 224.0.0.0/4 dev lo\n"
                       "P=$(port); MA=$(port); MB=$(port)\n"
                       "vm -net socket,mcast=230.0.0.1:1234 -net dump,file=a.pcap "
                       "-monitor tcp:127.0.0.1:$MA,server,nowait\n"
                       "vm -net socket,mcast=230.0.0.1:1234 -net socket,listen=127.0.0.1:$P "
                       "-net dump,file=b.pcap -monitor tcp:127.0.0.1:$MB,server,nowait\n"
                       "sleep 0.5\n"
                       "python3 empty.py\n"
                       "socat -u FILE:frames.bin TCP:127.0.0.1:$P,retry=100,interval=0.05\n"
                       "waitsize a.pcap $((24 + 5 * 16 + 60 + 1514 + 100 + 4096 + 42)) || echo short\n"
                       "mon $MA 'info network' > a.net\n"
                       "mon $MA quit > /dev/null; mon $MB quit > /dev/null; wait\n",
                       true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("short"), std::string::npos) << r.out << r.err;
    std::vector<std::string> got = pcap_frames(dir + "/a.pcap");
    // An exact count, so a record made from the empty datagram or a frame delivered twice fails
    // here.
    ASSERT_EQ(got.size(), frame_sizes.size());
    for (size_t i = 0; i < frame_sizes.size(); i++)
        EXPECT_EQ(got[i], frame((int)i)) << i;
    EXPECT_NE(read_file(dir + "/a.net").find("socket: mcast=230.0.0.1:1234"), std::string::npos);
}

TEST_F(NetBackendCli, TapInANamespace)
{
    std::string why;
    if (!namespace_usable(&why))
        GTEST_SKIP() << why;
    // A network namespace does not change the rights on device files, so this is checked apart
    // from namespace_usable.
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun";
    write_file(dir + "/udp.py",
               "import socket\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.sendto(b'x', ('10.9.0.2', 9))\n");
    // A broadcast frame for the host to see on the interface.
    std::string probe = std::string(6, '\xff') + std::string("\x02\x00\x00\x00\x00\x07", 6) +
                        std::string("\x88\xb5", 2) + std::string(46, 'p');
    // 6 + 6 + 2 + 46 makes 60 bytes. The type field 0x88b5 is what the tcpdump filter in the
    // script picks out.
    write_file(dir + "/probe.bin", prefixed(probe));
    RunResult r = bash(dir, "cd " + dir + "\n"
                       "ip link set lo up\n"
                       "P=$(port); M=$(port)\n"
                       "vm -net tap,ifname=tap0 -net dump,file=t.pcap -net socket,listen=127.0.0.1:$P "
                       "-monitor tcp:127.0.0.1:$M,server,nowait > t.out 2> t.err\n"
                       "for i in $(seq 100); do ip link show tap0 > /dev/null 2>&1 && break; sleep 0.05; done\n"
                       "if ! ip link show tap0 > /dev/null 2>&1; then\n"
                       "  echo SKIP; cat t.out; mon $M quit > /dev/null; wait; exit 0\n"
                       "fi\n"
                       "ip addr add 10.9.0.1/24 dev tap0; ip link set tap0 up\n"
                       "timeout 5 tcpdump -i tap0 -c 1 -nn ether proto 0x88b5 > td.out 2>/dev/null & T=$!\n"
                       "sleep 0.5\n"
                       "python3 udp.py\n"
                       "socat -u FILE:probe.bin TCP:127.0.0.1:$P,retry=100,interval=0.05\n"
                       "wait $T\n"
                       "sleep 0.3\n"
                       "mon $M 'host_net_remove 0 tap.0' > /dev/null\n"
                       "sleep 0.2; stat -c %s t.pcap > size1\n"
                       "ip link show tap0 > /dev/null 2>&1 && echo still there\n"
                       "python3 udp.py 2>/dev/null\n"
                       "sleep 0.3; stat -c %s t.pcap > size2\n"
                       "mon $M quit > /dev/null; wait\n"
                       "\"$VEXA\" -nographic -S -serial null -bios \"$BIOS\" -monitor none "
                       "-net tap,ifname=abcdefghijklmnop > long.out 2> long.err; echo long=$?\n",
                       true);
    // Looked at before all else: on this path the script ends early with status 0 and files such
    // as td.out do not exist.
    if (r.out.find("SKIP") != std::string::npos)
        GTEST_SKIP() << "the TAP interface could not be made: " << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("still there"), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir + "/td.out").find("0x88b5"), std::string::npos)
        << read_file(dir + "/td.out") << r.err;
    std::string arp = run_program("/usr/bin/tshark", {"-r", dir + "/t.pcap", "-Y",
                                                      "arp.dst.proto_ipv4 == 10.9.0.2"}).out;
    EXPECT_NE(arp.find("ARP"), std::string::npos) << arp;
    // Equal sizes mean that nothing from the host reached the dump once the interface was removed.
    EXPECT_EQ(read_file(dir + "/size1"), read_file(dir + "/size2"));
    // The program's status is echoed because the script's own status is that of its last command,
    // the echo.
    EXPECT_NE(r.out.find("long=1"), std::string::npos) << r.out;
    // One failure, two streams: the reason is expected on standard output and the general message
    // on standard error.
    EXPECT_EQ(read_file(dir + "/long.out"), "tap: Could not open 'abcdefghijklmnop'\n");
    EXPECT_NE(read_file(dir + "/long.err").find("vexa: Could not initialize device 'tap'\n"),
              std::string::npos);
}

}  // namespace
