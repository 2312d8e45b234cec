// GDB stub: the GDB remote serial protocol on one character device. It stops
// and resumes the VM, single-steps, reads and writes registers and memory,
// sets the debugger's breakpoints and watchpoints, lists the CPUs as threads
// and runs monitor commands for the debugger. Main thread only.
#pragma once
#include <cstdint>

struct GuestCpuState;
struct MonitorArgs;
struct MonitorConsole;

// Where "-s" and "gdbserver" without a device listen. Loopback only: a client
// gets guest memory and a monitor that can write host files.
#define GDB_DEFAULT_DEVICE "tcp:127.0.0.1:1234"

// Opens the stub on a character device text ("none": no device, the stub is
// inactive). 0, or -1 when the text is missing or the device cannot be opened.
// A later call closes the previous device and starts afresh.
int start_gdb_server(const char *device);

// The CPU that stopped for a debug event becomes the resumed and the accessed CPU.
void gdb_select_cpu(GuestCpuState *cpu);

// Asks the debugger to perform a file-I/O call. The format's conversions:
// %x a guest word, %lx a 64-bit value, %s a guest address and an int length.
// done(cpu, ret, err) runs when the debugger's 'F' reply arrives.
typedef void GdbSyscallDone(GuestCpuState *cpu, uint64_t ret, uint32_t err);
void gdb_request_syscall(GdbSyscallDone *done, const char *fmt, ...);
// 1 when file-I/O calls go to the debugger (decided at the first call: the
// stub has been started).
int gdb_syscalls_enabled(void);

// Monitor command "gdbserver [device]".
void monitor_cmd_gdbserver(MonitorConsole *mon, const MonitorArgs *args);
