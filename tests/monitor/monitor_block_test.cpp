// Monitor commands on block devices: eject and change with their refusals,
// commit failures, the block name completion, and the key prompts of "cont".
#include "monitor_test_fixture.h"

#include "block/block.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "block/raw.h"
#include "block/vcow2.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"
#include "runtime/option_string.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <vector>

namespace {

// Drives the monitor's block commands against real image files in a temporary directory. A test
// opens its devices through the helpers, runs or types command lines, then checks the printed text
// together with device state such as format and key_valid. Devices are looked up by name in a list
// that outlives the fixture, so they are remembered in made and destroyed after the test.
struct MonitorBlock : ::testing::Test {
    TestMonitor t;
    std::string dir = make_temp_dir();
    std::vector<BlockDevice *> made;

    void TearDown() override
    {
        for (BlockDevice *bs : made)
            bdrv_destroy_device(bs);
    }
    static void SetUpTestSuite()
    {
        // Suite setup runs again under gtest's repeat option; the flag keeps the formats and
        // clocks from being registered twice in one process.
        static bool done;
        if (done)
            return;
        done = true;
        raw_formats_register();
        vcow2_register();
        clocks_init();
    }
    std::string raw_file(const char *name)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary, so the file is written out and closed by the end of this
        // statement, before a device opens it.
        std::ofstream(path, std::ios::binary) << std::string(4096, 'r');
        return path;
    }
    BlockDevice *device(const char *name, const std::string &path, int removable, int flags = 0)
    {
        BlockDevice *bs = bdrv_new_device(name);
        // Recorded before the open, so a device whose image fails to open is still destroyed in
        // TearDown.
        made.push_back(bs);
        bs->removable = removable;
        // An empty path makes a device without a medium, which is enough where just the name
        // matters.
        if (!path.empty()) {
            EXPECT_EQ(bdrv_open_image(bs, path.c_str(), flags, nullptr), 0) << path;
        }
        return bs;
    }
    std::string encrypted(const char *name)
    {
        std::string path = dir + "/" + name;
        BlockFormat *vcow2 = bdrv_format_by_name("vcow2");
        CreationOption *o = creation_options_parse("size=1M,encryption", vcow2->creation_options, nullptr);
        EXPECT_EQ(bdrv_create_image(vcow2, path.c_str(), o), 0);
        // The parsed option list belongs to the caller and is freed once the image exists. No key
        // is given here; it comes later through the prompt.
        creation_options_free(o);
        return path;
    }
};

TEST_F(MonitorBlock, EjectAndChange)
{
    BlockDevice *cd = device("cd0", raw_file("a.iso"), 1);
    BlockDevice *hd = device("hd0", raw_file("disk.img"), 0);
    BlockDevice *locked = device("cd1", raw_file("b.iso"), 1);
    locked->locked = 1;
    std::string c = raw_file("c.iso");
    // An image that names itself as its backing file: refused, the VM goes on.
    std::string loop = dir + "/self.vc2";
    BlockFormat *vcow2 = bdrv_format_by_name("vcow2");
    CreationOption *o =
        creation_options_parse("size=1M,backing_file=self.vc2", vcow2->creation_options, nullptr);
    ASSERT_EQ(bdrv_create_image(vcow2, loop.c_str(), o), 0);
    creation_options_free(o);
    struct { std::string line, out; } cases[] = {
        {"eject nosuch", "device not found\n"},
        {"eject hd0", "device is not removable\n"},
        {"eject cd1", "device is locked\n"},
        {"change cd1 " + c, "device is locked\n"},
        {"change hd0 " + c, "device is not removable\n"},
        {"change nosuch " + c, "device not found\n"},
        {"change cd0 " + c + " nofmt", "invalid format nofmt\n"},
        {"change cd0 " + dir + "/missing.iso", "could not open '" + dir + "/missing.iso'\n"},
        {"change cd0 " + loop, "could not open '" + loop + "'\n"},
        {"change vnc :1", "could not start VNC server on :1\n"},
    };
    for (auto &k : cases)
        EXPECT_EQ(t.run(k.line), k.out) << k.line;
    // A non-null format is the sign of a loaded medium: the refused commands above left the disk
    // and the locked drive as they were.
    EXPECT_NE(hd->format, nullptr);
    EXPECT_NE(locked->format, nullptr);
    EXPECT_EQ(cd->format, nullptr) << "the failed change had ejected the medium";

    // cd0 is empty at this point, so this change has just the new image to open; success prints
    // nothing.
    EXPECT_EQ(t.run("change cd0 " + c + " raw"), "");
    EXPECT_STREQ(cd->file_name, c.c_str());
    EXPECT_EQ(t.run("eject cd0"), "");
    EXPECT_EQ(cd->format, nullptr);
    EXPECT_EQ(t.run("eject cd0"), "") << "no medium: nothing to do";
    // The -f option overrides both refusals seen above, the lock on cd1 and the non-removable hd0.
    EXPECT_EQ(t.run("eject -f cd1"), "");
    EXPECT_EQ(locked->format, nullptr);
    EXPECT_EQ(t.run("eject -f hd0"), "");
    EXPECT_EQ(hd->format, nullptr);

    // Ejecting closes the image but keeps the device, so cd0 is still listed without a medium.
    std::string listing = t.run("info block");
    EXPECT_NE(listing.find("cd0:"), std::string::npos) << listing;
}

