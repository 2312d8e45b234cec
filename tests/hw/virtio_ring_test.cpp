// Virtio core: rings built in guest RAM the way a guest driver lays them out,
// taken and returned by the core; malformed rings; the common saved state.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "tests/hw/virtio_fixture.h"

namespace {

// The descriptor table takes 8 x 16 = 0x80 bytes, so the available ring follows at 0x20080. The
// used ring starts on the next 4096-byte boundary, which gives 0x21000.
constexpr uint64_t RING = 0x20000;   // ring of 8 entries: used ring at 0x21000
constexpr uint64_t DATA = 0x40000;   // buffers
constexpr uint64_t TABLE = 0x50000;  // indirect tables

// Passed to the transport as its opaque pointer, so the captureless callbacks below can reach the
// running test through it.
struct Recorder {
    std::vector<uint16_t> notified;
    int kicks = 0;
    uint16_t queue_marker = 0;
};

// Gives each test a device with four configuration bytes and one queue of 8 entries, already
// placed at RING, plus a request to take into. Driver side and device side share only guest RAM:
// ring writes what a guest would, vq is the device's view.
class VirtioRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board();
        dev = virtio_device_alloc("virtio-test", 99, 4, sizeof(VirtioDeviceState));
        VirtioTransportOps ops = {
            .notify = [](void *o, uint16_t v) { static_cast<Recorder *>(o)->notified.push_back(v); },
            .save_config = nullptr,
            .save_queue = [](void *, int n, StateStream *f) { stream_put_be16(f, 0xa000 + n); },
            .load_config = nullptr,
            .load_queue = [](void *o, int n, StateStream *f) {
                // Kept so that StateRoundTrip can see the transport's per-queue hook run at its
                // place in the stream; save_queue wrote 0xa000 plus the queue number.
                static_cast<Recorder *>(o)->queue_marker = (uint16_t)stream_get_be16(f);
                return 0;
            },
        };
        virtio_bind_transport(dev, &ops, &rec);
        // The handler captures nothing, so it finds the recorder through the opaque pointer bound
        // one step earlier.
        vq = virtio_queue_create(dev, 8, [](VirtioDeviceState *d, VirtqueueState *) {
            static_cast<Recorder *>(d->transport_opaque)->kicks++;
        });
        ring = GuestRing(RING, 8);
        // Until the queue is placed it has no ring address and a kick runs no handler, as
        // KickAndReset shows.
        virtio_queue_place(dev, 0, RING);
        req = new_request();
    }
    void TearDown() override
    {
        // Release comes before the free, because it still works on the device structure.
        virtio_device_release(dev);
        mem_free(dev);
    }
    VirtioDeviceState *dev;
    VirtqueueState *vq;
    GuestRing ring;
    Recorder rec;
    std::unique_ptr<VirtqueueRequest> req;
};

TEST_F(VirtioRingTest, TakeAndReturnOneWritableBuffer)
{
    // Descriptor 3 goes into available slot 0, so a mix-up of head number and ring slot would show
    // in the used entry.
    ring.set_desc(3, DATA, 512, VRING_DESC_F_WRITE);
    ring.push(3);
    EXPECT_TRUE(virtio_queue_has_ring(vq));
    EXPECT_FALSE(virtio_queue_drained(vq));
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 1);
    EXPECT_EQ(req->head, 3u);
    EXPECT_EQ(req->in_count, 1u);
    EXPECT_EQ(req->out_count, 0u);
    EXPECT_EQ(req->in_addr[0], DATA);
    EXPECT_EQ(req->in_buf[0].iov_base, guest_ptr(DATA));
    EXPECT_EQ(req->in_buf[0].iov_len, 512u);
    EXPECT_EQ(vq->inuse, 1);
    // Drained speaks of what the guest has made available, not of what is finished: it already
    // holds here while one request is still in use.
    EXPECT_TRUE(virtio_queue_drained(vq));
    EXPECT_EQ(virtio_queue_take(vq, req.get()), 0);   // nothing more

    // Writes the used entry {head 3, length 512} into slot 0, advances the used index and drops
    // the in-use count.
    virtio_queue_return(vq, req.get(), 512);
    EXPECT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(ring.used_id(0), 3u);
    EXPECT_EQ(ring.used_len(0), 512u);
    EXPECT_EQ(vq->inuse, 0);
}

