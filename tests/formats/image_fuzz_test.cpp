// Mutations of small valid images of every format. Each case runs in a child
// process under a watchdog: it opens the mutated image (by name and probed),
// reads it whole and at unaligned offsets, writes, and for vcow2 takes,
// reverts and removes snapshots and checks the image. A case passes when the
// child ends by itself in time, without a sanitizer report, the image grew
// no more than the writes can need, and an image format's first bytes are
// still its own.
//
// CI runs a bounded count. A longer run by hand:
//   VEXA_FUZZ_CASES=5000 VEXA_FUZZ_SEED=7 build/tests/test_formats --gtest_filter='ImageFuzz*'
// (cases per base image, default 24; the seed, default 1).
#include "tests/formats/formats_fixture.h"

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

const int64_t kGrowthBound = 8 << 20;   // bytes an image may grow by in one case
const int kWatchdogSeconds = 60;        // per case, generous for a loaded sanitizer build

int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// Runs body in a child; "" when it ended by itself with no complaint, else why not.
std::string run_isolated(const std::function<std::string()> &body)
{
    std::string log = make_temp_dir() + "/child.log";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        // A runaway file fails its writes instead of filling the disk.
        struct rlimit fs = {256 << 20, 256 << 20};
        setrlimit(RLIMIT_FSIZE, &fs);
        signal(SIGXFSZ, SIG_IGN);
        alarm(kWatchdogSeconds);
        std::string why = body();
        if (!why.empty())
            fprintf(stderr, "CASE FAILED: %s\n", why.c_str());
        fflush(stderr);
        _exit(why.empty() ? 0 : 1);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < (kWatchdogSeconds + 10) * 100; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string out = slurp(log);
    if (!ended || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM))
        return "hang (watchdog)\n" + out;
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + "\n" + out;
    if (WEXITSTATUS(status) != 0 || out.find("runtime error") != std::string::npos ||
        out.find("Sanitizer") != std::string::npos)
        return "exit " + std::to_string(WEXITSTATUS(status)) + "\n" + out;
    return "";
}

// The generic work on one open device; results are not judged, only survived.
void exercise(BlockDevice *bs)
{
    int64_t n = bs->sector_count;
    if (n < 0)
        return;
    std::vector<uint8_t> buf(64 * SECTOR_SIZE);
    int64_t limit = n < 16384 ? n : 16384;   // a huge claimed size is sampled, not read whole
    for (int64_t s = 0; s < limit; s += 64)
        bdrv_read_sectors(bs, s, buf.data(), (int)(limit - s < 64 ? limit - s : 64));
    for (int64_t s = limit; s < n && s < limit + (1 << 30); s += (n - limit) / 16 + 1)
        bdrv_read_sectors(bs, s, buf.data(), 1);
    for (int64_t off : {(int64_t)1, (int64_t)511, (int64_t)4097, n * SECTOR_SIZE / 2 + 3,
                        n * SECTOR_SIZE - 700})
        if (off >= 0)
            bdrv_read_bytes(bs, off, buf.data(), 1000);
    if (bs->read_only)
        return;
    std::string data = pattern(8 * SECTOR_SIZE, (uint64_t)n);
    for (int64_t s : {(int64_t)0, (int64_t)7, n / 2, n - 8, n - 1}) {
        if (s < 0 || s >= n)
            continue;
        int k = n - s < 8 ? (int)(n - s) : 8;
        bdrv_write_sectors(bs, s, (const uint8_t *)data.data(), k);
        bdrv_read_sectors(bs, s, buf.data(), k);
    }
    bdrv_write_bytes(bs, 1001, data.data(), 1500);
    if (bs->format->snapshot_take) {
        SnapshotEntry a = {};
        strcpy(a.tag, "fuzz-a");
        bdrv_snapshot_take(bs, &a);
        bdrv_write_sectors(bs, 0, (const uint8_t *)data.data(), n < 8 ? (int)n : 8);
        bdrv_vmstate_write(bs, (const uint8_t *)data.data(), 0, 4096);
        bdrv_snapshot_revert(bs, "fuzz-a");
        bdrv_write_sectors(bs, 3, (const uint8_t *)data.data(), n < 11 ? 0 : 8);
        SnapshotEntry b = {};
        strcpy(b.tag, "fuzz-b");
        bdrv_snapshot_take(bs, &b);
        bdrv_snapshot_remove(bs, "fuzz-a");
        SnapshotEntry *list = nullptr;
        if (bdrv_snapshot_list(bs, &list) > 0)
            mem_free(list);
        bdrv_snapshot_remove(bs, "1");   // one the base image may hold
        testing::internal::CaptureStderr();
        bdrv_check_image(bs);
        testing::internal::GetCapturedStderr();
    }
}

