// The command-line option table and the option actions.
#include "runtime/cmdline.h"
#include "runtime/alarm.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/option_string.h"
#include "runtime/registry.h"
#include "runtime/settings.h"
#include "audio/audio.h"
#include "hw/sound/soundhw.h"
#include "block/drive_options.h"
#include "hw/pc/acpi_piix4.h"
#include "hw/pc/boards.h"
#include "hw/pc/smbios.h"
#include "hw/pc/watchdog_select.h"
#include "monitor/gdbstub.h"
#include "x86/cpu_list.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

// Action indexes, in table order.
enum {
    // Some actions subtract these indexes to get a drive number, so OPT_FDA and OPT_FDB must stay
    // adjacent, and OPT_HDA to OPT_HDD must stay consecutive and in this order.
    OPT_HELP,
    OPT_VERSION,
    OPT_MACHINE,
    OPT_CPU,
    OPT_SMP,
    OPT_NUMA,
    OPT_FDA,
    OPT_FDB,
    OPT_HDA,
    OPT_HDB,
    OPT_HDC,
    OPT_HDD,
    OPT_CDROM,
    OPT_DRIVE,
    OPT_MTDBLOCK,
    OPT_SD,
    OPT_PFLASH,
    OPT_HDACHS,
    OPT_BOOT,
    OPT_SNAPSHOT,
    OPT_MEM,
    OPT_KEYBOARD,
    OPT_PIDFILE,
    OPT_AUDIO_HELP,
    OPT_SOUNDHW,
    OPT_USB,
    OPT_USBDEVICE,
    OPT_NAME,
    OPT_UUID,
    OPT_NOGRAPHIC,
    OPT_NO_FRAME,
    OPT_ALT_GRAB,
    OPT_NO_QUIT,
    OPT_PORTRAIT,
    OPT_FULL_SCREEN,
    OPT_SDL,
    OPT_VGA,
    OPT_VNC,
    OPT_WIN2K_HACK,
    OPT_RTC_TD_HACK,
    OPT_NO_FD_BOOTCHK,
    OPT_NO_ACPI,
    OPT_NO_HPET,
    OPT_BALLOON,
    OPT_ACPITABLE,
    OPT_SMBIOS,
    OPT_TFTP,
    OPT_BOOTP,
    OPT_REDIR,
    OPT_NET,
    OPT_BT,
    OPT_KERNEL,
    OPT_APPEND,
    OPT_INITRD,
    OPT_SERIAL,
    OPT_PARALLEL,
    OPT_MONITOR,
    OPT_SINGLESTEP,
    OPT_FREEZE,
    OPT_GDB,
    OPT_GDB_DEFAULT,
    OPT_LOG_ITEMS,
    OPT_DATA_DIR,
    OPT_BIOS,
    OPT_KERNEL_HOVEX,
    OPT_ENABLE_HOVEX,
    OPT_NO_REBOOT,
    OPT_NO_SHUTDOWN,
    OPT_LOADVM,
    OPT_OPTION_ROM,
    OPT_CLOCK,
    OPT_LOCALTIME,
    OPT_STARTDATE,
    OPT_ICOUNT,
    OPT_WATCHDOG,
    OPT_WATCHDOG_ACTION,
    OPT_ECHR,
    OPT_VIRTIOCONSOLE,
    OPT_SHOW_CURSOR,
    OPT_TB_SIZE,
    OPT_INCOMING,
    OPT_COUNT
};
// Guards the count when an option is added or removed. A new index needs a table row and a case in
// option_action(), whose switch has no default and would ignore it silently.
static_assert(OPT_COUNT == 81);

// Shorthand for the flag that makes cmdline_parse() take the next argv entry as the option's
// argument. It is undefined again right after the table.
#define ARG OPTION_HAS_ARG

