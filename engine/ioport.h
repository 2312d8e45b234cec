// Guest I/O port space (ports 0-65535): a flat handler table filled by the
// device models, with the defaults of an unassigned port.
//
// Unassigned ports: byte reads give 0xff, 16-bit accesses are split into two
// byte accesses (port, then (port + 1) & 0xffff, low byte first), 32-bit reads
// give 0xffffffff and are never split; writes are dropped.
#pragma once
#include <cstdint>

struct GuestCpuState;

constexpr uint32_t IOPORT_COUNT = 65536;

typedef uint32_t IoPortReadFn(void *owner, uint32_t port);
typedef void IoPortWriteFn(void *owner, uint32_t port, uint32_t value);

// Installs fn for every size-th port of [first, first + count) (size 1, 2 or 4).
// One owner per port, shared by all sizes and both directions; the same owner
// may register again, which replaces the handler. A range that runs past port
// 0xffff is cut at the end of the port space.
// Returns 0. A bad size or a port held by another owner is a board bug: the
// program ends through hardware_error ("register_ioport_read: invalid size",
// "register_ioport_read: invalid opaque", and the write forms).
int register_ioport_read(uint32_t first, uint32_t count, int size, IoPortReadFn *fn, void *owner);
int register_ioport_write(uint32_t first, uint32_t count, int size, IoPortWriteFn *fn, void *owner);

// Names the device whose ports start-up registers next ("sound card 'gus'"),
// or none. While a name is set, a port held by another owner is a
// configuration error instead of a board bug: "vexa: I/O port 0x%x is wanted
// by two devices: NAME and OTHER\n" on standard error (OTHER is the name the
// holder registered under, or "another device"), exit 1. The text must live
// as long as the ports.
void ioport_set_claimant(const char *name);

// The same for ranges the guest chooses (PCI I/O BARs): 0, -EINVAL for a bad
// size, or -EBUSY when a port of the range belongs to another owner; on an
// error nothing is changed and nothing is printed.
int try_register_ioport_read(uint32_t first, uint32_t count, int size, IoPortReadFn *fn, void *owner);
int try_register_ioport_write(uint32_t first, uint32_t count, int size, IoPortWriteFn *fn, void *owner);

// Every port of [first, first + count) (cut at 0xffff) becomes unassigned, owner null.
void release_ioport_range(uint32_t first, uint32_t count);

// Dispatch. cpu is the CPU doing the access (the port helpers) or null (monitor,
// ISA memory window); with a CPU the low 32 bits of the host time-stamp counter
// are stamped into it through the stamp hook below. The port is taken modulo 65536.
// Reads return the handler's 32-bit result (the caller keeps the access width);
// writes hand the handler the value masked to the access width.
uint32_t port_read_byte(GuestCpuState *cpu, uint32_t port);
uint32_t port_read_word(GuestCpuState *cpu, uint32_t port);
uint32_t port_read_long(GuestCpuState *cpu, uint32_t port);
void port_write_byte(GuestCpuState *cpu, uint32_t port, uint32_t value);
void port_write_word(GuestCpuState *cpu, uint32_t port, uint32_t value);
void port_write_long(GuestCpuState *cpu, uint32_t port, uint32_t value);

// The I/O time stamp lives in GuestCpuState (its hovex_last_io_time field),
// whose layout this common code cannot see: the x86 CPU installs a function
// that stores the stamp. Null (the default) stamps nothing.
typedef void IoTimeStampFn(GuestCpuState *cpu, uint32_t tsc_low);
void ioport_set_time_stamp_hook(IoTimeStampFn *fn);
