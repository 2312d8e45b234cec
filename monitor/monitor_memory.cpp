// Monitor commands that read or write guest memory and I/O ports: memory
// dumps, "p", port reads and writes, checksums and memory saves.
#include "monitor/monitor_handlers.h"

#include "engine/disas.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "x86/cpu.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#if VEXA_TARGET_BITS == 64
#define ADDR_HEX "%016" PRIx64
#else
#define ADDR_HEX "%08" PRIx64
#endif
#define ADDR_FMT ADDR_HEX ":"

enum { SAVE_CHUNK = 1024 };

static void print_char(MonitorConsole *mon, int c)
{
    monitor_print(mon, "'");
    switch (c) {
    case '\n':
        monitor_print(mon, "\\n");
        break;
    case '\r':
        monitor_print(mon, "\\r");
        break;
    case '\'':
        monitor_print(mon, "\\'");
        break;
    case '\\':
        monitor_print(mon, "\\\\");
        break;
    default:
        if (c >= ' ' && c <= '~')
            monitor_print(mon, "%c", c);
        else
            monitor_print(mon, "\\x%02x", c & 0xff);
        break;
    }
    monitor_print(mon, "'");
}

// Disassembly mode of the CPU's current code segment: 2 64-bit, 1 16-bit, 0 32-bit.
static int code_mode(GuestCpuState *cpu)
{
    if (!cpu)
        return 0;
#if VEXA_TARGET_BITS == 64
    if ((cpu->hidden_flags & HF_LMA) && (cpu->hidden_flags & HF_CS64))
        return 2;
#endif
    return (cpu->hidden_flags & HF_CS32) ? 0 : 1;
}

static void memory_dump(MonitorConsole *mon, int count, int format, int size, uint64_t addr, int physical)
{
    GuestCpuState *cpu = monitor_current_cpu();
    if (!physical && !cpu)
        return;
    addr = (target_ulong)addr;
    if (format == 'i') {
        int mode = size == 2 ? 1 : size == 4 ? 0 : code_mode(cpu);
        disassemble_for_monitor(mon, cpu, (target_ulong)addr, count, physical, mode);
        return;
    }
    if (format == 'c')
        size = 1;
    int digits = 0;
    switch (format) {
    case 'x':
        digits = size * 2;
        break;
    case 'o':
        digits = (size * 8 + 2) / 3;
        break;
    case 'd':
    case 'u':
        digits = (size * 80 + 32) / 33;
        break;
    default:
        break;
    }
    int line_size = size == 1 ? 8 : 16;
    int64_t left = (int64_t)count * size;
    while (left > 0) {
        monitor_print(mon, ADDR_FMT, addr);
        int len = left < line_size ? (int)left : line_size;
        uint8_t buf[16];
        if (physical) {
            phys_memory_access(addr, buf, len, 0);
        } else if (debug_memory_access(cpu, addr, buf, len, 0) < 0) {
            monitor_print(mon, " Cannot access memory\n");
            return;
        }
        for (int i = 0; i + size <= len; i += size) {
            uint64_t v = 0;
            for (int k = size - 1; k >= 0; k--)
                v = (v << 8) | buf[i + k];
            monitor_print(mon, " ");
            switch (format) {
            case 'x':
                monitor_print(mon, "0x%0*" PRIx64, digits, v);
                break;
            case 'o':
                monitor_print(mon, "%#*" PRIo64, digits, v);
                break;
            case 'u':
                monitor_print(mon, "%*" PRIu64, digits, v);
                break;
            case 'd': {
                int shift = 64 - size * 8;
                int64_t s = (int64_t)(v << shift) >> shift;   // signed in its unit
                monitor_print(mon, "%*" PRId64, digits, s);
                break;
            }
            case 'c':
                print_char(mon, (int)v);
                break;
            }
        }
        monitor_print(mon, "\n");
        addr = (target_ulong)(addr + len);
        left -= len;
    }
}

void do_memory_dump(MonitorConsole *mon, const MonitorArgs *args)
{
    memory_dump(mon, monitor_arg_int(args, 0), monitor_arg_int(args, 1), monitor_arg_int(args, 2),
                monitor_arg_u64(args, 3), 0);
}

void do_physical_memory_dump(MonitorConsole *mon, const MonitorArgs *args)
{
    memory_dump(mon, monitor_arg_int(args, 0), monitor_arg_int(args, 1), monitor_arg_int(args, 2),
                monitor_arg_u64(args, 3), 1);
}

