// Option actions seen from inside: what they leave in the settings and slots.
#include "runtime/cmdline.h"
#include "runtime/input.h"
#include "runtime/main_loop.h"
#include "runtime/registry.h"
#include "runtime/settings.h"
#include "runtime/clock.h"
#include "hw/sound/soundhw.h"
#include "block/drive_options.h"
#include "hw/pc/boards.h"
#include "hw/pc/watchdog_select.h"

#include <gtest/gtest.h>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace
{

// The tests share this one state, and parse() initialises it again on each call, so a test has to
// check its expectations before it parses the next set of arguments.
CommandLineState st;

// Parses the arguments after fresh defaults; the texts stay alive because the
// state keeps pointers into them.
void parse(const std::vector<std::string> &args)
{
    // A deque is used because push_back never moves the elements already in it. The data()
    // pointers in argv therefore stay valid even for short strings whose characters sit inside the
    // string object; a vector would relocate them as it grew.
    static std::deque<std::string> keep;
    std::vector<char *> argv;
    keep.push_back("vexa");
    argv.push_back(keep.back().data());
    for (auto &a : args) {
        keep.push_back(a);
        argv.push_back(keep.back().data());
    }
    // The closing null follows the convention of main(). It is not part of the count passed below,
    // which is the arguments plus one for the program name.
    argv.push_back(nullptr);
    // Order matters here: the machine initialisers run before machine_default() is asked for a
    // board, and the watchdog models are registered before an option such as -watchdog looks one
    // up by name.
    init_registry_setup();
    init_registry_run(INIT_MACHINES);
    watchdog_models_register();
    cmdline_state_init(&st, machine_default());
    cmdline_parse(&st, (int)args.size() + 1, argv.data());
}

std::vector<std::string> seen_orders;
int record_order(void *, const char *order)
{
    seen_orders.push_back(order);
    return 0;
}

} // namespace

TEST(CommandLineParse, BootOnceReturnsToTheSavedOrderAtTheFirstReset)
{
    boot_set_handler_set(record_order, nullptr);
    seen_orders.clear();
    // The letter a stands for bit 0, so c, d and n give bits 2, 3 and 13. The bitmap gathers the
    // letters of both order= and once=, while boot_order holds just the once= value for the first
    // boot.
    parse({"-boot", "order=dc,once=n,menu=on"});
    EXPECT_STREQ(boot_order, "n");
    EXPECT_EQ(boot_menu, 1);
    EXPECT_EQ(st.boot_devices_bitmap, (1u << 2) | (1u << 3) | (1u << 13));
    // Parsing must not call the boot handler. The saved order "dc" is handed over when the reset
    // handlers run.
    EXPECT_TRUE(seen_orders.empty());
    run_reset_handlers();
    ASSERT_EQ(seen_orders.size(), 1u);
    EXPECT_EQ(seen_orders[0], "dc");
    run_reset_handlers(); // the handler removed itself
    EXPECT_EQ(seen_orders.size(), 1u);

    // The second -boot uses the bare form without order=. It sets the order and leaves the
    // menu=off of the earlier -boot in force.
    parse({"-boot", "menu=off", "-boot", "da"});
    EXPECT_EQ(boot_menu, 0);
    EXPECT_STREQ(boot_order, "da");
    boot_set_handler_set(nullptr, nullptr);
}

