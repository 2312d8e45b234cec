; Long mode (vexa-pc64): all sixteen conditions after a 64-bit CMP or SUB,
; read by Jcc, SETcc and CMOVcc in the same block, on operand pairs whose
; halves agree or differ in the ways a compare of register pairs must get
; right: equal low or equal high halves, a borrow from the low into the high
; half, the signed and unsigned boundaries. The Jcc also runs with the left
; or right operand's register written by MOVs between the CMP and the branch.
; Reports 0x600D or the failing check: 0x10 * case + form, forms 1 CMP+Jcc,
; 2 CMP, MOV, Jcc, 3 SUB+Jcc, 4 SETcc, 5 CMOVcc, 6 CMP with an immediate.
bits 16
org 0x7c00
%include "long64.inc"

start:  BOOT_LONG64 0x100
        jmp cases

; EXPECT a, b: mask := the conditions that hold after CMP a, b, bit n for
; condition code n (O, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G).
%macro EXPECT 2
%assign %%r ((%1) - (%2))
%assign %%c ((((~(%1)) & (%2)) | ((~((%1) ^ (%2))) & %%r)) >> 63) & 1
%assign %%z ((%%r | -%%r) >> 63) ^ 1
%assign %%s (%%r >> 63) & 1
%assign %%o ((((%1) ^ (%2)) & ((%1) ^ %%r)) >> 63) & 1
%assign %%x %%r & 0xff
%assign %%x %%x ^ (%%x >> 4)
%assign %%x %%x ^ (%%x >> 2)
%assign %%x (%%x ^ (%%x >> 1)) & 1
%assign %%p %%x ^ 1
%assign %%l %%s ^ %%o
%assign mask 0
%assign %%k 0
%rep 8
%if %%k == 0
%assign %%v %%o
%elif %%k == 1
%assign %%v %%c
%elif %%k == 2
%assign %%v %%z
%elif %%k == 3
%assign %%v %%c | %%z
%elif %%k == 4
%assign %%v %%s
%elif %%k == 5
%assign %%v %%p
%elif %%k == 6
%assign %%v %%l
%else
%assign %%v %%l | %%z
%endif
%assign mask mask | (1 << (2 * %%k + 1 - %%v))
%assign %%k %%k + 1
%endrep
%endmacro

; EACH_CC m: m cc, n for the sixteen condition codes.
%macro EACH_CC 1
        %1 o, 0
        %1 no, 1
        %1 b, 2
        %1 ae, 3
        %1 e, 4
        %1 ne, 5
        %1 be, 6
        %1 a, 7
        %1 s, 8
        %1 ns, 9
        %1 p, 10
        %1 np, 11
        %1 l, 12
        %1 ge, 13
        %1 le, 14
        %1 g, 15
%endmacro

; Each form sets bit n of r8d when condition n holds; RAX = a, RBX = b, and
; RDX, RSI hold copies of them.
%macro F_JCC 2
        cmp rax, rbx
        j%1 %%yes
        jmp %%no
%%yes:  or r8d, 1 << %2
%%no:
%endmacro

%macro F_MOV 2
        cmp rax, rbx
%if %2 & 1
        mov rbx, rcx
%else
        mov rax, rcx
%endif
        mov r11, 7                      ; another write to the same scratch
        j%1 %%yes
        jmp %%no
%%yes:  or r8d, 1 << %2
%%no:   mov rax, rdx
        mov rbx, rsi
%endmacro

%macro F_SUB 2
        mov r9, rax
        sub r9, rbx
        j%1 %%yes
        jmp %%no
%%yes:  or r8d, 1 << %2
%%no:
%endmacro

%macro F_SET 2
        mov r9, -1
        cmp rax, rbx
        set%1 r9b
        movzx r9d, r9b
        shl r9d, %2
        or r8d, r9d
%endmacro

%macro F_CMOV 2
        xor r9d, r9d
        mov r10d, 1 << %2
        cmp rax, rbx
        cmov%1 r9, r10
        or r8, r9
%endmacro

%macro F_IMM 2
        cmp rax, IMM
        j%1 %%yes
        jmp %%no
%%yes:  or r8d, 1 << %2
%%no:
%endmacro

%macro FORM 3                           ; case, form number, form macro
        xor r8d, r8d
        EACH_CC %3
        cmp r8, mask
        CHECK 0x10 * %1 + %2, e
%endmacro

; CASE n, a, b [, imm]: every form on a and b; with imm (b as a signed
; 32-bit immediate) the immediate form too.
%macro CASE 3-4
        mov rax, %2
        mov rbx, %3
        mov rdx, rax
        mov rsi, rbx
        mov rcx, ~(%2)
        EXPECT %2, %3
        FORM %1, 1, F_JCC
        FORM %1, 2, F_MOV
        FORM %1, 3, F_SUB
        FORM %1, 4, F_SET
        FORM %1, 5, F_CMOV
%if %0 == 4
%define IMM %4
        FORM %1, 6, F_IMM
%undef IMM
%endif
%endmacro

cases:
        CASE 1, 0x123456789abcdef0, 0x123456789abcdef0
        CASE 2, 0x0000000180000000, 0x0000000280000000
        CASE 3, 0xffffffff00000005, 0x0000000000000005, 5
        CASE 4, 0x000000077fffffff, 0x0000000780000000
        CASE 5, 0x80000000ffffffff, 0x8000000000000001
        CASE 6, 0x8000000000000000, 0x7fffffffffffffff
        CASE 7, 0x7fffffffffffffff, 0xffffffffffffffff, -1
        CASE 8, 0x0000000000000000, 0x0000000000000001, 1
        CASE 9, 0xffffffffffffffff, 0x0000000000000000, 0
        CASE 10, 0x0000000200000000, 0x00000001ffffffff
        CASE 11, 0x00000000ffffffff, 0x0000000100000000
        CASE 12, 0x0000000300000010, 0x0000000300000001
        CASE 13, 0x0000000080000000, 0xffffffff80000000, -0x80000000
        CASE 14, 0x000000007fffffff, 0x000000007fffffff, 0x7fffffff
        REPORT 0x600D
        jmp $

LONG_GDT
