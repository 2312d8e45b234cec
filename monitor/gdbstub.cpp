// GDB stub: the remote serial protocol on a character device.
//
// Invariants:
//  1. Packets other than a stop request are handled only while the VM is
//     stopped; a byte that arrives while it runs only stops it.
//  2. last_packet holds the last packet sent until the debugger acknowledges
//     it ('+'), so that a '-' can resend it; nothing older is kept.
//  3. rx_state is 0 exactly while the stub has no device.
//
// Receiver states: 1 idle, 2 payload, 3 and 4 the checksum digits, 5 a
// file-I/O request in progress (no stop reply is sent then).
#include "monitor/gdbstub.h"
#include "monitor/gdbstub_regs.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/exec.h"
#include "engine/physmem.h"
#include "monitor/monitor.h"
#include "runtime/chardev.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

enum {
    RX_INACTIVE = 0,
    RX_IDLE = 1,
    RX_PAYLOAD = 2,
    RX_CHECKSUM_HIGH = 3,
    RX_CHECKSUM_LOW = 4,
    RX_SYSCALL = 5,
};

// The advertised packet size: the largest payload received or sent.
enum { GDB_PACKET_SIZE = 4096 };
// The largest 'm' length whose hex reply fits one packet.
enum { GDB_MAX_MEMORY_CHUNK = GDB_PACKET_SIZE / 2 };
// Monitor output bytes per 'O' packet.
enum { GDB_MONITOR_CHUNK = 2047 };

// Signals of the stop replies and of 'C'/'S'.
enum { GDB_SIGINT = 2, GDB_SIGTRAP = 5 };

// Kinds of 'Z' and 'z'.
enum {
    GDB_BREAKPOINT_SW = 0,
    GDB_BREAKPOINT_HW = 1,
    GDB_WATCHPOINT_WRITE = 2,
    GDB_WATCHPOINT_READ = 3,
    GDB_WATCHPOINT_ACCESS = 4,
};

struct GdbServerState {
    GuestCpuState *cont_cpu;        // resumed and reported by stop replies ("Hc")
    GuestCpuState *access_cpu;      // registers and memory ("Hg")
    GuestCpuState *thread_iter;     // cursor of qfThreadInfo/qsThreadInfo, null at the end
    int rx_state;                   // RX_*
    char rx_buf[GDB_PACKET_SIZE + 1];   // payload, NUL-terminated for the handlers
    int rx_len;
    int rx_checksum;
    uint8_t last_packet[GDB_PACKET_SIZE + 4];   // '$' payload '#' two digits
    int last_packet_len;            // 0: nothing waits for an acknowledgement
    CharDevice *chardev;            // the connection, null when inactive
    int signal;                     // of the last continue; stored only
    CharDevice *monitor_chardev;    // the internal monitor's pseudo device
};

static GdbServerState *gdb_state;
static int sstep_flags = SSTEP_ENABLE | SSTEP_NOIRQ | SSTEP_NOTIMER;
// 'p' and 'P' are served only with this set; cleared at each connection and
// never set here, so both stay unsupported and the debugger uses 'g'/'G'.
static int single_register_access;
static GdbSyscallDone *pending_syscall;
static int syscall_mode = -1;       // -1 undecided, 1 through the debugger, 0 not

static const char hex_digits[] = "0123456789abcdef";

// ---- helpers ------------------------------------------------------------------

static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// len bytes as 2 * len hex digits into out (which has room for them).
static int to_hex(char *out, const uint8_t *buf, int len)
{
    for (int i = 0; i < len; i++) {
        out[2 * i] = hex_digits[buf[i] >> 4];
        out[2 * i + 1] = hex_digits[buf[i] & 15];
    }
    return 2 * len;
}

// Decodes up to max bytes from pairs of digits; returns the count decoded.
static int from_hex(uint8_t *buf, int max, const char *hex)
{
    int n = 0;
    while (n < max && hex[0] && hex[1]) {
        buf[n++] = (uint8_t)(hex_value(hex[0]) << 4 | hex_value(hex[1]));
        hex += 2;
    }
    return n;
}

