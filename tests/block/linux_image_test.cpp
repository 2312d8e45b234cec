// Debian's kernels on IDE disks in our image formats: a vcow2 overlay over a
// raw backing image and encrypted images, written and read back by the guest,
// then looked at from the host through the block layer.
#include "tests/block/vcow2_fixture.h"
#include "tests/support/guest_run.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Bytes that no two sectors share, so a misplaced or repeated sector shows.
std::string random_bytes(size_t n, uint64_t seed)
{
    std::string data(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (int b = 0; b < 8; b++)
            data[i + b] = (char)(x >> (8 * b));
    }
    return data;
}

std::string write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

class LinuxImage : public Vcow2Io {
protected:
    int create_as(const char *format, const std::string &path, const std::string &opts)
    {
        BlockFormat *fmt = bdrv_format_by_name(format);
        CreationOption *o = creation_options_parse(opts.c_str(), fmt->creation_options, nullptr);
        if (!o)
            return -1000;
        int ret = bdrv_create_image(fmt, path.c_str(), o);
        creation_options_free(o);
        return ret;
    }
};

// 64 MiB from a second disk onto the overlay at an offset that starts inside
// a cluster, so the first and last clusters are copied up from the backing
// image; the guest's md5 of the whole disk is the backing image with those
// bytes laid over it.
TEST_F(LinuxImage, Vcow2OverRawBackingHolds64MiBWrittenByTheGuest)
{
    const size_t disk = 72 << 20, moved = 64 << 20, at = 1009 * 4096;
    std::string backing_data = random_bytes(disk, 0x9e3779b97f4a7c15ull);
    std::string source_data = random_bytes(moved, 0x2545f4914f6cdd1dull);
    std::string backing = write_file(dir + "/backing.raw", backing_data);
    std::string source = write_file(dir + "/source.raw", source_data);
    std::string want = backing_data;
    want.replace(at, moved, source_data);
    std::string want_md5 = md5_of(write_file(dir + "/want.raw", want));
    want.clear();
    std::string img = dir + "/overlay.vcow2";
    ASSERT_EQ(create(img, ("size=72M,backing_file=" + backing + ",backing_fmt=raw").c_str()), 0);

    std::string script = std::string(linux_ide_prelude) +
                         "i=0; while [ ! -b /dev/sdb ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
                         // Told apart by size: the kernel may name either disk first.
                         "for d in sda sdb; do case $(cat /sys/block/$d/size) in 147456) to=$d;; "
                         "131072) from=$d;; esac; done; "
                         "dd if=/dev/$from of=/dev/$to bs=4096 seek=1009 count=16384 conv=fsync || "
                         "echo vexa: dd failed; echo 3 > /proc/sys/vm/drop_caches; "
                         "echo vexa: md5 $(md5sum < /dev/$to); poweroff -f";
    std::vector<std::string> args = linux_script_args("pc64", "initrd-ide-pc64.img", script);
    args.insert(args.end(), {"-m", "128", "-hda", img, "-hdb", source, "-nographic", "-serial",
                             "file:" + dir + "/com1", "-monitor", "none"});
    RunResult r = run_program(program_path("vexa-pc64"), args, 300.0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = read_file(dir + "/com1");
    EXPECT_NE(out.find("vexa: md5 " + want_md5), std::string::npos) << tail(out);
    EXPECT_EQ(out.find("failed"), std::string::npos) << tail(out);

    EXPECT_TRUE(read_file(backing) == backing_data) << "the backing image was written";
    BlockDevice *bs = open_image(img);
    ASSERT_NE(bs, nullptr);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
    EXPECT_EQ(err, "");
}

struct EncryptedCase {
    const char *program;
    const char *word;
    const char *format;
};

void PrintTo(const EncryptedCase &c, std::ostream *os)
{
    *os << c.program << " " << c.format;
}

class LinuxEncryptedImage : public LinuxImage, public ::testing::WithParamInterface<EncryptedCase> {};

// The VM waits for the key; once given over the monitor, the guest's data
// reads back as written, while the file holds none of it in the clear.
TEST_P(LinuxEncryptedImage, KeyOverTheMonitorThenPlainDataOnlyInside)
{
    const EncryptedCase &c = GetParam();
    std::string img = dir + "/disk." + c.format;
    ASSERT_EQ(create_as(c.format, img, "size=16M,encryption"), 0);
    // 4 MiB of 16-byte lines: every sector the same plain text.
    std::string line = "VEXA-PLAIN-TXT-\n", plain;
    for (int i = 0; i < (4 << 20) / 16; i++)
        plain += line;
    std::string plain_md5 = md5_of(write_file(dir + "/plain", plain));

    std::string script = std::string(linux_ide_prelude) +
                         "yes VEXA-PLAIN-TXT- | head -c 4194304 > /tmp/p; "
                         "dd if=/tmp/p of=/dev/sda bs=65536 seek=8 conv=fsync 2>/dev/null || echo vexa: dd failed; "
                         "echo 3 > /proc/sys/vm/drop_caches; "
                         "echo vexa: md5 $(dd if=/dev/sda bs=65536 skip=8 count=64 2>/dev/null | md5sum); "
                         "poweroff -f";
    std::vector<std::string> args =
        linux_script_args(c.word, std::string("initrd-ide-") + c.word + ".img", script);
    args.insert(args.end(), {"-m", "128", "-hda", img});
    MonitorVm vm(c.program, args);
    ASSERT_GE(vm.sock, 0);
    EXPECT_EQ(vm.cmd("info status"), "VM status: paused\r\n");
    vm.send("cont\n");
    std::string asked = vm.read_until("Password: ");
    EXPECT_NE(asked.find("ide0-hd0 (" + img + ") is encrypted."), std::string::npos) << asked;
    vm.send("vexa-key\n");
    vm.read_until("(vexa) ");
    EXPECT_EQ(vm.cmd("info status"), "VM status: running\r\n");
    EXPECT_EQ(vm.wait_exit(240), 0);
    std::string out = vm.serial_text();
    EXPECT_NE(out.find("vexa: md5 " + plain_md5), std::string::npos) << tail(out);
    EXPECT_EQ(out.find("failed"), std::string::npos) << tail(out);

    std::string file = read_file(img);
    EXPECT_EQ(file.find("VEXA-PLAIN"), std::string::npos) << "plain text in the image file";
    // Through the block layer with the key: the guest's bytes.
    BlockDevice *bs = open_image(img, BLK_OPEN_RW, bdrv_format_by_name(c.format));
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(bdrv_apply_key(bs, "vexa-key"), 0);
    std::vector<uint8_t> got(plain.size());
    ASSERT_EQ(bdrv_read_sectors(bs, 8 * 128, got.data(), (int)(got.size() / 512)), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
}

INSTANTIATE_TEST_SUITE_P(Formats, LinuxEncryptedImage,
                         ::testing::Values(EncryptedCase{"vexa-pc32", "pc32", "vcow2"},
                                           EncryptedCase{"vexa-pc64", "pc64", "vcow"}),
                         [](const auto &info) { return std::string(info.param.word) + info.param.format; });

}   // namespace
