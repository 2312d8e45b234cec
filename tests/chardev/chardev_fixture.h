// Shared pieces of the character-device tests: a recording front-end and a
// wait-round pump.
#pragma once
#include "runtime/bh.h"
#include "runtime/chardev.h"
#include "runtime/clock.h"

#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct FakeFrontend {
    int room = 4096;                // what can_read answers
    std::string got;
    std::vector<int> events;
    int reads = 0;

    static int can_read_cb(void *o) { return ((FakeFrontend *)o)->room; }
    static void read_cb(void *o, const uint8_t *buf, int len)
    {
        FakeFrontend *f = (FakeFrontend *)o;
        EXPECT_LE(len, f->room) << "delivered more than the room offered";
        f->got.append((const char *)buf, len);
        f->room -= len;
        if (f->room < 0)
            f->room = 0;
        f->reads++;
    }
    static void event_cb(void *o, int event) { ((FakeFrontend *)o)->events.push_back(event); }

    void attach(CharDevice *chr) { chardev_set_handlers(chr, can_read_cb, read_cb, event_cb, this); }
    int count(int event) const
    {
        int n = 0;
        for (int e : events)
            n += e == event;
        return n;
    }
};

// Runs wait rounds until done() or the time limit (ms); true when done.
inline bool pump_until(const std::function<bool()> &done, int limit_ms = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        event_loop_wait(10);
    }
    return true;
}

class ChardevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clocks_init();
        chardev_initial_reset();
        // Bottom halves left by an earlier test are run and freed here.
        event_loop_wait(0);
    }
    void TearDown() override
    {
        event_loop_wait(0);
        EXPECT_EQ(chardev_first(), nullptr) << "a test left a device open";
    }
};