// Opens path by format name and probed, runs ops on each open device, then
// judges what happened to the file.
std::string run_case(const std::string &path, const char *format,
                     const std::function<std::string(BlockDevice *)> &ops)
{
    int64_t size = file_size(path);
    std::string why;
    for (const char *f : {format, (const char *)nullptr}) {
        std::string before = slurp(path);
        BlockDevice *bs = bdrv_new_device("");
        BlockFormat *fmt = f ? bdrv_format_by_name(f) : nullptr;
        bool as_image = false;
        if (bdrv_open_image(bs, path.c_str(), BLK_OPEN_WRITE_BACK, fmt) == 0) {
            as_image = strcmp(bs->format->name, "raw") != 0;   // a raw disk's guest owns byte 0
            std::string w = ops(bs);
            if (why.empty() && !w.empty())
                why = w;
        }
        bdrv_destroy_device(bs);
        std::string now = slurp(path);
        if (as_image && before.size() >= 4 && now.compare(0, 4, before, 0, 4))
            return "the image's first bytes were overwritten";
    }
    int64_t after = file_size(path);
    if (after > size + kGrowthBound)
        return "grew from " + std::to_string(size) + " to " + std::to_string(after);
    return why;
}

std::string exercise_all(BlockDevice *bs)
{
    exercise(bs);
    return "";
}

// Small valid images, made by the format drivers or written here.
struct Base {
    const char *name;
    const char *format;
    std::function<std::string(const std::string &dir)> build;   // the image's path
};

std::string created(const std::string &dir, const char *format, const char *file,
                    const std::string &options, const std::function<void(BlockDevice *)> &fill)
{
    std::string path = dir + "/" + file;
    EXPECT_EQ(create_image(format, path, options), 0) << format;
    Image im(path, format);
    EXPECT_EQ(im.ret, 0) << format;
    if (im.ret == 0 && fill)
        fill(im.bs);
    return path;
}

void write_pattern(BlockDevice *bs, int64_t sector, int n, int seed)
{
    std::string d = pattern((size_t)n * SECTOR_SIZE, seed);
    ASSERT_EQ(bdrv_write_sectors(bs, sector, (const uint8_t *)d.data(), n), 0);
}

// The vcow2 base of the crafted cases: 8 MiB, 64 KiB clusters (128 sectors),
// guest clusters 0, 7-8 and 64 written, then snapshot "1" shares them all,
// then cluster 2 is written (its own again). Cluster 1 and 3 hold nothing.
std::string vcow2_base(const std::string &dir)
{
    return created(dir, "vcow2", "base.vcow2", "size=8M", [](BlockDevice *bs) {
        write_pattern(bs, 0, 16, 1);
        write_pattern(bs, 1000, 64, 2);
        write_pattern(bs, 8192, 8, 3);
        SnapshotEntry sn = {};
        strcpy(sn.tag, "base");
        ASSERT_EQ(bdrv_snapshot_take(bs, &sn), 0);
        write_pattern(bs, 2 * 128, 8, 4);
    });
}

std::string cloop_image(const std::string &dir)
{
    spit(dir + "/c.cloop", cloop_two_blocks());
    return dir + "/c.cloop";
}

