// Telnet input filter and output escaping.
#include "runtime/chardev_telnet.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the table: the chunks pass through a single filter in turn, so a command cut at a
// chunk's end must carry over into the next call.
struct FilterCase {
    const char *what;
    std::vector<Bytes> chunks;      // fed in order, one call each
    Bytes data;                     // what the front-end gets
    int breaks;
};

TEST(TelnetFilter, Table)
{
    // In the sub-negotiation row, 0xff 0xff inside the payload is an escaped byte, so the end is
    // the 0xff 0xf0 after it.
    const FilterCase cases[] = {
        { "plain data", { { 'a', 'b' } }, { 'a', 'b' }, 0 },
        { "escaped IAC", { { 0x41, 0xff, 0xff, 0x42 } }, { 0x41, 0xff, 0x42 }, 0 },
        { "option command", { { 0x41, 0xff, 0xfb, 0x01, 0x42 } }, { 0x41, 0x42 }, 0 },
        { "all four option verbs",
          { { 0xff, 0xfb, 1, 0xff, 0xfc, 1, 0xff, 0xfd, 1, 0xff, 0xfe, 1, 'z' } }, { 'z' }, 0 },
        { "break", { { 0xff, 0xf3 } }, {}, 1 },
        { "break between data", { { 'a', 0xff, 0xf3, 'b' } }, { 'a', 'b' }, 1 },
        { "NOP is two bytes", { { 'a', 0xff, 0xf1, 'b', 'c' } }, { 'a', 'b', 'c' }, 0 },
        { "interrupt process is two bytes", { { 0xff, 0xf4, 'x' } }, { 'x' }, 0 },
        { "sub-negotiation payload dropped",
          { { 'a', 0xff, 0xfa, 0x18, 0x00, 'V', 'T', 0xff, 0xff, 0xff, 0xf0, 'b' } }, { 'a', 'b' }, 0 },
        { "IAC split across reads", { { 'a', 0xff }, { 0xff, 'b' } }, { 'a', 0xff, 'b' }, 0 },
        { "option split across reads", { { 0xff, 0xfd }, { 0x03, 'q' } }, { 'q' }, 0 },
        { "sub-negotiation split", { { 0xff, 0xfa, 0x1f }, { 0, 80, 0xff }, { 0xf0, '!' } }, { '!' }, 0 },
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.what);
        TelnetFilter f;
        // Reset once per row, not per chunk, or the split rows would lose their half-read command.
        telnet_filter_reset(&f);
        Bytes out;
        int breaks = 0;
        // Copied because the filter rewrites the buffer in place and the table is const.
        for (Bytes chunk : c.chunks) {
            int n = telnet_filter_input(&f, chunk.data(), (int)chunk.size(), &breaks);
            // The kept bytes are packed at the front: 41 ff ff 42 leaves 41 ff 42 and n = 3.
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        }
        EXPECT_EQ(out, c.data);
        EXPECT_EQ(breaks, c.breaks);
        EXPECT_EQ(f.state, TELNET_STATE_DATA);
    }
}

TEST(TelnetFilter, ResetForgetsAHalfCommand)
{
    TelnetFilter f;
    telnet_filter_reset(&f);
    uint8_t a[] = { 0xff, 0xfb };   // a client leaves mid-command
    int breaks = 0;
    EXPECT_EQ(telnet_filter_input(&f, a, 2, &breaks), 0);
    // Without this reset 'h' would be swallowed as the option byte that 0xff 0xfb still waits for.
    telnet_filter_reset(&f);        // the next client
    uint8_t b[] = { 'h', 'i' };
    EXPECT_EQ(telnet_filter_input(&f, b, 2, &breaks), 2);
    EXPECT_EQ(b[0], 'h');
}

TEST(TelnetFilter, OutputDoublesIac)
{
    const uint8_t in[] = { 'a', 0xff, 0x00, 0xff, 0xff };
    // Room for the worst case, every byte doubled: 5 become 10. Here three 0xff make it 8.
    uint8_t out[10];
    int n = telnet_escape_output(in, sizeof(in), out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{ 'a', 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff }));
}

} // namespace