// Names are stored without their dash and matched whole, so row order does not matter and "m"
// cannot hide "mtdblock". The row with the null name ends the search loop and must stay last.
const CommandLineOption cmdline_options[] = {
    {"h", 0, OPT_HELP},
    {"help", 0, OPT_HELP},
    {"version", 0, OPT_VERSION},
    {"M", ARG, OPT_MACHINE},
    {"cpu", ARG, OPT_CPU},
    {"smp", ARG, OPT_SMP},
    {"numa", ARG, OPT_NUMA},
    {"fda", ARG, OPT_FDA},
    {"fdb", ARG, OPT_FDB},
    {"hda", ARG, OPT_HDA},
    {"hdb", ARG, OPT_HDB},
    {"hdc", ARG, OPT_HDC},
    {"hdd", ARG, OPT_HDD},
    {"cdrom", ARG, OPT_CDROM},
    {"drive", ARG, OPT_DRIVE},
    {"mtdblock", ARG, OPT_MTDBLOCK},
    {"sd", ARG, OPT_SD},
    {"pflash", ARG, OPT_PFLASH},
    {"hdachs", ARG, OPT_HDACHS},
    {"boot", ARG, OPT_BOOT},
    {"snapshot", 0, OPT_SNAPSHOT},
    {"m", ARG, OPT_MEM},
    {"k", ARG, OPT_KEYBOARD},
    {"pidfile", ARG, OPT_PIDFILE},
    {"audio-help", 0, OPT_AUDIO_HELP},
    {"soundhw", ARG, OPT_SOUNDHW},
    {"usb", 0, OPT_USB},
    {"usbdevice", ARG, OPT_USBDEVICE},
    {"name", ARG, OPT_NAME},
    {"uuid", ARG, OPT_UUID},
    {"nographic", 0, OPT_NOGRAPHIC},
    {"no-frame", 0, OPT_NO_FRAME},
    {"alt-grab", 0, OPT_ALT_GRAB},
    {"no-quit", 0, OPT_NO_QUIT},
    {"portrait", 0, OPT_PORTRAIT},
    {"full-screen", 0, OPT_FULL_SCREEN},
    {"sdl", 0, OPT_SDL},
    {"vga", ARG, OPT_VGA},
    {"vnc", ARG, OPT_VNC},
    {"win2k-hack", 0, OPT_WIN2K_HACK},
    {"rtc-td-hack", 0, OPT_RTC_TD_HACK},
    {"no-fd-bootchk", 0, OPT_NO_FD_BOOTCHK},
    {"no-acpi", 0, OPT_NO_ACPI},
    {"no-hpet", 0, OPT_NO_HPET},
    {"balloon", ARG, OPT_BALLOON},
    {"acpitable", ARG, OPT_ACPITABLE},
    {"smbios", ARG, OPT_SMBIOS},
    {"tftp", ARG, OPT_TFTP},
    {"bootp", ARG, OPT_BOOTP},
    {"redir", ARG, OPT_REDIR},
    {"net", ARG, OPT_NET},
    {"bt", ARG, OPT_BT},
    {"kernel", ARG, OPT_KERNEL},
    {"append", ARG, OPT_APPEND},
    {"initrd", ARG, OPT_INITRD},
    {"serial", ARG, OPT_SERIAL},
    {"parallel", ARG, OPT_PARALLEL},
    {"monitor", ARG, OPT_MONITOR},
    {"singlestep", 0, OPT_SINGLESTEP},
    {"S", 0, OPT_FREEZE},
    {"gdb", ARG, OPT_GDB},
    {"s", 0, OPT_GDB_DEFAULT},
    {"d", ARG, OPT_LOG_ITEMS},
    {"L", ARG, OPT_DATA_DIR},
    {"bios", ARG, OPT_BIOS},
    {"kernel-hovex", 0, OPT_KERNEL_HOVEX},
    {"enable-hovex", 0, OPT_ENABLE_HOVEX},
    {"no-reboot", 0, OPT_NO_REBOOT},
    {"no-shutdown", 0, OPT_NO_SHUTDOWN},
    {"loadvm", ARG, OPT_LOADVM},
    {"option-rom", ARG, OPT_OPTION_ROM},
    {"clock", ARG, OPT_CLOCK},
    {"localtime", 0, OPT_LOCALTIME},
    {"startdate", ARG, OPT_STARTDATE},
    {"icount", ARG, OPT_ICOUNT},
    {"watchdog", ARG, OPT_WATCHDOG},
    {"watchdog-action", ARG, OPT_WATCHDOG_ACTION},
    {"echr", ARG, OPT_ECHR},
    {"virtioconsole", ARG, OPT_VIRTIOCONSOLE},
    {"show-cursor", 0, OPT_SHOW_CURSOR},
    {"tb-size", ARG, OPT_TB_SIZE},
    {"incoming", ARG, OPT_INCOMING},
    {nullptr, 0, 0},
};
// 81 actions, plus one row because "h" and "help" share OPT_HELP, plus the terminating row, make
// 83.
static_assert(sizeof(cmdline_options) / sizeof(cmdline_options[0]) == 83);

#undef ARG

static const char default_console_spec[] = "vc:80Cx24C";

// Prints the message to stderr and ends the program with status 1. Being noreturn, it lets callers
// use it as the last branch of a check: parse_mem() may leave its unit unset there. The format
// attribute has the compiler check the arguments against the text.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// Must run before cmdline_parse(), which appends to the tables and counters cleared here. Besides
// st it resets the globals that options add to or test, so nothing from an earlier parse survives.
void cmdline_state_init(CommandLineState *st, MachineDescriptor *default_machine)
{
    *st = CommandLineState();
    st->machine = default_machine;
    // The count stays 0 while slot 0 holds the default. The first -serial therefore lands in slot
    // 0 and replaces the default instead of following it; -parallel works the same way.
    st->serial_specs[0] = default_console_spec;
    st->parallel_specs[0] = default_console_spec;
    st->monitor_spec = default_console_spec;
    st->append = "";
    // Slot 0 is a valid drive slot, so -1 stands for "no first hard disk yet". parse_hdachs()
    // tests this before it rewrites a drive text.
    st->first_hd_slot = -1;

    // Zero records that no -m was given; parse_mem() refuses a zero size, so the two cannot be
    // confused.
    guest_ram_size = 0;
    memset(numa_node_mem, 0, sizeof(numa_node_mem));
    memset(numa_node_cpus, 0, sizeof(numa_node_cpus));
    numa_node_count = 0;
    drive_options_clear();
    option_rom_count = 0;
    autostart = 1;
}

const CommandLineOption *cmdline_option_find(const char *name)
{
    for (const CommandLineOption *o = cmdline_options; o->name; o++) {
        if (!strcmp(o->name, name))
            return o;
    }
    return nullptr;
}

// The leading sign of a number text, after the blanks that strtoul skips.
static bool text_is_negative(const char *text)
{
    // The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
    // carriage return. With the space these are the blanks of the C locale, so " -5" counts as
    // negative too.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    return *text == '-';
}

// fmt must hold exactly one %d, which receives index. A negative result from drive_option_add()
// ends the program here without a message of its own.
static void add_drive(const char *file, const char *fmt, int index)
{
    if (drive_option_add(file, fmt, index) < 0)
        exit(1);
}

