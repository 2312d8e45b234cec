// Differential runs of x87 snippets: 32-bit user code run natively in this
// test process and in the bare machine (with CR4.OSFXSR, so that FXSAVE and
// LDMXCSR work) from the same registers, the same data block at EDI and the
// same virtual addresses. The scratch page, the registers and the host FPU
// control state after the emulated run are compared.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t X87_DATA_BYTES = 0x100;   // copied to EDI before both runs

// Empty when both runs agree, else what differs. ESI = scratch page, EDI =
// ESI + 0x100 (the data block), ESP in the page after it.
// exact false leaves the scratch pages to the caller: x87_scratch() after it.
std::string x87_diff_run(const uint8_t *code, uint32_t len, const uint8_t data[X87_DATA_BYTES],
                         bool exact = true);
// The data pages of the last run: native, emulated.
const uint8_t *x87_scratch(bool emulated);

// Snippet table of a guest binary: dword count, then offset, length, flags per snippet.
struct X87Snippet {
    uint32_t offset, len, flags;
};
std::vector<uint8_t> x87_load_guest(const char *name);
std::vector<X87Snippet> x87_snippets(const std::vector<uint8_t> &bin);
