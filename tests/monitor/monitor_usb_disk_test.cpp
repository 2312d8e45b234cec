// usb_add of an encrypted USB disk: the key prompt holds the device back,
// a good key attaches it, a refused key destroys it with its drive.
#include "monitor_test_fixture.h"

#include "block/block.h"
#include "block/raw.h"
#include "block/vcow2.h"
#include "hw/usb/usb.h"
#include "runtime/option_string.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Adds an encrypted disk image with usb_add and follows it from the key prompt to attachment or
// destruction. Two stub ports stand in for the bus: attaching just records the device in its slot,
// so the slots show whether a disk got through, and a count of drives named "usb" shows whether
// its drive exists. The port list is global, so the test empties it before and after use.
UsbPortSlot ports[2];
void attach(UsbPortSlot *port, UsbDev *dev) { port->device = dev; }

int usb_drives()
{
    int n = 0;
    for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next)
        n += !strcmp(bdrv_device_name(bs), "usb");
    return n;
}

BlockDevice *last_usb_drive()
{
    // Keeps the last match, which relies on new devices joining the end of the list.
    BlockDevice *found = nullptr;
    for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next)
        if (!strcmp(bdrv_device_name(bs), "usb"))
            found = bs;
    return found;
}

TEST(MonitorUsbDisk, KeyPromptAttachesOrDestroys)
{
    if (!bdrv_format_by_name("raw"))
        raw_formats_register();
    if (!bdrv_format_by_name("vcow2"))
        vcow2_register();
    std::string path = make_temp_dir() + "/e.vc2";
    BlockFormat *vcow2 = bdrv_format_by_name("vcow2");
    CreationOption *o = creation_options_parse("size=1M,encryption", vcow2->creation_options, nullptr);
    ASSERT_EQ(bdrv_create_image(vcow2, path.c_str(), o), 0);
    creation_options_free(o);
    usb_ports_forget();
    ports[0] = ports[1] = UsbPortSlot{};
    usb_port_slot_add(&ports[0], nullptr, 0, attach);
    usb_port_slot_add(&ports[1], nullptr, 1, attach);
    TestMonitor t;
    // Set to 1 so that the pending key prompt can be seen clearing it.
    autostart = 1;
    int before = usb_drives();

    std::string out = t.run("usb_add disk:" + path);
    EXPECT_NE(out.find("usb (" + path + ") is encrypted.\n"), std::string::npos) << out;
    EXPECT_EQ(autostart, 0);
    EXPECT_EQ(ports[1].device, nullptr) << "attached before the key";
    t.term.type("ab\r");
    t.term.take();
    ASSERT_NE(ports[1].device, nullptr);
    EXPECT_EQ(std::string(ports[1].device->product_name).substr(0, 13), "VEXA USB MSD(");
    EXPECT_EQ(usb_drives(), before + 1);

    // A format whose keys are never right: the new device and its drive go.
    static BlockFormat picky = *vcow2;
    picky.set_key = [](BlockDevice *, const char *) { return -EINVAL; };
    t.run("usb_add disk:" + path);
    // Swapped while the prompt is waiting: the image is already open, and the key typed next meets
    // the refusing set_key.
    last_usb_drive()->format = &picky;
    t.term.type("xyz\r");
    EXPECT_NE(TestMonitor::plain(t.term.take()).find("invalid password\n"), std::string::npos);
    EXPECT_EQ(usb_drives(), before + 1);
    // The first disk took port 1, so this free port would hold the second one had it been
    // attached.
    EXPECT_EQ(ports[0].device, nullptr);

    // The pointer is saved before the ports are forgotten; destroying the device also releases its
    // drive.
    UsbDev *d = ports[1].device;
    usb_ports_forget();
    d->handle_destroy(d);
    EXPECT_EQ(usb_drives(), before);
    autostart = 1;
}

} // namespace
