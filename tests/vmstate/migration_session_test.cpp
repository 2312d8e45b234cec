// Outgoing sessions against a loopback peer in the test, with small sections
// of our own: the monitor's settings and messages, a synchronous migration
// that completes only when the whole stream arrived, and peers that stop
// reading, where cancel and the final flush end without hanging.
#include "../monitor/monitor_test_fixture.h"

#include "vmstate/migration.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Sections {
    int live_done = 1;          // stage 2's answer
    int live_bytes = 1000;      // per stage
    int full_bytes = 100;
};

int live_save(StateStream *f, int stage, void *o)
{
    Sections *s = (Sections *)o;
    for (int i = 0; i < s->live_bytes; i++)
        stream_put_byte(f, stage);
    return stage == 2 ? s->live_done : 0;
}
void full_save(StateStream *f, void *o)
{
    Sections *s = (Sections *)o;
    for (int i = 0; i < s->full_bytes; i++)
        stream_put_byte(f, 0x5a);
}
int no_load(StateStream *, void *, int) { return 0; }

struct MigrationTest : ::testing::Test {
    Sections sections;
    TestMonitor t;
    int listener = -1, peer = -1, port = 0;

    void SetUp() override
    {
        clocks_init();
        register_live_state_section("blob", 0, 1, live_save, nullptr, no_load, &sections);
        register_state_section("big", 0, 1, full_save, no_load, &sections);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;       // the peer's window fills fast when it stops reading
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof(a);
        getsockname(listener, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        vm_resume();
    }
    void TearDown() override
    {
        if (MigrationSession *s = migration_current())
            migration_cancel(s);
        unregister_state_section("blob", &sections);
        unregister_state_section("big", &sections);
        if (peer >= 0)
            close(peer);
        close(listener);
        vm_pause(0);
    }
    std::string uri() { return "tcp:127.0.0.1:" + std::to_string(port); }
    int state() { return migration_get_status(migration_current()); }
    // Main-loop rounds until the session leaves the active state; seconds taken.
    double run_until_done(double limit)
    {
        auto start = Clock::now();
        while (state() == MIGRATION_ACTIVE && Clock::now() - start < std::chrono::duration<double>(limit))
            event_loop_wait(10);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    void accept_peer()
    {
        for (int i = 0; i < 100 && peer < 0; i++) {
            event_loop_wait(10);
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 0) == 1)
                peer = accept(listener, nullptr, nullptr);
        }
        ASSERT_GE(peer, 0);
    }
};

TEST_F(MigrationTest, SettingsAndMessages)
{
    EXPECT_EQ(t.run("info migrate"), "");       // no session yet
    struct {
        const char *line;
        int64_t speed;
    } speeds[] = {{"migrate_set_speed 1g", 1073741824}, {"migrate_set_speed 100", 100},
                  {"migrate_set_speed 2K", 2048}, {"migrate_set_speed 1.5m", 1572864}};
    for (auto &c : speeds) {
        EXPECT_EQ(t.run(c.line), "");
        EXPECT_EQ(migration_max_speed, c.speed) << c.line;
    }
    // A value that is not one says why and keeps the speed in force.
    struct {
        const char *line, *printed;
    } bad_speeds[] = {
        {"migrate_set_speed 10x", "invalid speed '10x': unknown suffix 'x' (K, M or G)\n"},
        {"migrate_set_speed 5kb", "invalid speed '5kb': unknown suffix 'b' (K, M or G)\n"},
        {"migrate_set_speed fast", "invalid speed 'fast': not a number of bytes\n"},
        {"migrate_set_speed -3m", "invalid speed '-3m': not a number of bytes\n"},
        {"migrate_set_speed 1e30", "invalid speed '1e30': too large\n"},
    };
    for (auto &c : bad_speeds) {
        EXPECT_EQ(t.run(c.line), c.printed);
        EXPECT_EQ(migration_max_speed, 1572864) << c.line;
    }
    struct {
        const char *line;
        uint64_t ns;
    } downtimes[] = {{"migrate_set_downtime 0.5", 500000000}, {"migrate_set_downtime 10ms", 10000000},
                     {"migrate_set_downtime 7us", 7000}, {"migrate_set_downtime 42ns", 42}};
    for (auto &c : downtimes) {
        EXPECT_EQ(t.run(c.line), "");
        EXPECT_EQ(get_max_downtime_ns(), c.ns) << c.line;
    }
    migration_max_speed = 32 << 20;
    t.run("migrate_set_downtime 30ms");

    EXPECT_EQ(t.run("migrate udp:x:1"), "unknown migration protocol: udp:x:1\nmigration failed\n");
    EXPECT_EQ(t.run("migrate tcp:nohostport"), "migration failed\n");
    EXPECT_EQ(t.run("migrate -x tcp:a:1"), "migrate: unsupported option -x\n");
    EXPECT_EQ(migration_current(), nullptr);
    EXPECT_EQ(t.run("migrate_cancel"), "");
}

