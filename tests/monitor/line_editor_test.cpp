// Line editor: editing keys and their echo, history, password entry, Tab
// completion of commands, info names, key names and file names.
#include "monitor_test_fixture.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sys/stat.h>

namespace {

const char LEFT[] = "\x1b[D", RIGHT[] = "\x1b[C", UP[] = "\x1b[A", DOWN[] = "\x1b[B";

std::string line_of(TestMonitor &t)
{
    return std::string(t.mon->editor->cmd_buf, t.mon->editor->length);
}

// Bytes typed, then the line the editor holds (not entered).
TEST(LineEditor, EditingKeys)
{
    struct { std::string keys, line; int cursor; } cases[] = {
        {std::string("abc") + LEFT + LEFT + "X", "aXbc", 2},
        {"abc\x01" "X", "Xabc", 1},                       // Ctrl-A
        {"abc\x01\x05" "X", "abcX", 4},                   // Ctrl-E
        {std::string("abc") + LEFT + "\x7f", "ac", 1},     // DEL
        {std::string("abc") + LEFT + "\x08\x08\x08", "c", 0},
        {std::string("abc") + LEFT + LEFT + "\x04", "ac", 1},   // Ctrl-D
        {std::string("abc") + LEFT + LEFT + "\x1b[3~", "ac", 1},
        {std::string("abc") + LEFT + LEFT + "\x1b[1~" "Y" "\x1b[4~" "Z", "YabcZ", 5},
        {"ab\x1bxc", "abc", 3},                           // ESC + other byte: both dropped
        {"ab\x9b" "DX", "aXb", 2},                        // one-byte CSI
        {std::string("ab") + RIGHT + RIGHT, "ab", 2},
        {"one two  three \x17", "one two  ", 9},          // Ctrl-W
        {"one two\x17\x17", "", 0},
        {"a\x02\x07" "b", "ab", 2},                       // other controls ignored
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        TestMonitor t;
        t.term.type(c.keys);
        EXPECT_EQ(line_of(t), c.line);
        EXPECT_EQ(t.mon->editor->cursor, c.cursor);
    }
}

TEST(LineEditor, EchoUsesCursorMoves)
{
    TestMonitor t;
    t.term.type("abc");
    t.term.take();
    t.term.type(LEFT);
    t.term.type(LEFT);
    EXPECT_EQ(t.term.take(), "\x1b[D\x1b[D");
    t.term.type("X");
    // Back to the start of the shown line, the whole line, erase, then back to the cursor.
    EXPECT_EQ(t.term.take(), "\x1b[DaXbc\x1b[K\x1b[D\x1b[D");
    t.term.type("\r");
    EXPECT_EQ(TestMonitor::plain(t.term.take()), "\nunknown command: 'aXbc'\n(vexa) ");
}

TEST(LineEditor, LineIsCutAt4095Characters)
{
    TestMonitor t;
    t.term.type(std::string(5000, 'k'));
    EXPECT_EQ(t.mon->editor->length, LINE_EDITOR_SIZE - 1);
}

TEST(LineEditor, History)
{
    TestMonitor t;
    LineEditor *ed = t.mon->editor;
    t.term.type(UP);                                 // empty history: nothing
    EXPECT_EQ(line_of(t), "");
    t.term.type("a\rb\ra\r");
    EXPECT_STREQ(line_editor_history_entry(ed, 0), "b");
    EXPECT_STREQ(line_editor_history_entry(ed, 1), "a");
    EXPECT_EQ(line_editor_history_entry(ed, 2), nullptr);
    t.term.type(UP);
    EXPECT_EQ(line_of(t), "a");
    t.term.type(UP);
    EXPECT_EQ(line_of(t), "b");
    t.term.type(UP);                                 // at the oldest: stays
    EXPECT_EQ(line_of(t), "b");
    t.term.type(DOWN);
    EXPECT_EQ(line_of(t), "a");
    t.term.type(DOWN);
    EXPECT_EQ(line_of(t), "");
    EXPECT_EQ(ed->history_index, -1);

    // Recalling an entry and entering it moves it to the newest position.
    t.term.type(std::string(UP) + UP + "\r");
    EXPECT_STREQ(line_editor_history_entry(ed, 1), "b");

    for (int i = 0; i < 64; i++)
        t.term.type("line" + std::to_string(i) + "\r");
    EXPECT_STREQ(line_editor_history_entry(ed, 0), "line0");   // 'a' and 'b' dropped
    EXPECT_STREQ(line_editor_history_entry(ed, 63), "line63");
    EXPECT_EQ(line_editor_history_entry(ed, 64), nullptr);
}

TEST(LineEditor, PasswordMode)
{
    TestMonitor t;
    std::string got;
    line_editor_start(t.mon->editor, "Password: ", 1,
                      [](MonitorConsole *, const char *line, void *o) { *static_cast<std::string *>(o) = line; },
                      &got);
    line_editor_show_prompt(t.mon->editor);
    t.term.take();
    t.term.type("pw\r");
    EXPECT_EQ(got, "pw");
    EXPECT_EQ(t.term.take(), "*\x1b[K\x1b[D**\x1b[K\r\n");
    EXPECT_EQ(line_editor_history_entry(t.mon->editor, 0), nullptr);
}

// CR LF is one line end; CR alone, LF alone and LF CR end lines too.
TEST(LineEditor, LineEnds)
{
    struct { std::string keys; std::vector<std::string> lines; } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\nc\r", {"a", "b", "c"}},
        {"a\r\r\nb\n", {"a", "", "b"}},
        {"a\n\rb\n", {"a", "", "b"}},
        {"a\n\n", {"a", ""}},
        {std::string("a\r\0b\r\n", 6), {"a", "b"}},   // telnet's bare CR
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.keys));
        TestMonitor t;
        std::vector<std::string> got;
        line_editor_start(t.mon->editor, "> ", 0,
                          [](MonitorConsole *, const char *line, void *o) {
                              static_cast<std::vector<std::string> *>(o)->push_back(line);
                          },
                          &got);
        for (char k : c.keys)
            line_editor_handle_byte(t.mon->editor, (uint8_t)k);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(LineEditor, CompletesCommandsAndArguments)
{
    struct { const char *typed, *line; } cases[] = {
        {"pmem", "pmemsave "},
        {"info ver", "info version "},
        {"help q", "help q"},             // "q" and "quit": nothing beyond the common prefix
        {"help sys", "help system_"},
        {"sendkey ctrl-al", "sendkey ctrl-alt"},
        {"sendkey ctrl-alt-del", "sendkey ctrl-alt-delete "},
        {"x 0x", "x 0x"},                 // an expression: nothing
        {"nosuch a", "nosuch a"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.typed);
        TestMonitor t;
        t.term.type(std::string(c.typed) + "\t");
        EXPECT_EQ(line_of(t), c.line);
    }
}

