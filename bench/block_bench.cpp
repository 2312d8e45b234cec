// Sequential image throughput: 256 MiB written then read back in 64 KiB
// requests, through the block layer, vcow2 and raw side by side.
#include "block/block.h"
#include "block/block_io.h"
#include "block/raw.h"
#include "block/vcow2.h"
#include "runtime/option_string.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

static double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

static int run(const char *format, const std::string &path)
{
    const int64_t total = 256ll << 20;
    const int chunk = 128;   // sectors
    BlockFormat *fmt = bdrv_format_by_name(format);
    CreationOption *o = creation_options_parse("size=256M", fmt->creation_options, nullptr);
    if (!o || bdrv_create_image(fmt, path.c_str(), o) < 0) {
        fprintf(stderr, "%s: create failed\n", format);
        return 1;
    }
    creation_options_free(o);
    BlockDevice *bs = bdrv_new_device("");
    if (bdrv_open_image(bs, path.c_str(), BLK_OPEN_RW, fmt) < 0) {
        fprintf(stderr, "%s: open failed\n", format);
        return 1;
    }
    std::vector<uint8_t> buf((size_t)chunk * 512);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i * 7);
    auto t = std::chrono::steady_clock::now();
    for (int64_t s = 0; s < total / 512; s += chunk)
        if (bdrv_write_sectors(bs, s, buf.data(), chunk) < 0) {
            fprintf(stderr, "%s: write failed at %lld\n", format, (long long)s);
            return 1;
        }
    bdrv_flush_chain(bs);
    double w = seconds_since(t);
    t = std::chrono::steady_clock::now();
    for (int64_t s = 0; s < total / 512; s += chunk)
        if (bdrv_read_sectors(bs, s, buf.data(), chunk) < 0) {
            fprintf(stderr, "%s: read failed at %lld\n", format, (long long)s);
            return 1;
        }
    double r = seconds_since(t);
    printf("%-6s write %8.1f MB/s   read %8.1f MB/s\n", format, total / 1e6 / w, total / 1e6 / r);
    bdrv_destroy_device(bs);
    unlink(path.c_str());
    return 0;
}

int main()
{
    raw_formats_register();
    vcow2_register();
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/block_bench." +
                       std::to_string(getpid());
    int ret = run("vcow2", base + ".vc2");
    ret |= run("raw", base + ".img");
    return ret;
}
