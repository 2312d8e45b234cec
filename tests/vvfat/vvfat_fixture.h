// Shared by the virtual FAT tests: host trees, the disk dumped sector by
// sector into a raw file, and dosfstools and mtools run over that file.
#pragma once
#include "block/block.h"
#include "block/block_io.h"
#include "block/raw.h"
#include "block/vcow.h"
#include "block/vvfat.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline void vvfat_test_formats_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    raw_formats_register();
    vvfat_register();
    vcow_register();
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline VvfatState *vvfat_of(BlockDevice *bs)
{
    return static_cast<VvfatState *>(bs->format_state);
}

// The host tree most tests show: long names, an empty file, a 1-byte file,
// files of one cluster and one byte more, nested folders.
inline void make_sample_tree(const std::string &dir, uint32_t cluster_size)
{
    mkdir((dir + "/Sub Folder").c_str(), 0755);
    mkdir((dir + "/Sub Folder/deeper").c_str(), 0755);
    mkdir((dir + "/empty dir").c_str(), 0755);
    spit(dir + "/empty.txt", "");
    spit(dir + "/one", "x");
    spit(dir + "/A rather long file name.text", "long name contents\n");
    std::string c(cluster_size, 'c');
    for (size_t i = 0; i < c.size(); i++)
        c[i] = (char)('a' + i % 26);
    spit(dir + "/cluster.bin", c);
    spit(dir + "/Sub Folder/cluster+1.bin", c + "!");
    spit(dir + "/Sub Folder/deeper/note.md", "deep\n");
}

class VvfatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vvfat_test_formats_init();
        dir = make_temp_dir();
        root = dir + "/share";
        mkdir(root.c_str(), 0755);
    }
    void TearDown() override
    {
        for (BlockDevice *d : devices)
            bdrv_destroy_device(d);
    }
    BlockDevice *open_view(const std::string &name)
    {
        BlockDevice *bs = bdrv_new_device("");
        devices.push_back(bs);
        int ret = bdrv_open(bs, name.c_str(), 0);
        EXPECT_EQ(ret, 0) << name;
        return ret == 0 ? bs : nullptr;
    }
    // Every sector of the disk into a raw file; the path.
    std::string dump(BlockDevice *bs, const std::string &name = "disk.img")
    {
        std::string path = dir + "/" + name;
        std::string data((size_t)bs->sector_count * SECTOR_SIZE, '\0');
        EXPECT_EQ(bdrv_read_sectors(bs, 0, reinterpret_cast<uint8_t *>(&data[0]), (int)bs->sector_count),
                  0);
        // Sparse: the free clusters of a 504 MB view need no disk space.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string zero(SECTOR_SIZE, '\0');
        for (size_t off = 0; off < data.size(); off += SECTOR_SIZE)
            if (memcmp(data.data() + off, zero.data(), SECTOR_SIZE) &&
                pwrite(fd, data.data() + off, SECTOR_SIZE, (off_t)off) != SECTOR_SIZE)
                ADD_FAILURE() << "short write";
        EXPECT_EQ(ftruncate(fd, (off_t)data.size()), 0);
        close(fd);
        return path;
    }
    // The volume's own bytes (from the boot sector) for fsck.fat.
    std::string volume_of(const std::string &img, int first_sectors)
    {
        std::string path = img + ".vol";
        RunResult r = run_program("/usr/bin/dd", {"if=" + img, "of=" + path, "bs=512", "conv=sparse",
                                                  "skip=" + std::to_string(first_sectors - 1)});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    // mtools on the image, the volume at its partition offset.
    RunResult mtool(const std::string &tool, const std::string &img, int first_sectors,
                    std::vector<std::string> args)
    {
        std::string at = img + "@@" + std::to_string((first_sectors - 1) * SECTOR_SIZE);
        args.insert(args.begin(), {"-i", at});
        return run_program("/usr/bin/" + tool, args);
    }
    // Writes back every sector of img that differs from the view, in order.
    void replay(BlockDevice *bs, const std::string &img)
    {
        std::string now = slurp(img);
        std::string was((size_t)bs->sector_count * SECTOR_SIZE, '\0');
        ASSERT_EQ(bdrv_read_sectors(bs, 0, reinterpret_cast<uint8_t *>(&was[0]), (int)bs->sector_count), 0);
        for (int64_t s = 0; s < bs->sector_count; s++) {
            size_t off = (size_t)s * SECTOR_SIZE;
            if (!memcmp(now.data() + off, was.data() + off, SECTOR_SIZE))
                continue;
            EXPECT_EQ(bdrv_write_sectors(bs, s, reinterpret_cast<const uint8_t *>(now.data() + off), 1), 0)
                << "sector " << s;
        }
    }
    std::string dir, root;
    std::vector<BlockDevice *> devices;
};