// Codes as set by parse_hdachs(): 1 is none, 2 is lba. Code 0, for auto or nothing given, adds no
// text to the drive option.
static const char *hdachs_trans_text(int trans)
{
    return trans == 1 ? ",trans=none" : trans == 2 ? ",trans=lba" : "";
}

// Shared by the -hda action and parse_hdachs(), so both orders of the two options yield the same
// drive text. The final %s takes the text from hdachs_trans_text(), which brings its own comma.
static const char hd_geometry_format[] = "index=%d,media=disk,cyls=%d,heads=%d,secs=%d%s";

static void print_machines(void)
{
    printf("Supported machines are:\n");
    for (MachineDescriptor *m = machine_list_first(); m; m = m->next) {
        // A machine with an alias gets two lines, one under each name that can be typed.
        if (m->alias)
            printf("%-10s %s (alias of %s)\n", m->alias, m->description, m->name);
        printf("%-10s %s%s\n", m->name, m->description, m->is_default ? " (default)" : "");
    }
}

static void parse_smp(const char *arg)
{
    char *end;
    errno = 0;
    // Text without digits gives 0 and is refused by the lower bound. The upper bound keeps the
    // narrowing to int below from changing the value.
    long n = strtol(arg, &end, 10);
    // The count sizes per-CPU tables later: a wrapped value must not pass.
    if (errno == ERANGE || n < 1 || n > INT_MAX)
        fail("Invalid number of CPUs\n");
    cpu_count = (int)n;
}

// Accepts a decimal count in MiB, or with a suffix of M, m, G or g. "512" and "512M" both give 512
// << 20 = 536870912 bytes. The global is written last, after the checks have passed.
static void parse_mem(const char *arg)
{
    char *end;
    errno = 0;
    unsigned long n = strtoul(arg, &end, 10);
    uint64_t unit;
    if (!*end || !strcmp(end, "M") || !strcmp(end, "m"))
        unit = 1ull << 20;
    else if (!strcmp(end, "G") || !strcmp(end, "g"))
        unit = 1ull << 30;
    else
        fail("vexa: invalid ram size: %s\n", arg);
    // strtoul negates a leading '-' into a huge value instead of refusing it.
    if (text_is_negative(arg))
        fail("vexa: invalid ram size: %s\n", arg);
    uint64_t bytes = (uint64_t)n * unit;
    // 0x7FF00000 is 2047 MiB exactly, so "2047" passes while "2G", which is 0x80000000, is
    // refused.
    if (errno == ERANGE || bytes > 0x7FF00000ull)
        fail("vexa: at most 2047 MB RAM can be simulated\n");
    // No digits, or a zero, would silently mean the 128 MB default.
    if (end == arg || bytes == 0)
        fail("vexa: invalid ram size: %s (at least 1 MB)\n", arg);
    guest_ram_size = bytes;
}

// Reads cyls,heads,secs[,trans], where each step runs only if the one before left ok true and p on
// a comma. "1024,16,63,lba" gives 1024, 16, 63 and trans 2. Base 0 also admits hexadecimal and
// octal numbers. Nothing is stored in st until the whole text has been accepted.
static void parse_hdachs(CommandLineState *st, const char *arg)
{
    char *p;
    long c = strtol(arg, &p, 0);
    long h = 0, s = 0;
    int trans = 0;
    bool ok = c >= 1 && c <= 16383 && *p == ',';
    if (ok) {
        h = strtol(p + 1, &p, 0);
        ok = h >= 1 && h <= 16 && *p == ',';
    }
    if (ok) {
        s = strtol(p + 1, &p, 0);
        ok = s >= 1 && s <= 63;
    }
    if (ok && *p == ',') {
        p++;
        // "auto" is the one other word allowed. strcmp returns 0 for it, which leaves trans at 0,
        // the same as when the field is absent.
        if (!strcmp(p, "none"))
            trans = 1;
        else if (!strcmp(p, "lba"))
            trans = 2;
        else if (strcmp(p, "auto"))
            ok = false;
    } else if (ok && *p) {
        // Text directly after the sector count that does not start with a comma, as in
        // "1024,16,63x", is an error.
        ok = false;
    }
    if (!ok)
        fail("vexa: invalid physical CHS format\n");
    st->hdachs_cyls = (int)c;
    st->hdachs_heads = (int)h;
    st->hdachs_secs = (int)s;
    st->hdachs_trans = trans;
    // The first disk was named before -hdachs, so its option text is already in the table without
    // a geometry and is written anew. If the disk comes later, the -hda action reads the stored
    // values instead.
    if (st->first_hd_slot >= 0) {
        snprintf(drive_options[st->first_hd_slot].text, DRIVE_OPTION_TEXT_SIZE, hd_geometry_format,
                 0, (int)c, (int)h, (int)s, hdachs_trans_text(trans));
    }
}

// Checks that each letter is a drive 'a'..'p' given once; returns their bits.
static uint32_t boot_order_check(const char *order)
{
    uint32_t bits = 0;
    for (const char *p = order; *p; p++) {
        if (*p < 'a' || *p > 'p')
            fail("Invalid boot device '%c'\n", *p);
        // Bit 0 is drive 'a', so "cad" gives bits 2, 0 and 3, or 0xd. Duplicates are found only
        // within one string, since bits starts at zero in each call.
        uint32_t bit = 1u << (*p - 'a');
        if (bits & bit)
            fail("Boot device '%c' was given twice\n", *p);
        bits |= bit;
    }
    return bits;
}