TEST_F(VirtioRingTest, ChainsDirectAndIndirect)
{
    // Direct: out 16 bytes -> in 8 bytes.
    ring.set_desc(0, DATA, 16, VRING_DESC_F_NEXT, 5);
    ring.set_desc(5, DATA + 0x100, 8, VRING_DESC_F_WRITE);
    // Indirect: a table of three entries, walked from entry 0 in its own numbering.
    ring.set_desc(1, TABLE, 48, VRING_DESC_F_INDIRECT);
    // The 48-byte table holds three 16-byte entries, linked 0 -> 2 -> 1. The buffers must come out
    // in chain order, 0x300 before 0x400, and not in table order.
    GuestRing::put_desc(TABLE, 0, DATA + 0x200, 4, VRING_DESC_F_NEXT, 2);
    GuestRing::put_desc(TABLE, 2, DATA + 0x300, 6, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 1);
    GuestRing::put_desc(TABLE, 1, DATA + 0x400, 10, VRING_DESC_F_WRITE);
    ring.push(0);
    ring.push(1);

    // The result counts the buffers of the chain, readable and writable together: one out plus one
    // in.
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 2);
    EXPECT_EQ(req->out_buf[0].iov_base, guest_ptr(DATA));
    EXPECT_EQ(req->in_buf[0].iov_base, guest_ptr(DATA + 0x100));
    virtio_queue_return(vq, req.get(), 8);

    ASSERT_EQ(virtio_queue_take(vq, req.get()), 3);
    // The head is the descriptor of the main ring that points at the table. The guest knows the
    // request by that number, so it is also what goes into the used ring.
    EXPECT_EQ(req->head, 1u);
    ASSERT_EQ(req->out_count, 1u);
    ASSERT_EQ(req->in_count, 2u);
    EXPECT_EQ(req->out_buf[0].iov_len, 4u);
    EXPECT_EQ(req->in_addr[0], DATA + 0x300);
    EXPECT_EQ(req->in_addr[1], DATA + 0x400);
    EXPECT_EQ(req->in_buf[1].iov_len, 10u);
    // 16 is the sum of the two writable buffers, 6 + 10.
    virtio_queue_return(vq, req.get(), 16);
    EXPECT_EQ(ring.used_idx(), 2);
    EXPECT_EQ(ring.used_id(1), 1u);
    EXPECT_EQ(ring.used_len(1), 16u);
    EXPECT_EQ(dev->broken, 0);
}

TEST_F(VirtioRingTest, IndicesWrapAt16Bits)
{
    ring.set_desc(0, DATA, 4);
    // The device's index and the guest's index must start equal; otherwise the difference between
    // them would read as requests waiting.
    vq->last_avail_idx = 65535;
    ring.set_avail_idx(65535);
    ring.push(0);   // available index wraps to 0
    // The used index is the second 16-bit word of the used ring, after the flags. Setting it to
    // 65535 makes the next return wrap as well.
    phys_store_u16(ring.used() + 2, 65535);
    // The chain is readable only, so nothing is asked for in writable bytes and 4 in readable
    // ones.
    EXPECT_TRUE(virtio_queue_has_space(vq, 0, 4));
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 1);
    EXPECT_EQ(vq->last_avail_idx, 0);
    // The entry goes to slot 65535 % 8 = 7, and the index then wraps to 0.
    virtio_queue_return(vq, req.get(), 0);
    EXPECT_EQ(ring.used_idx(), 0);
    EXPECT_EQ(ring.used_id(65535 % 8), 0u);

    // fill_used with a slot offset, then one publish of two.
    ring.push(0);
    // The same head is made available twice. This works for the test because each take reads the
    // next available slot and does not track heads already taken.
    ring.push(0);
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 1);
    auto second = new_request();
    ASSERT_EQ(virtio_queue_take(vq, second.get()), 1);
    // Filling only writes the entry at used index + offset, here slot 1 before slot 0. The guest
    // learns of both at the publish, which moves the index from 0 to 2, so the order of the fills
    // does not matter.
    virtio_queue_fill_used(vq, second.get(), 7, 1);
    virtio_queue_fill_used(vq, req.get(), 5, 0);
    virtio_queue_publish(vq, 2);
    EXPECT_EQ(ring.used_idx(), 2);
    EXPECT_EQ(ring.used_len(0), 5u);
    EXPECT_EQ(ring.used_len(1), 7u);
    EXPECT_EQ(vq->inuse, 0);
}

