// A monitor console on a fake character device whose output is collected.
#pragma once
#include "monitor/line_editor.h"
#include "monitor/monitor.h"
#include "monitor/monitor_expr.h"
#include "runtime/chardev.h"

#include <string>

struct FakeTerminal {
    CharDevice *chr;
    std::string out;         // everything the monitor wrote

    FakeTerminal()
    {
        chr = chardev_alloc();
        chr->backend_state = this;
        chr->write = [](CharDevice *c, const uint8_t *buf, int len) {
            static_cast<FakeTerminal *>(c->backend_state)->out.append((const char *)buf, len);
            return len;
        };
    }
    void type(const std::string &bytes) { chardev_frontend_receive(chr, (const uint8_t *)bytes.data(), (int)bytes.size()); }
    std::string take()
    {
        std::string s;
        s.swap(out);
        return s;
    }
};

// A default monitor with a line editor, current while the test runs.
struct TestMonitor {
    FakeTerminal term;
    MonitorConsole *mon;
    explicit TestMonitor(int flags = MONITOR_DEFAULT | MONITOR_USE_EDITOR)
    {
        monitor_create(term.chr, flags);
        mon = monitor_first();
        monitor_current = mon;
        monitor_last_format_reset();
    }
    // Runs one line and returns what it printed, with "\r\n" turned back into "\n".
    std::string run(const std::string &line)
    {
        term.take();
        monitor_execute_line(mon, line.c_str());
        monitor_flush_output(mon);
        return plain(term.take());
    }
    static std::string plain(std::string s)
    {
        for (size_t i; (i = s.find("\r\n")) != std::string::npos;)
            s.erase(i, 1);
        return s;
    }
    static void monitor_last_format_reset()
    {
        monitor_last_format = 'x';
        monitor_last_size = 4;
    }
};