// Takes either a bare list of drive letters or key=value pairs; an '=' anywhere selects the second
// form. The bitmap gathers the letters of both order and once, while boot_order holds the sequence
// to use now.
static void parse_boot(CommandLineState *st, const char *arg)
{
    if (!strchr(arg, '=')) {
        st->boot_devices_bitmap |= boot_order_check(arg);
        text_copy_bounded(boot_order, sizeof(boot_order), arg);
        return;
    }
    static const char *const keys[] = {"order", "once", "menu", nullptr};
    char key[128];
    // On failure key holds the unknown name, which the message prints.
    if (option_keys_check(key, sizeof(key), keys, arg) < 0)
        fail("vexa: unknown boot parameter '%s' in '%s'\n", key, arg);
    char value[MAX_BOOT_DEVICES + 1];
    // "order" is handled before "once" wherever they stand in the text. The order saved for later
    // is then the new permanent one: "once=d,order=c" saves "c" and boots with "d".
    if (option_value_get(value, sizeof(value), "order", arg)) {
        st->boot_devices_bitmap |= boot_order_check(value);
        text_copy_bounded(boot_order, sizeof(boot_order), value);
    }
    if (option_value_get(value, sizeof(value), "once", arg)) {
        uint32_t bits = boot_order_check(value);
        // The handler gets its own copy because boot_order is overwritten on the next line. The
        // letters are checked before this, so a bad list ends the program before a handler is
        // registered.
        reset_handler_add(boot_once_restore, text_dup(boot_order));
        text_copy_bounded(boot_order, sizeof(boot_order), value);
        st->boot_devices_bitmap |= bits;
    }
    if (option_value_get(value, sizeof(value), "menu", arg)) {
        if (!strcmp(value, "on"))
            boot_menu = 1;
        else if (!strcmp(value, "off"))
            boot_menu = 0;
        else
            fail("vexa: invalid option value '%s'\n", value);
    }
}

// A NUMA memory size: MiB without a suffix or with M/m, GiB with G/g, bytes with
// any other suffix. Negative or overflowing values are refused.
static uint64_t parse_numa_mem(const char *text)
{
    char *end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 0);
    int shift = 0;
    if (!*end || *end == 'M' || *end == 'm')
        shift = 20;
    else if (*end == 'G' || *end == 'g')
        shift = 30;
    bool junk = end == text || (*end && end[1]);   // no digits, or more than a suffix
    // The comparison is made before the shift, so that no high bits are lost: with shift 20 the
    // largest accepted n is 2^44 - 1. "1G" becomes 1 << 30.
    if (junk || errno == ERANGE || text_is_negative(text) || n > (~0ull >> shift))
        fail("vexa: invalid NUMA node memory size: %s\n", text);
    return (uint64_t)n << shift;
}

// A decimal CPU number; anything else ends the program.
static unsigned long long numa_cpu_number(const char *text, const char *whole, char **end)
{
    errno = 0;
    unsigned long long n = strtoull(text, end, 10);
    // Testing the first character for a digit rejects empty text, blanks and signs, which strtoull
    // would accept. *end is left at the first character after the number for the caller to judge;
    // whole is the complete text for the message.
    if (!isdigit((unsigned char)*text) || errno == ERANGE)
        fail("vexa: invalid NUMA node CPUs: %s\n", whole);
    return n;
}

// Turns "N" or "N-M" into a mask with one bit per CPU: "0-3" gives 0xf and "5" gives 0x20.
// Malformed text or a reversed range ends the program, but a number that is too large only prints
// a message and returns 0, so the node is recorded without CPUs.
static uint64_t parse_numa_cpus(const char *text)
{
    char *end;
    unsigned long long first = numa_cpu_number(text, text, &end);
    if (*end && *end != '-')
        fail("vexa: invalid NUMA node CPUs: %s\n", text);
    if (*end == '-') {
        char *last_end;
        unsigned long long last = numa_cpu_number(end + 1, text, &last_end);
        if (*last_end || last < first)
            fail("vexa: invalid NUMA node CPUs: %s\n", text);
        if (last >= 63) {
            fprintf(stderr, "only 63 CPUs in NUMA mode supported.\n");
            return 0;
        }
        uint64_t mask = 0;
        for (unsigned long long i = first; i <= last; i++)
            mask |= 1ull << i;
        return mask;
    }
    if (first >= 64) {
        fprintf(stderr, "only 64 CPUs in NUMA mode supported.\n");
        return 0;
    }
    return 1ull << first;
}

