// -snapshot on the real program: the raw image stays as it was and the
// temporary overlay leaves no file behind, even when the run is killed.
#include "tests/support/test_support.h"

#include <dirent.h>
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

} // namespace
