// In-process set-up of the debugger stub tests: two x86 CPUs over 1 MiB of
// RAM, the stub on a loopback TCP port, and a client that speaks the
// protocol while the test pumps the wait round.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/exec_cpu.h"
#include "engine/physmem.h"
#include "monitor/gdbstub.h"
#include "runtime/bh.h"
#include "runtime/chardev.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"
#include "x86/cpu.h"
#include "x86/cpu_glue.h"
#include "x86/cpu_init.h"

enum : uint32_t { GDB_TEST_RAM = 1u << 20 };

inline GuestCpuState *gdb_test_machine()
{
    static GuestCpuState *cpu0;
    if (cpu0)
        return cpu0;
    clocks_init();
    x86_install_exec_hooks();
    start_exec_engine_with(4u << 20, GDB_TEST_RAM);
    ram_addr_t ram = allocate_guest_ram(GDB_TEST_RAM);
    map_physical_range(0, GDB_TEST_RAM, (uint32_t)ram | PAGE_CODE_RAM, 0);
    const char *model = VEXA_TARGET_BITS == 64 ? "vexa64" : "vexa32";
    cpu0 = create_x86_cpu(model);
    create_x86_cpu(model);
    chardev_initial_reset();
    return cpu0;
}

inline std::string gdb_frame(const std::string &payload)
{
    unsigned sum = 0;
    for (unsigned char c : payload)
        sum += c;
    char cs[4];
    snprintf(cs, sizeof(cs), "%02x", sum & 0xff);
    return "$" + payload + "#" + cs;
}

inline std::string gdb_hex(const std::string &text)
{
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// A free loopback port for the stub to listen on.
inline int gdb_free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

class GdbStubTest : public ::testing::Test {
protected:
    GuestCpuState *cpu = nullptr;
    GuestCpuState *cpu1 = nullptr;
    int port = 0;
    int fd = -1;
    std::string in;     // received and not yet consumed

    void SetUp() override
    {
        cpu = gdb_test_machine();
        cpu1 = cpu_next(cpu);
        vm_pause(0);
        reset_x86_cpu(cpu);
        // Another test may take the port between the probe and the listen.
        int started = -1;
        for (int tries = 0; started != 0 && tries < 8; tries++) {
            port = gdb_free_port();
            started = start_gdb_server(("tcp:127.0.0.1:" + std::to_string(port)).c_str());
        }
        ASSERT_EQ(started, 0);
        connect_client();
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        vm_pause(0);
        for (GuestCpuState *c = first_cpu; c; c = cpu_next(c)) {
            remove_breakpoints_matching(c, BP_OWNER_DEBUGGER);
            remove_watchpoints_matching(c, BP_OWNER_DEBUGGER);
            set_single_step_mode(c, 0);
        }
    }

    void connect_client()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof(a)), 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fd, F_SETFL, O_NONBLOCK);
        in.clear();
        pump(50);   // accept and the connection's reset
    }

    // Runs wait rounds for ms milliseconds, collecting what the stub sends.
    void pump(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            event_loop_wait(5);
            drain();
        }
    }
    void drain()
    {
        char buf[8192];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            in.append(buf, n);
    }
    // Pumps until the received text satisfies done (or 2 s pass).
    template <typename F> bool pump_until(F done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            event_loop_wait(5);
            drain();
        }
        return true;
    }

    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }

    // The next whole packet's payload, acknowledged; "<none>" when none came.
    std::string next_packet()
    {
        size_t start = 0, hash = 0;
        bool ok = pump_until([&] {
            start = in.find('$');
            if (start == std::string::npos)
                return false;
            hash = in.find('#', start);
            return hash != std::string::npos && in.size() >= hash + 3;
        });
        if (!ok)
            return "<none>";
        std::string payload = in.substr(start + 1, hash - start - 1);
        std::string whole = in.substr(start, hash + 3 - start);
        in.erase(0, hash + 3);
        EXPECT_EQ(whole, gdb_frame(payload)) << "checksum of the stub's packet";
        send_raw("+");
        return payload;
    }

    // Sends a packet, expects the '+' and returns the reply's payload.
    std::string request(const std::string &payload)
    {
        send_raw(gdb_frame(payload));
        EXPECT_TRUE(pump_until([&] { return !in.empty(); })) << payload;
        if (in.empty() || in[0] != '+') {
            ADD_FAILURE() << "no '+' for " << payload << ": " << in;
            return "<no ack>";
        }
        in.erase(0, 1);
        return next_packet();
    }
};
