; Long mode (vexa-pc64): 32-, 16- and 8-bit arithmetic, logic and shift ops
; just after a 64-bit one that left both lazy-flag words with all-ones upper
; halves. Their flags are read by SETcc and PUSHFQ in the same block and
; after a block end, and must not see those upper halves. Reports 0x600D or
; the number of the failing case: n for SETcc in the same block, 0x100 + n
; after the block end, 0x200 + n for PUSHFQ there, 0x300 + n for PUSHFQ in
; the same block.
bits 16
org 0x7c00
%include "long64.inc"
SETBUF  equ 0x10000                     ; eight SETcc bytes
ARITH   equ 0x8d5                       ; OF SF ZF AF PF CF

start:  BOOT_LONG64 0x100
        jmp cases

; The eight SETcc results (o, b, z, be, s, p, l, le) that flags f give, as a
; quadword of 0/1 bytes.
%macro EXPECTED_SETS 1
%assign %%c (%1) & 1
%assign %%p ((%1) >> 2) & 1
%assign %%z ((%1) >> 6) & 1
%assign %%s ((%1) >> 7) & 1
%assign %%o ((%1) >> 11) & 1
%assign %%l %%s ^ %%o
        mov rax, %%o | (%%c << 8) | (%%z << 16) | ((%%c | %%z) << 24) | (%%s << 32) | (%%p << 40) | (%%l << 48) | ((%%z | %%l) << 56)
%endmacro

%macro STORE_SETS 0
        seto [SETBUF]
        setb [SETBUF + 1]
        setz [SETBUF + 2]
        setbe [SETBUF + 3]
        sets [SETBUF + 4]
        setp [SETBUF + 5]
        setl [SETBUF + 6]
        setle [SETBUF + 7]
%endmacro

; NCASE n, ecx, edx, flags, mask, op...: op on ecx/edx after ADD RAX, RAX
; with RAX all ones (CF set, upper halves all ones); flags are those expected
; under mask (AF is undefined after logic ops).
%macro NCASE 6+
        mov rax, -1
        mov ecx, %2
        mov edx, %3
        add rax, rax
        %6
        STORE_SETS
        pushfq
        pop r10
        EXPECTED_SETS %4
        cmp rax, [SETBUF]
        CHECK %1, e
        and r10d, %5
        cmp r10d, %4
        CHECK 0x300 + %1, e
        mov rax, -1
        mov ecx, %2
        mov edx, %3
        add rax, rax
        %6
        jmp %%later                     ; the readers start a block of their own
%%later:
        STORE_SETS
        pushfq
        pop r10
        EXPECTED_SETS %4
        cmp rax, [SETBUF]
        CHECK 0x100 + %1, e
        and r10d, %5
        cmp r10d, %4
        CHECK 0x200 + %1, e
%endmacro

cases:
        NCASE 1, 5, 5, 0x44, ARITH, cmp ecx, edx
        NCASE 2, 3, 5, 0x91, ARITH, sub ecx, edx
        NCASE 3, 0xffffffff, 1, 0x55, ARITH, add ecx, edx
        NCASE 4, 0x80000001, 0x80000000, 0x84, ARITH & ~0x10, and ecx, edx
        NCASE 5, 0xffffffff, 0, 0x55, ARITH, inc ecx
        NCASE 6, 0x80000000, 0, 0x815, ARITH, dec ecx
        NCASE 7, 0xfffffffe, 1, 0x55, ARITH, adc ecx, edx
        NCASE 8, 0, 0, 0x95, ARITH, sbb ecx, edx
        NCASE 9, 0x8000, 1, 0x814, ARITH, cmp cx, dx
        NCASE 10, 0, 1, 0x95, ARITH, sub cl, dl
        NCASE 11, 0x12345678, 0x12345678, 0x44, ARITH & ~0x10, xor ecx, edx
        NCASE 12, 0x81, 0, 0x44, ARITH & ~0x10, test cl, 0x7e
        NCASE 13, 0x40000001, 0, 0x880, ARITH & ~0x10, shl ecx, 1
        NCASE 14, 1, 0, 0x45, ARITH & ~0x10, shr ecx, 1
        NCASE 15, 0x8000, 0, 0x84, ARITH & ~0x810, sar cx, 4
        NCASE 16, 7, 0, 0x44, ARITH & ~0x10, xor ecx, ecx
        REPORT 0x600d
        jmp $

LONG_GDT