// A growing redolog with one of its two extents allocated.
std::string bochs_image(const std::string &dir)
{
    std::string f = bochs_redolog_header();
    put_le32(f, 512, 0);
    put_le32(f, 516, 0xFFFFFFFF);
    std::string d = pattern(4096, 5);
    memcpy(&f[520 + 512], d.data(), d.size());
    spit(dir + "/b.bochs", f);
    return dir + "/b.bochs";
}

// Two catalog entries, the first pointing at 8 sectors of data.
std::string parallels_image(const std::string &dir)
{
    std::string f = parallels_header();
    put_le32(f, 64, 8);
    f += pattern(4096, 6);
    spit(dir + "/p.hds", f);
    return dir + "/p.hds";
}

std::string dmg_image(const std::string &dir)
{
    std::string img = dir + "/d.dmg", raw = dir + "/d.raw";
    RunResult mk = run_program("/usr/bin/python3",
                               {std::string(VEXA_SOURCE_DIR) + "/tests/formats/make_dmg.py", img, raw});
    EXPECT_EQ(mk.status, 0) << mk.err;
    return img;
}

const Base bases[] = {
    {"VcowOverRaw", "vcow",
     [](const std::string &dir) {
         std::string raw = dir + "/backing.raw";
         spit(raw, pattern(256 << 10, 9));
         return created(dir, "vcow", "v.vcow", "size=256K,backing_file=" + raw,
                        [](BlockDevice *bs) { write_pattern(bs, 5, 20, 10); });
     }},
    {"Vcow2", "vcow2", vcow2_base},
    {"Vcow2SmallClusters", "vcow2",
     [](const std::string &dir) {
         return created(dir, "vcow2", "s.vcow2", "size=256K,cluster_size=512", [](BlockDevice *bs) {
             write_pattern(bs, 0, 40, 11);
             SnapshotEntry sn = {};
             ASSERT_EQ(bdrv_snapshot_take(bs, &sn), 0);
             write_pattern(bs, 8, 8, 12);
             std::string c = pattern(512, 13);
             bdrv_store_compressed(bs, 100, (const uint8_t *)c.data(), 1);
         });
     }},
    {"Vmdk", "vmdk",
     [](const std::string &dir) {
         return created(dir, "vmdk", "m.vmdk", "size=1M",
                        [](BlockDevice *bs) { write_pattern(bs, 0, 300, 14); });
     }},
    {"Vpc", "vpc",
     [](const std::string &dir) {
         return created(dir, "vpc", "h.vhd", "size=1M",
                        [](BlockDevice *bs) { write_pattern(bs, 0, 20, 15); });
     }},
    {"Cloop", "cloop", cloop_image},
    {"Dmg", "dmg", dmg_image},
    {"Bochs", "bochs", bochs_image},
    {"Parallels", "parallels", parallels_image},
};

// One mutation of an image, from a case number.
struct Mutation {
    std::string text;
    std::function<void(std::string &)> apply;
};

