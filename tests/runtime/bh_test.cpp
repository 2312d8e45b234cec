// Bottom halves, polling callbacks, wait objects, socket handlers and the
// wait round that serves them.
#include "runtime_fixture.h"

#include "host/alarm_thread.h"
#include "host/event.h"
#include "runtime/bh.h"

#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The division drops the fraction, so 4.9 ms counts as 4 and a check for less than 5 passes for
// anything under five full milliseconds.
int64_t elapsed_ms(int64_t start_ns) { return (host_monotonic_ns() - start_ns) / 1000000; }

using BottomHalfTest = RuntimeTest;

// Each call of bh_append adds one letter, so the length of log is the number of runs. A callback
// in mode 1 reads other and one in mode 3 reads self, so the test must set them first; mode 2
// fills created, which the test has to delete.
struct BhLog {
    std::string log;
    BottomHalf *self = nullptr;
    BottomHalf *other = nullptr;
    int mode = 0;   // 1: schedule other, 2: create one, 3: delete self
    BottomHalf *created = nullptr;
};

void bh_append(void *opaque)
{
    BhLog *l = (BhLog *)opaque;
    l->log += 'x';
    if (l->mode == 1)
        bottom_half_schedule(l->other);
    // The new half gets the same BhLog, so it runs in mode 2 as well. The check on created stops
    // it from making yet another half when its own turn comes.
    if (l->mode == 2 && !l->created) {
        l->created = bottom_half_new(bh_append, l);
        bottom_half_schedule(l->created);       // at the head: not this pass
    }
    // The BhLog belongs to the test and not to the bottom half, so it outlives the deletion.
    if (l->mode == 3)
        bottom_half_delete(l->self);
}

TEST_F(BottomHalfTest, ScheduledTwiceRunsOnceAndDeletedNeverRuns)
{
    BhLog a, b;
    BottomHalf *ba = bottom_half_new(bh_append, &a);
    BottomHalf *bb = bottom_half_new(bh_append, &b);
    bottom_half_schedule(ba);
    bottom_half_schedule(ba);
    bottom_half_schedule(bb);
    bottom_half_delete(bb);             // freed by this run, never called
    // The result is 1 for ba alone: its second scheduling adds no second run, and the deleted bb
    // is not counted.
    EXPECT_EQ(bottom_halves_run(), 1);
    EXPECT_EQ(a.log, "x");
    EXPECT_EQ(b.log, "");
    EXPECT_EQ(bottom_halves_run(), 0);  // runs once, must be scheduled again
    EXPECT_EQ(a.log, "x");
    bottom_half_schedule_idle(ba);
    // The idle half does run, as the longer log shows; only the return value leaves it out.
    EXPECT_EQ(bottom_halves_run(), 0);  // an idle one does not count
    EXPECT_EQ(a.log, "xx");
    bottom_half_schedule(ba);
    bottom_half_cancel(ba);
    bottom_halves_run();
    EXPECT_EQ(a.log, "xx");
    // Deleting only marks the half, and the run that follows frees it. That is why these tests end
    // with a delete and one more run.
    bottom_half_delete(ba);
    bottom_halves_run();
}