TEST_F(VirtioRingTest, RingPlacement)
{
    // The available ring follows size x 16 bytes of descriptors: 128 gives 0x800, 256 gives
    // 0x1000, 1024 gives 0x4000. The used ring takes the next 4096-byte boundary after it. The
    // last address lies above 4 GB, so any step done in 32 bits would lose its top bits.
    struct Case { uint32_t size; uint64_t at, avail, used; } cases[] = {
        {128, 0x10000, 0x10800, 0x11000},
        {256, 0x10000, 0x11000, 0x12000},
        {1024, 0x7ffff000ull << 12, (0x7ffff000ull << 12) + 0x4000, (0x7ffff000ull << 12) + 0x5000},
    };
    for (const Case &c : cases) {
        // Each case needs a device of its own, since the queue size is set when the queue is
        // created.
        VirtioDeviceState *d = virtio_device_alloc("virtio-test", 99, 0, sizeof(VirtioDeviceState));
        virtio_queue_create(d, c.size, nullptr);
        virtio_queue_place(d, 0, c.at);
        EXPECT_EQ(d->vq[0].desc, c.at);
        EXPECT_EQ(d->vq[0].avail, c.avail) << c.size;
        EXPECT_EQ(d->vq[0].used, c.used) << c.size;
        EXPECT_EQ(virtio_queue_address(d, 0), c.at);
        virtio_device_release(d);
        mem_free(d);
    }
}

TEST_F(VirtioRingTest, HasSpaceWalksWithoutTaking)
{
    // Chain 0: two writable buffers of 4; chain 1: one writable buffer of 8.
    ring.set_desc(0, DATA, 4, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 1);
    ring.set_desc(1, DATA + 4, 4, VRING_DESC_F_WRITE);
    ring.set_desc(2, DATA + 8, 8, VRING_DESC_F_WRITE);
    ring.push(0);
    ring.push(2);
    // The sum runs over all waiting chains, 4 + 4 + 8 = 16, so 16 writable bytes are there and 17
    // are not.
    EXPECT_EQ(virtio_queue_has_space(vq, 16, 0), 1);
    EXPECT_EQ(virtio_queue_has_space(vq, 17, 0), 0);
    EXPECT_EQ(virtio_queue_has_space(vq, 0, 1), 0);   // nothing readable
    // The walk must leave the index alone, or the chains it looked at could no longer be taken.
    EXPECT_EQ(vq->last_avail_idx, 0);
    EXPECT_EQ(dev->broken, 0);
}

// A reset with a request still taken starts the count again: the first
// request of the new ring, returned, leaves the queue empty and tells the guest.
TEST_F(VirtioRingTest, ResetForgetsRequestsInUse)
{
    ring.set_desc(0, DATA, 512, VRING_DESC_F_WRITE);
    ring.push(0);
    // Leaves the in-use count at 1 when the reset comes.
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 1);
    virtio_device_reset(dev);

    // The guest starts its ring over at index 0, matching the device index that the reset put
    // back.
    ring = GuestRing(RING, 8);
    virtio_queue_place(dev, 0, RING);
    // The reset also cleared the vector and the features, so the guest sets them again before it
    // uses the queue.
    vq->vector = 2;
    dev->guest_features = 1u << VIRTIO_F_NOTIFY_ON_EMPTY;
    // With interrupts turned off, only the notify-on-empty rule can still cause one, and that
    // needs a count of zero. Had the old request stayed counted, this return would leave 1 and the
    // guest would hear nothing.
    ring.set_avail_flags(VRING_AVAIL_F_NO_INTERRUPT);
    ring.set_desc(1, DATA, 512, VRING_DESC_F_WRITE);
    ring.push(1);
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 1);
    virtio_queue_return(vq, req.get(), 512);
    EXPECT_EQ(vq->inuse, 0);
    // The reset itself notified the transport, so that entry is dropped before the one under test.
    rec.notified.clear();
    virtio_queue_interrupt(dev, vq);
    EXPECT_EQ(rec.notified, std::vector<uint16_t>{2});
}

