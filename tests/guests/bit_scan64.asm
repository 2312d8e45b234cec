; Long mode (vexa-pc64): BSF and BSR at 16, 32 and 64 bits from registers
; and memory whose upper halves are set, a zero source leaving the destination
; (all of it) and ZF as they were, read in the block and after a block end;
; then every bit position of a 64- and a 32-bit source, for BSR with the low
; bit set too. Reports 0x600D or the failing check: 0x10 * n (+1 for ZF, +2
; and +3 after a block end) for case n, 0x400 / 0x600 for a BSF / BSR
; position at 64 bits, 0x500 / 0x700 at 32 bits.
bits 16
org 0x7c00
%include "long64.inc"
VAL     equ 0x10000

start:  BOOT_LONG64 0x100
        jmp cases

; BCASE n, source (rcx and [VAL]), expected rax, expected ZF, scan...: rax
; starts all ones; ZF is set before, so a zero source must keep it set.
%macro BCASE 5+
        mov rax, -1
        mov rcx, %2
        mov [VAL], rcx
        cmp eax, eax
        %5
        setz dl
        mov rbx, %3
        cmp rax, rbx
        CHECK 0x10 * %1, e
        cmp dl, %4
        CHECK 0x10 * %1 + 1, e
        mov rax, -1
        cmp eax, eax
        %5
        jmp %%later
%%later:
        setz dl
        mov rbx, %3
        cmp rax, rbx
        CHECK 0x10 * %1 + 2, e
        cmp dl, %4
        CHECK 0x10 * %1 + 3, e
%endmacro

cases:
        BCASE 1, 0x100000000, 32, 0, bsf rax, rcx
        BCASE 2, 0x8000000000000000, 63, 0, bsf rax, rcx
        BCASE 3, 0x10, 4, 0, bsf rax, rcx
        BCASE 4, 0, -1, 1, bsf rax, rcx
        BCASE 5, 0xffffffff00000000, -1, 1, bsf eax, ecx
        BCASE 6, 0xffffffff80000000, 31, 0, bsf eax, ecx
        BCASE 7, 0xffffffffffff8000, 0xffffffffffff000f, 0, bsf ax, cx
        BCASE 8, 0x10000, -1, 1, bsf ax, cx
        BCASE 9, 0x0000000200000000, 33, 0, bsf rax, [VAL]
        BCASE 10, 0xffffffff00000000, -1, 1, bsf eax, [VAL]
        BCASE 11, 0x0000000000000300, 8, 0, bsf eax, [VAL]
        BCASE 12, 0x100000000, 32, 0, bsr rax, rcx
        BCASE 13, 0x8000000000000001, 63, 0, bsr rax, rcx
        BCASE 14, 0x1f, 4, 0, bsr rax, rcx
        BCASE 15, 0, -1, 1, bsr rax, rcx
        BCASE 16, 0xffffffff00000000, -1, 1, bsr eax, ecx
        BCASE 17, 0xffffffff800000ff, 31, 0, bsr eax, ecx
        BCASE 18, 0xffffffffffff0001, 0xffffffffffff0000, 0, bsr ax, cx
        BCASE 19, 0x10000, -1, 1, bsr ax, cx
        BCASE 20, 0x00000002ffffffff, 33, 0, bsr rax, [VAL]
        BCASE 21, 0xffffffff00000000, -1, 1, bsr eax, [VAL]
        BCASE 22, 0x0000000000000300, 9, 0, bsr eax, [VAL]
        BCASE 23, 0x00000000ffffffff, 31, 0, bsr rax, [VAL]

        xor esi, esi                    ; every position: -1 << i gives i
.pos64: mov rdx, -1
        mov ecx, esi
        shl rdx, cl
        bsf rax, rdx
        cmp rax, rsi
        CHECK 0x400, e
        inc esi
        cmp esi, 64
        jne .pos64
        xor esi, esi
.pos32: mov edx, -1
        mov ecx, esi
        shl edx, cl
        mov rax, -1
        bsf eax, edx
        cmp rax, rsi
        CHECK 0x500, e
        inc esi
        cmp esi, 32
        jne .pos32
        xor esi, esi                    ; every position: 1 << i | 1 gives i
.rpos64: mov edx, 1
        mov ecx, esi
        shl rdx, cl
        or rdx, 1
        bsr rax, rdx
        cmp rax, rsi
        CHECK 0x600, e
        inc esi
        cmp esi, 64
        jne .rpos64
        xor esi, esi
.rpos32: mov edx, 1
        mov ecx, esi
        shl edx, cl
        or edx, 1
        mov rax, -1
        bsr eax, edx
        cmp rax, rsi
        CHECK 0x700, e
        inc esi
        cmp esi, 32
        jne .rpos32
        REPORT 0x600d
        jmp $

LONG_GDT