TEST_F(BottomHalfTest, ScheduledOrCreatedFromACallbackRunsInTheNextRound)
{
    BhLog first, second;
    // New halves go to the head of the list, so creating b2 before b1 gives the order b1, b2 that
    // the first pass relies on.
    BottomHalf *b2 = bottom_half_new(bh_append, &second);
    BottomHalf *b1 = bottom_half_new(bh_append, &first);   // head: runs first
    first.mode = 1;
    first.other = b2;       // b2 lies after b1 in the list, so this pass runs it
    bottom_half_schedule(b1);
    bottom_halves_run();
    EXPECT_EQ(first.log, "x");
    EXPECT_EQ(second.log, "x");

    second.mode = 1;
    second.other = b1;      // b1 was passed already: the next round
    bottom_half_schedule(b2);
    // With mode 0, b1 only logs when its turn comes. Left at 1 it would schedule b2 again and add
    // another run to the counts below.
    first.mode = 0;
    bottom_halves_run();
    EXPECT_EQ(second.log, "xx");
    EXPECT_EQ(first.log, "x");
    bottom_halves_run();
    EXPECT_EQ(first.log, "xx");

    BhLog maker;
    maker.mode = 2;
    BottomHalf *bm = bottom_half_new(bh_append, &maker);
    bottom_half_schedule(bm);
    bottom_halves_run();
    EXPECT_EQ(maker.log, "x");          // the new one waits for the next pass
    maker.mode = 0;
    bottom_halves_run();
    // The second letter comes from the created half, which writes to the same log; bm was not
    // scheduled again.
    EXPECT_EQ(maker.log, "xx");

    BhLog self_delete;
    self_delete.mode = 3;
    self_delete.self = bottom_half_new(bh_append, &self_delete);
    bottom_half_schedule(self_delete.self);
    bottom_halves_run();                // deleted from inside: freed after the pass
    EXPECT_EQ(self_delete.log, "x");
    // self_delete.self is left out because the pass above has freed it already, and deleting it
    // again would touch freed memory.
    for (BottomHalf *b : { b1, b2, bm, maker.created })
        bottom_half_delete(b);
    bottom_halves_run();
}

TEST_F(BottomHalfTest, ScheduledHalvesShortenTheWait)
{
    BhLog l;
    BottomHalf *bh = bottom_half_new(bh_append, &l);
    // An ordinary half has to end the wait at once, while an idle one may let it last some tens of
    // milliseconds. Both limits are far below the 5000 ms asked for.
    struct { bool idle; int64_t max_ms; } rows[] = { { false, 5 }, { true, 60 } };
    for (auto &row : rows) {
        if (row.idle)
            bottom_half_schedule_idle(bh);
        else
            bottom_half_schedule(bh);
        int64_t t0 = host_monotonic_ns();
        event_loop_wait(5000);
        EXPECT_LT(elapsed_ms(t0), row.max_ms) << row.idle;
    }
    // Each wait also ran the half, so there is one letter per row.
    EXPECT_EQ(l.log, "xx");
    bottom_half_delete(bh);
    bottom_halves_run();
}

using WaitObjectTest = RuntimeTest;

// The objects share one log, so the letters show the order in which their callbacks ran.
struct WaitLog {
    std::string *log;
    char name;
};

void wait_append(void *opaque)
{
    WaitLog *w = (WaitLog *)opaque;
    *w->log += w->name;
}

TEST_F(WaitObjectTest, SignalledObjectsRunInTableOrderAndRemovalKeepsOrder)
{
    std::string log;
    HostEvent *ev[5];
    WaitLog w[5];
    // The objects enter the table as a to e, so taking out ev[2] removes c and must leave a, b, d,
    // e in that order.
    for (int i = 0; i < 5; i++) {
        ev[i] = host_event_new(HOST_EVENT_AUTO_RESET);
        w[i] = { &log, (char)('a' + i) };
        ASSERT_EQ(wait_object_add(ev[i], wait_append, &w[i]), 0);
    }
    wait_object_remove(ev[2]);
    wait_object_remove(ev[2]);          // not in the table: nothing
    // Setting the events from last to first shows that the order of service comes from the table
    // and not from the order of signalling. ev[2] is set too, but it has left the table, so no c
    // is logged.
    for (int i = 4; i >= 0; i--)
        host_event_set(ev[i]);
    int64_t t0 = host_monotonic_ns();
    event_loop_wait(5000);
    EXPECT_LT(elapsed_ms(t0), 1000);
    EXPECT_EQ(log, "abde");
    log.clear();
    host_event_set(ev[3]);              // wakes a long wait at once
    t0 = host_monotonic_ns();
    event_loop_wait(5000);
    EXPECT_LT(elapsed_ms(t0), 1000);
    // Only d appears because the events reset themselves when the first round served them.
    EXPECT_EQ(log, "d");
    for (HostEvent *e : ev) {
        // An event leaves the table before it is freed, so that no later wait uses a dead handle.
        // For ev[2] the removal does nothing.
        wait_object_remove(e);
        host_event_free(e);
    }
}