TEST(CommandLineParse, DriveShortcutsFillTheSlotsInOrder)
{
    // The bare disk.img acts like -hda and takes slot 0. The -hdachs after it adds no slot of its
    // own but rewrites the text of slot 0, which is why nine options and the image name leave
    // eight slots.
    parse({"disk.img", "-hdachs", "100,16,63", "-fdb", "f.img", "-cdrom", "cd.iso", "-drive",
           "file=x,,y,if=scsi", "-hdd", "d.img", "-mtdblock", "m", "-sd", "s", "-pflash", "p"});
    // A null file marks the -drive row: that option keeps its whole argument as text, doubled
    // comma included, and the file name is not split out at this stage.
    struct Row {
        const char *file, *text;
    } rows[] = {
        {"disk.img", "index=0,media=disk,cyls=100,heads=16,secs=63"},
        {"f.img", "index=1,if=floppy"},
        {"cd.iso", "index=2,media=cdrom"},
        {nullptr, "file=x,,y,if=scsi"},
        {"d.img", "index=3,media=disk"},
        {"m", "if=mtd"},
        {"s", "index=0,if=sd"},
        {"p", "if=pflash"},
    };
    ASSERT_EQ(drive_option_count, 8);
    for (int i = 0; i < 8; i++) {
        if (rows[i].file) {
            EXPECT_STREQ(drive_options[i].file, rows[i].file) << i;
        } else {
            EXPECT_EQ(drive_options[i].file, nullptr) << i;
        }
        EXPECT_STREQ(drive_options[i].text, rows[i].text) << i;
    }
    EXPECT_EQ(st.first_hd_slot, 0);

    // A geometry given first shapes a later -hda; the translation follows.
    parse({"-hdachs", "0x10,2,9,lba", "-hda", "a.img", "-hdb", "b.img"});
    // The numbers accept a base prefix, so 0x10 becomes 16 cylinders. The geometry goes to the
    // first hard disk alone; -hdb gets none.
    EXPECT_STREQ(drive_options[0].text, "index=0,media=disk,cyls=16,heads=2,secs=9,trans=lba");
    EXPECT_STREQ(drive_options[1].text, "index=1,media=disk");
    parse({"-hda", "a.img", "-hdachs", "1,1,1,none"});
    // With the options the other way round, the slot already exists and its text is rewritten,
    // while its file pointer must survive.
    EXPECT_STREQ(drive_options[0].text, "index=0,media=disk,cyls=1,heads=1,secs=1,trans=none");
    EXPECT_STREQ(drive_options[0].file, "a.img");

    // The text of a slot stops at 1023 characters.
    parse({"-drive", std::string(2000, 'z')});
    // The 2000 characters are cut to 1023, which leaves room for the terminator in a buffer of
    // 1024.
    EXPECT_EQ(strlen(drive_options[0].text), 1023u);
}