TEST_F(MonitorBlock, CommitReportsFailures)
{
    BlockDevice *ro = device("hd0", raw_file("ro.img"), 0, 0);
    // Set by hand, so the refusal does not depend on the file's mode or the user running the test.
    ro->read_only = 1;
    BlockDevice *plain = device("hd1", raw_file("rw.img"), 0, BLK_OPEN_RW);
    drive_table_reset();
    // The commit command finds its devices through the drive table, so both slots and the count
    // are filled in here.
    drive_table[0].device = ro;
    drive_table[1].device = plain;
    drive_count = 2;
    EXPECT_EQ(t.run("commit hd0"), "Could not commit 'hd0': Permission denied\n");
    EXPECT_EQ(t.run("commit hd1"), "") << "no backing image: nothing to commit";
    EXPECT_EQ(t.run("commit all"), "Could not commit 'hd0': Permission denied\n");
    EXPECT_EQ(t.run("commit nosuch"), "");
    // Cleared before TearDown destroys the devices, or the table would keep pointers to freed
    // ones.
    drive_table_reset();
}

TEST_F(MonitorBlock, CompletesDeviceNames)
{
    device("cdrom7", "", 1);
    device("cdrom8", "", 1);
    // "cdr" grows to "cdrom", the common part of both names, and no blank follows because two
    // candidates remain. The -f in front does not count as the device argument.
    t.term.type("eject -f cdr\t");
    EXPECT_EQ(std::string(t.mon->editor->cmd_buf, t.mon->editor->length), "eject -f cdrom");
}

// Two encrypted images: "cont" asks for each key in turn, then starts the VM.
TEST_F(MonitorBlock, ContAsksForEveryKey)
{
    std::string p0 = encrypted("one.vc2"), p1 = encrypted("two.vc2");
    BlockDevice *d0 = device("ehd0", p0, 0, BLK_OPEN_RW);
    BlockDevice *d1 = device("ehd1", p1, 0, BLK_OPEN_RW);
    // Starts from a stopped VM, so vm_run_flag turning 1 at the end can come only from "cont".
    vm_pause(0x10000);
    t.term.take();
    t.term.type("cont\r");
    std::string out = TestMonitor::plain(t.term.take());
    EXPECT_NE(out.find("ehd0 (" + p0 + ") is encrypted.\nPassword: "), std::string::npos) << out;
    EXPECT_EQ(vm_run_flag, 0);
    t.term.type("ab");
    // Each key redraws the masked line: one star, then one step back and two stars.
    EXPECT_EQ(t.term.take(), "*\x1b[K\x1b[D**\x1b[K");
    t.term.type("\r");
    out = TestMonitor::plain(t.term.take());
    EXPECT_EQ(out, "\nehd1 (" + p1 + ") is encrypted.\nPassword: ");
    // The first key is accepted at once, yet the VM stays stopped while the second image still
    // waits for its own.
    EXPECT_EQ(d0->key_valid, 1);
    EXPECT_EQ(vm_run_flag, 0);
    t.term.type("cd\r");
    out = TestMonitor::plain(t.term.take());
    // The prompt with its leading line feed is 8 characters: 1 + 6 for "(vexa)" + 1 blank.
    EXPECT_EQ(out.substr(out.size() - 8), "\n(vexa) ");
    EXPECT_EQ(d1->key_valid, 1);
    EXPECT_EQ(vm_run_flag, 1);
    EXPECT_EQ(line_editor_history_entry(t.mon->editor, 0), std::string("cont")) << "no key in the history";
    EXPECT_EQ(line_editor_history_entry(t.mon->editor, 1), nullptr);
    vm_pause(0x10000);
}

TEST_F(MonitorBlock, WrongKeyAndNoEditor)
{
    // A format whose keys are never right.
    static BlockFormat picky = *bdrv_format_by_name("vcow2");
    // Only the copy is changed, so the registered vcow2 format keeps its own set_key for other
    // tests.
    picky.set_key = [](BlockDevice *, const char *) { return -EINVAL; };
    BlockDevice *d = device("phd0", encrypted("p.vc2"), 0, BLK_OPEN_RW);
    // Swapped in after the open: the real format reads the image, and just the key step fails.
    d->format = &picky;
    vm_pause(0x10000);
    t.term.take();
    t.term.type("c\rxyz\r");
    std::string out = TestMonitor::plain(t.term.take());
    EXPECT_NE(out.find("\ninvalid password\n(vexa) "), std::string::npos) << out;
    EXPECT_EQ(vm_run_flag, 0);

    // A monitor created without the editor flag cannot read a hidden line, so "cont" names the
    // device, gives up and leaves the VM stopped.
    TestMonitor raw(0);
    EXPECT_EQ(raw.run("cont"), "phd0 (" + std::string(d->file_name) + ") is encrypted.\n"
                               "terminal does not support password prompting\n");
    EXPECT_EQ(vm_run_flag, 0);
    d->format = bdrv_format_by_name("vcow2");
}

} // namespace