// Handles one node per option, in the form node followed by optional keys. All values are parsed
// into locals first and entered in the node tables at the end.
static void parse_numa(const char *arg)
{
    if (numa_node_count >= MAX_NUMA_NODES)
        fail("vexa: too many NUMA nodes\n");
    char word[128];
    // p is left on the comma after the first word, or at the end of the text when "node" stands
    // alone. The keys are then an empty string and each value keeps its default.
    const char *p = option_copy_name(word, sizeof(word), arg, ',');
    // Anything but a node with known keys would be dropped without a word.
    static const char usage[] = "node[,mem=size][,cpus=cpu[-cpu]][,nodeid=node]";
    if (strcmp(word, "node"))
        fail("vexa: invalid -numa option '%s' (expected %s)\n", arg, usage);
    const char *keys = *p == ',' ? p + 1 : p;
    static const char *const known[] = {"nodeid", "mem", "cpus", nullptr};
    char value[128];
    if (option_keys_check(value, sizeof(value), known, keys) < 0)
        fail("vexa: invalid -numa option '%s' (expected %s)\n", arg, usage);
    // Without nodeid the node gets the number of nodes given so far, so the first -numa is node 0
    // and the second node 1. The check at the top keeps this default within the tables.
    uint64_t node = numa_node_count;
    if (option_value_get(value, sizeof(value), "nodeid", keys)) {
        errno = 0;
        char *end;
        node = strtoull(value, &end, 10);
        // The id indexes the fixed node tables.
        if (errno == ERANGE || text_is_negative(value) || node >= MAX_NUMA_NODES)
            fail("vexa: too many NUMA nodes\n");
        // The range is tested first, so a huge number is reported as too many nodes, while text
        // such as "abc", which converts to 0, reaches this test and gets the usage message.
        if (!isdigit((unsigned char)value[0]) || *end)
            fail("vexa: invalid -numa option '%s' (expected %s)\n", arg, usage);
    }
    uint64_t mem = 0, cpus = 0;
    if (option_value_get(value, sizeof(value), "mem", keys))
        mem = parse_numa_mem(value);
    if (option_value_get(value, sizeof(value), "cpus", keys))
        cpus = parse_numa_cpus(value);
    numa_node_mem[node] = mem;
    numa_node_cpus[node] = cpus;
    numa_node_count++;
}

static void parse_soundhw(const char *arg)
{
    if (arg[0] == '?') {
        soundhw_print_list(stdout);
        exit(0);
    }
    // A nonzero result means the selection was refused: the list is printed again, this time with
    // a failing exit status, unlike the "?" request above.
    if (soundhw_select(arg)) {
        soundhw_print_list(stdout);
        exit(1);
    }
}

static void parse_name(const char *arg)
{
    // The copy is cut at the comma, which leaves argv intact, and it is not freed because
    // guest_name keeps pointing into it. "vm1,process=x" sets the name "vm1".
    char *name = text_dup(arg);
    char *comma = strchr(name, ',');
    if (comma) {
        *comma = '\0';
        // The process name has no use on this host.
        if (strncmp(comma + 1, "process=", 8)) {
            fprintf(stderr, "Unknown subargument %s to -name", comma + 1);
            exit(1);
        }
    }
    guest_name = name;
}

// Accepts a card name followed by any number of ,retrace= parts. Both globals are set after the
// whole text has been accepted.
static void parse_vga(const char *arg)
{
    static const struct {
        const char *prefix;
        int kind;
    } kinds[] = {
        {"std", VIDEO_STD},     {"cirrus", VIDEO_CIRRUS}, {"vmware", VIDEO_VMWARE},
        {"xenfb", VIDEO_XENFB}, {"none", VIDEO_NONE},
    };
    const char *rest = nullptr;
    int kind = -1;
    for (auto &k : kinds) {
        // This matches a prefix only and leaves rest at what follows. The loop below then requires
        // rest to be empty or to start with ",retrace=", so "stdx" is still refused.
        if (text_starts_with(arg, k.prefix, &rest)) {
            kind = k.kind;
            break;
        }
    }
    if (kind < 0)
        fail("Unknown vga type: %s\n", arg);
    int retrace = vga_retrace_mode;
    while (*rest) {
        const char *mode;
        if (!text_starts_with(rest, ",retrace=", &mode))
            fail("Unknown vga type: %s\n", arg);
        // Each match moves rest past the mode word, which advances the loop. If retrace is given
        // more than once, the last one counts.
        if (text_starts_with(mode, "dumb", &rest))
            retrace = 0;
        else if (text_starts_with(mode, "precise", &rest))
            retrace = 1;
        else
            fail("Unknown vga type: %s\n", arg);
    }
    video_card_kind = kind;
    vga_retrace_mode = retrace;
}

static void parse_balloon(const char *arg)
{
    if (!strcmp(arg, "none")) {
        balloon_enabled = 0;
        return;
    }
    if (strncmp(arg, "virtio", 6))
        fail("Unknown -balloon argument %s\n", arg);
    balloon_enabled = 1;
    // Index 6 lies within the string, at worst on its terminator, because the six letters of
    // "virtio" matched. The address is duplicated since addr is a local buffer.
    if (arg[6] == ',') {
        char addr[128];
        if (option_value_get(addr, sizeof(addr), "addr", arg + 7))
            balloon_addr = text_dup(addr);
    }
}

// The date fields must keep the seconds count inside its 32-bit range.
static bool startdate_fields_ok(const struct tm *tm)
{
    // tm_year counts from 1900 and tm_mon from 0, so the years allowed are 1902 to 2037. Signed
    // 32-bit seconds run from December 1901 to January 2038, and both partial years are left out.
    // Second 60 admits a leap second.
    return tm->tm_year >= 2 && tm->tm_year <= 137 && tm->tm_mon >= 0 && tm->tm_mon <= 11 &&
           tm->tm_mday >= 1 && tm->tm_mday <= 31 && tm->tm_hour >= 0 && tm->tm_hour <= 23 &&
           tm->tm_min >= 0 && tm->tm_min <= 59 && tm->tm_sec >= 0 && tm->tm_sec <= 60;
}

