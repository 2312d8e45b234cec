// Shared helpers of the translator tests: translating bytes into an op list
// and reading it back, and running code in the bare machine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "bare_machine.h"
#include "engine/block_cache.h"
#include "tcg/tcg.h"
#include "x86/translate.h"

// One op of the translated list.
struct IrOp {
    int opc;
    const uint32_t *args;
    uintptr_t helper;   // call ops: the function address, else 0
    unsigned call_flags;
};

inline constexpr uint32_t CODE_ADDR = 0x10000;

// Translates `bytes` placed at CODE_ADDR (cflags as given: 1 for a single
// instruction) for the CPU state of `mode`, then returns the op list.
struct Translation {
    TranslatedBlock tb;
    std::vector<IrOp> ops;
    std::string dump;
    int count(int opc) const;
    int calls_to(void *fn) const;
    int index_of_call(void *fn, int from = 0) const;
};
Translation translate_bytes(BareMode mode, const std::vector<uint8_t> &bytes, uint16_t cflags = 1,
                            uint32_t extra_hflags = 0, bool search = false);
int eip_offset();