TEST_F(WaitObjectTest, SixtyFifthObjectIsRefused)
{
    int base = wait_object_count();
    std::vector<HostEvent *> evs;
    int refused = 0;
    // The loop starts at the number of objects already registered, so it makes exactly one add too
    // many. With a base of 1 it makes MAX_WAIT_OBJECTS adds, of which one fewer fit.
    for (int i = base; i < MAX_WAIT_OBJECTS + 1; i++) {
        HostEvent *e = host_event_new(HOST_EVENT_AUTO_RESET);
        evs.push_back(e);
        if (wait_object_add(e, nullptr, nullptr) < 0)
            refused++;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(wait_object_count(), MAX_WAIT_OBJECTS);
    for (HostEvent *e : evs) {
        // The refused event is in this list as well; removing an object that is not in the table
        // has no effect.
        wait_object_remove(e);
        host_event_free(e);
    }
    EXPECT_EQ(wait_object_count(), base);
}

// A nonzero result tells the loop that the callback found work; the counter shows how often it was
// asked.
int always_busy(void *opaque)
{
    ++*(int *)opaque;
    return 1;
}

// fds[0] is the end that gets the handler, and the test writes into fds[1] to make it readable.
struct Sock {
    int fds[2];
    std::string log;
    int fd() const { return fds[0]; }
};

void sock_read(void *opaque)
{
    Sock *s = (Sock *)opaque;
    char buf[64];
    // Reading takes the waiting bytes out, so the same data does not make the descriptor ready
    // again in the next round. The letter e stands for end of file or an error.
    ssize_t n = read(s->fd(), buf, sizeof(buf));
    s->log += n > 0 ? 'r' : 'e';
}

void sock_read_and_delete(void *opaque)
{
    sock_read(opaque);
    // Setting both callbacks to null removes the handler, here while the loop is still serving
    // this descriptor.
    socket_handler_set(((Sock *)opaque)->fd(), nullptr, nullptr, nullptr);
}

void sock_write(void *opaque) { ((Sock *)opaque)->log += 'w'; }
int sock_gate_closed(void *opaque) { return 0; }

void make_pair(Sock *s)
{
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s->fds), 0);
}

void close_pair(Sock *s)
{
    // The handler goes first, so the loop never polls a closed descriptor or one whose number has
    // been given out again.
    socket_handler_set(s->fd(), nullptr, nullptr, nullptr);
    close(s->fds[0]);
    close(s->fds[1]);
}

TEST_F(WaitObjectTest, BusyPollingCallbackSkipsWaitObjectsButNotSocketsOrTimers)
{
    int polls = 0;
    polling_callback_add(always_busy, &polls);
    std::string log;
    WaitLog w{&log, 'e'};
    HostEvent *ev = host_event_new(HOST_EVENT_AUTO_RESET);
    wait_object_add(ev, wait_append, &w);
    host_event_set(ev);
    Sock s;
    make_pair(&s);
    socket_handler_set(s.fd(), sock_read, nullptr, &s);
    ASSERT_EQ(write(s.fds[1], "x", 1), 1);
    int fired = 0;
    ClockTimer *t = timer(realtime_clock, [](void *o) { ++*(int *)o; }, &fired);
    vexa_arm_timer(t, vexa_read_clock(realtime_clock) - 1);
    int64_t t0 = host_monotonic_ns();
    event_loop_wait(5000);
    EXPECT_LT(elapsed_ms(t0), 100);       // no blocking wait
    EXPECT_EQ(polls, 1);
    // The event was set before the round but not waited on, so it stays signalled and is served in
    // the round after the callback is removed.
    EXPECT_EQ(log, "");
    EXPECT_EQ(s.log, "r");
    EXPECT_EQ(fired, 1);
    polling_callback_remove(always_busy, &polls);
    event_loop_wait(0);
    EXPECT_EQ(log, "e");                  // served once nothing polls busy
    EXPECT_EQ(polls, 1);
    wait_object_remove(ev);
    host_event_free(ev);
    close_pair(&s);
}

