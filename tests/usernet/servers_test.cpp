// The user-mode stack's DHCP and TFTP servers, driven by a guest on the hub.
#include "tests/usernet/usernet_fixture.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

// ---- DHCP ------------------------------------------------------------------------------------

struct DhcpReply {
    int type = 0;           // option 53; 0 for none
    // Kept in network byte order, just as it lies in the packet, so it compares directly with
    // addr(); arithmetic on it needs ntohl first.
    uint32_t yiaddr = 0;
    // Keyed by option tag. Indexing a missing tag inserts an empty value, so the tests ask count()
    // when an option must be absent.
    std::map<int, Bytes> opts;
};

class DhcpTest : public UserNetTest {
protected:
    // A request from mac; type 0 sends no option 53, cookie false no vendor area.
    void request(const uint8_t *mac, int type, uint32_t requested = 0, bool cookie = true, size_t size = 548)
    {
        // Zero-filled, so fields not set below go out as 0. With a vendor area the options take up
        // to 10 bytes from offset 240: 3 for the type, 6 for the address, 1 for the end mark.
        Bytes b(size);
        b[0] = 1;
        b[1] = 1;
        b[2] = 6;
        // Transaction id bytes that the server must copy back; replies() checks them.
        b[4] = 0xde;
        b[5] = 0xad;
        memcpy(&b[28], mac, 6);
        if (cookie && size >= 240) {
            const uint8_t c[4] = {99, 130, 83, 99};
            memcpy(&b[236], c, 4);
            size_t p = 240;
            if (type) {
                b[p++] = 53;
                b[p++] = 1;
                b[p++] = (uint8_t)type;
            }
            if (requested) {
                b[p++] = 50;
                b[p++] = 4;
                // The address is already in network order, so its bytes are copied unswapped.
                memcpy(&b[p], &requested, 4);
                p += 4;
            }
            b[p] = 255;
        }
        send_eth(ipv4(0, 0xffffffffu, 17, udp(0, 0xffffffffu, 68, 67, b)), 0x0800, mac);
    }

    std::vector<DhcpReply> replies()
    {
        std::vector<DhcpReply> v;
        for (const Bytes &d : ip_rx()) {
            EXPECT_EQ(get16(&d[20]), 67u);
            EXPECT_EQ(get16(&d[22]), 68u);
            // Replies have a fixed BOOTP size of 548 bytes after 28 bytes of IP and UDP header.
            // The checks here are EXPECT because gtest's ASSERT needs a function returning void.
            EXPECT_EQ(d.size(), 28u + 548u);
            const uint8_t *b = &d[28];
            EXPECT_EQ(b[0], 2);
            EXPECT_EQ(get16(b + 4), 0xdeadu);
            DhcpReply r;
            memcpy(&r.yiaddr, b + 16, 4);
            // Options run as tag, length, value until tag 255. A message type at 240 has length 1,
            // so the next tag is read at 243.
            for (size_t p = 240; p < 548 && b[p] != 255;) {
                int tag = b[p], len = b[p + 1];
                r.opts[tag] = Bytes(b + p + 2, b + p + 2 + len);
                p += 2 + (size_t)len;
            }
            if (r.opts.count(53))
                r.type = r.opts[53][0];
            v.push_back(r);
        }
        // Emptying rx makes the next call report just the replies that came since this one.
        rx.clear();
        return v;
    }
};

Bytes ip4(const char *dotted)
{
    uint32_t a = addr(dotted);
    return Bytes((uint8_t *)&a, (uint8_t *)&a + 4);
}

TEST_F(DhcpTest, LeasesSixteenAddressesWithTheFullOptionSet)
{
    start("hostname=g1");
    uint8_t mac[6] = {0x52, 0x54, 0, 0, 0, 1};
    request(mac, 1);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 2);
    EXPECT_EQ(r[0].yiaddr, addr("10.0.2.15"));
    EXPECT_EQ(r[0].opts[54], ip4("10.0.2.2"));
    EXPECT_EQ(r[0].opts[1], ip4("255.255.255.0"));
    EXPECT_EQ(r[0].opts[3], ip4("10.0.2.2"));
    EXPECT_EQ(r[0].opts[6], ip4("10.0.2.3"));
    // 0x00015180 is 86400 seconds, a lease of one day.
    EXPECT_EQ(r[0].opts[51], (Bytes{0, 1, 0x51, 0x80}));
    EXPECT_EQ(r[0].opts[12], (Bytes{'g', '1'}));

    request(mac, 3, addr("10.0.2.15"));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 5);
    EXPECT_EQ(r[0].yiaddr, addr("10.0.2.15"));

    // Further MACs take the next addresses until the 16 are gone.
    for (int i = 2; i <= 17; i++) {
        mac[5] = (uint8_t)i;
        request(mac, 1);
        r = replies();
        // The first MAC holds .15 and i = 2 to 16 take .16 to .30, which makes 16 leases. The 17th
        // MAC gets no reply at all, not a refusal.
        if (i == 17) {
            EXPECT_TRUE(r.empty());
            break;
        }
        ASSERT_EQ(r.size(), 1u) << i;
        EXPECT_EQ(ntohl(r[0].yiaddr), ntohl(addr("10.0.2.15")) + (uint32_t)(i - 1));
    }
    // A known MAC keeps its lease.
    mac[5] = 1;
    // No address is requested here: the server must find the lease by the MAC, even with the pool
    // used up.
    request(mac, 3);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].yiaddr, addr("10.0.2.15"));
}

