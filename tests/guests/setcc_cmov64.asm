; Long mode (vexa-pc64): SETZ/SETNZ/SETS/SETNS after 64-bit ops whose low and
; high halves disagree (a zero low half, bit 31 set but bit 63 clear), read in
; the same block and after a block end, into byte registers whose upper bits
; are all ones; and CMOVcc from registers with all-ones upper halves, taken
; and not, at 16, 32 and 64 bits. Reports 0x600D or the failing check: 0x10*n
; + k for SETcc case n (k 0-3 in the block, 4-7 after its end), 0x200 + n for
; CMOV case n, 0x300 + n for the same after a block end.
bits 16
org 0x7c00
%include "long64.inc"

start:  BOOT_LONG64 0x100
        jmp cases

%macro EXPECT_SETS 3                    ; base check, z, s
        mov rax, -256 | %2
        cmp r8, rax
        CHECK %1, e
        mov rax, -256 | (1 - %2)
        cmp r9, rax
        CHECK %1 + 1, e
        mov rax, -256 | %3
        cmp r10, rax
        CHECK %1 + 2, e
        mov rax, -256 | (1 - %3)
        cmp r11, rax
        CHECK %1 + 3, e
%endmacro

; SCASE n, rcx, z, s, op...: op on rcx (and rdx = 1), then the four SETcc.
%macro SCASE 5+
        mov r8, -1
        mov r9, -1
        mov r10, -1
        mov r11, -1
        mov rcx, %2
        mov edx, 1
        %5
        setz r8b
        setnz r9b
        sets r10b
        setns r11b
        EXPECT_SETS 0x10 * %1, %3, %4
        mov r8, -1
        mov r9, -1
        mov r10, -1
        mov r11, -1
        mov rcx, %2
        mov edx, 1
        %5
        jmp %%later
%%later:
        setz r8b
        setnz r9b
        sets r10b
        setns r11b
        EXPECT_SETS 0x10 * %1 + 4, %3, %4
%endmacro

; CCASE n, expected rax, flag-setting op, cmov: rax all ones and rdx
; 0x1122334455667788 before the op.
%macro CCASE 4+
        mov rax, -1
        mov rdx, 0x1122334455667788
        %3
        %4
        mov rbx, %2
        cmp rax, rbx
        CHECK 0x200 + %1, e
        mov rax, -1
        %3
        %4
        jmp %%later
%%later:
        mov rbx, %2
        cmp rax, rbx
        CHECK 0x300 + %1, e
%endmacro

; A rotate keeps ZF and SF of the op below it.
%macro TEST_ROL 0
        test rcx, rcx
        rol rdx, 1
%endmacro

cases:
        mov r12d, 0xffffffff
        SCASE 1, 0x100000000, 0, 0, test rcx, rcx
        SCASE 2, 0x80000000, 0, 0, add rcx, rcx
        SCASE 3, 1, 1, 0, sub rcx, rdx
        SCASE 4, 0x7fffffffffffffff, 0, 1, inc rcx
        SCASE 5, 0xffffffff, 0, 0, dec rcx
        SCASE 6, 0x100000000, 0, 0, cmp rcx, rdx
        SCASE 7, 0x8000000000000000, 0, 1, and rcx, rcx
        SCASE 8, 0x100000000, 0, 1, shl rcx, 31
        SCASE 9, 0x8000000000000000, 0, 1, TEST_ROL
        SCASE 10, 0x100000000, 1, 0, sub rcx, rcx

        CCASE 1, 0x55667788, {xor ecx, ecx}, cmovz eax, edx
        CCASE 2, 0xffffffff, {xor ecx, ecx}, cmovnz eax, edx
        CCASE 3, 0x1122334455667788, {xor ecx, ecx}, cmovz rax, rdx
        CCASE 4, -1, {xor ecx, ecx}, cmovnz rax, rdx
        CCASE 5, 0xffffffffffff7788, {xor ecx, ecx}, cmovz ax, dx
        CCASE 6, -1, {xor ecx, ecx}, cmovnz ax, dx
        CCASE 7, 0xffffffff, {xor ecx, ecx}, cmovz eax, eax
        CCASE 8, 0x1122334455667788, {cmp rdx, r12}, cmova rax, rdx
        CCASE 9, 0xffffffff, {cmp rdx, rdx}, cmovb eax, edx
        CCASE 10, 0x55667788, {cmp rdx, rdx}, cmovae eax, edx
        REPORT 0x600d
        jmp $

LONG_GDT