TEST_F(VirtioRingTest, InterruptSuppression)
{
    struct Case { uint16_t avail_flags; bool notify_on_empty; bool outstanding; bool interrupts; } cases[] = {
        {0, false, false, true},
        {VRING_AVAIL_F_NO_INTERRUPT, false, false, false},
        {VRING_AVAIL_F_NO_INTERRUPT, true, false, true},    // last request returned: still told
        {VRING_AVAIL_F_NO_INTERRUPT, true, true, false},
    };
    // The vector is what the transport's notify receives, so a value other than the default proves
    // that it came from this queue.
    vq->vector = 3;
    for (const Case &c : cases) {
        rec.notified.clear();
        dev->isr = 0;
        ring.set_avail_flags(c.avail_flags);
        dev->guest_features = c.notify_on_empty ? 1u << VIRTIO_F_NOTIFY_ON_EMPTY : 0;
        // Set by hand to stand for a request taken and not returned. No chain is waiting in the
        // ring, so this count alone decides whether the queue is empty.
        vq->inuse = c.outstanding ? 1 : 0;
        virtio_queue_interrupt(dev, vq);
        EXPECT_EQ(rec.notified.size(), c.interrupts ? 1u : 0u);
        EXPECT_EQ(dev->isr, c.interrupts ? VIRTIO_ISR_QUEUE : 0);
        if (c.interrupts) {
            EXPECT_EQ(rec.notified[0], 3);
        }
    }
    // The last case left the count at 1 with no request behind it.
    vq->inuse = 0;

    virtio_queue_notify_control(vq, 0);
    // The flags are the first word of the used ring. There the device asks the guest not to kick,
    // the mirror of the available flag used above.
    EXPECT_EQ(phys_load_u16(ring.used()), (uint32_t)VRING_USED_F_NO_NOTIFY);
    virtio_queue_notify_control(vq, 1);
    EXPECT_EQ(phys_load_u16(ring.used()), 0u);
}

TEST_F(VirtioRingTest, ConfigurationAccess)
{
    // Static, because lambdas that capture nothing can reach only variables with static storage.
    static int gets, sets;
    // Runs before the range check too, so refused reads count as well: the seven reads below give
    // gets == 7. Byte 0 comes from here and the other three from the array.
    dev->cb.get_config = [](VirtioDeviceState *, uint8_t *c) { gets++; c[0] = 0x11; };
    dev->cb.set_config = [](VirtioDeviceState *, const uint8_t *) { sets++; };
    dev->config[1] = 0x22, dev->config[2] = 0x33, dev->config[3] = 0x44;
    // Bytes 11 22 33 44 are read as little-endian, lowest address in the lowest bits.
    EXPECT_EQ(virtio_config_read32(dev, 0), 0x44332211u);
    EXPECT_EQ(virtio_config_read16(dev, 2), 0x4433u);
    EXPECT_EQ(virtio_config_read8(dev, 3), 0x44u);
    EXPECT_EQ(virtio_config_read8(dev, 4), 0xffu);        // one byte past the end
    // Starts inside the four bytes but needs byte 4 as well. A partly fitting read gives all ones,
    // never a mix.
    EXPECT_EQ(virtio_config_read16(dev, 3), 0xffffu);
    EXPECT_EQ(virtio_config_read32(dev, 1), 0xffffffffu);
    // 0xfffffffe + 4 wraps to 2 in 32 bits, so a plain end-of-access comparison would take this
    // offset as fitting.
    EXPECT_EQ(virtio_config_read32(dev, 0xfffffffe), 0xffffffffu);
    EXPECT_EQ(gets, 7);

    virtio_config_write16(dev, 2, 0xbeef);
    EXPECT_EQ(dev->config[2], 0xef);
    EXPECT_EQ(dev->config[3], 0xbe);
    EXPECT_EQ(sets, 1);
    virtio_config_write32(dev, 1, 0);                     // does not fit: nothing
    // Here 0xffffffff + 1 wraps to 0. The set_config callback must not run for a refused write.
    virtio_config_write8(dev, 0xffffffff, 0);
    EXPECT_EQ(sets, 1);
    EXPECT_EQ(dev->config[3], 0xbe);
}