static GuestCpuState *cpu_of_thread(uint64_t id)
{
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu))
        if ((uint64_t)cpu_index_of(cpu) + 1 == id)
            return cpu;
    return nullptr;
}

static int thread_of(GuestCpuState *cpu)
{
    return cpu ? cpu_index_of(cpu) + 1 : 1;
}

// 0 and -1 name any thread.
static bool any_thread(int64_t id)
{
    return id == 0 || id == -1;
}

// ---- sending ------------------------------------------------------------------

static void put_packet_bytes(GdbServerState *s, const char *payload, int len)
{
    if (len > GDB_PACKET_SIZE)
        len = GDB_PACKET_SIZE;   // callers keep to the packet size; never overrun
    uint8_t *p = s->last_packet;
    unsigned sum = 0;
    *p++ = '$';
    for (int i = 0; i < len; i++) {
        p[i] = (uint8_t)payload[i];
        sum += (uint8_t)payload[i];
    }
    p += len;
    *p++ = '#';
    *p++ = (uint8_t)hex_digits[(sum >> 4) & 15];
    *p++ = (uint8_t)hex_digits[sum & 15];
    s->last_packet_len = (int)(p - s->last_packet);
    if (s->chardev)
        chardev_write(s->chardev, s->last_packet, s->last_packet_len);
}

static void put_packet(GdbServerState *s, const char *payload)
{
    put_packet_bytes(s, payload, (int)strlen(payload));
}

static void put_ack(GdbServerState *s, char c)
{
    uint8_t b = (uint8_t)c;
    if (s->chardev)
        chardev_write(s->chardev, &b, 1);
}

// ---- debugger points ------------------------------------------------------------

static void clear_debugger_points(void)
{
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
        remove_breakpoints_matching(cpu, BP_OWNER_DEBUGGER);
        remove_watchpoints_matching(cpu, BP_OWNER_DEBUGGER);
    }
}

static uint32_t watchpoint_flags(int kind)
{
    switch (kind) {
    case GDB_WATCHPOINT_WRITE:
        return BP_OWNER_DEBUGGER | WP_WRITE;
    case GDB_WATCHPOINT_READ:
        return BP_OWNER_DEBUGGER | WP_READ;
    default:
        return BP_OWNER_DEBUGGER | WP_ACCESS;
    }
}

// Kind 0-4 on every CPU in list order; the first non-zero result decides.
static int change_point(bool insert, int kind, uint64_t addr, uint64_t len)
{
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
        int r;
        if (kind <= GDB_BREAKPOINT_HW)
            r = insert ? insert_breakpoint(cpu, addr, BP_OWNER_DEBUGGER, nullptr)
                       : remove_breakpoint(cpu, addr, BP_OWNER_DEBUGGER);
        else
            r = insert ? insert_watchpoint(cpu, addr, len, watchpoint_flags(kind), nullptr)
                       : remove_watchpoint(cpu, addr, len, watchpoint_flags(kind));
        if (r)
            return r;
    }
    return 0;
}

// ---- continuing -----------------------------------------------------------------

static int stored_signal(int sig)
{
    return sig == GDB_SIGINT || sig == GDB_SIGTRAP ? sig : 0;
}

static void resume_stepping(GdbServerState *s)
{
    set_single_step_mode(s->cont_cpu, sstep_flags);
    vm_resume();
}

// "vCont;act[:id]...": false when the packet ends without a reply.
static bool handle_vcont(GdbServerState *s, const char *p)
{
    int action = 0, signal = 0;
    int64_t thread = 0;
    while (*p) {
        if (*p++ != ';')
            return false;
        int a = *p++, sig = 0;
        if (a == 'C' || a == 'S') {
            char *end;
            sig = (int)strtoul(p, &end, 16);
            p = end;
        } else if (a != 'c' && a != 's') {
            return false;
        }
        int64_t id = 0;
        if (*p == ':') {
            char *end;
            id = (int64_t)strtoull(p + 1, &end, 16);
            p = end;
        }
        a = tolower(a);
        // The first action wins, except that a step replaces an earlier continue.
        if (!action || (action == 'c' && a == 's')) {
            action = a;
            signal = sig;
            thread = id;
        }
    }
    if (!action)
        return false;
    if (!any_thread(thread)) {
        GuestCpuState *cpu = cpu_of_thread((uint64_t)thread);
        if (!cpu) {
            put_packet(s, "E22");
            return true;
        }
        s->cont_cpu = cpu;
    }
    s->signal = stored_signal(signal);
    if (action == 's')
        resume_stepping(s);
    else
        vm_resume();
    return true;
}

