// The differential runner: one snippet of 32-bit user code run natively in
// this (32-bit) test process and in the bare machine from the same registers
// and flags, at the same virtual addresses (the machine maps the snippet's
// code page and its scratch pages onto guest RAM through windows).
#pragma once
#include <cstdint>
#include <string>

struct DiffRegs {
    uint32_t gpr[8];      // EAX ECX EDX EBX ESP EBP ESI EDI
    uint32_t eflags;
};

struct DiffResult {
    bool ran;             // the emulator reached the end of the snippet
    std::string mismatch; // empty when registers, masked flags and memory agree
};

// Runs code[0..len) natively and emulated; eax..edx and the arithmetic flags
// are the inputs; ESI/EDI/ESP point into the scratch area. flag_mask selects
// the flags compared.
DiffResult diff_run(const uint8_t *code, uint32_t len, uint32_t eax, uint32_t ebx, uint32_t ecx,
                    uint32_t edx, uint32_t flags_in, uint32_t flag_mask);

// Vector state of a run: XMM0-7, MM0-7, MXCSR, and the first bytes of the
// scratch area (where ESI points).
struct DiffVec {
    uint8_t xmm[8][16];
    uint64_t mm[8];
    uint32_t mxcsr;
    uint8_t mem[256];
};
// As diff_run, starting both runs from vec (the emulated CPU with CR4.OSFXSR
// set); XMM0-7 and MM0-7 are compared as well, MXCSR is not. out, when given,
// receives the emulated vector registers. With any_nan, two single-precision
// NaNs in an XMM lane agree whatever their sign and payload.
DiffResult diff_run_vec(const uint8_t *code, uint32_t len, uint32_t eax, uint32_t ebx, uint32_t ecx,
                        uint32_t edx, uint32_t flags_in, uint32_t flag_mask, const DiffVec &vec,
                        DiffVec *out = nullptr, bool any_nan = false);

// Whether the snippet faults, natively and emulated, when ESI and EDI point
// `room` bytes before the end of a page whose next page is not mapped: an
// operand read or written wider than the instruction's own shows as a fault
// on one side only. The rest of the state is as for diff_run_vec.
struct DiffEdge {
    bool native_fault;
    bool emulated_fault;
    std::string detail;   // how the emulated run ended when neither
};
DiffEdge diff_edge_run(const uint8_t *code, uint32_t len, uint32_t room, const DiffVec &vec);
