// The program's side of the hovex accelerator driver: its device requests and
// records, the three page lists shared with it, the communication page, and
// the conversions between the guest CPU record and the driver's record.
// TARGET code only. At most one CPU uses the driver (hovex_cpu).
//
// Everything runs on the main thread except hovex_cancel_exec (alarm thread).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "engine/physmem.h"
#include "engine/target_types.h"

struct GuestCpuState;

// ---- device requests ----------------------------------------------------------------
#define HOVEX_DEVICE_PATH "\\\\.\\hovex"
inline constexpr uint32_t HOVEX_VERSION = 0x10400;
enum : uint32_t {
    HOVEX_IOCTL_VERSION = 0x22400c,          // out: u32 interface version
    HOVEX_IOCTL_SETUP = 0x228008,            // in: HovexInitRecord
    HOVEX_IOCTL_RUN = 0x22c004,              // in/out: HovexCpuRecord
    HOVEX_IOCTL_PAGES_MODIFIED = 0x228010,   // in: u32 entries of hovex_modified_list
    HOVEX_SET_PHYS_PAGE = 0x228014,          // in: HovexPhysPageRecord
};

// Exit codes of RUN.
enum : uint32_t {
    HOVEX_EXIT_EXCEPTION = 0x0000,     // + vector; error code in the record
    HOVEX_EXIT_SOFT_INT = 0x0100,      // + vector; return address in the record
    HOVEX_EXIT_EMULATE = 0x0200,       // continue with translated code
    HOVEX_EXIT_INTERRUPTED = 0x0201,   // host timer; nothing to deliver
    HOVEX_EXIT_SYSCALL = 0x0300,       // perform SYSCALL; return address in the record
};

inline constexpr int HOVEX_LIST_ENTRIES = 512;
inline constexpr uint32_t HOVEX_FLUSH_ALL = 513;   // flush and update counts: every page
inline constexpr uint64_t HOVEX_COMM_PAGE = 0xff000000;

// ---- records (little-endian, host addresses zero-extended to 8 bytes) ----------------
struct HovexInitRecord {
    uint64_t ram_block;          // host address of hovex_ram_block
    uint64_t ram_block_size;
    uint64_t dirty_bytes;        // host address of the dirty-byte array
    uint64_t flush_list;
    uint64_t update_list;
    uint64_t modified_list;
};
static_assert(sizeof(HovexInitRecord) == 48);

enum : uint32_t { HOVEX_PAGE_RAM = 0, HOVEX_PAGE_ROM = 1, HOVEX_PAGE_COMM = 2, HOVEX_PAGE_OTHER = 3 };

struct HovexPhysPageRecord {
    uint64_t start;              // first guest physical address, page aligned
    uint64_t length;             // bytes, whole pages
    uint64_t phys_offset;        // page code AND NOT 0xfff
    uint32_t kind;               // HOVEX_PAGE_*
    uint32_t reserved;           // 0
};
static_assert(sizeof(HovexPhysPageRecord) == 32);

struct HovexSegment {
    uint16_t selector;
    uint16_t reserved;
    uint32_t flags;              // the segment cache's attribute word
    uint64_t base;
    uint32_t limit;
    uint32_t reserved2;
};
static_assert(sizeof(HovexSegment) == 24);