// ---- queries --------------------------------------------------------------------

static void reply_thread_entry(GdbServerState *s)
{
    char buf[32];
    if (!s->thread_iter) {
        put_packet(s, "l");
        return;
    }
    snprintf(buf, sizeof(buf), "m%x", thread_of(s->thread_iter));
    put_packet(s, buf);
    s->thread_iter = cpu_next(s->thread_iter);
}

static void handle_query(GdbServerState *s, const char *q)
{
    char buf[GDB_PACKET_SIZE + 1];
    const char *rest;
    if (!strcmp(q, "vexa.sstepbits")) {
        snprintf(buf, sizeof(buf), "ENABLE=%x,NOIRQ=%x,NOTIMER=%x", SSTEP_ENABLE, SSTEP_NOIRQ,
                 SSTEP_NOTIMER);
        put_packet(s, buf);
    } else if (!strcmp(q, "vexa.sstep")) {
        snprintf(buf, sizeof(buf), "0x%x", sstep_flags);
        put_packet(s, buf);
    } else if (text_starts_with(q, "vexa.sstep=", &rest)) {
        sstep_flags = (int)strtoul(rest, nullptr, 16);
        put_packet(s, "OK");
    } else if (!strcmp(q, "C")) {
        put_packet(s, "QC1");
    } else if (!strcmp(q, "fThreadInfo")) {
        s->thread_iter = first_cpu;
        reply_thread_entry(s);
    } else if (!strcmp(q, "sThreadInfo")) {
        reply_thread_entry(s);
    } else if (text_starts_with(q, "ThreadExtraInfo,", &rest)) {
        GuestCpuState *cpu = cpu_of_thread(strtoull(rest, nullptr, 16));
        if (!cpu) {
            put_packet(s, "");
            return;
        }
        char text[64];
        int n = snprintf(text, sizeof(text), "CPU#%d [%s]", cpu_index_of(cpu),
                         gdb_cpu_halted(cpu) ? "halted " : "running");
        buf[to_hex(buf, (const uint8_t *)text, n)] = 0;
        put_packet(s, buf);
    } else if (text_starts_with(q, "Rcmd,", &rest)) {
        size_t digits = strlen(rest);
        if (digits % 2) {
            put_packet(s, "E01");
            return;
        }
        uint8_t cmd[GDB_PACKET_SIZE / 2 + 1];
        int n = from_hex(cmd, (int)sizeof(cmd) - 1, rest);
        cmd[n++] = 0;   // the internal monitor runs one NUL-terminated command
        chardev_frontend_receive(s->monitor_chardev, cmd, n);
        put_packet(s, "OK");
    } else if (text_starts_with(q, "Supported", &rest)) {
        snprintf(buf, sizeof(buf), "PacketSize=%x", GDB_PACKET_SIZE);
        put_packet(s, buf);
    } else {
        put_packet(s, "");
    }
}

// ---- memory ---------------------------------------------------------------------

static void handle_read_memory(GdbServerState *s, const char *p)
{
    char *end;
    uint64_t addr = strtoull(p, &end, 16);
    if (*end == ',')
        end++;
    uint64_t len = strtoull(end, nullptr, 16);
    // A reply that cannot fit one packet is refused rather than cut.
    if (len > GDB_MAX_MEMORY_CHUNK) {
        put_packet(s, "E22");
        return;
    }
    uint8_t mem[GDB_MAX_MEMORY_CHUNK];
    char hex[2 * GDB_MAX_MEMORY_CHUNK];
    if (debug_memory_access(s->access_cpu, addr, mem, (int)len, 0) < 0) {
        put_packet(s, "E14");
        return;
    }
    put_packet_bytes(s, hex, to_hex(hex, mem, (int)len));
}