TEST_F(DhcpTest, RefusalsAndPlainBootp)
{
    start();
    uint8_t mac[6] = {0x52, 0x54, 0, 0, 1, 1};
    // The pool runs from .15 to .30, so .40 can't be leased and the answer is type 6, a NAK that
    // carries a reason in option 56.
    request(mac, 3, addr("10.0.2.40"));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 6);
    EXPECT_EQ(r[0].yiaddr, 0u);
    std::string why(r[0].opts[56].begin(), r[0].opts[56].end());
    EXPECT_EQ(why, "requested address not available");
    EXPECT_EQ(r[0].opts.count(3), 0u);

    // Another MAC's address is refused too.
    request(mac, 1);
    ASSERT_EQ(replies().size(), 1u);
    uint8_t other[6] = {0x52, 0x54, 0, 0, 1, 2};
    request(other, 3, addr("10.0.2.15"));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 6);

    // Plain BOOTP: no vendor cookie, answered as a request.
    request(other, 0, 0, false);
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 5);
    EXPECT_EQ(r[0].yiaddr, addr("10.0.2.16"));

    // Types other than DISCOVER and REQUEST, replies and short datagrams: silence.
    request(other, 7);
    // 200 bytes end before the vendor area at 240, so request() writes no options. One check
    // covers both silent cases.
    request(other, 1, 0, true, 200);
    EXPECT_TRUE(replies().empty());
}

TEST_F(DhcpTest, RestrictedRepliesNameNoRouterOrDns)
{
    start("restrict=y,bootfile=pxe.0");
    uint8_t mac[6] = {0x52, 0x54, 0, 0, 2, 1};
    request(mac, 1);
    // The raw reply for the boot file field.
    auto d = ip_rx();
    ASSERT_EQ(d.size(), 1u);
    // 28 bytes of IP and UDP header, then the boot file name at offset 108 of the BOOTP header,
    // ended by a NUL.
    EXPECT_STREQ((const char *)&d[0][28 + 108], "pxe.0");
    // ip_rx() leaves rx as it was, so replies() parses the same frame again.
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opts.count(3), 0u);
    EXPECT_EQ(r[0].opts.count(6), 0u);
    // The netmask is still sent under restrict. Option 12 is missing below because no hostname was
    // given to start().
    EXPECT_EQ(r[0].opts.count(1), 1u);
    EXPECT_EQ(r[0].opts.count(12), 0u);
}

// ---- TFTP ----------------------------------------------------------------------------------

class TftpTest : public UserNetTest {
protected:
    std::string dir = make_temp_dir();
    // Identifies the client to the server. Raising it starts a new transfer, and got() then drops
    // payloads meant for the earlier ports.
    uint16_t port = 2000;

    void write(const std::string &name, const Bytes &b)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a request can read it. A folder in the name must exist already.
        std::ofstream(dir + "/" + name, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
    }
    void send(const Bytes &payload, uint16_t sport)
    {
        // Acknowledgements go to port 69 as well as requests, since this server answers from 69
        // instead of moving to a port per transfer.
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17, udp(addr("10.0.2.15"), addr("10.0.2.2"), sport, 69, payload)));
    }
    void rrq(const std::string &name, const std::string &mode = "octet", const std::string &opts = "")
    {
        Bytes p{0, 1};
        p.insert(p.end(), name.begin(), name.end());
        p.push_back(0);
        p.insert(p.end(), mode.begin(), mode.end());
        p.push_back(0);
        // Options are appended raw, so the caller supplies their NUL separators and terminators.
        p.insert(p.end(), opts.begin(), opts.end());
        send(p, port);
    }
    // UDP payloads received for our port.
    std::vector<Bytes> got()
    {
        std::vector<Bytes> v;
        for (const Bytes &d : ip_rx()) {
            EXPECT_EQ(get16(&d[20]), 69u);
            if (get16(&d[22]) == port)
                v.emplace_back(d.begin() + 28, d.end());
        }
        rx.clear();
        return v;
    }
    // The whole file as the client would fetch it; -1 code on an error.
    Bytes fetch(const std::string &name, int *error, const std::string &opts = "", Bytes *oack = nullptr)
    {
        port++;
        *error = 0;
        rrq(name, "octet", opts);
        Bytes file;
        // The bound ends the loop if the server keeps sending full blocks.
        for (int guard = 0; guard < 100; guard++) {
            auto v = got();
            if (v.empty())
                return file;
            // With options the OACK and data block 1 arrive in the same batch, with no ACK of
            // block 0 between them. The loop picks out the OACK or an error, and the data is taken
            // from the last packet.
            for (const Bytes &p : v) {
                if (get16(&p[0]) == 6 && oack)
                    *oack = p;
                if (get16(&p[0]) == 5) {
                    *error = (int)get16(&p[2]);
                    return file;
                }
            }
            const Bytes &d = v.back();
            EXPECT_EQ(get16(&d[0]), 3u);
            unsigned block = get16(&d[2]);
            file.insert(file.end(), d.begin() + 4, d.end());
            // A full block is 4 header bytes and 512 of data, so anything under 516 ends the file.
            // A 512-byte file therefore takes two blocks, the second empty.
            if (d.size() < 516)
                return file;
            send(Bytes{0, 4, (uint8_t)(block >> 8), (uint8_t)block}, port);
        }
        return file;
    }
};

