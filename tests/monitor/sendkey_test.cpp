// "sendkey": key names and numbers, the presses, and the releases of a
// previous chord sent before a new one.
#include "monitor_test_fixture.h"

#include "runtime/clock.h"
#include "runtime/input.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<int> codes;

struct SendKey : ::testing::Test {
    TestMonitor t;
    void SetUp() override
    {
        clocks_init();
        keyboard_handler_set([](void *, int code) { codes.push_back(code); }, nullptr);
        t.run("sendkey shift");     // leaves nothing pending from earlier tests after the next line
        codes.clear();
    }
    std::vector<int> send(const std::string &line, std::string *message = nullptr)
    {
        codes.clear();
        std::string out = t.run(line);
        if (message)
            *message = out;
        else
            EXPECT_EQ(out, "") << line;
        return codes;
    }
};

TEST_F(SendKey, ChordPressedThenReleasedInReverse)
{
    EXPECT_EQ(send("sendkey ctrl-alt-delete"), (std::vector<int>{0x2a | 0x80, 0x1d, 0x38, 0xe0, 0x53}));
    // The next chord first releases the pending one, last key first.
    EXPECT_EQ(send("sendkey 0x1e 50"), (std::vector<int>{0xe0, 0xd3, 0xb8, 0x9d, 0x1e}));
    EXPECT_EQ(send("sendkey kp_enter--a-"), (std::vector<int>{0x9e, 0xe0, 0x1c, 0x1e}));
}

TEST_F(SendKey, RefusedChordsSendNothing)
{
    struct { const char *line, *message; } cases[] = {
        {"sendkey a-abcdefghijklmnopq", "invalid key: 'abcdefghijklmno...'\n"},
        {"sendkey a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q", "too many keys\n"},
        {"sendkey ctrl-foo", "unknown key: 'foo'\n"},
        {"sendkey 0x100", "unknown key: '0x100'\n"},
        {"sendkey 0x0", "unknown key: '0x0'\n"},
        {"sendkey 0x", "unknown key: '0x'\n"},
        {"sendkey A", "unknown key: 'A'\n"},
    };
    for (auto &c : cases) {
        std::string message;
        std::vector<int> sent = send(c.line, &message);
        EXPECT_EQ(message, c.message) << c.line;
        // Only the releases of the chord from SetUp may appear.
        EXPECT_LE(sent.size(), 1u) << c.line;
    }
    EXPECT_EQ(send("sendkey a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p").size(), 16u);
}

} // namespace
