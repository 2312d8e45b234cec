// i8237 DMA pair through its ports: register decode, request and mask
// handling, transfers in both directions and the saved state.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "engine/ioport.h"
#include "hw/pc/isa_devices.h"
#include "runtime/bh.h"
#include "tests/hw/hw_fixture.h"
#include "tests/hw/isa_test_fixture.h"

namespace {

void out(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
uint32_t in(uint32_t port) { return port_read_byte(nullptr, port); }

struct Calls {
    int count = 0;
    std::vector<int> positions, lengths, channels;
};

int recording_handler(void *opaque, int channel, int position, int length)
{
    Calls *c = (Calls *)opaque;
    c->count++;
    c->positions.push_back(position);
    c->lengths.push_back(length);
    c->channels.push_back(channel);
    return position;
}

class DmaTest : public ::testing::Test {
protected:
    Calls calls;
    void SetUp() override
    {
        board();
        dma_controllers_create(0);
        out(0x0d, 0);   // master clear: all masked, no requests
        out(0xda, 0);
        while (bottom_halves_run()) {
        }
    }
    void TearDown() override
    {
        out(0x0d, 0);
        out(0xda, 0);
        for (int ch = 0; ch < 8; ch++)
            dma_set_channel_handler(ch, nullptr, nullptr);
    }
    // Controller 0 channel 2: address 0x1234, count 0x00ff (256 bytes).
    void program_channel2(uint8_t mode)
    {
        out(0x0c, 0);
        out(0x04, 0x34);
        out(0x04, 0x12);
        out(0x05, 0xff);
        out(0x05, 0x00);
        out(0x0b, mode | 2);
    }
};

TEST_F(DmaTest, CountAndAddressRestartAndReadThroughTheFlipFlop)
{
    program_channel2(0x48);
    out(0x0c, 0);
    EXPECT_EQ(in(0x05), 0xffu);   // count low, high: the base count
    EXPECT_EQ(in(0x05), 0x00u);
    EXPECT_EQ(in(0x04), 0x34u);   // address low, high
    EXPECT_EQ(in(0x04), 0x12u);
    EXPECT_EQ(in(0x04), 0x34u);   // the third read is a low byte again
    EXPECT_EQ(dma_channel_mode(2), 0x4a);
}

TEST_F(DmaTest, MaskedRequestWaitsAndEveryUnmaskRunsIt)
{
    struct Case {
        const char *name;
        uint32_t port, value;
    } cases[] = {{"single mask", 0x0a, 0x02}, {"clear mask", 0x0e, 0}, {"all mask", 0x0f, 0x0b}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        out(0x0d, 0);
        Calls calls;
        dma_set_channel_handler(2, recording_handler, &calls);
        program_channel2(0x48);
        dma_raise_request(2);
        EXPECT_EQ(calls.count, 0);
        EXPECT_EQ(in(0x08) & 0xf0, 0x40u);   // request of channel 2 in bit 6
        out(c.port, c.value);
        ASSERT_EQ(calls.count, 1);
        EXPECT_EQ(calls.channels[0], 2);
        EXPECT_EQ(calls.lengths[0], 256);
        EXPECT_EQ(in(0x08) & 0xf0, 0x40u);   // reading the status leaves the requests
        dma_drop_request(2);
        EXPECT_EQ(in(0x08) & 0xf0, 0x00u);
    }
}

TEST_F(DmaTest, MasterClearMasksAndForgetsRequestsButKeepsTheChannel)
{
    dma_set_channel_handler(2, recording_handler, &calls);
    program_channel2(0x48);
    out(0x81, 0x07);
    out(0x09, 0x06);   // request register: channel 2 on (masked still)
    EXPECT_EQ(in(0x08) & 0xf0, 0x40u);
    out(0x0d, 0);
    EXPECT_EQ(in(0x08), 0u);
    EXPECT_EQ(in(0x0f), 0xffu);
    out(0x0c, 0);
    EXPECT_EQ(in(0x04), 0x34u);
    EXPECT_EQ(in(0x04), 0x12u);
    EXPECT_EQ(in(0x81), 0x07u);
    EXPECT_EQ(dma_channel_mode(2), 0x4a);
    out(0x0e, 0);   // unmasked, but nothing requests
    EXPECT_EQ(calls.count, 0);
}

TEST_F(DmaTest, UnsupportedCommandIsNotStored)
{
    testing::internal::CaptureStderr();
    out(0x08, 0x10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dma: command 0x10 not supported\n");
}

// Memory to device on 16-bit channel 5: word address and count, the full
// 64 Ki-word length, moved by a handler in 4 KiB pieces over several passes.
struct Reader {
    std::vector<uint8_t> got;
    int calls = 0;
};

int reader_handler(void *opaque, int channel, int position, int length)
{
    Reader *r = (Reader *)opaque;
    r->calls++;
    uint8_t buf[4096];
    int n = length - position < 4096 ? length - position : 4096;
    dma_copy_from_guest(channel, buf, position, n);
    r->got.insert(r->got.end(), buf, buf + n);
    position += n;
    if (position >= length)
        dma_drop_request(channel);
    return position;
}

TEST_F(DmaTest, SixteenBitChannelMovesGuestMemoryToTheDevice)
{
    Board &b = board();
    for (int i = 0; i < 0x10000; i++)
        b.ram_host[0x10000 + i] = (uint8_t)(i * 7 + (i >> 8));
    Reader r;
    dma_set_channel_handler(5, reader_handler, &r);
    out(0xd8, 0);
    out(0xc4, 0x00);   // word address 0x8000: byte 0x10000
    out(0xc4, 0x80);
    out(0xc6, 0xff);   // 0x8000 words
    out(0xc6, 0x7f);
    out(0x8b, 0x01);   // page 1 ORed over the shifted address: still 0x10000
    out(0xd6, 0x49);   // single, read (memory to device), channel 1
    dma_raise_request(5);
    out(0xd4, 0x01);   // unmask channel 1 of controller 1
    for (int i = 0; i < 64 && r.got.size() < 65536; i++)
        bottom_halves_run();
    ASSERT_EQ(r.got.size(), 65536u);
    EXPECT_EQ(0, memcmp(r.got.data(), b.ram_host + 0x10000, 65536));
    EXPECT_GT(r.calls, 1);
    out(0xd8, 0);
    EXPECT_EQ(in(0xc6), 0xffu);   // remaining words: one below zero
    EXPECT_EQ(in(0xc6), 0xffu);
}

TEST_F(DmaTest, DecrementModeCopiesDownwardsInBothDirections)
{
    Board &b = board();
    program_channel2(0x68);   // decrement, single, write
    out(0x81, 0x00);
    const uint8_t bytes[3] = {1, 2, 3};
    memset(b.ram_host + 0x1230, 0, 8);
    EXPECT_EQ(dma_copy_to_guest(2, bytes, 0, 3), 3);
    EXPECT_EQ(b.ram_host[0x1233], 1);
    EXPECT_EQ(b.ram_host[0x1232], 2);
    EXPECT_EQ(b.ram_host[0x1231], 3);
    EXPECT_EQ(b.ram_host[0x1234], 0);
    uint8_t back[2] = {};
    dma_copy_from_guest(2, back, 1, 2);   // from A - 2 downwards
    EXPECT_EQ(back[0], 2);
    EXPECT_EQ(back[1], 3);
}

// A handler that re-raises its own request from inside the pass: each pass
// calls it once, the next pass comes from the bottom half.
struct Reraiser {
    int calls = 0, depth = 0, max_depth = 0;
};

int reraising_handler(void *opaque, int channel, int position, int length)
{
    Reraiser *r = (Reraiser *)opaque;
    r->calls++;
    r->depth++;
    if (r->depth > r->max_depth)
        r->max_depth = r->depth;
    if (r->calls < 3)
        dma_raise_request(channel);
    else
        dma_drop_request(channel);
    r->depth--;
    return position + 1;
}

TEST_F(DmaTest, HandlerReRaisingItsRequestDoesNotRecurse)
{
    Reraiser r;
    dma_set_channel_handler(2, reraising_handler, &r);
    program_channel2(0x48);
    out(0x0a, 0x02);
    dma_raise_request(2);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.max_depth, 1);
    bottom_halves_run();
    bottom_halves_run();
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(r.max_depth, 1);
    bottom_halves_run();
    EXPECT_EQ(r.calls, 3);   // dropped: no more passes call it
}

TEST_F(DmaTest, StateRoundTripAndRefusedStreams)
{
    program_channel2(0x48);
    out(0x81, 0x05);
    std::vector<uint8_t> saved = save_section("dma", 0);
    ASSERT_EQ(saved.size(), 3u + 4 + 4 * 17);
    out(0x0c, 0);
    out(0x04, 0);
    out(0x04, 0);
    out(0x81, 0);
    ASSERT_EQ(load_section("dma", 0, saved, 1), 0);
    out(0x0c, 0);
    EXPECT_EQ(in(0x04), 0x34u);
    EXPECT_EQ(in(0x81), 0x05u);

    EXPECT_EQ(load_section("dma", 0, saved, 2), -EINVAL);
    std::vector<uint8_t> shifted = saved;
    put_be32_at(shifted, 3, 1);   // controller 0 with the 16-bit decode
    EXPECT_EQ(load_section("dma", 0, shifted, 1), -EINVAL);
    std::vector<uint8_t> cut(saved.begin(), saved.begin() + 20);
    EXPECT_EQ(load_section("dma", 0, cut, 1), -EINVAL);
    out(0x0c, 0);
    EXPECT_EQ(in(0x04), 0x34u);   // refused loads changed nothing
}

} // namespace