// The prompt stays away until the end; the peer then holds every byte of the
// stream, down to the end record, and the VM stays stopped.
TEST_F(MigrationTest, SynchronousMigrationCompletesWithTheWholeStream)
{
    sections.full_bytes = 4 << 20;      // more than one tick's budget: the close must send it
    t.term.take();
    monitor_execute_line(t.mon, ("migrate " + uri()).c_str());
    EXPECT_EQ(t.mon->suspend_count, 1);
    // The peer reads from the start, as a receiving process does.
    std::string got;
    std::thread reader([&] {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return;
        peer = accept(listener, nullptr, nullptr);
        char buf[65536];
        ssize_t n;
        while ((n = read(peer, buf, sizeof(buf))) > 0)
            got.append(buf, n);
    });
    run_until_done(20);
    reader.join();
    EXPECT_EQ(state(), MIGRATION_COMPLETED);
    EXPECT_EQ(t.mon->suspend_count, 0);
    EXPECT_NE(t.term.take().find("(vexa) "), std::string::npos);
    EXPECT_EQ(vm_run_flag, 0);
    EXPECT_EQ(t.run("info migrate"), "Migration status: completed\n");

    std::string head = std::string("VXVM") + std::string("\0\0\0\3", 4);
    ASSERT_GT(got.size(), (size_t)(4 << 20));
    EXPECT_EQ(got.substr(0, 8), head);
    EXPECT_EQ(got.back(), '\0');                    // the end record
    EXPECT_EQ((unsigned char)got[got.size() - 2], 0x5a);
}

// A peer that accepts and never reads: the session stays active with data
// pending, and cancel returns at once, dropping it.
TEST_F(MigrationTest, CancelWithAPeerThatNeverReads)
{
    sections.live_done = 0;
    sections.live_bytes = 256 << 10;
    EXPECT_EQ(t.run("migrate -d " + uri()), "");
    EXPECT_EQ(t.mon->suspend_count, 0);
    accept_peer();
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(600))
        event_loop_wait(10);
    ASSERT_EQ(state(), MIGRATION_ACTIVE);
    std::string info = t.run("info migrate");
    EXPECT_EQ(info.substr(0, 31), "Migration status: active\ntransf") << info;
    start = Clock::now();
    EXPECT_EQ(t.run("migrate_cancel"), "");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(t.run("info migrate"), "Migration status: cancelled\n");
    EXPECT_EQ(vm_run_flag, 1);
    // The peer sees the connection end.
    char buf[65536];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0) {
    }
    EXPECT_EQ(n, 0);
}

// The final stage fits in the writer but the peer stops reading: the close
// waits a bounded time, the session fails and the VM runs again.
TEST_F(MigrationTest, FinalFlushThatNeverDrainsFails)
{
    sections.full_bytes = 16 << 20;
    int saved = migration_stall_ms;
    migration_stall_ms = 300;
    monitor_execute_line(t.mon, ("migrate " + uri()).c_str());
    accept_peer();
    double took = run_until_done(10);
    migration_stall_ms = saved;
    EXPECT_EQ(state(), MIGRATION_FAILED);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(t.mon->suspend_count, 0);
    EXPECT_EQ(vm_run_flag, 1);
}

// A peer that closes at once fails the session; a second migrate replaces it.
TEST_F(MigrationTest, PeerGoneFailsAndTheNextMigrateReplacesTheSession)
{
    sections.live_done = 0;
    sections.live_bytes = 256 << 10;
    EXPECT_EQ(t.run("migrate -d " + uri()), "");
    MigrationSession *first = migration_current();
    accept_peer();
    close(peer);
    peer = -1;
    run_until_done(10);
    EXPECT_EQ(state(), MIGRATION_FAILED);
    EXPECT_EQ(t.run("info migrate"), "Migration status: failed\n");

    EXPECT_EQ(t.run("migrate -d " + uri()), "");
    EXPECT_NE(migration_current(), first);
    EXPECT_EQ(state(), MIGRATION_ACTIVE);
    accept_peer();
    MigrationSession *second = migration_current();
    EXPECT_EQ(t.run("migrate -d " + uri()), "");     // cancels the active one first
    EXPECT_NE(migration_current(), second);
    EXPECT_EQ(state(), MIGRATION_ACTIVE);
}

}  // namespace
