// The snapshot commands on drives of this process: which drive holds the
// state, a state that could not be written, a second disk without state, and a
// state that does not load.
#include "tests/monitor/monitor_test_fixture.h"

#include "monitor/monitor_handlers.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

#include "block/block.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "block/raw.h"
#include "block/vcow2.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"
#include "runtime/option_string.h"
#include "tests/support/test_support.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>

namespace {

int failing_write(BlockDevice *, const uint8_t *, int64_t, int) { return -EIO; }

std::string vcow2_file(const std::string &path)
{
    BlockFormat *fmt = bdrv_format_by_name("vcow2");
    CreationOption *o = creation_options_parse("size=1M", fmt->creation_options, nullptr);
    EXPECT_EQ(bdrv_create_image(fmt, path.c_str(), o), 0);
    creation_options_free(o);
    return path;
}

// Snapshot names listed on bs.
std::vector<std::string> tags(BlockDevice *bs)
{
    SnapshotEntry *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(std::string(list[i].id) + ":" + list[i].tag + ":" + std::to_string(list[i].vm_state_size > 0));
    free(list);
    return v;
}

TEST(SnapshotCommands, StateDeviceFailuresAndSecondDisk)
{
    if (!bdrv_format_by_name("raw"))
        raw_formats_register();
    if (!bdrv_format_by_name("vcow2"))
        vcow2_register();
    clocks_init();
    TestMonitor t;
    std::string dir = make_temp_dir();
    std::ofstream(dir + "/cd.iso", std::ios::binary) << std::string(4096, 'c');

    BlockDevice *cd = bdrv_new_device("cd0");
    cd->removable = 1;
    ASSERT_EQ(bdrv_open_image(cd, (dir + "/cd.iso").c_str(), 0, nullptr), 0);
    BlockDevice *hd = bdrv_new_device("hd0");
    ASSERT_EQ(bdrv_open_image(hd, vcow2_file(dir + "/hd0.vcow2").c_str(), BLK_OPEN_RW, nullptr), 0);
    BlockDevice *hd1 = bdrv_new_device("hd1");
    ASSERT_EQ(bdrv_open_image(hd1, vcow2_file(dir + "/hd1.vcow2").c_str(), BLK_OPEN_RW, nullptr), 0);
    DriveEntry saved[3] = {drive_table[0], drive_table[1], drive_table[2]};
    int saved_count = drive_count;
    drive_table[0].device = cd;
    drive_table[1].device = hd;
    drive_table[2].device = hd1;
    drive_count = 3;

    // The CD-ROM comes first in the table, the first fixed disk holds the state.
    EXPECT_EQ(t.run("savevm a"), "");
    EXPECT_EQ(snapshot_vmstate_device(), hd);
    EXPECT_EQ(tags(hd), (std::vector<std::string>{"1:a:1"}));
    EXPECT_EQ(tags(hd1), (std::vector<std::string>{"1:a:0"}));
    std::string info = t.run("info snapshots");
    EXPECT_EQ(info.substr(0, info.find('\n', info.find('\n') + 1) + 1),
              "Snapshot devices: hd0\nSnapshot list (from hd0):\n");

    // Saving again under the id keeps id and name.
    EXPECT_EQ(t.run("savevm 1"), "");
    EXPECT_EQ(tags(hd), (std::vector<std::string>{"1:a:1"}));

    // A state that does not reach the image takes no snapshot.
    BlockFormat *real = hd->format;
    BlockFormat broken = *real;
    broken.vmstate_write = failing_write;
    hd->format = &broken;
    EXPECT_EQ(t.run("savevm b"), "Error -5 while writing VM\n");
    hd->format = real;
    EXPECT_EQ(tags(hd), (std::vector<std::string>{"1:a:1"}));
    EXPECT_EQ(tags(hd1), (std::vector<std::string>{"1:a:0"}));

    // A state that does not load leaves the VM stopped.
    static int owner;
    register_state_section("gone", 0, 1, [](StateStream *f, void *) { stream_put_be32(f, 7); },
                           [](StateStream *, void *, int) { return 0; }, &owner);
    EXPECT_EQ(t.run("savevm c"), "");
    unregister_state_section("gone", &owner);
    vm_resume();
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.run("loadvm c"), "Error -22 while loading VM state\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown savevm section or instance 'gone' 0\n");
    EXPECT_EQ(vm_run_flag, 0);
    EXPECT_EQ(t.run("loadvm zz"), "Could not find snapshot 'zz' on device 'hd0'\n");
    EXPECT_EQ(t.run("delvm zz"), "Error -2 while deleting snapshot on 'hd0'\n"
                                 "Error -2 while deleting snapshot on 'hd1'\n");
    EXPECT_EQ(t.run("delvm a"), "");
    EXPECT_EQ(tags(hd1).size(), 1u);

    for (int i = 0; i < 3; i++)
        drive_table[i] = saved[i];
    drive_count = saved_count;
    bdrv_destroy_device(cd);
    bdrv_destroy_device(hd);
    bdrv_destroy_device(hd1);
}

} // namespace
