// Shared by the vcow2 request and snapshot tests: images made and opened
// through the block layer, and requests driven to their completion.
#pragma once
#include "block/block_media.h"
#include "block_fixture.h"

#include <gtest/gtest.h>

// Gives vcow2 tests a temporary directory, helpers to create and open images, and a way to follow
// asynchronous requests to their end. A test passes Completion::done with a Completion as its
// opaque pointer, then calls wait_for, which runs the block layer until each listed one was
// called. Devices from open_image belong to the fixture, which destroys them in TearDown unless
// close_image did so earlier.
struct Completion {
    int calls = 0;
    // Neither 0 nor a negative error, so a completion that never ran cannot pass for either.
    int result = 1;
    static void done(void *opaque, int ret)
    {
        Completion *c = static_cast<Completion *>(opaque);
        c->calls++;
        c->result = ret;
    }
};

class Vcow2Io : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_test_formats_init();
        dir = make_temp_dir();
        vcow2 = bdrv_format_by_name("vcow2");
    }
    void TearDown() override
    {
        for (BlockDevice *d : open_devices)
            bdrv_destroy_device(d);
    }
    int create(const std::string &path, const char *opts)
    {
        CreationOption *o = creation_options_parse(opts, vcow2->creation_options, nullptr);
        // Keeps an option string that failed to parse apart from an error of the creation itself.
        if (!o)
            return -1000;
        int ret = bdrv_create_image(vcow2, path.c_str(), o);
        creation_options_free(o);
        return ret;
    }
    BlockDevice *open_image(const std::string &path, int flags = BLK_OPEN_RW,
                            BlockFormat *fmt = nullptr)
    {
        BlockDevice *bs = bdrv_new_device("");
        if (bdrv_open_image(bs, path.c_str(), flags, fmt ? fmt : vcow2) < 0) {
            bdrv_destroy_device(bs);
            return nullptr;
        }
        open_devices.push_back(bs);
        return bs;
    }
    void close_image(BlockDevice *bs)
    {
        // Taken off the list first, or TearDown would destroy the device a second time.
        open_devices.erase(std::find(open_devices.begin(), open_devices.end(), bs));
        bdrv_destroy_device(bs);
    }
    static Vcow2State *st(BlockDevice *bs) { return static_cast<Vcow2State *>(bs->format_state); }
    // Waits for every completion in the list, a bounded number of rounds.
    static void wait_for(std::initializer_list<Completion *> cs)
    {
        // When the rounds run out this returns without a failure, so callers must check calls or
        // result themselves.
        for (int round = 0; round < 10000; round++) {
            bool all = true;
            for (Completion *c : cs)
                all = all && c->calls > 0;
            if (all)
                return;
            block_io_wait();
        }
    }
    int check(BlockDevice *bs, std::string *err)
    {
        testing::internal::CaptureStderr();
        int ret = bdrv_check_image(bs);
        *err = testing::internal::GetCapturedStderr();
        return ret;
    }
    static std::vector<uint8_t> pattern(int sectors, int seed)
    {
        // The term i >> 9 adds the sector number. Without it all sectors would be equal, as 512 *
        // 7 = 3584 is a multiple of 256.
        std::vector<uint8_t> v((size_t)sectors * 512);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (uint8_t)(i * 7 + seed * 31 + (i >> 9));
        return v;
    }
    std::string dir;
    BlockFormat *vcow2;
    std::vector<BlockDevice *> open_devices;
};