using SocketHandlerTest = RuntimeTest;

TEST_F(SocketHandlerTest, EveryHandlerIsServedWhateverTheCountOrDescriptor)
{
    // More than a Winsock set holds, and descriptors beyond FD_SETSIZE.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // The highest descriptor used is 1500 + 69 = 1569, which a limit of 1700 covers. Where the
    // hard limit is lower, the test still checks the number of handlers.
    bool high_fds = rl.rlim_max >= 1700;
    if (high_fds && rl.rlim_cur < 1700) {
        rl.rlim_cur = 1700;
        high_fds = setrlimit(RLIMIT_NOFILE, &rl) == 0;
    }
    // The vector has its full size from the start because the handlers keep pointers to its
    // elements, and growing it would move them.
    std::vector<Sock> socks(70);
    for (size_t i = 0; i < socks.size(); i++) {
        make_pair(&socks[i]);
        // The last ten sockets move to descriptors 1560 to 1569. The original is closed after
        // dup2, so the high number is the only one left for that end.
        if (high_fds && i >= 60) {
            int fd = 1500 + (int)i;
            ASSERT_EQ(dup2(socks[i].fds[0], fd), fd);
            close(socks[i].fds[0]);
            socks[i].fds[0] = fd;
        }
        socket_handler_set(socks[i].fd(), sock_read, nullptr, &socks[i]);
        ASSERT_EQ(write(socks[i].fds[1], "x", 1), 1);
    }
    // A single round has to serve all 70 sockets, each exactly once.
    event_loop_wait(1000);
    for (size_t i = 0; i < socks.size(); i++) {
        EXPECT_EQ(socks[i].log, "r") << "handler " << i << " fd " << socks[i].fd();
        close_pair(&socks[i]);
    }
    event_loop_wait(0);
}

TEST_F(SocketHandlerTest, DeleteReviveGateAndSelfDelete)
{
    Sock s;
    make_pair(&s);
    // Removed, then set again before a round: the same entry lives on.
    socket_handler_set(s.fd(), sock_read, nullptr, &s);
    socket_handler_set(s.fd(), nullptr, nullptr, nullptr);
    socket_handler_set(s.fd(), sock_read, sock_write, &s);
    ASSERT_EQ(write(s.fds[1], "x", 1), 1);
    event_loop_wait(1000);
    // The socket is readable and writable in the same round, and the read callback comes first.
    EXPECT_EQ(s.log, "rw");

    // A closed read gate keeps the read side out of the poll.
    s.log.clear();
    socket_handler_set_polled(s.fd(), sock_gate_closed, sock_read, nullptr, &s);
    ASSERT_EQ(write(s.fds[1], "y", 1), 1);
    event_loop_wait(20);
    // The byte y stays unread in the socket, and the next step needs it to trigger the read
    // callback.
    EXPECT_EQ(s.log, "");

    // A read callback that deletes its handler keeps its write from running.
    socket_handler_set(s.fd(), sock_read_and_delete, sock_write, &s);
    event_loop_wait(1000);
    // The handler was set again without a gate, so the waiting y is read. The socket was writable
    // too, yet no w follows the deletion.
    EXPECT_EQ(s.log, "r");
    ASSERT_EQ(write(s.fds[1], "z", 1), 1);
    event_loop_wait(20);
    EXPECT_EQ(s.log, "r");              // gone
    close_pair(&s);
}

} // namespace
