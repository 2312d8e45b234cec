// Scatter-gather transfers that wait for the execution engine's one bounce
// buffer: they resume when it is released, and a cancel while waiting stops
// them for good.
#include "tests/storage/ide_fixture.h"

#include "block/dma_sg.h"
#include "engine/physmem.h"
#include "runtime/bh.h"

namespace {

uint8_t device_bytes[4096];
template <int N> uint32_t dev_read(void *, phys_addr_t a)
{
    uint32_t v = 0;
    for (int i = 0; i < N; i++)
        v |= (uint32_t)device_bytes[(a + i) & 4095] << (8 * i);
    return v;
}
template <int N> void dev_write(void *, phys_addr_t a, uint32_t v)
{
    for (int i = 0; i < N; i++)
        device_bytes[(a + i) & 4095] = (uint8_t)(v >> (8 * i));
}

// A page of device memory at 0x300000 (guest RAM comes from the DMA tests).
void device_page()
{
    static bool done;
    if (done)
        return;
    done = true;
    phys_memory_init();
    IoMemReadFn *const r[3] = {dev_read<1>, dev_read<2>, dev_read<4>};
    IoMemWriteFn *const w[3] = {dev_write<1>, dev_write<2>, dev_write<4>};
    map_physical_range(0x300000, 4096, (uint32_t)register_io_slot(r, w, nullptr), 0);
}

int completions, last_result;
void on_done(void *, int ret)
{
    completions++;
    last_result = ret;
}

TEST_F(IdeTest, TransfersWaitForTheBounceBufferAndCancelStopsThem)
{
    device_page();
    BlockDevice *bs = disk(100);
    devices.push_back(bs);
    for (bool cancel : {true, false}) {
        completions = 0;
        memset(device_bytes, 0, sizeof device_bytes);
        uint64_t len = 16;
        void *held = map_guest_memory(0x300f00, &len, 0);   // someone else's bounce
        ASSERT_NE(held, nullptr);
        DmaSgList list;
        dma_sg_init(&list, 1);
        dma_sg_add(&list, 0x300000, 512);
        BlockRequest *req = dma_block_read(bs, &list, 3, on_done, nullptr);
        ASSERT_NE(req, nullptr) << "waits for the mapping";
        if (cancel)
            dma_request_cancel(req);
        unmap_guest_memory(held, len, 0, 0);
        for (int i = 0; i < 100 && !completions; i++) {
            bottom_halves_run();
            block_io_wait();
        }
        if (cancel) {
            EXPECT_EQ(completions, 0);
            EXPECT_EQ(device_bytes[0], 0);
        } else {
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(last_result, 0);
            EXPECT_EQ(device_bytes[0], pattern(3, 0));
            EXPECT_EQ(device_bytes[511], pattern(3, 511));
        }
        dma_sg_destroy(&list);
    }
}

}  // namespace