static void parse_startdate(const char *arg)
{
    if (!strcmp(arg, "now")) {
        rtc_start_offset = -1;
        return;
    }
    struct tm tm = {};
    int n = sscanf(arg, "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                   &tm.tm_min, &tm.tm_sec);
    bool ok = n == 6;
    if (!ok) {
        // The failed first scan may have filled some fields, so they are cleared before the
        // date-only form is tried. The time of day is then midnight.
        tm = {};
        ok = sscanf(arg, "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) == 3;
    }
    if (ok) {
        // Converts calendar values to struct tm conventions: 2006-06-17 becomes year 106 and month
        // 5. The range check expects them in this form, so it must come after.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        ok = startdate_fields_ok(&tm);
    }
    // -1 serves as the error mark for bad fields as well as for a failed conversion, so both end
    // in the same message.
    int seconds = ok ? tm_to_utc_seconds(&tm) : -1;
    if (seconds == -1)
        fail("Invalid date format. Valid format are:\n"
             "'now' or '2006-06-17T16:01:21' or '2006-06-17'\n");
    // Stored as host time minus the requested date, so a start date in the past gives a positive
    // offset.
    rtc_start_offset = (long)(time(nullptr) - seconds);
}

static void parse_tb_size(CommandLineState *st, const char *arg)
{
    char *end;
    long mb = strtol(arg, &end, 0); // saturates on overflow
    if (end == arg || *end)
        fail("vexa: invalid -tb-size value: %s (a size in MB)\n", arg);
    if (mb < 0)
        mb = 0;
    // The size is used in bytes in a 32-bit long: more than 2047 MiB wraps.
    if (mb > 2047)
        fail("vexa: invalid -tb-size value: %s (at most 2047 MB)\n", arg);
    // 2047 MiB is 2146435072 bytes, just under 2^31. Negative sizes have become 0 by now, and an
    // overflowing number was saturated by strtol and refused by the upper limit.
    st->tb_size_mb = mb;
}

static void print_vga_types(void)
{
    printf("Valid VGA types:\n"
           "std         standard VGA\n"
           "cirrus      Cirrus Logic GD5446 (default)\n"
           "vmware      VMware SVGA-II\n"
           "xenfb       Xen paravirtual framebuffer (no adapter on a PC machine)\n"
           "none        no video card\n"
           "\n"
           "Each may be followed by ,retrace=dumb or ,retrace=precise\n");
}

static void print_usb_devices(void)
{
    printf("USB devices (-usbdevice name, usb_add name in the monitor):\n"
           "mouse           USB mouse\n"
           "tablet          USB tablet (absolute pointer)\n"
           "wacom-tablet    Wacom PenPartner tablet\n"
           "keyboard        USB keyboard\n"
           "disk:file       mass storage device with the image 'file'\n"
           "serial:[vendorid=HEX,][productid=HEX]:dev\n"
           "                serial adapter on the character device 'dev'\n"
           "net:options     network adapter with the options of -net nic\n"
           "bt[:hci]        Bluetooth dongle\n");
}

static void parse_icount(const char *arg)
{
    // Mode 1 is the fixed shift. With "auto" the shift of -1 is the mark that icount_start() looks
    // for; it then switches to mode 2 and begins at shift 3.
    icount_mode = 1;
    if (!strcmp(arg, "auto")) {
        icount_shift = -1; // made adaptive at start-up
        return;
    }
    // The shift multiplies a 64-bit count: at 63 and beyond it is meaningless.
    char *end;
    long shift = strtol(arg, &end, 0);
    // The digit test refuses empty text, blanks and a minus sign, so shift cannot be negative
    // here. A number too large for long saturates and fails the upper limit.
    if (!isdigit((unsigned char)arg[0]) || *end || shift > 62)
        fail("vexa: invalid -icount value: %s (a shift from 0 to 62, or auto)\n", arg);
    icount_shift = (int)shift;
}

// Carries out one option; arg is null for options whose table row lacks OPTION_HAS_ARG. Many cases
// store arg itself rather than a copy, so the argv strings must live as long as st and the
// settings that point to them. For options that set a single value, the last one on the command
// line wins.
static void option_action(CommandLineState *st, int index, const char *arg)
{
    switch (index) {
    case OPT_HELP:
        print_version_banner();
        print_usage(st->program);
        exit(0);
    case OPT_VERSION:
        print_version_banner();
        exit(0);
    case OPT_MACHINE: {
        MachineDescriptor *m = machine_find(arg);
        if (!m) {
            print_machines();
            // A "?" finds no machine and so prints the list as a normal request with status 0; an
            // unknown name prints the same list but fails.
            exit(arg[0] == '?' ? 0 : 1);
        }
        st->machine = m;
        break;
    }
    case OPT_CPU:
        if (arg[0] == '?' || !strcmp(arg, "help")) {
            list_cpu_models(stdout);
            exit(0);
        }
        st->cpu_model = arg;
        break;
    case OPT_SMP:
        parse_smp(arg);
        break;
    case OPT_NUMA:
        parse_numa(arg);
        break;
    case OPT_FDA:
    case OPT_FDB:
        // The difference of the indexes is the drive number: 0 for -fda, 1 for -fdb.
        add_drive(arg, "index=%d,if=floppy", index - OPT_FDA);
        break;
    case OPT_HDA:
        // Zero cylinders means no -hdachs so far, since parse_hdachs() accepts no count below 1.
        // The slot is remembered in both branches so that a later -hdachs can still add its
        // geometry.
        if (st->hdachs_cyls) {
            int slot =
                drive_option_add(arg, hd_geometry_format, 0, st->hdachs_cyls, st->hdachs_heads,
                                 st->hdachs_secs, hdachs_trans_text(st->hdachs_trans));
            if (slot < 0)
                exit(1);
            st->first_hd_slot = slot;
        } else {
            int slot = drive_option_add(arg, "index=%d,media=disk", 0);
            if (slot < 0)
                exit(1);
            st->first_hd_slot = slot;
        }
        break;
    case OPT_HDB:
    case OPT_HDC:
    case OPT_HDD:
        // Gives 1, 2 and 3 for -hdb, -hdc and -hdd, counted from OPT_HDA.
        add_drive(arg, "index=%d,media=disk", index - OPT_HDA);
        break;
    case OPT_CDROM:
        // Index 2 is the position that -hdc uses as well.
        if (drive_option_add(arg, "index=2,media=cdrom") < 0)
            exit(1);
        break;
    case OPT_DRIVE:
        // The user's text is passed as an argument and not as the format, so a '%' in it is taken
        // literally.
        if (drive_option_add(nullptr, "%s", arg) < 0)
            exit(1);
        break;
    case OPT_MTDBLOCK:
        if (drive_option_add(arg, "if=mtd") < 0)
            exit(1);
        break;
    case OPT_SD:
        if (drive_option_add(arg, "index=0,if=sd") < 0)
            exit(1);
        break;
    case OPT_PFLASH:
        if (drive_option_add(arg, "if=pflash") < 0)
            exit(1);
        break;
    case OPT_HDACHS:
        parse_hdachs(st, arg);
        break;
    case OPT_BOOT:
        parse_boot(st, arg);
        break;
    case OPT_SNAPSHOT:
        st->snapshot = 1;
        break;
    case OPT_MEM:
        parse_mem(arg);
        break;
    case OPT_KEYBOARD:
    case OPT_PIDFILE:
        // Both options are accepted and their arguments consumed, but they have no effect.
        break;
    case OPT_AUDIO_HELP:
        AUD_print_help();
        exit(0);
    case OPT_SOUNDHW:
        parse_soundhw(arg);
        break;
    case OPT_USB:
        usb_enabled = 1;
        break;
    case OPT_USBDEVICE:
        if (arg[0] == '?') {
            print_usb_devices();
            exit(0);
        }
        // Naming a device turns USB on, so -usb need not be given as well.
        usb_enabled = 1;
        if (st->usb_device_count >= MAX_USB_DEVICES)
            fail("Too many USB devices\n");
        st->usb_devices[st->usb_device_count++] = arg;
        break;
    case OPT_NAME:
        parse_name(arg);
        break;
    case OPT_UUID:
        if (uuid_parse_text(arg, machine_uuid) < 0)
            fail("Fail to parse UUID string. Wrong format.\n");
        // SMBIOS keeps the system UUID in its type 1 structure, at offset 8 and 16 bytes long. It
        // must be parsed first, as machine_uuid is the data handed over here.
        smbios_field_append(1, 8, 16, machine_uuid);
        break;
    case OPT_NOGRAPHIC:
        // -nographic, -sdl and -vnc write the same variable, so the last of them decides the
        // display.
        display_kind = DISPLAY_NONE;
        break;
    case OPT_NO_FRAME:
        no_frame = 1;
        break;
    case OPT_ALT_GRAB:
        alt_grab = 1;
        break;
    case OPT_NO_QUIT:
        no_quit = 1;
        break;
    case OPT_PORTRAIT:
        portrait = 1;
        break;
    case OPT_FULL_SCREEN:
        full_screen = 1;
        break;
    case OPT_SDL:
        display_kind = DISPLAY_SDL;
        break;
    case OPT_VGA:
        if (arg[0] == '?') {
            print_vga_types();
            exit(0);
        }
        parse_vga(arg);
        break;
    case OPT_VNC:
        display_kind = DISPLAY_VNC;
        st->vnc_display = arg;
        break;
    case OPT_WIN2K_HACK:
        win2k_install_hack = 1;
        break;
    case OPT_RTC_TD_HACK:
        rtc_td_hack = 1;
        break;
    case OPT_NO_FD_BOOTCHK:
        fd_boot_check = 0;
        break;
    case OPT_NO_ACPI:
        acpi_enabled = 0;
        break;
    case OPT_NO_HPET:
        hpet_disabled = 1;
        break;
    case OPT_BALLOON:
        parse_balloon(arg);
        break;
    case OPT_ACPITABLE:
        if (acpi_table_option_add(arg) < 0)
            fail("Wrong acpi table provided\n");
        break;
    case OPT_SMBIOS:
        if (smbios_option_add(arg) < 0)
            fail("Wrong smbios provided\n");
        break;
    case OPT_TFTP:
        tftp_prefix = arg;
        break;
    case OPT_BOOTP:
        bootp_filename = arg;
        break;
    case OPT_REDIR:
        st->redir_rules.push_back(arg);
        break;
    case OPT_NET:
        // The limit is tested before the append, since net_specs is a fixed array; the other
        // counted lists in this switch follow the same pattern.
        if (st->net_count >= MAX_NET_CLIENTS)
            fail("vexa: too many network clients\n");
        st->net_specs[st->net_count++] = arg;
        break;
    case OPT_BT:
        if (st->bt_count >= MAX_BT_OPTIONS)
            fail("vexa: too many bluetooth options\n");
        st->bt_specs[st->bt_count++] = arg;
        break;
    case OPT_KERNEL:
        st->kernel = arg;
        break;
    case OPT_APPEND:
        st->append = arg;
        break;
    case OPT_INITRD:
        st->initrd = arg;
        break;
    case OPT_SERIAL:
        if (st->serial_count >= MAX_SERIAL_PORTS)
            fail("vexa: too many serial ports\n");
        st->serial_specs[st->serial_count++] = arg;
        break;
    case OPT_PARALLEL:
        if (st->parallel_count >= MAX_PARALLEL_PORTS)
            fail("vexa: too many parallel ports\n");
        st->parallel_specs[st->parallel_count++] = arg;
        break;
    case OPT_MONITOR:
        st->monitor_spec = arg;
        break;
    case OPT_SINGLESTEP:
        singlestep = 1;
        break;
    case OPT_FREEZE:
        autostart = 0;
        break;
    case OPT_GDB:
        st->gdb_device = arg;
        break;
    case OPT_GDB_DEFAULT:
        st->gdb_device = GDB_DEFAULT_DEVICE;
        break;
    case OPT_LOG_ITEMS: {
        // "?" is turned into an empty mask, so it shares the listing with unknown item names; the
        // exit status tells the two apart.
        int mask = arg[0] == '?' ? 0 : log_parse_items(arg);
        if (!mask) {
            log_print_items(stdout);
            exit(arg[0] == '?' ? 0 : 1);
        }
        log_set_mask(mask);
        break;
    }
    case OPT_DATA_DIR:
        data_dir = arg;
        // Recorded separately because the data_dir pointer alone does not show whether the user
        // chose it.
        st->data_dir_given = 1;
        break;
    case OPT_BIOS:
        bios_name = arg;
        break;
    case OPT_KERNEL_HOVEX:
        hovex_allowed = 2;
        break;
    case OPT_ENABLE_HOVEX:
        hovex_allowed = 1;
        break;
    case OPT_NO_REBOOT:
        no_reboot = 1;
        break;
    case OPT_NO_SHUTDOWN:
        no_shutdown = 1;
        break;
    case OPT_LOADVM:
        st->loadvm = arg;
        break;
    case OPT_OPTION_ROM:
        if (option_rom_count >= MAX_OPTION_ROMS)
            fail("Too many option ROMs\n");
        option_roms[option_rom_count++] = arg;
        break;
    case OPT_CLOCK:
        alarm_timers_choose(arg);
        break;
    case OPT_LOCALTIME:
        rtc_utc = 0;
        break;
    case OPT_STARTDATE:
        parse_startdate(arg);
        break;
    case OPT_ICOUNT:
        parse_icount(arg);
        break;
    case OPT_WATCHDOG:
        // Result 0 lets parsing go on and 2 ends the program successfully; any other result is a
        // failure.
        switch (watchdog_model_select(arg)) {
        case 0:
            break;
        case 2:
            exit(0);
        default:
            exit(1);
        }
        break;
    case OPT_WATCHDOG_ACTION:
        if (watchdog_action_select(arg) < 0)
            fail("Unknown -watchdog-action parameter\n");
        break;
    case OPT_ECHR: {
        // The escape is compared with one typed byte.
        char *end;
        long c = strtol(arg, &end, 0);
        // Requires a number that uses up the whole text. Base 0 accepts forms such as "0x1" or
        // "1", while a letter such as "a" is refused.
        if (end == arg || *end || c < 0 || c > 255)
            fail("Bad argument to echr: %s (a character code from 0 to 255)\n", arg);
        escape_char = (int)c;
        break;
    }
    case OPT_VIRTIOCONSOLE:
        // Only one is allowed, and the pointer itself serves as the "already given" mark, so there
        // is no counter.
        if (st->virtio_console_spec)
            fail("vexa: too many virtio consoles\n");
        st->virtio_console_spec = arg;
        break;
    case OPT_SHOW_CURSOR:
        cursor_hide = 0;
        break;
    case OPT_TB_SIZE:
        parse_tb_size(st, arg);
        break;
    case OPT_INCOMING:
        st->incoming = arg;
        break;
    }
}

// Walks argv once from left to right and carries out each option as it is met, so a bad option
// ends the program after the earlier ones have taken effect. cmdline_state_init() must have
// prepared st.
void cmdline_parse(CommandLineState *st, int argc, char **argv)
{
    // The usage names the program as it was started (vexa-pc64, vexa-pc32).
    const char *slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
    st->program = argc > 0 ? (slash ? slash + 1 : argv[0]) : "vexa";
    // i is advanced in the body because an option may use one or two entries.
    for (int i = 1; i < argc;) {
        const char *a = argv[i++];
        if (a[0] != '-') {
            // An argument without a dash is a disk image for index 0, like -hda, and its slot is
            // kept so that a later -hdachs can find it.
            int slot = drive_option_add(a, "index=%d,media=disk", 0);
            if (slot < 0)
                exit(1);
            st->first_hd_slot = slot;
            continue;
        }
        const char *name = a + 1;
        // One extra dash is skipped, so "--help" equals "-help". A lone "-" leaves an empty name,
        // which matches no row and is reported as invalid.
        if (name[0] == '-')
            name++;
        const CommandLineOption *opt = cmdline_option_find(name);
        if (!opt)
            fail("%s: invalid option -- '-%s'\n", argv[0], name);
        const char *arg = nullptr;
        if (opt->flags & OPTION_HAS_ARG) {
            if (i >= argc)
                fail("%s: option '-%s' requires an argument\n", argv[0], name);
            // The next entry is taken whatever it looks like, so an argument may itself begin with
            // a dash, as in -append "-x".
            arg = argv[i++];
        }
        option_action(st, opt->index, arg);
    }
}