static void handle_write_memory(GdbServerState *s, const char *p)
{
    char *end;
    uint64_t addr = strtoull(p, &end, 16);
    if (*end == ',')
        end++;
    uint64_t len = strtoull(end, &end, 16);
    if (*end == ':')
        end++;
    // Hex shorter than the length would leave bytes undefined: refuse it.
    if (len > strlen(end) / 2 || len > GDB_PACKET_SIZE) {
        put_packet(s, "E22");
        return;
    }
    uint8_t mem[GDB_PACKET_SIZE];
    from_hex(mem, (int)len, end);
    if (debug_memory_access(s->access_cpu, addr, mem, (int)len, 1) < 0)
        put_packet(s, "E14");
    else
        put_packet(s, "OK");
}

// ---- registers ------------------------------------------------------------------

static void handle_read_registers(GdbServerState *s)
{
    uint8_t reg[GDB_MAX_REGISTER_BYTES];
    char hex[GDB_PACKET_SIZE];
    int len = 0;
    for (int n = 0; n < gdb_core_register_count; n++) {
        int size = gdb_read_register(s->access_cpu, reg, n);
        len += to_hex(hex + len, reg, size);
    }
    put_packet_bytes(s, hex, len);
}

static void handle_write_registers(GdbServerState *s, const char *hex)
{
    uint8_t regs[GDB_PACKET_SIZE / 2];
    int len = from_hex(regs, (int)sizeof(regs), hex);
    const uint8_t *p = regs;
    // In numbering order while whole registers remain.
    for (int n = 0; n < gdb_core_register_count; n++) {
        int size = gdb_core_register_size(n);
        if (len < size)
            break;
        gdb_write_register(s->access_cpu, p, n);
        p += size;
        len -= size;
    }
    put_packet(s, "OK");
}

static void handle_read_register(GdbServerState *s, const char *p)
{
    if (!single_register_access) {
        put_packet(s, "");
        return;
    }
    uint8_t reg[GDB_MAX_REGISTER_BYTES];
    char hex[2 * GDB_MAX_REGISTER_BYTES];
    int size = gdb_read_register(s->access_cpu, reg, (int)strtoul(p, nullptr, 16));
    if (!size) {
        put_packet(s, "E14");
        return;
    }
    put_packet_bytes(s, hex, to_hex(hex, reg, size));
}

static void handle_write_register(GdbServerState *s, const char *p)
{
    if (!single_register_access) {
        put_packet(s, "");
        return;
    }
    char *end;
    int n = (int)strtoul(p, &end, 16);
    if (*end == '=')
        end++;
    uint8_t reg[GDB_MAX_REGISTER_BYTES] = {};
    from_hex(reg, (int)sizeof(reg), end);
    gdb_write_register(s->access_cpu, reg, n);
    put_packet(s, "OK");
}

// ---- packets --------------------------------------------------------------------

static void handle_file_io_reply(GdbServerState *s, const char *p)
{
    char *end;
    uint64_t ret = (uint64_t)strtoll(p, &end, 16);
    uint32_t err = 0;
    bool ctrl_c = false;
    if (*end == ',') {
        err = (uint32_t)strtoul(end + 1, &end, 16);
        if (*end == ',')
            ctrl_c = end[1] == 'C';
    }
    GdbSyscallDone *done = pending_syscall;
    pending_syscall = nullptr;
    if (done)
        done(s->cont_cpu, ret, err);
    if (ctrl_c)
        put_packet(s, "T02");
    else
        vm_resume();
}