TEST_F(VirtioRingTest, KickAndReset)
{
    virtio_queue_kick(dev, 0);
    EXPECT_EQ(rec.kicks, 1);
    // Queue numbers run from 0 to 15, so 16 is the first one outside and must be ignored.
    virtio_queue_kick(dev, 16);
    // A queue the device never made has no handler, even once the guest places it.
    virtio_queue_place(dev, 5, 0x30000);
    virtio_queue_kick(dev, 5);
    EXPECT_EQ(rec.kicks, 1);
    EXPECT_EQ(virtio_queue_take(&dev->vq[5], req.get()), 0);

    // Every field gets a value that differs from its reset state, so one that the reset forgot
    // would show.
    dev->status = 7, dev->isr = 1, dev->queue_sel = 3, dev->guest_features = 5, dev->config_vector = 1;
    vq->last_avail_idx = 4, vq->vector = 2;
    virtio_device_reset(dev);
    EXPECT_EQ(dev->status, 0);
    EXPECT_EQ(dev->isr, 0);
    EXPECT_EQ(dev->queue_sel, 0);
    EXPECT_EQ(dev->guest_features, 0u);
    EXPECT_EQ(dev->config_vector, VIRTIO_NO_VECTOR);
    // The size belongs to the device and survives the reset, while the address, indices and vector
    // belong to the guest and go.
    EXPECT_EQ(vq->size, 8u);
    EXPECT_EQ(vq->ring_addr, 0u);
    EXPECT_EQ(vq->avail, 0u);
    EXPECT_EQ(vq->last_avail_idx, 0);
    EXPECT_EQ(vq->vector, VIRTIO_NO_VECTOR);
    // Guards back() below, which is undefined on an empty vector.
    ASSERT_FALSE(rec.notified.empty());
    EXPECT_EQ(rec.notified.back(), VIRTIO_NO_VECTOR);
    virtio_queue_kick(dev, 0);   // unplaced: no handler run
    EXPECT_EQ(rec.kicks, 1);
}

// Each case lays out one malformed ring. The device reports it, is broken
// (nothing more is taken, even sound chains) and serves again after a reset.
struct Malformed {
    const char *name;
    std::function<void(GuestRing &)> build;
    // Text after the device name prefix; the test adds the final newline where it is absent.
    const char *message;
    bool walked_by_has_space;   // the fault lies in the walk, not in the mapping
};

