; Long mode (vexa-pc64): SHL, SHR and SAR of RCX by CL itself, so the count
; and the value come from one register, with counts 0 (register and flags
; kept), 1, 3, 32, 33, 35 and 63; the result and CF, ZF and SF read in the
; block and after a block end. Reports 0x600D or the failing check: 0x10 * n
; + k for case n (k 0-3 in the block, 4-7 after its end).
bits 16
org 0x7c00
%include "long64.inc"

start:  BOOT_LONG64 0x100
        jmp cases

%macro EXPECT 5                         ; base, result, cf, zf, sf
        mov rax, %2
        cmp rcx, rax
        CHECK %1, e
        cmp r8b, %3
        CHECK %1 + 1, e
        cmp r9b, %4
        CHECK %1 + 2, e
        cmp r10b, %5
        CHECK %1 + 3, e
%endmacro

; SHCASE n, op, rcx, result, cf, zf, sf: the flags start with CF and ZF set.
%macro SHCASE 7
        mov rcx, %3
        xor eax, eax
        stc
        %2 rcx, cl
        setc r8b
        setz r9b
        sets r10b
        EXPECT 0x10 * %1, %4, %5, %6, %7
        mov rcx, %3
        xor eax, eax
        stc
        %2 rcx, cl
        jmp %%later
%%later:
        setc r8b
        setz r9b
        sets r10b
        EXPECT 0x10 * %1 + 4, %4, %5, %6, %7
%endmacro

cases:
        SHCASE 1, shl, 0x0000000100000003, 0x0000000800000018, 0, 0, 0
        SHCASE 2, shl, 0xc000000000000023, 0x0000011800000000, 0, 0, 0
        SHCASE 3, shr, 0x8000000000000020, 0x0000000080000000, 0, 0, 0
        SHCASE 4, sar, 0x8000000000000020, 0xffffffff80000000, 0, 0, 1
        SHCASE 5, shl, 0x4000000000000000, 0x4000000000000000, 1, 1, 0
        SHCASE 6, shl, 0x000000000000003f, 0x8000000000000000, 1, 0, 1
        SHCASE 7, sar, 0x800000000000003f, 0xffffffffffffffff, 0, 0, 1
        SHCASE 8, shr, 0x8000000000000001, 0x4000000000000000, 1, 0, 0
        SHCASE 9, sar, 0x7fffffff00000021, 0x000000003fffffff, 1, 0, 0
        REPORT 0x600d
        jmp $

LONG_GDT