TEST(CommandLineParse, NumaNodesAndMasks)
{
    // CPU 64 produces a message on stderr but does not end the program, so the text is captured
    // and the parse is expected to carry on to the last node.
    testing::internal::CaptureStderr();
    parse({"-numa", "node,mem=256,cpus=0-1", "-numa", "node,nodeid=5,mem=1G,cpus=3", "-numa",
           "node,mem=0x800k", "-numa", "node,cpus=64", "-numa",
           "node,nodeid=63,cpus=2-62"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "only 64 CPUs in NUMA mode supported.\n");
    // A node without nodeid takes the number of nodes seen so far. The five options therefore fill
    // nodes 0, 5, 2, 3 and 63: the third comes after two nodes and becomes 2, although node 5
    // already exists.
    EXPECT_EQ(numa_node_count, 5);
    // A size without a suffix counts mebibytes, so 256 becomes 256 << 20, and G counts gibibytes.
    // The range 0-1 sets bits 0 and 1, giving 3, and the single CPU 3 sets bit 3, giving 8.
    EXPECT_EQ(numa_node_mem[0], 256ull << 20);
    EXPECT_EQ(numa_node_cpus[0], 3u);
    EXPECT_EQ(numa_node_mem[5], 1ull << 30);
    EXPECT_EQ(numa_node_cpus[5], 8u);
    EXPECT_EQ(numa_node_mem[2], 0x800u); // any other suffix counts bytes
    // The mask has 64 bits, numbered 0 to 63. CPU 64 has no bit, so the node exists with an empty
    // mask.
    EXPECT_EQ(numa_node_cpus[3], 0u);
    // The range 2-62 leaves bits 0, 1 and 63 clear. A mask built with a wrong shift at either end
    // would show up here.
    EXPECT_EQ(numa_node_cpus[63], 0x7ffffffffffffffcull);
}

// Out-of-range values are refused before they index or overflow anything.
TEST(CommandLineParseDeath, OutOfRangeValuesEndTheProgram)
{
    // Several values sit just past a limit: node 64 follows the last valid node 63,
    // 18446744073709551616 is 2^64, and 2147483648 is 2^31, one more than a 32-bit int holds. A
    // memory size of 2^64-1 fits in 64 bits until it is scaled to mebibytes.
    struct Row {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"-numa", "node,nodeid=64"}, "vexa: too many NUMA nodes\n"},
        {{"-numa", "node,nodeid=18446744073709551616"}, "vexa: too many NUMA nodes\n"},
        {{"-numa", "node,mem=18446744073709551615"}, "invalid NUMA node memory size"},
        // Junk is refused rather than dropped or read as 0.
        {{"-numa", "other"}, "vexa: invalid -numa option 'other'"},
        {{"-numa", "node,size=1"}, "vexa: invalid -numa option 'node,size=1'"},
        {{"-numa", "node,nodeid=x"}, "vexa: invalid -numa option 'node,nodeid=x'"},
        {{"-numa", "node,mem=lots"}, "invalid NUMA node memory size: lots"},
        {{"-numa", "node,mem=1kb"}, "invalid NUMA node memory size: 1kb"},
        {{"-numa", "node,cpus=x"}, "vexa: invalid NUMA node CPUs: x\n"},
        {{"-numa", "node,cpus=3-1"}, "vexa: invalid NUMA node CPUs: 3-1\n"},
        {{"-numa", "node,cpus=1-"}, "vexa: invalid NUMA node CPUs: 1-\n"},
        {{"-numa", "node,cpus=1,2"}, "vexa: invalid -numa option"},
        {{"-m", "-2048"}, "vexa: invalid ram size: -2048\n"},
        {{"-smp", "2147483648"}, "Invalid number of CPUs\n"},
        {{"-tb-size", "4096"}, "invalid -tb-size value"},
        {{"-startdate", "3000000-01-01"}, "Invalid date format"},
    };
    // EXPECT_EXIT runs each parse in a child process, so the exit does not end the test program
    // and the parent's state stays untouched. The message is a regular expression searched for in
    // stderr, so a row may give just a part of the text.
    for (const Row &r : rows)
        EXPECT_EXIT(parse(r.args), testing::ExitedWithCode(1), r.message) << r.args[1];
}