TEST(LineEditor, ListsSeveralCandidatesInColumns)
{
    TestMonitor t;
    t.term.type("i");
    t.term.take();
    t.term.type("\t");
    EXPECT_EQ(line_of(t), "i");
    // Columns of 10 for "i" and "info", then the prompt and the line drawn again.
    EXPECT_EQ(TestMonitor::plain(t.term.take()), "\ninfo      i         \n(vexa) i\x1b[K");
}

TEST(LineEditor, CompletesFileNames)
{
    std::string dir = make_temp_dir();
    std::ofstream(dir + "/disk-one.img") << "x";
    mkdir((dir + "/disks").c_str(), 0700);
    struct { std::string typed, line; } cases[] = {
        {"change cd0 " + dir + "/disk-", "change cd0 " + dir + "/disk-one.img "},
        {"change cd0 " + dir + "/disks", "change cd0 " + dir + "/disks/"},   // a folder: no blank
        {"change cd0 " + dir + "/d", "change cd0 " + dir + "/disk"},
        {"screendump " + dir + "/none", "screendump " + dir + "/none"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.typed);
        TestMonitor t;
        t.term.type(c.typed + "\t");
        EXPECT_EQ(line_of(t), c.line);
    }
}

// A candidate longer than the room left is cut at the end of the line.
TEST(LineEditor, CompletionNeverOverrunsTheLine)
{
    std::string dir = make_temp_dir();
    std::string name(200, 'n');
    std::ofstream(dir + "/" + name) << "x";
    TestMonitor t;
    std::string head = "change " + std::string(4080 - dir.size(), 'd') + " ";
    std::string typed = head + dir + "/n";
    ASSERT_EQ(typed.size(), 4090u);
    t.term.type(typed + "\t");
    EXPECT_EQ(t.mon->editor->length, LINE_EDITOR_SIZE - 1);
    EXPECT_EQ(line_of(t), (typed + name).substr(0, LINE_EDITOR_SIZE - 1));
}

} // namespace
