// Shared pieces of the ISA device tests: recorded interrupt lines, a frozen
// virtual clock that tests move by hand, a character device that records
// what it is given, and state-section round trips through memory streams.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/bus/irq.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/chardev.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

struct RecordedLine {
    int level = 0;
    int raises = 0;     // 0 -> 1 transitions
    IrqLine *line = nullptr;

    RecordedLine()
    {
        IrqLine **l = irq_lines_new(
            [](void *o, int, int lvl) {
                RecordedLine *r = static_cast<RecordedLine *>(o);
                if (lvl && !r->level)
                    r->raises++;
                r->level = lvl;
            },
            this, 1);
        line = l[0];
    }
};

// The virtual clock stands still unless a test moves it.
inline void frozen_clock_setup()
{
    clocks_init();
    ticks_enabled = 0;
    icount_mode = 0;
    if (clock_offset < 1000000)
        clock_offset = 1000000;
}
inline int64_t vnow() { return vexa_read_clock(virtual_clock); }
inline void advance_ns(int64_t ns)
{
    clock_offset += ns;
    run_expired_timers(virtual_clock);
}

// A back-end that records writes and control requests.
struct RecordingChardev {
    CharDevice *chr;
    std::string written;
    int write_result = 0;          // 0: take everything, else returned as is
    int ioctl_result = CHARDEV_ENOTSUP;
    std::vector<int> requests;
    std::vector<int> request_bytes;    // first byte of each request's argument
    uint8_t read_byte = 0;             // handed out by "read" requests

    RecordingChardev()
    {
        chr = chardev_alloc();
        chr->backend_state = this;
        chr->write = [](CharDevice *c, const uint8_t *buf, int len) {
            RecordingChardev *r = static_cast<RecordingChardev *>(c->backend_state);
            if (r->write_result)
                return r->write_result;
            r->written.append((const char *)buf, (size_t)len);
            return len;
        };
        chr->ioctl = [](CharDevice *c, int cmd, void *arg) {
            RecordingChardev *r = static_cast<RecordingChardev *>(c->backend_state);
            r->requests.push_back(cmd);
            r->request_bytes.push_back(arg ? *(uint8_t *)arg : -1);
            if (r->ioctl_result == 0 && (cmd == 3 || cmd == 5 || cmd == 7))
                *(uint8_t *)arg = r->read_byte;
            return r->ioctl_result;
        };
    }
    int count(int cmd) const
    {
        int n = 0;
        for (int c : requests)
            n += c == cmd;
        return n;
    }
};

inline std::vector<uint8_t> save_section(const char *name, int instance)
{
    StateSection *se = state_section_find(name, instance);
    EXPECT_TRUE(se) << name;
    if (!se)
        return {};
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    std::vector<uint8_t> bytes(d, d + len);
    stream_close(f);
    return bytes;
}

inline int load_section(const char *name, int instance, const std::vector<uint8_t> &bytes, int version)
{
    StateSection *se = state_section_find(name, instance);
    EXPECT_TRUE(se) << name;
    if (!se)
        return -1;
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int r = se->handlers.load(f, se->opaque, version);
    stream_close(f);
    return r;
}

inline void put_be32_at(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// The keyboard controller at 0x60 with its PS/2 devices, made once per process.
#include "engine/ioport.h"
#include "hw/pc/isa_devices.h"

struct KbcFixture {
    RecordedLine kbd_line, mouse_line;
    KbdController *kbc;
};
inline KbcFixture &kbc_fixture()
{
    static KbcFixture *f;
    if (!f) {
        f = new KbcFixture;
        f->kbc = kbd_controller_create(f->kbd_line.line, f->mouse_line.line, 0x60);
    }
    return *f;
}
// Reads the data port while the output buffer is full.
inline std::vector<int> kbc_drain()
{
    std::vector<int> bytes;
    for (int i = 0; i < 600 && (port_read_byte(nullptr, 0x64) & 1); i++)
        bytes.push_back((int)port_read_byte(nullptr, 0x60));
    return bytes;
}
inline void kbc_cmd(int c) { port_write_byte(nullptr, 0x64, (uint32_t)c); }
inline void kbc_data(int v) { port_write_byte(nullptr, 0x60, (uint32_t)v); }
inline void kbc_mouse(int v)
{
    kbc_cmd(0xd4);
    kbc_data(v);
}
