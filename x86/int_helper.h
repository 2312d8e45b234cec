// Integer helpers of generated code: rotate through carry, decimal adjusts,
// divides, 64-bit multiplies, CMPXCHG8B/16B, BOUND, the nested part of ENTER.
// They work on executing_cpu (engine/exec.h). A divide whose divisor is 0 or
// whose quotient does not fit raises #DE before any register changes. TARGET
// code only; the quad forms exist only in vexa-pc64.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

target_ulong rclb(target_ulong value, target_ulong count);
target_ulong rclw(target_ulong value, target_ulong count);
target_ulong rcll(target_ulong value, target_ulong count);
target_ulong rcrb(target_ulong value, target_ulong count);
target_ulong rcrw(target_ulong value, target_ulong count);
target_ulong rcrl(target_ulong value, target_ulong count);

void daa(void);
void das(void);
void aaa(void);
void aas(void);
void aam(int32_t base);   // 1-255: the decoder raises #DE for 0
void aad(int32_t base);

void divb_AL(target_ulong divisor);
void idivb_AL(target_ulong divisor);
void divw_AX(target_ulong divisor);
void idivw_AX(target_ulong divisor);
void divl_EAX(target_ulong divisor);
void idivl_EAX(target_ulong divisor);

void cmpxchg8b(target_ulong addr);
void boundw(target_ulong addr, int32_t index);
void boundl(target_ulong addr, int32_t index);
void enter_level(int32_t level, int32_t data32, target_ulong frame);
void lock(void);
void unlock(void);

#if VEXA_TARGET_BITS == 64
target_ulong rclq(target_ulong value, target_ulong count);
target_ulong rcrq(target_ulong value, target_ulong count);
void divq_EAX(uint64_t divisor);
void idivq_EAX(uint64_t divisor);
void mulq_EAX_T0(uint64_t factor);
void imulq_EAX_T0(uint64_t factor);
uint64_t imulq_T0_T1(uint64_t a, uint64_t b);
void cmpxchg16b(target_ulong addr);
void enter64_level(int32_t level, int32_t data64, uint64_t frame);

// Exact 128-bit products as (low, high).
void mul64_unsigned_128(uint64_t *low, uint64_t *high, uint64_t a, uint64_t b);
void mul64_signed_128(uint64_t *low, uint64_t *high, int64_t a, int64_t b);
// high:low / divisor in place (quotient in low, remainder in high); 1 when the
// quotient does not fit 64 bits (or divisor is 0), values then unspecified.
int div128_unsigned(uint64_t *low, uint64_t *high, uint64_t divisor);
// Signed form; 1 when the quotient does not fit the signed 64-bit range.
int div128_signed(uint64_t *low, uint64_t *high, int64_t divisor);
#endif
