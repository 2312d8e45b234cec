// Host layer: the few operating-system services the rest of vexa uses,
// in the form the emulator expects of them.
#pragma once
#include <cstddef>
#include <string>

// Folder of the running program file, without a trailing '/'; empty when unknown.
std::string host_program_dir();

// Page-granular anonymous memory, read-write. Returns nullptr on failure.
void *host_map_pages(size_t size, bool executable = false);
// Releases a block from host_map_pages; the size is remembered by the host layer.
void host_unmap_pages(void *ptr);
// Gives the whole pages inside [ptr, ptr + size) back to the host; they stay
// mapped and read as zero until written again.
void host_discard_pages(void *ptr, size_t size);

// Pins the process to the lowest-numbered CPU it may run on; false when it could not.
bool host_pin_to_one_cpu();

// Asymmetric fence: after host_remote_barriers_init() returns true,
// host_remote_barrier() makes every other running thread of the process pass
// a full memory barrier before it returns, so that their side of a
// store-then-load handshake needs only a compiler barrier.
bool host_remote_barriers_init();
void host_remote_barrier();

// Puts the terminal on fd into raw mode; the first call remembers the settings,
// which host_terminal_restore() puts back (also at exit and on fatal signals).
bool host_terminal_raw(int fd);
void host_terminal_restore();
