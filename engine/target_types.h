// Guest word types of the program being built. Only code built per guest
// word size (TARGET sources) may include this; common code and device
// models use phys_addr_t and fixed-width types instead.
#pragma once
#include <cinttypes>
#include <cstdint>

#ifndef VEXA_TARGET_BITS
#error "engine/target_types.h needs VEXA_TARGET_BITS (TARGET sources only)"
#endif

#if VEXA_TARGET_BITS == 64
typedef uint64_t target_ulong;   // guest register / guest virtual address
typedef int64_t target_long;
#define TARGET_ADDR_FMT "%016" PRIx64   // address fields of messages and logs
#elif VEXA_TARGET_BITS == 32
typedef uint32_t target_ulong;
typedef int32_t target_long;
#define TARGET_ADDR_FMT "%08" PRIx32
#else
#error "VEXA_TARGET_BITS must be 64 or 32"
#endif

static_assert(sizeof(target_ulong) * 8 == VEXA_TARGET_BITS);