void do_print(MonitorConsole *mon, const MonitorArgs *args)
{
    int format = monitor_arg_int(args, 1);
    uint64_t v = monitor_arg_u64(args, 3);
#if VEXA_TARGET_BITS == 64
    switch (format) {
    case 'c':
        print_char(mon, (int)(v & 0xff));
        break;
    case 'o':
        monitor_print(mon, "%#" PRIo64, v);
        break;
    case 'u':
        monitor_print(mon, "%" PRIu64, v);
        break;
    case 'x':
        monitor_print(mon, "%#" PRIx64, v);
        break;
    default:
        monitor_print(mon, "%" PRId64, (int64_t)v);
        break;
    }
#else
    uint32_t w = (uint32_t)v;
    switch (format) {
    case 'c':
        print_char(mon, (int)(w & 0xff));
        break;
    case 'o':
        monitor_print(mon, "%#o", w);
        break;
    case 'u':
        monitor_print(mon, "%u", w);
        break;
    case 'x':
        monitor_print(mon, "%#x", w);
        break;
    default:
        monitor_print(mon, "%d", (int32_t)w);
        break;
    }
#endif
    monitor_print(mon, "\n");
}

void do_ioport_read(MonitorConsole *mon, const MonitorArgs *args)
{
    int size = monitor_arg_int(args, 2);
    uint32_t port = (uint32_t)monitor_arg_int(args, 3);
    if (monitor_arg_int(args, 4)) {
        port_write_byte(nullptr, port & 0xffff, (uint32_t)monitor_arg_int(args, 5) & 0xff);
        port++;
    }
    port &= 0xffff;
    uint32_t value;
    int letter, width;
    switch (size) {
    case 2:
        value = port_read_word(nullptr, port) & 0xffff;
        letter = 'w';
        width = 4;
        break;
    case 4:
        value = port_read_long(nullptr, port);
        letter = 'l';
        width = 8;
        break;
    default:
        value = port_read_byte(nullptr, port) & 0xff;
        letter = 'b';
        width = 2;
        break;
    }
    monitor_print(mon, "port%c[0x%04x] = %#0*x\n", letter, port, width, value);
}

void do_ioport_write(MonitorConsole *mon, const MonitorArgs *args)
{
    int size = monitor_arg_int(args, 2);
    uint32_t port = (uint32_t)monitor_arg_int(args, 3) & 0xffff;
    uint32_t value = (uint32_t)monitor_arg_int(args, 4);
    switch (size) {
    case 2:
        port_write_word(nullptr, port, value & 0xffff);
        break;
    case 4:
        port_write_long(nullptr, port, value);
        break;
    default:
        port_write_byte(nullptr, port, value & 0xff);
        break;
    }
}

void do_sum(MonitorConsole *mon, const MonitorArgs *args)
{
    uint32_t addr = (uint32_t)monitor_arg_int(args, 0);
    uint32_t size = (uint32_t)monitor_arg_int(args, 1);
    uint16_t sum = 0;
    uint8_t buf[SAVE_CHUNK];
    while (size > 0) {
        uint32_t n = size < sizeof(buf) ? size : (uint32_t)sizeof(buf);
        phys_memory_access(addr, buf, (int)n, 0);
        for (uint32_t i = 0; i < n; i++) {
            sum = (uint16_t)((sum >> 1) | (sum << 15));
            sum = (uint16_t)(sum + buf[i]);
        }
        addr += n;
        size -= n;
    }
    monitor_print(mon, "%05d\n", sum);
}

// Copies [addr, addr + size) into the file; an unreadable range or a failed
// write ends the copy with a message instead of leaving a file that looks
// complete.
static void memory_save(MonitorConsole *mon, uint64_t addr, uint32_t size, const char *path, int physical)
{
    GuestCpuState *cpu = nullptr;
    if (!physical) {
        cpu = monitor_current_cpu();
        if (!cpu)
            return;
    }
    addr = (target_ulong)addr;
    FILE *f = fopen(path, "wb");
    if (!f) {
        monitor_print(mon, "could not open '%s'\n", path);
        return;
    }
    uint8_t buf[SAVE_CHUNK];
    while (size > 0) {
        uint32_t n = size < sizeof(buf) ? size : (uint32_t)sizeof(buf);
        if (physical) {
            phys_memory_access(addr, buf, (int)n, 0);
        } else if (debug_memory_access(cpu, addr, buf, (int)n, 0) < 0) {
            monitor_print(mon, "Cannot access memory at " ADDR_HEX "\n", addr);
            break;
        }
        if (fwrite(buf, 1, n, f) != n || (physical && fflush(f) != 0)) {
            monitor_print(mon, "could not write '%s'\n", path);
            break;
        }
        addr = (target_ulong)(addr + n);
        size -= n;
    }
    if (fclose(f) != 0 && size == 0)
        monitor_print(mon, "could not write '%s'\n", path);
}

void do_memory_save(MonitorConsole *mon, const MonitorArgs *args)
{
    memory_save(mon, monitor_arg_u64(args, 0), (uint32_t)monitor_arg_int(args, 2), monitor_arg_str(args, 3), 0);
}

void do_physical_memory_save(MonitorConsole *mon, const MonitorArgs *args)
{
    memory_save(mon, monitor_arg_u64(args, 0), (uint32_t)monitor_arg_int(args, 2), monitor_arg_str(args, 3), 1);
}