Mutation random_mutation(uint64_t seed, size_t size)
{
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 0x1234567;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    const uint64_t values[] = {0, 1, 0x3ff, 0x200, 0x8000000000000000ull, 0x4000000000000000ull,
                               0x0400000000000000ull, ~0ull, 0x7fffffff, 0x80000000, 0xffffffff,
                               size, size + 512, 1ull << 40, 65536, 65536 * 3, 4096};
    // Headers and tables sit near the start of these images: most mutations land there.
    size_t span = next() % 4 ? (size < 4096 ? size : 4096) : size;
    size_t at = span ? next() % span : 0;
    uint64_t v = values[next() % (sizeof(values) / sizeof(values[0]))];
    char buf[96];
    switch (next() % 6) {
    case 0: {
        uint8_t b = (uint8_t)next();
        snprintf(buf, sizeof(buf), "byte 0x%02x at %zu", b, at);
        return {buf, [=](std::string &f) { f[at] = (char)b; }};
    }
    case 1: {
        size_t a = at & ~(size_t)7;
        snprintf(buf, sizeof(buf), "be64 0x%llx at %zu", (unsigned long long)v, a);
        return {buf, [=](std::string &f) { if (a + 8 <= f.size()) put_be64(f, a, v); }};
    }
    case 2: {
        size_t a = at & ~(size_t)3;
        bool big = next() & 1;
        snprintf(buf, sizeof(buf), "%s32 0x%x at %zu", big ? "be" : "le", (uint32_t)v, a);
        return {buf, [=](std::string &f) {
                    if (a + 4 > f.size())
                        return;
                    if (big)
                        put_be32(f, a, (uint32_t)v);
                    else
                        put_le32(f, a, (uint32_t)v);
                }};
    }
    case 3: {
        size_t len = size ? next() % size : 0;
        snprintf(buf, sizeof(buf), "cut at %zu", len);
        return {buf, [=](std::string &f) { f.resize(len); }};
    }
    case 4: {
        size_t len = next() % 4096;
        snprintf(buf, sizeof(buf), "%zu zeros at %zu", len, at);
        return {buf, [=](std::string &f) {
                    for (size_t i = at; i < at + len && i < f.size(); i++)
                        f[i] = 0;
                }};
    }
    default: {
        uint8_t bit = (uint8_t)(1u << (next() % 8));
        snprintf(buf, sizeof(buf), "bit 0x%02x flipped at %zu", bit, at);
        return {buf, [=](std::string &f) { f[at] ^= (char)bit; }};
    }
    }
}

class ImageFuzz : public ::testing::TestWithParam<Base> {};

TEST_P(ImageFuzz, MutationsEndCleanly)
{
    formats_init();
    const Base &b = GetParam();
    std::string dir = make_temp_dir();
    std::string base_path = b.build(dir);
    std::string base = slurp(base_path);
    ASSERT_FALSE(base.empty());
    {
        Image im(base_path, b.format);   // the unmutated base is valid
        ASSERT_EQ(im.ret, 0);
    }
    int cases = env_int("VEXA_FUZZ_CASES", 24);
    uint64_t seed = (uint64_t)env_int("VEXA_FUZZ_SEED", 1);
    int failures = 0;
    for (int i = 0; i < cases && failures < 5; i++) {
        // A backing name may be mutated too: keep the case's files in the base's folder.
        uint64_t k = seed * 1000003 + i * 7919 + std::hash<std::string>()(b.name);
        Mutation m = random_mutation(k, base.size());
        std::string img = base;
        m.apply(img);
        spit(base_path, img);
        std::string why = run_isolated(
            [&] { return run_case(base_path, b.format, exercise_all); });
        if (!why.empty()) {
            failures++;
            ADD_FAILURE() << b.name << " case " << i << " (" << m.text << "): " << why;
        }
    }
    spit(base_path, base);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFuzz, ::testing::ValuesIn(bases),
                         [](const auto &info) { return std::string(info.param.name); });

// One-entry changes to the vcow2 base that once corrupted host memory, hung
// or destroyed the image; each must now end in an error for the guest or a
// refused open.
struct Vcow2Crafted {
    const char *name;
    std::function<void(std::string &f, BlockDevice *base)> change;   // base: the original, open
    std::function<std::string(BlockDevice *)> ops;                  // "" when the outcome is sound
};

void PrintTo(const Vcow2Crafted &c, std::ostream *os)
{
    *os << c.name;
}

// Byte offset of the L2 entry of a guest cluster in the base's file.
uint64_t l2_entry_at(BlockDevice *bs, int64_t guest_cluster)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    uint64_t l2 = s->l1_table[guest_cluster >> s->l2_bits] & ~OFLAG_COPIED;
    return l2 + 8 * (uint64_t)(guest_cluster & (s->l2_size - 1));
}

std::string expect(bool ok, const std::string &what)
{
    return ok ? "" : what;
}