TEST(CommandLineParse, SettingsFromOptions)
{
    parse({"-m",
           "2047",
           "-smp",
           "4",
           "-vga",
           "std,retrace=precise",
           "-tb-size",
           "-5",
           "-echr",
           "0x14",
           "-name",
           "guest,process=p",
           "-balloon",
           "virtio,addr=05.0",
           "-icount",
           "auto",
           "-M",
           "pc-0.10",
           "-cpu",
           "n270",
           "-serial",
           "null",
           "-serial",
           "tcp::4444",
           "-monitor",
           "stdio",
           "-append",
           "console=ttyS0",
           "-startdate",
           "2006-06-17",
           "-uuid",
           "12345678-9abc-def0-1234-56789abcdef0",
           "-watchdog",
           "IB700",
           "-watchdog-action",
           "PAUSE",
           "-s",
           "-S",
           "-net",
           "nic",
           "-net",
           "user",
           "-redir",
           "tcp:2222::22",
           "-usbdevice",
           "tablet"});
    EXPECT_EQ(guest_ram_size, 2047ull << 20);
    EXPECT_EQ(cpu_count, 4);
    EXPECT_EQ(video_card_kind, VIDEO_STD);
    EXPECT_EQ(vga_retrace_mode, 1);
    // A negative size is raised to 0 rather than refused.
    EXPECT_EQ(st.tb_size_mb, 0);
    EXPECT_EQ(escape_char, 0x14);
    // The ",process=p" part is cut off and does not become part of the guest name.
    EXPECT_STREQ(guest_name, "guest");
    EXPECT_EQ(balloon_enabled, 1);
    EXPECT_STREQ(balloon_addr, "05.0");
    EXPECT_EQ(icount_mode, 1);
    // With "auto" there is no fixed shift, and -1 marks that.
    EXPECT_EQ(icount_shift, -1);
    EXPECT_STREQ(st.machine->name, "pc-0.10");
    EXPECT_STREQ(st.cpu_model, "n270");
    EXPECT_EQ(st.serial_count, 2);
    EXPECT_STREQ(st.serial_specs[0], "null"); // the first -serial replaces the default
    EXPECT_STREQ(st.serial_specs[1], "tcp::4444");
    // No -parallel was given, so the default set by cmdline_state_init is still there.
    EXPECT_STREQ(st.parallel_specs[0], "vc:80Cx24C");
    EXPECT_STREQ(st.monitor_spec, "stdio");
    EXPECT_STREQ(st.append, "console=ttyS0");
    // The offset is the current time minus the start date, and 1150502400 is 2006-06-17 00:00:00
    // UTC. This clock reading comes after the one in the parser, so the stored offset can be equal
    // or slightly smaller; up to five seconds are allowed.
    long expected = (long)time(nullptr) - 1150502400L;
    EXPECT_LE(rtc_start_offset - expected, 0);
    EXPECT_GE(rtc_start_offset - expected, -5);
    EXPECT_EQ(machine_uuid[0], 0x12);
    EXPECT_EQ(machine_uuid[15], 0xf0);
    // The model and the action were given in capitals, so both lookups must ignore case. The
    // assertion stops the test before a null pointer is read.
    ASSERT_NE(selected_watchdog, nullptr);
    EXPECT_STREQ(selected_watchdog->name, "ib700");
    EXPECT_EQ(watchdog_action_code, WATCHDOG_PAUSE);
    EXPECT_STREQ(st.gdb_device, "tcp:127.0.0.1:1234") << "-s listens on loopback only";
    EXPECT_EQ(autostart, 0);
    ASSERT_EQ(st.net_count, 2);
    EXPECT_STREQ(st.net_specs[1], "user");
    ASSERT_EQ(st.redir_rules.size(), 1u);
    // No separate -usb option is given: -usbdevice turns USB on by itself.
    EXPECT_EQ(usb_enabled, 1);
    EXPECT_STREQ(st.usb_devices[0], "tablet");
}

TEST(CommandLineParse, SoundCardsByPrefix)
{
    // The card table is global and parse() does not clear it, so flags from an earlier test would
    // otherwise be counted. The table ends at an entry with a null name.
    for (SoundCardEntry *c = soundhw; c->name; c++)
        c->enabled = 0;
    parse({"-soundhw", "sb,ac"});
    std::string enabled;
    for (SoundCardEntry *c = soundhw; c->name; c++) {
        if (c->enabled)
            enabled += std::string(c->name) + " ";
    }
    // A prefix is enough: "sb" picks sb16 and "ac" picks ac97. The names are collected in table
    // order, not in the order of the option.
    EXPECT_EQ(enabled, "sb16 ac97 ");
    parse({"-soundhw", "all"});
    for (SoundCardEntry *c = soundhw; c->name; c++)
        EXPECT_EQ(c->enabled, 1) << c->name;
}

TEST(CommandLineParse, TableHas82NamesWithSharedHelpIndex)
{
    int rows = 0;
    // The first two rows share index 0 and each later row has its position minus one. Row 2 has
    // index 1 and row 81 has index 80, so 82 names map to 81 indexes.
    for (const CommandLineOption *o = cmdline_options; o->name; o++, rows++)
        EXPECT_EQ(o->index, rows == 0 ? 0 : rows - 1) << o->name;
    EXPECT_EQ(rows, 82);
    EXPECT_EQ(cmdline_option_find("help")->index, cmdline_option_find("h")->index);
    // The lookup expects the name without its leading dash; "-help" is not stripped here.
    EXPECT_EQ(cmdline_option_find("-help"), nullptr);
    EXPECT_TRUE(cmdline_option_find("m")->flags & OPTION_HAS_ARG);
    EXPECT_FALSE(cmdline_option_find("S")->flags & OPTION_HAS_ARG);
}
