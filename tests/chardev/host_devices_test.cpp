// Devices on host descriptors: "pipe:", a pseudo-terminal as host serial
// port, and "stdio"/"mon:stdio" on a terminal.
#include "chardev_fixture.h"

#include "runtime/main_loop.h"
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using HostDevices = ChardevTest;
using Clock = std::chrono::steady_clock;

TEST_F(HostDevices, PipeWaitsForItsClient)
{
    std::string path = make_temp_dir() + "/vexa.sock";
    std::string reply;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        while (connect(fd, (sockaddr *)&a, sizeof(a)) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        send(fd, "ping", 4, 0);
        char buf[4];
        size_t got = 0;
        while (got < 4) {
            ssize_t r = read(fd, buf + got, 4 - got);
            if (r <= 0)
                break;
            got += r;
        }
        reply.assign(buf, got);
        close(fd);
    });
    // The client connects after 200 ms; its own flag may be set only after
    // the accept returned, so judge by the time open took.
    auto t0 = std::chrono::steady_clock::now();
    CharDevice *chr = chardev_open("serial0", ("pipe:" + path).c_str());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150))
        << "open returned before a client came";
    ASSERT_NE(chr, nullptr);
    FakeFrontend fe;
    fe.attach(chr);
    ASSERT_TRUE(pump_until([&] { return fe.got == "ping"; }));
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"pong", 4), 4);
    t.join();
    EXPECT_EQ(reply, "pong");
    // The client left: its end of input is noticed once, then nothing spins.
    event_loop_wait(50);
    auto start = Clock::now();
    for (int i = 0; i < 3; i++)
        event_loop_wait(50);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
    chardev_close(chr);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is removed at close";
}

TEST_F(HostDevices, PseudoTerminalAsHostSerialPort)
{
    int master, slave;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    CharDevice *chr = chardev_open("serial0", name);
    ASSERT_NE(chr, nullptr);
    FakeFrontend fe;
    fe.attach(chr);

    // Raw both ways: no echo, no CR/LF translation, every byte value.
    std::string bytes("a\nb\r\x00\xff\x03\x1a", 8);
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    ASSERT_TRUE(pump_until([&] { return fe.got.size() >= bytes.size(); }));
    EXPECT_EQ(fe.got, bytes);
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)bytes.data(), (int)bytes.size()), (int)bytes.size());
    std::string back;
    pump_until([&] {
        char buf[64];
        struct pollfd p = { master, POLLIN, 0 };
        if (poll(&p, 1, 0) > 0) {
            ssize_t r = read(master, buf, sizeof(buf));
            if (r > 0)
                back.append(buf, r);
        }
        return back.size() >= bytes.size();
    });
    EXPECT_EQ(back, bytes);

    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), (tcflag_t)CS8);
    CharSerialParams p = { 9600, 'E', 7, 2 };
    EXPECT_EQ(chardev_ioctl(chr, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &p), 0);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    // A pseudo-terminal keeps 8 bits without parity whatever it is told.
    EXPECT_EQ(t.c_cflag & CSTOPB, (tcflag_t)CSTOPB);
    CharSerialParams bad = { 12345, 'N', 8, 1 };
    EXPECT_LT(chardev_ioctl(chr, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &bad), 0);

    // No room in the front-end: the input waits and the rounds still sleep.
    fe.got.clear();
    fe.room = 0;
    int reads = fe.reads;
    ASSERT_EQ(write(master, "qq", 2), 2);
    auto start = Clock::now();
    for (int i = 0; i < 3; i++)
        event_loop_wait(50);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140)) << "the wait round spun";
    EXPECT_EQ(fe.reads, reads);
    fe.room = 10;
    ASSERT_TRUE(pump_until([&] { return fe.got == "qq"; }));

    chardev_close(chr);
    close(slave);
    close(master);
    EXPECT_EQ(chardev_open("serial0", "COM99"), nullptr);
}

// The program's own view of a terminal: a child process whose terminal is a
// pseudo-terminal runs the wait rounds on "mon:stdio" until a shutdown
// request, then exits normally.
TEST_F(HostDevices, MonStdioEscapesOnATerminal)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        close(master);
        CharDevice *chr = chardev_open("serial0", "mon:stdio");
        if (!chr)
            _exit(3);
        while (!take_shutdown_request())
            event_loop_wait(100);
        exit(0);    // the terminal is restored on the way out
    }
    // Wait for raw mode before typing, or the line discipline holds the keys.
    struct termios t;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        tcgetattr(slave, &t);
    } while ((t.c_lflag & ICANON) && Clock::now() < deadline);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));

    std::string screen;
    auto read_until = [&](const char *what) {
        auto end = Clock::now() + std::chrono::seconds(5);
        while (screen.find(what) == std::string::npos && Clock::now() < end) {
            struct pollfd p = { master, POLLIN, 0 };
            if (poll(&p, 1, 50) > 0) {
                char buf[512];
                ssize_t r = read(master, buf, sizeof(buf));
                if (r > 0)
                    screen.append(buf, r);
            }
        }
        return screen.find(what) != std::string::npos;
    };
    ASSERT_EQ(write(master, "\x01h", 2), 2);
    EXPECT_TRUE(read_until("C-a x    exit emulator")) << screen;
    ASSERT_EQ(write(master, "\x01t\x01h", 4), 4);
    EXPECT_TRUE(read_until("[00:00:00.")) << screen;
    ASSERT_EQ(write(master, "\x01x", 2), 2);
    EXPECT_TRUE(read_until("VEXA: Terminated")) << screen;
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    close(slave);
    close(master);
}

} // namespace