int read_at(BlockDevice *bs, int64_t sector, int n)
{
    std::vector<uint8_t> buf((size_t)n * SECTOR_SIZE);
    return bdrv_read_sectors(bs, sector, buf.data(), n);
}

int write_at(BlockDevice *bs, int64_t sector, int n)
{
    std::string d = pattern((size_t)n * SECTOR_SIZE, (uint64_t)sector);
    return bdrv_write_sectors(bs, sector, (const uint8_t *)d.data(), n);
}

const Vcow2Crafted vcow2_cases[] = {
    // Copied flag with offset 0: no host offset and no hole either.
    {"CopiedFlagWithOffsetZero",
     [](std::string &f, BlockDevice *bs) { put_be64(f, l2_entry_at(bs, 1), 0x8000000000000000ull); },
     [](BlockDevice *bs) {
         return expect(read_at(bs, 129, 1) == -EIO && read_at(bs, 128, 1) == -EIO &&
                           read_at(bs, 120, 16) == -EIO && read_at(bs, 0, 8) == 0,
                       "reads of the bad cluster are not I/O errors");
     }},
    // A shared entry at an unaligned offset: its copy-on-write must not free
    // the header's cluster nor leave an allocation behind that a later
    // request waits for.
    {"SharedEntryUnaligned",
     [](std::string &f, BlockDevice *bs) { put_be64(f, l2_entry_at(bs, 7), 0x3ff); },
     [](BlockDevice *bs) {
         int a = write_at(bs, 1000, 64), b = write_at(bs, 8192, 64), c = write_at(bs, 0, 8);
         return expect(a == -EIO && b == 0 && c == 0 && read_at(bs, 0, 8) == 0,
                       "writes: " + std::to_string(a) + " " + std::to_string(b) + " " +
                           std::to_string(c));
     }},
    // A snapshot whose L1 table has no entries: refused, or at least no
    // endless growth after reverting to it.
    {"SnapshotL1SizeZero",
     [](std::string &f, BlockDevice *bs) {
         Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
         put_be32(f, s->snapshot_table_offset + 8, 0);
     },
     [](BlockDevice *bs) {
         bdrv_snapshot_revert(bs, "base");
         SnapshotEntry sn = {};
         strcpy(sn.tag, "again");
         bdrv_snapshot_take(bs, &sn);
         write_at(bs, 300, 8);
         return std::string();
     }},
    // An entry far past the file: one guest write must not grow the
    // refcount table towards it.
    {"EntryFarPastTheFile",
     [](std::string &f, BlockDevice *bs) { put_be64(f, l2_entry_at(bs, 3), 0x0400000000000000ull); },
     [](BlockDevice *bs) {
         int r = write_at(bs, 3 * 128, 8);
         return expect(r == -EIO && write_at(bs, 4 * 128, 8) == 0, "write: " + std::to_string(r));
     }},
    // Cut after the header cluster: refused, never written over its header.
    {"CutAfterTheHeader", [](std::string &f, BlockDevice *) { f.resize(65536); },
     [](BlockDevice *bs) {
         write_at(bs, 0, 8);
         SnapshotEntry sn = {};
         bdrv_snapshot_take(bs, &sn);
         return std::string("opened as ") + bs->format->name;
     }},
};

class Vcow2CraftedImage : public ::testing::TestWithParam<Vcow2Crafted> {};

TEST_P(Vcow2CraftedImage, EndsInAnErrorNotInHarm)
{
    formats_init();
    const Vcow2Crafted &c = GetParam();
    std::string dir = make_temp_dir();
    std::string path = vcow2_base(dir);
    std::string f = slurp(path);
    {
        Image im(path, "vcow2");
        ASSERT_EQ(im.ret, 0);
        c.change(f, im.bs);
    }
    spit(path, f);
    std::string why = run_isolated([&] { return run_case(path, "vcow2", c.ops); });
    EXPECT_EQ(why, "");
}

INSTANTIATE_TEST_SUITE_P(Classes, Vcow2CraftedImage, ::testing::ValuesIn(vcow2_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
