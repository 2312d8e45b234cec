// 64-bit shift, division and remainder helpers that generated code calls on
// this 32-bit host.
#include "tcg/i386/tcg-target.h"

#include <cstdint>

// Counts are taken modulo 64 (only the low byte of the count is read).
uint64_t runtime_shl64(uint64_t value, uint64_t count)
{
    return value << (uint8_t(count) & 63);
}

uint64_t runtime_shr64(uint64_t value, uint64_t count)
{
    return value >> (uint8_t(count) & 63);
}

uint64_t runtime_sar64(uint64_t value, uint64_t count)
{
    return uint64_t(int64_t(value) >> (uint8_t(count) & 63));
}

// Division by zero yields a quotient of 0 and the dividend as remainder; the
// one signed overflow (INT64_MIN / -1) wraps to INT64_MIN with remainder 0.
uint64_t runtime_div64(uint64_t a, uint64_t b)
{
    int64_t x = int64_t(a), y = int64_t(b);
    if (y == 0)
        return 0;
    if (y == -1)
        return uint64_t(0) - a;
    return uint64_t(x / y);
}

uint64_t runtime_rem64(uint64_t a, uint64_t b)
{
    int64_t x = int64_t(a), y = int64_t(b);
    if (y == 0)
        return a;
    if (y == -1)
        return 0;
    return uint64_t(x % y);
}

uint64_t runtime_divu64(uint64_t a, uint64_t b)
{
    return b ? a / b : 0;
}

uint64_t runtime_urem64(uint64_t a, uint64_t b)
{
    return b ? a % b : a;
}
