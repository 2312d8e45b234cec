// Host CPU share of an idle Linux guest with USB (controller, hub and a
// tablet, which the guest polls every frame) and without.
// bench_usb_idle [PROGRAM [SECONDS]]: boots Debian's kernel with the shell
// initramfs, waits for boot, then samples the process's CPU time.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

static double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

static double idle_share(const std::string &program, const std::string &word, bool usb, int seconds)
{
    std::string guest = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/";
    std::vector<std::string> args{program, "-kernel", guest + "vmlinuz-" + word, "-initrd",
                                  guest + "initrd-shell-" + word + ".img", "-append", "console=ttyS0 quiet",
                                  "-nographic", "-serial", "stdio", "-monitor", "none"};
    if (usb)
        args.insert(args.end(), {"-usb", "-usbdevice", "tablet"});
    // The guest's shell reads the console: a pipe kept open and never written.
    int console[2];
    if (pipe(console) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(console[0], 0);
        close(console[1]);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));   // boot
    double c0 = cpu_seconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double c1 = cpu_seconds(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(console[0]);
    close(console[1]);
    return (c1 - c0) / wall;
}

int main(int argc, char **argv)
{
    std::string program = argc > 1 ? argv[1] : std::string(VEXA_BINARY_DIR) + "/vexa-pc64";
    int seconds = argc > 2 ? atoi(argv[2]) : 10;
    std::string word = program.find("pc32") != std::string::npos ? "pc32" : "pc64";
    double without = idle_share(program, word, false, seconds);
    double with = idle_share(program, word, true, seconds);
    printf("idle guest host CPU share over %d s: without USB %.1f%%, with -usb and a tablet %.1f%%\n", seconds,
           100 * without, 100 * with);
    return 0;
}