// Handles one received payload; returns the next receiver state.
static int handle_packet(GdbServerState *s, const char *buf)
{
    char reply[64];
    const char *p = buf + 1;
    char *end;
    switch (buf[0]) {
    case '?':
        snprintf(reply, sizeof(reply), "T%02xthread:%02x;", GDB_SIGTRAP, thread_of(s->cont_cpu));
        put_packet(s, reply);
        // The debugger starts afresh: points of an earlier session go.
        clear_debugger_points();
        break;
    case 'c':
        if (*p)
            gdb_set_pc(s->cont_cpu, strtoull(p, nullptr, 16));
        s->signal = 0;
        vm_resume();
        break;
    case 'C':
        s->signal = stored_signal((int)strtoul(p, nullptr, 16));
        vm_resume();
        break;
    case 's':
        if (*p)
            gdb_set_pc(s->cont_cpu, strtoull(p, nullptr, 16));
        resume_stepping(s);
        break;
    case 'D':
        clear_debugger_points();
        vm_resume();
        put_packet(s, "OK");
        break;
    case 'g':
        handle_read_registers(s);
        break;
    case 'G':
        handle_write_registers(s, p);
        break;
    case 'H': {
        int type = *p;
        if (type)
            p++;
        int64_t id = strtoll(p, nullptr, 16);
        if (any_thread(id)) {
            put_packet(s, "OK");
            break;
        }
        GuestCpuState *cpu = cpu_of_thread((uint64_t)id);
        if (!cpu || (type != 'c' && type != 'g')) {
            put_packet(s, "E22");
            break;
        }
        if (type == 'c')
            s->cont_cpu = cpu;
        else
            s->access_cpu = cpu;
        put_packet(s, "OK");
        break;
    }
    case 'k':
        fprintf(stderr, "\nVEXA: Terminated via GDBstub\n");
        exit(0);
    case 'm':
        handle_read_memory(s, p);
        break;
    case 'M':
        handle_write_memory(s, p);
        break;
    case 'p':
        handle_read_register(s, p);
        break;
    case 'P':
        handle_write_register(s, p);
        break;
    case 'q':
    case 'Q':
        handle_query(s, p);
        break;
    case 'T':
        put_packet(s, cpu_of_thread(strtoull(p, nullptr, 16)) ? "OK" : "E22");
        break;
    case 'Z':
    case 'z': {
        int kind = (int)strtoul(p, &end, 16);
        if (*end == ',')
            end++;
        uint64_t addr = strtoull(end, &end, 16);
        if (*end == ',')
            end++;
        uint64_t len = strtoull(end, nullptr, 16);
        if (kind < GDB_BREAKPOINT_SW || kind > GDB_WATCHPOINT_ACCESS) {
            put_packet(s, "");
            break;
        }
        int r = change_point(buf[0] == 'Z', kind, addr, len);
        put_packet(s, r >= 0 ? "OK" : r == -40 ? "" : "E22");
        break;
    }
    case 'v':
        if (!strcmp(p, "Cont?"))
            put_packet(s, "vCont;c;C;s;S");
        else if (text_starts_with(p, "Cont", &p))
            handle_vcont(s, p);
        else
            put_packet(s, "");
        break;
    case 'F':
        handle_file_io_reply(s, p);
        break;
    default:
        put_packet(s, "");
        break;
    }
    return RX_IDLE;
}

// ---- receiving ------------------------------------------------------------------

static void receive_byte(GdbServerState *s, int ch)
{
    if (s->last_packet_len) {
        // Our last packet waits for its acknowledgement.
        if (ch == '-') {
            if (s->chardev)
                chardev_write(s->chardev, s->last_packet, s->last_packet_len);
            return;
        }
        if (ch == '+') {
            s->last_packet_len = 0;
            return;
        }
        if (ch != '$')
            return;
        s->last_packet_len = 0;
    }
    if (vm_run_flag) {
        // The debugger wants the guest stopped; the stop reply follows.
        vm_pause(EXEC_EXIT_INTERRUPT);
        return;
    }
    switch (s->rx_state) {
    case RX_IDLE:
        if (ch == '$') {
            s->rx_len = 0;
            s->rx_state = RX_PAYLOAD;
        }
        break;
    case RX_PAYLOAD:
        if (ch == '#')
            s->rx_state = RX_CHECKSUM_HIGH;
        else if (s->rx_len < GDB_PACKET_SIZE)
            s->rx_buf[s->rx_len++] = (char)ch;
        else
            s->rx_state = RX_IDLE;   // longer than the packet size: abandoned
        break;
    case RX_CHECKSUM_HIGH:
        s->rx_checksum = hex_value(ch) << 4;
        s->rx_state = RX_CHECKSUM_LOW;
        break;
    case RX_CHECKSUM_LOW: {
        s->rx_checksum |= hex_value(ch);
        unsigned sum = 0;
        for (int i = 0; i < s->rx_len; i++)
            sum += (uint8_t)s->rx_buf[i];
        if ((int)(sum & 0xff) != s->rx_checksum) {
            put_ack(s, '-');
            s->rx_state = RX_IDLE;
            break;
        }
        put_ack(s, '+');
        s->rx_buf[s->rx_len] = 0;
        s->rx_state = handle_packet(s, s->rx_buf);
        if (!s->chardev)
            s->rx_state = RX_INACTIVE;   // a monitor command took the device away
        break;
    }
    default:
        break;
    }
}