// The numbers sit at or just past a limit of the 8-entry ring: 9 requests pending, head 8, next 9.
// An index of 8 is already outside, as entries run from 0 to 7.
const Malformed malformed_rings[] = {
    {"avail index runs ahead", [](GuestRing &r) { r.set_avail_idx(9); }, "Guest moved used index from 0 to 9", true},
    {"head outside the table", [](GuestRing &r) { r.push(8); }, "Guest says index 8 is available", true},
    {"next outside the table",
     [](GuestRing &r) { r.set_desc(0, DATA, 4, VRING_DESC_F_NEXT, 9); r.push(0); }, "Desc next is 9", true},
    {"descriptor loop",
     [](GuestRing &r) {
         r.set_desc(0, DATA, 4, VRING_DESC_F_NEXT, 1);
         r.set_desc(1, DATA, 4, VRING_DESC_F_NEXT, 0);
         r.push(0);
     },
     "Looped descriptor", true},
    {"indirect table size",
     [](GuestRing &r) { r.set_desc(0, TABLE, 24, VRING_DESC_F_INDIRECT); r.push(0); },
     "Invalid size for indirect buffer table\n", true},
    {"loop inside an indirect table",
     [](GuestRing &r) {
         // 32 bytes make a table of two entries, which point at each other.
         r.set_desc(0, TABLE, 32, VRING_DESC_F_INDIRECT);
         GuestRing::put_desc(TABLE, 0, DATA, 4, VRING_DESC_F_NEXT, 1);
         GuestRing::put_desc(TABLE, 1, DATA, 4, VRING_DESC_F_NEXT, 0);
         r.push(0);
     },
     "Looped descriptor", true},
    {"indirect next past its table",
     [](GuestRing &r) {
         // A 16-byte table has only entry 0. Next 1 would be valid in the main ring of 8, so this
         // shows that the limit is taken from the table being walked.
         r.set_desc(0, TABLE, 16, VRING_DESC_F_INDIRECT);
         GuestRing::put_desc(TABLE, 0, DATA, 4, VRING_DESC_F_NEXT, 1);
         r.push(0);
     },
     "Desc next is 1", true},
    {"buffer outside RAM",
     [](GuestRing &r) { r.set_desc(0, 0x4000000, 0x2000, VRING_DESC_F_WRITE); r.push(0); },
     "virtio: trying to map MMIO memory\n", false},
    {"buffer runs past RAM into a device window",
     [](GuestRing &r) {
         r.set_desc(0, DATA, 4, VRING_DESC_F_NEXT, 1);   // mapped first, released on the fault
         // Starts below 0xa0000 and ends at 0xa0800, so only the first 0x800 bytes are RAM.
         r.set_desc(1, 0x9f800, 0x1000);
         r.push(0);
     },
     "virtio: trying to map MMIO memory\n", false},
    {"length beyond any RAM",
     [](GuestRing &r) { r.set_desc(0, DATA, 0xffffffff); r.push(0); }, "virtio: trying to map MMIO memory\n",
     false},
    {"more in buffers than a request holds",
     [](GuestRing &r) {
         // One entry more than the 1024 buffers a request can hold. Entries 0 to 1023 link onward
         // and entry 1024 ends the chain, so the table itself is well formed.
         r.set_desc(0, TABLE, 16 * 1025, VRING_DESC_F_INDIRECT);
         for (unsigned i = 0; i < 1025; i++)
             GuestRing::put_desc(TABLE, i, DATA, 1, VRING_DESC_F_WRITE | (i < 1024 ? VRING_DESC_F_NEXT : 0),
                                 (uint16_t)(i + 1));
         r.push(0);
     },
     "Indirect chain holds more than 1024 in buffers", false},
};

