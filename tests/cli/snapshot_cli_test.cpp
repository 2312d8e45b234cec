// -snapshot on the real program: the raw image stays as it was and the
// temporary overlay leaves no file behind, even when the run is killed; with
// Debian's kernel writing to the disk, and Ctrl-A s committing its writes.
#include "tests/support/guest_run.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string slurp(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

TEST(SnapshotCli, ImageUnchangedAndNoOverlayLeft)
{
    std::string dir = make_temp_dir(), tmp = make_temp_dir();
    std::string img = dir + "/disk.img";
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 13 + (i >> 9));
    int fd = open(img.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    const char *old_tmp = getenv("TMPDIR");
    std::string saved = old_tmp ? old_tmp : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    RunResult r = run_program(program_path("vexa-pc64"),
                              {"-hda", img, "-snapshot", "-nographic", "-serial", "null",
                               "-monitor", "null", "-parallel", "none"},
                              2.0);
    if (old_tmp)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(r.err.find("vexa:"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(img), data);
    DIR *d = opendir(tmp.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            left.push_back(e->d_name);
    closedir(d);
    EXPECT_TRUE(left.empty()) << left[0];
}

// TMPDIR pointed at a folder of its own while a test runs the program.
struct ScopedTmpdir {
    std::string saved;
    bool had;
    explicit ScopedTmpdir(const std::string &dir)
    {
        const char *old = getenv("TMPDIR");
        had = old != nullptr;
        saved = had ? old : "";
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (had)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> left;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return {"(no folder)"};
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            left.push_back(e->d_name);
    closedir(d);
    return left;
}

// The guest writes 1 MiB of 16-byte lines at 1 MiB into the disk and reads
// it back past its page cache; with COMMIT it then waits for a line on the
// console before it powers off.
std::string writer_script(bool commit)
{
    return std::string(linux_ide_prelude) +
           "yes VEXA-WRITTEN-01 | head -c 1048576 | dd of=/dev/sda bs=65536 seek=16 conv=fsync 2>/dev/null "
           "|| echo vexa: dd failed; echo 3 > /proc/sys/vm/drop_caches; "
           "echo vexa: read $(dd if=/dev/sda bs=65536 skip=16 count=1 2>/dev/null | head -c 16); "
           "echo vexa: written; " +
           (commit ? "read x; " : "") + "poweroff -f";
}

TEST(SnapshotCli, LinuxWritesStayInTheOverlayUntilCtrlASCommitsThem)
{
    std::string dir = make_temp_dir(), tmp = make_temp_dir();
    std::string img = dir + "/disk.img";
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 13 + (i >> 9));
    {
        std::ofstream f(img, std::ios::binary);
        f << data;
    }
    std::string written;
    for (int i = 0; i < (1 << 20) / 16; i++)
        written += "VEXA-WRITTEN-01\n";
    ScopedTmpdir scoped(tmp);

    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "Ctrl-A s" : "no commit");
        std::vector<std::string> args = linux_script_args("pc64", "initrd-ide-pc64.img", writer_script(commit));
        args.insert(args.end(), {"-m", "128", "-hda", img, "-snapshot", "-nographic"});
        PtyVm vm("vexa-pc64", args);
        ASSERT_TRUE(vm.wait_for("vexa: written", 240)) << tail(vm.out);
        EXPECT_NE(vm.out.find("vexa: read VEXA-WRITTEN-01"), std::string::npos) << tail(vm.out);
        EXPECT_EQ(vm.out.find("failed"), std::string::npos) << tail(vm.out);
        if (commit) {
            vm.send("\x01s");   // the multiplexer of COM1 and the monitor
            vm.send("go\r");
        }
        EXPECT_EQ(vm.wait_exit(60), 0) << tail(vm.out);
        std::string want = data;
        if (commit)
            want.replace(1 << 20, written.size(), written);
        std::string got = slurp(img);
        size_t diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        EXPECT_EQ(diff, got.size()) << "the image differs first at byte " << diff << " of " << got.size();
        std::vector<std::string> left = entries(tmp);
        EXPECT_TRUE(left.empty()) << left[0];
    }
}

} // namespace