static int gdb_can_read(void *opaque)
{
    return GDB_PACKET_SIZE;
}

static void gdb_read(void *opaque, const uint8_t *buf, int len)
{
    GdbServerState *s = static_cast<GdbServerState *>(opaque);
    CharDevice *chr = s->chardev;
    // A monitor command may replace the device: the rest was meant for the old one.
    for (int i = 0; i < len && s->chardev == chr; i++)
        receive_byte(s, buf[i]);
}

static void gdb_event(void *opaque, int event)
{
    GdbServerState *s = static_cast<GdbServerState *>(opaque);
    if (event != CHARDEV_EVENT_RESET)
        return;
    // A new client knows nothing of the threads an earlier one selected: it
    // starts at the first CPU, as its "Hg0" and the stop reply assume.
    s->cont_cpu = s->access_cpu = first_cpu;
    // The guest stops for it.
    vm_pause(EXEC_EXIT_INTERRUPT);
    single_register_access = 0;
}

// ---- stop replies ---------------------------------------------------------------

static void gdb_stop_handler(void *opaque, int running, int reason)
{
    GdbServerState *s = static_cast<GdbServerState *>(opaque);
    if (running || (reason != EXEC_EXIT_INTERRUPT && reason != EXEC_EXIT_DEBUG))
        return;
    if (s->rx_state == RX_INACTIVE || s->rx_state == RX_SYSCALL)
        return;
    GuestCpuState *cpu = s->cont_cpu;
    if (!cpu)
        return;
    set_single_step_mode(cpu, 0);
    char buf[128];
    int thread = thread_of(cpu);
    uint64_t addr;
    uint32_t flags;
    if (reason == EXEC_EXIT_DEBUG && gdb_take_watchpoint_hit(cpu, &addr, &flags)) {
        const char *kind = (flags & WP_ACCESS) == WP_READ ? "r" : (flags & WP_ACCESS) == WP_ACCESS ? "a" : "";
        if (gdb_guest_word_bytes == 8)
            snprintf(buf, sizeof(buf), "T%02xthread:%02x;%swatch:%016llx;", GDB_SIGTRAP, thread, kind,
                     (unsigned long long)addr);
        else
            snprintf(buf, sizeof(buf), "T%02xthread:%02x;%swatch:%08x;", GDB_SIGTRAP, thread, kind,
                     (uint32_t)addr);
    } else if (reason == EXEC_EXIT_DEBUG) {
        flush_code_cache(cpu);
        snprintf(buf, sizeof(buf), "T%02xthread:%02x;", GDB_SIGTRAP, thread);
    } else {
        snprintf(buf, sizeof(buf), "T%02xthread:%02x;", GDB_SIGINT, thread);
    }
    put_packet(s, buf);
}

// ---- internal monitor -----------------------------------------------------------

// The internal monitor's output goes to the debugger as 'O' packets.
static int gdb_monitor_write(CharDevice *chr, const uint8_t *buf, int len)
{
    GdbServerState *s = gdb_state;
    char packet[1 + 2 * GDB_MONITOR_CHUNK];
    for (int done = 0; done < len;) {
        int n = len - done < GDB_MONITOR_CHUNK ? len - done : GDB_MONITOR_CHUNK;
        packet[0] = 'O';
        put_packet_bytes(s, packet, 1 + to_hex(packet + 1, buf + done, n));
        done += n;
    }
    return len;
}

static CharDevice *monitor_device_create(void)
{
    CharDevice *chr = chardev_alloc();
    chr->write = gdb_monitor_write;
    chr->focus = 0;   // a single front-end: output is never held back
    chr->label = text_dup("gdb monitor");
    return chr;
}