TEST_F(VirtioRingTest, MalformedRingsBreakTheDevice)
{
    for (const Malformed &m : malformed_rings) {
        SCOPED_TRACE(m.name);
        // Runs the fault through both entry points, since each walks the chains and must report
        // the same text.
        for (int via_has_space = 0; via_has_space < 2; via_has_space++) {
            if (via_has_space && !m.walked_by_has_space)
                continue;
            virtio_device_reset(dev);
            ring = GuestRing(RING, 8);
            virtio_queue_place(dev, 0, RING);
            m.build(ring);
            testing::internal::CaptureStderr();
            // A million bytes is more than any case offers, so the walk cannot succeed early and
            // has to reach the fault.
            int r = via_has_space ? virtio_queue_has_space(vq, 1000000, 1000000) : virtio_queue_take(vq, req.get());
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(r, 0);
            EXPECT_EQ(dev->broken, 1);
            std::string msg = m.message;
            if (msg.back() != '\n')
                msg += "\n";
            EXPECT_EQ(err, std::string("virtio-test: ") + msg);
            // A take that fails must not leave its request counted, or the queue could never look
            // empty again.
            EXPECT_EQ(vq->inuse, 0);

            // Broken: even a sound chain is refused, silently.
            ring = GuestRing(RING, 8);
            ring.set_desc(0, DATA, 4, VRING_DESC_F_WRITE);
            ring.push(0);
            // The faulty take may have moved the index on. Without this the queue could look
            // empty, and the refusal below would prove nothing about the broken state.
            vq->last_avail_idx = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(virtio_queue_take(vq, req.get()), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
    }
    // The one bounce buffer was given back on every fault.
    uint64_t len = 16;
    // An address outside RAM can be mapped only through the bounce buffer, and a null result would
    // mean that a failed take still holds it. It is unmapped again at once for the same reason.
    void *p = map_guest_memory(0x4000000, &len, 0);
    ASSERT_NE(p, nullptr);
    unmap_guest_memory(p, len, 0, 0);

    // The reset is what clears the broken state; placing a new ring alone does not.
    virtio_device_reset(dev);
    EXPECT_EQ(dev->broken, 0);
    ring = GuestRing(RING, 8);
    virtio_queue_place(dev, 0, RING);
    ring.set_desc(0, DATA, 4, VRING_DESC_F_WRITE);
    ring.push(0);
    EXPECT_EQ(virtio_queue_take(vq, req.get()), 1);
}

// ---- Saved state ------------------------------------------------------------------

std::vector<uint8_t> saved(VirtioDeviceState *dev)
{
    StateStream *f = stream_open_memory();
    virtio_state_save(dev, f);
    // Flushed first, so that buffered bytes are in the memory image before it is read.
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    // Copied before the close, because the data pointer refers to memory of the stream.
    std::vector<uint8_t> out(data, data + len);
    stream_close(f);
    return out;
}

int load(VirtioDeviceState *dev, const std::vector<uint8_t> &bytes)
{
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int r = virtio_state_load(dev, f);
    stream_close(f);
    return r;
}

TEST_F(VirtioRingTest, StateRoundTrip)
{
    dev->status = 7, dev->isr = 1, dev->queue_sel = 2, dev->guest_features = 0x10000000;
    memcpy(dev->config, "\x01\x02\x03\x04", 4);
    vq->last_avail_idx = 5;
    std::vector<uint8_t> image = saved(dev);
    // status, isr, sel, features, config length + bytes, 1 queue {size, address, index, marker}
    const uint8_t expect[] = {7, 1, 0, 2, 0x10, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 1,
                              0, 0, 0, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5, 0xa0, 0};
    // Numbers are big-endian. The ring address takes eight bytes, 0x20000, then come index 5 and
    // marker 0xa000. Comparing byte for byte pins the format, which a save and load that were
    // wrong in the same way would not.
    EXPECT_EQ(image, std::vector<uint8_t>(expect, expect + sizeof(expect)));

    // Wiped so that each value checked below can only have come from the image.
    virtio_device_reset(dev);
    memset(dev->config, 0, 4);
    rec.notified.clear();
    ASSERT_EQ(load(dev, image), 0);
    EXPECT_EQ(dev->status, 7);
    EXPECT_EQ(dev->queue_sel, 2);
    EXPECT_EQ(dev->guest_features, 0x10000000u);
    EXPECT_EQ(dev->config[3], 4);
    EXPECT_EQ(vq->ring_addr, RING);
    // The stream holds only the ring address; the used ring's place is worked out from it again on
    // load.
    EXPECT_EQ(vq->used, ring.used());
    EXPECT_EQ(vq->last_avail_idx, 5);
    EXPECT_EQ(rec.queue_marker, 0xa000);
    // The load tells the transport once about the configuration vector, which the reset had set to
    // none.
    ASSERT_EQ(rec.notified.size(), 1u);
    EXPECT_EQ(rec.notified[0], VIRTIO_NO_VECTOR);
}

TEST_F(VirtioRingTest, CraftedStatesAreRefused)
{
    const std::vector<uint8_t> good = saved(dev);
    // The untouched image must load, or the refusals below could have another cause than the
    // patched bytes.
    ASSERT_EQ(load(dev, good), 0);
    // Offsets in the image: config length at 8, queue count at 16, queue size at 20.
    struct Case { const char *name; size_t at; std::vector<uint8_t> bytes; } cases[] = {
        {"config length larger", 8, {0, 0, 0x10, 0}},
        {"config length smaller", 8, {0, 0, 0, 2}},
        {"queue selection 16", 2, {0, 16}},
        {"17 queues", 16, {0, 0, 0, 17}},
        {"more queues than the device has", 16, {0, 0, 0, 2}},
        {"queue size 0", 20, {0, 0, 0, 0}},
        {"queue size 2048", 20, {0, 0, 8, 0}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bad = good;
        // Overwrites bytes in place, so every field after the patch keeps its offset.
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + (long)c.at);
        bad.resize(bad.size() + 64 * 1024, 0x7e);   // room for a loader that trusts the lengths
        EXPECT_EQ(load(dev, bad), -EINVAL) << c.name;
    }
    // A refused size must not remain in the queue, since later ring arithmetic relies on it.
    EXPECT_EQ(vq->size, 8u);
}

}   // namespace