TEST_F(TftpTest, ServesFilesWholeAndWithTsize)
{
    start("tftp=" + dir);
    learn_mac();
    // The sizes sit around the 512-byte block: 0 gives one empty block, 1024 ends with an empty
    // third one, and 1500 splits into 512, 512 and 476.
    for (size_t n : {0, 511, 512, 1024, 1500}) {
        Bytes content = pattern(n, (int)n);
        std::string name = "f" + std::to_string(n);
        write(name, content);
        int err;
        EXPECT_EQ(fetch(name, &err), content) << n;
        EXPECT_EQ(err, 0);
        Bytes oack;
        // The literal is split because "\0" followed directly by "0" would be read as one octal
        // escape. The length 8 is given because the text contains NULs.
        EXPECT_EQ(fetch(name, &err, std::string("tsize\0" "0\0", 8), &oack), content);
        // Opcode 6, then the option name and the real size in decimal, each ended by a NUL. For
        // 1500 that makes 8 + 4 + 1 bytes.
        std::string want = std::string("\0\6tsize\0", 8) + std::to_string(n) + std::string(1, '\0');
        EXPECT_EQ(std::string(oack.begin(), oack.end()), want) << n;
    }
    // A name in a folder, through a link the user placed.
    mkdir((dir + "/sub").c_str(), 0755);
    write("sub/x", pattern(10));
    ASSERT_EQ(symlink((dir + "/f511").c_str(), (dir + "/link").c_str()), 0);
    int err;
    EXPECT_EQ(fetch("sub/x", &err), pattern(10));
    // The loop used the size as the pattern seed too, so f511 holds pattern(511, 511).
    EXPECT_EQ(fetch("link", &err), pattern(511, 511));
}

TEST_F(TftpTest, RefusesNamesModesAndFoldersWithTheirCodes)
{
    start("tftp=" + dir);
    learn_mac();
    mkdir((dir + "/d").c_str(), 0755);
    write("f", pattern(5));
    struct Case {
        std::string name, mode;
        int code;
    } cases[] = {
        {"..", "octet", 2}, {"x/..", "octet", 2}, {"../f", "octet", 2}, {"d/../f", "octet", 2},
        {"d/", "octet", 2}, {"d", "octet", 1},    {"missing", "octet", 1}, {"f", "netascii", 4},
        {std::string(600, 'a'), "octet", 2},
    };
    // "d/../f" would lead to the existing f and is refused all the same, so the ".." itself is
    // what counts. A folder as such reads as not found, code 1, while "d/" gives code 2.
    for (const Case &c : cases) {
        port++;
        rrq(c.name, c.mode);
        auto v = got();
        ASSERT_EQ(v.size(), 1u) << c.name;
        EXPECT_EQ(get16(&v[0][0]), 5u);
        EXPECT_EQ(get16(&v[0][2]), (unsigned)c.code) << c.name;
        // Indexed by the error code; 0 and 3 have empty texts because no case expects them.
        const char *texts[] = {"", "File not found", "Access violation", "", "Unsupported transfer mode"};
        EXPECT_STREQ((const char *)&v[0][4], texts[c.code]);
    }
    // Short packets get nothing; a truncated request is refused.
    port++;
    send(Bytes{0, 1, 'f'}, port);
    EXPECT_TRUE(got().empty());
    // The name is terminated but the mode has no NUL, which is enough of a request to earn an
    // error, unlike the three bytes above.
    send(Bytes{0, 1, 'f', 0, 'o', 'c'}, port);
    auto v = got();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(get16(&v[0][2]), 2u);
}

TEST_F(TftpTest, WithoutAFolderEveryReadIsRefused)
{
    start();
    learn_mac();
    rrq("f");
    auto v = got();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(get16(&v[0][2]), 2u);
}

TEST_F(TftpTest, AFourthClientWaitsForAnIdleSlot)
{
    UserNetStack *s = start("tftp=" + dir);
    learn_mac();
    write("big", pattern(4096));
    // The clients never acknowledge block 1 of the file, so their sessions stay open. Three fill
    // the slots and the fourth gets no answer.
    for (int i = 0; i < 4; i++) {
        port++;
        rrq("big");
        EXPECT_EQ(got().size(), i < 3 ? 1u : 0u) << i;
    }
    // Once a session has been idle over 5 s its slot is reused.
    s->tftp[1].last_active -= 6000;
    rrq("big");
    EXPECT_EQ(got().size(), 1u);
}

}  // namespace
