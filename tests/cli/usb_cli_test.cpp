// USB from the command line and the monitor of the real programs: the
// controller only with -usb, -usbdevice failures that warn, the info usb
// listing, hot-plug and removal.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A halted machine with its monitor on a loopback TCP port.
struct UsbSession {
    pid_t pid = -1;
    int sock = -1;
    std::string err_path;
    std::string pending;

    UsbSession(const char *program, std::vector<std::string> args)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, (sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, (sockaddr *)&a, &len);
        close(s);
        err_path = make_temp_dir() + "/stderr";
        args.insert(args.end(), {"-S", "-nographic", "-serial", "null", "-monitor",
                                 "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",server,nowait"});
        std::string path = program_path(program);
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(err_fd, 2);
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (auto &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(c, (sockaddr *)&a, sizeof(a)) == 0) {
                sock = c;
                break;
            }
            close(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        read_prompt();
    }
    ~UsbSession()
    {
        if (sock >= 0)
            close(sock);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string read_prompt()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pending.find("(vexa) ") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(sock, buf, sizeof(buf));
            if (n <= 0)
                break;
            pending.append(buf, (size_t)n);
        }
        size_t at = pending.find("(vexa) ");
        std::string got = at == std::string::npos ? pending : pending.substr(0, at);
        pending.erase(0, at == std::string::npos ? pending.size() : at + 7);
        return got;
    }
    // The reply to one line, without the echo and with plain newlines.
    std::string cmd(const std::string &line)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(sock, l.data(), l.size()), (ssize_t)l.size());
        std::string got = read_prompt();
        size_t start = got.find("\r\n");
        std::string reply = start == std::string::npos ? got : got.substr(start + 2);
        for (size_t i; (i = reply.find("\r\n")) != std::string::npos;)
            reply.erase(i, 1);
        return reply;
    }
};

class UsbCli : public ::testing::TestWithParam<const char *> {};

TEST_P(UsbCli, DevicesFromTheCommandLineAndTheMonitor)
{
    UsbSession m(GetParam(), {"-usb", "-usbdevice", "keyboard", "-usbdevice", "host:1.2", "-usbdevice",
                              "mouse", "-usbdevice", "bogus", "-usbdevice", "tablet"});
    ASSERT_GE(m.sock, 0);
    EXPECT_NE(m.cmd("info pci").find("USB controller: PCI device 8086:7020"), std::string::npos);
    const std::string listed = "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Tablet\n"
                               "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Mouse\n"
                               "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Hub\n"
                               "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Keyboard\n";
    EXPECT_EQ(m.cmd("info usb"), listed);
    EXPECT_EQ(m.cmd("info usbhost"), "USB host devices not supported\n");
    EXPECT_EQ(m.cmd("usb_add mouse"), "");
    EXPECT_EQ(m.cmd("usb_add wacom"), "");
    EXPECT_EQ(m.cmd("info usb"), "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Mouse\n" + listed);
    EXPECT_EQ(m.cmd("usb_del 1.0"), "");
    EXPECT_EQ(m.cmd("usb_del host:1.2"), "");
    EXPECT_EQ(m.cmd("info usb"), "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Mouse\n" + listed);
    EXPECT_EQ(m.cmd("usb_del 0.0"), "");   // the first in list order: the newest
    EXPECT_EQ(m.cmd("info usb"), listed);
    EXPECT_EQ(slurp(m.err_path), "Warning: could not add USB device host:1.2\n"
                                 "Warning: could not add USB device bogus\n");
}

TEST_P(UsbCli, WithoutUsbThereIsNoController)
{
    UsbSession m(GetParam(), {});
    ASSERT_GE(m.sock, 0);
    EXPECT_EQ(m.cmd("info pci").find("8086:7020"), std::string::npos);
    EXPECT_EQ(m.cmd("info usb"), "USB support not enabled\n");
    EXPECT_EQ(m.cmd("usb_add mouse"), "");
    EXPECT_EQ(m.cmd("info usb"), "USB support not enabled\n");
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, UsbCli, ::testing::Values("vexa-pc64", "vexa-pc32"),
                         [](const auto &info) { return std::string(info.param) == "vexa-pc64" ? "pc64" : "pc32"; });

}  // namespace