// in: filled by the program; out: read back after RUN.
struct HovexCpuRecord {
    uint64_t regs[16];           // in/out: RAX RCX RDX RBX RSP RBP RSI RDI R8-R15
    uint64_t rip;                // in/out
    uint64_t rflags;             // in/out
    HovexSegment segs[6];        // in/out: ES CS SS DS FS GS
    HovexSegment ldt;            // in/out
    HovexSegment tr, gdt, idt;   // in
    uint64_t cr0, cr2, cr3, cr4; // in/out
    uint64_t a20_mask;           // in
    uint64_t sysenter_cs, sysenter_esp, sysenter_eip;   // in
    uint64_t efer, star, lstar, cstar, fmask;           // in
    uint64_t kernel_gs_base;     // in/out
    uint64_t tsc_offset;         // in: 0
    uint64_t dr[4];              // in: only while DR7's low byte is not 0
    uint64_t dr6;                // in/out
    uint64_t dr7;                // in: 0 while its low byte is 0
    uint8_t cpl;                 // in/out
    uint8_t user_only;           // in: 1 when hovex_enabled is 1
    uint16_t reserved;
    uint32_t error_code;         // out: of the exception returned
    uint64_t next_eip;           // out: after a software interrupt or SYSCALL
    uint32_t flush_count;        // in/out
    uint32_t exit_code;          // out: HOVEX_EXIT_*
    uint32_t update_count;       // in; out: non-zero restores the not-dirty TLB flags
    uint32_t modified_count;     // in/out
};
static_assert(sizeof(HovexCpuRecord) == 0x248);
static_assert(offsetof(HovexCpuRecord, segs) == 0x90 && offsetof(HovexCpuRecord, ldt) == 0x120);
static_assert(offsetof(HovexCpuRecord, cr0) == 0x180 && offsetof(HovexCpuRecord, a20_mask) == 0x1a0);
static_assert(offsetof(HovexCpuRecord, kernel_gs_base) == 0x1e8 && offsetof(HovexCpuRecord, dr) == 0x1f8);
static_assert(offsetof(HovexCpuRecord, cpl) == 0x228 && offsetof(HovexCpuRecord, error_code) == 0x22c);
static_assert(offsetof(HovexCpuRecord, next_eip) == 0x230 && offsetof(HovexCpuRecord, flush_count) == 0x238);
static_assert(offsetof(HovexCpuRecord, modified_count) == 0x244);

// ---- process-wide state --------------------------------------------------------------
extern std::atomic<int> hovex_device;     // HOVEX_INVALID_HANDLE when not open
extern GuestCpuState *hovex_cpu;          // the CPU using the driver, or null
extern uint64_t *hovex_flush_list;        // 512 guest virtual pages evicted from the soft TLB
extern uint32_t hovex_flush_count;        // 0-512, or HOVEX_FLUSH_ALL
extern uint64_t *hovex_update_list;       // 512 RAM pages fully dirty before a dirty-flag clear
extern uint32_t hovex_update_count;       // 0-512, or HOVEX_FLUSH_ALL
extern uint64_t *hovex_modified_list;     // 512 RAM pages written through the not-dirty path
extern uint32_t hovex_modified_count;     // 0-512
extern uint8_t *hovex_modified_flags;     // per page of hovex_ram_block: 1 while listed
extern int hovex_comm_slot;               // I/O slot code of the communication page, -1 before
extern uint32_t hovex_comm_base;          // 0xff000001 once attached (RDMSR 0xfabe0010)

// ---- interface -----------------------------------------------------------------------
// 0 when cpu now uses the driver; -1 when it is not allowed, already used by
// another CPU, missing, of another version or failed its set-up (a message on
// standard error for the last three). The CPU then runs translated code.
int hovex_attach(GuestCpuState *cpu);
// One RUN request with the CPU's state (EFLAGS in architectural form): 0
// nothing to deliver, 1 an exception or interrupt set for delivery, 2 continue
// with translated code. A failed request or an unknown exit code dumps the
// registers, prints "Unsupported return value: 0x%x" and exits with status 1.
int hovex_cpu_exec(GuestCpuState *cpu);
// Makes a RUN in progress return (alarm thread).
void hovex_cancel_exec(void);

// Soft-TLB and dirty-byte events of the CPU using the driver.
void hovex_flush(GuestCpuState *cpu, int global);
void hovex_flush_page(GuestCpuState *cpu, target_ulong vpage);
void hovex_set_notdirty(GuestCpuState *cpu, uint64_t ram_addr);
void hovex_note_page_modified(GuestCpuState *cpu, uint64_t ram_addr);
// Passes one mapping of the physical map to the driver.
void hovex_map_phys_range(phys_addr_t start, uint32_t size, uint32_t code);

// Communication page callbacks: the executing CPU's IF and IOPL (EFLAGS 0x3200)
// through 32-bit accesses; narrower ones read 0 and are dropped.
uint32_t hovex_comm_read_u8(void *owner, phys_addr_t addr);
uint32_t hovex_comm_read_u16(void *owner, phys_addr_t addr);
uint32_t hovex_comm_read_u32(void *owner, phys_addr_t addr);
void hovex_comm_write_u8(void *owner, phys_addr_t addr, uint32_t value);
void hovex_comm_write_u16(void *owner, phys_addr_t addr, uint32_t value);
void hovex_comm_write_u32(void *owner, phys_addr_t addr, uint32_t value);

// Tests: closes the device, unmaps the communication page and forgets the CPU.
void hovex_detach_for_tests(void);