// ---- interfaces -----------------------------------------------------------------

int start_gdb_server(const char *device)
{
    if (!device)
        return -1;
    // The previous device goes first: it may hold the address the new one wants.
    if (gdb_state && gdb_state->chardev) {
        chardev_close(gdb_state->chardev);
        gdb_state->chardev = nullptr;
        gdb_state->rx_state = RX_INACTIVE;
    }
    CharDevice *chr = nullptr;
    if (strcmp(device, "none")) {
        char spec[128];
        if (text_starts_with(device, "tcp:", nullptr)) {
            snprintf(spec, sizeof(spec), "%s,nowait,nodelay,server", device);
            device = spec;
        }
        chr = chardev_open("gdb", device);
        if (!chr)
            return -1;
    }
    GdbServerState *s = gdb_state;
    if (!s) {
        s = gdb_state = mem_new_zeroed<GdbServerState>();
        run_state_handler_add(gdb_stop_handler, s);
        s->monitor_chardev = monitor_device_create();
        monitor_create(s->monitor_chardev, 0);   // raw commands, not the default
    } else {
        CharDevice *mon = s->monitor_chardev;
        memset(s, 0, sizeof(*s));
        s->monitor_chardev = mon;
    }
    s->chardev = chr;
    s->cont_cpu = s->access_cpu = first_cpu;
    s->rx_state = chr ? RX_IDLE : RX_INACTIVE;
    if (chr)
        chardev_set_handlers(chr, gdb_can_read, gdb_read, gdb_event, s);
    return 0;
}

void gdb_select_cpu(GuestCpuState *cpu)
{
    if (!gdb_state)
        return;
    gdb_state->cont_cpu = cpu;
    gdb_state->access_cpu = cpu;
}

int gdb_syscalls_enabled(void)
{
    if (syscall_mode < 0)
        syscall_mode = gdb_state ? 1 : 0;
    return syscall_mode == 1;
}

void gdb_request_syscall(GdbSyscallDone *done, const char *fmt, ...)
{
    GdbServerState *s = gdb_state;
    if (!s)
        return;
    pending_syscall = done;
    s->rx_state = RX_SYSCALL;
    vm_pause(EXEC_EXIT_DEBUG);
    s->rx_state = RX_IDLE;

    char buf[256];
    char *p = buf, *end = buf + sizeof(buf);
    *p++ = 'F';
    va_list ap;
    va_start(ap, fmt);
    for (const char *f = fmt; *f && p < end;) {
        if (*f != '%') {
            *p++ = *f++;
            continue;
        }
        f++;
        if (*f == 'x') {
            f++;
            uint64_t v = gdb_guest_word_bytes == 8 ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
            p += snprintf(p, end - p, gdb_guest_word_bytes == 8 ? "%016llx" : "%08llx",
                          (unsigned long long)v);
        } else if (f[0] == 'l' && f[1] == 'x') {
            f += 2;
            p += snprintf(p, end - p, "%llx", (unsigned long long)va_arg(ap, uint64_t));
        } else if (*f == 's') {
            f++;
            uint64_t addr = gdb_guest_word_bytes == 8 ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
            int len = va_arg(ap, int);
            p += snprintf(p, end - p, gdb_guest_word_bytes == 8 ? "%016llx/%x" : "%08llx/%x",
                          (unsigned long long)addr, len);
        } else {
            fprintf(stderr, "gdbstub: Bad syscall format string '%s'\n", fmt);
        }
        if (p > end)
            p = end;
    }
    va_end(ap);
    put_packet_bytes(s, buf, (int)(p - buf));
    request_cpu_exit(s->cont_cpu);
}

void monitor_cmd_gdbserver(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *device = monitor_arg_str(args, 0);
    if (!device)
        device = GDB_DEFAULT_DEVICE;
    if (start_gdb_server(device) < 0)
        monitor_print(mon, "Could not open gdbserver on device '%s'\n", device);
    else if (!strcmp(device, "none"))
        monitor_print(mon, "Disabled gdbserver\n");
    else
        monitor_print(mon, "Waiting for gdb connection on device '%s'\n", device);
}
