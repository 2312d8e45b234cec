; REP MOVS and REP STOS with paging: copies over several pages forward and
; backward with misaligned operands, overlapping operands that repeat a
; pattern in the instruction's order, a word store run across a page end, the
; exact registers at a page fault in the middle of a run, a run over a
; page of translated code, and overlapping runs of each width and direction
; against the same moves done one at a time. Source and destination pages share a soft-TLB slot.
; Reports 0x600D or the number of the first failed check.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
PD      equ 0x20000
PT      equ 0x21000
SRC     equ 0x300000
DST     equ 0x200000            ; SRC's TLB slot
DST2    equ 0x20c000
NP      equ 0x3f0000            ; not present
CODE    equ 0x380000
SRC2    equ 0x330000
REF     equ DST + 0x4000        ; the one-at-a-time copy of DST's first 8 KiB
N       equ 3000                ; dwords: three pages

; VS_MOVE check, insn, cld/std, source offset, destination offset, count:
; DST and REF start equal; rep insn runs on DST, insn repeated by a loop on
; REF; then both 8 KiB areas, ESI, EDI and ECX must agree.
%macro VS_MOVE 6
        cld
        mov esi, SRC
        mov edi, DST
        mov ecx, 0x800
        rep movsd
        mov esi, SRC
        mov edi, REF
        mov ecx, 0x800
        rep movsd
        mov eax, 0x5aa5c33c
        %3
        mov esi, DST + %4
        mov edi, DST + %5
        mov ecx, %6
        rep %2
        test ecx, ecx
        CHECK %1, z
        mov [vs_esi], esi
        mov [vs_edi], edi
        mov esi, REF + %4
        mov edi, REF + %5
        mov ecx, %6
%%one:  %2
        dec ecx
        jnz %%one
        cld
        sub esi, REF - DST
        cmp esi, [vs_esi]
        CHECK %1, e
        sub edi, REF - DST
        cmp edi, [vs_edi]
        CHECK %1, e
        mov esi, DST
        mov edi, REF
        mov ecx, 0x2000
        repe cmpsb
        CHECK %1, e
%endmacro

start:  BOOT_PM32
        mov eax, pf_handler
        IDT_GATE 14, 0x8e00
        lidt [idt_desc]
        IDENTITY_DIR PD, PT, 1
        mov dword [PT + (NP >> 12) * 4], 0
        mov eax, PD
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax

        xor ecx, ecx                    ; source pattern
.fill:  imul eax, ecx, 0x9e3779b1
        mov [SRC + ecx * 4], eax
        inc ecx
        cmp ecx, N + 8
        jb .fill
        mov edi, DST                    ; destinations filled with 0xCC
        mov al, 0xcc
        mov ecx, 0x10000
        rep stosb
        test ecx, ecx
        CHECK 1, z
        cmp edi, DST + 0x10000
        CHECK 2, e

; forward, misaligned both sides
        mov esi, SRC + 2
        mov edi, DST + 6
        mov ecx, N
        rep movsd
        test ecx, ecx
        CHECK 3, z
        cmp esi, SRC + 2 + N * 4
        CHECK 4, e
        cmp edi, DST + 6 + N * 4
        CHECK 5, e
        mov esi, SRC + 2
        mov edi, DST + 6
        mov ecx, N * 4
        repe cmpsb
        CHECK 6, e
        cmp byte [DST + 5], 0xcc
        CHECK 7, e
        cmp byte [DST + 6 + N * 4], 0xcc
        CHECK 8, e

; backward
        std
        mov esi, SRC + (N - 1) * 4
        mov edi, DST + 0x8000 + (N - 1) * 4
        mov ecx, N
        rep movsd
        cld
        cmp esi, SRC - 4
        CHECK 9, e
        cmp edi, DST + 0x8000 - 4
        CHECK 10, e
        mov esi, SRC
        mov edi, DST + 0x8000
        mov ecx, N
        repe cmpsd
        CHECK 11, e
        cmp byte [DST + 0x8000 - 1], 0xcc
        CHECK 12, e

; overlapping forward: the first dword repeats
        mov esi, DST
        mov dword [esi], 0x12345678
        lea edi, [esi + 4]
        mov ecx, 2000
        rep movsd
        mov eax, 0x12345678
        mov edi, DST
        mov ecx, 2001
        repe scasd
        CHECK 13, e
        test ecx, ecx
        CHECK 14, z

; overlapping backward: the last dword repeats
        std
        mov dword [DST + 4 * 1500], 0xfedcba98
        mov esi, DST + 4 * 1500
        lea edi, [esi - 4]
        mov ecx, 1500
        rep movsd
        cld
        mov eax, 0xfedcba98
        mov edi, DST
        mov ecx, 1501
        repe scasd
        CHECK 15, e
        cmp dword [DST + 4 * 1501], 0x12345678
        CHECK 16, e

; words from an odd address, one of them across a page end
        mov edi, DST2 + 0xffd
        mov ax, 0xa55a
        mov ecx, 3000
        rep stosw
        cmp edi, DST2 + 0xffd + 6000
        CHECK 17, e
        mov edi, DST2 + 0xffd
        mov ecx, 3000
        repe scasw
        CHECK 18, e
        cmp byte [DST2 + 0xffc], 0xcc
        CHECK 19, e
        cmp byte [DST2 + 0xffd + 6000], 0xcc
        CHECK 20, e

; a fault on the eleventh store: ten written, the registers at that element
        mov esi, SRC
        mov edi, NP - 40
        mov ecx, 100
        rep movsd
after_fault:
        cmp dword [pf_count], 1
        CHECK 21, e
        cmp dword [pf_cr2], NP
        CHECK 22, e
        cmp dword [pf_ecx], 90
        CHECK 23, e
        cmp dword [pf_esi], SRC + 40
        CHECK 24, e
        cmp dword [pf_edi], NP
        CHECK 25, e
        mov esi, SRC
        mov edi, NP - 40
        mov ecx, 10
        repe cmpsd
        CHECK 26, e

; a run over code translated before: the new code runs
        mov dword [CODE], 0x000001b8    ; mov eax, 1; ret
        mov dword [CODE + 4], 0xc300
        call CODE
        cmp eax, 1
        CHECK 27, e
        mov esi, new_code
        mov edi, CODE
        mov ecx, 6
        rep movsb
        call CODE
        cmp eax, 2
        CHECK 28, e
; again over the whole code page, the run's last bytes on the next page
        mov dword [SRC2], 0x000003b8    ; mov eax, 3; ret
        mov dword [SRC2 + 4], 0xc300
        mov esi, SRC2
        mov edi, CODE
        mov ecx, 0x1010
        rep movsb
        call CODE
        cmp eax, 3
        CHECK 29, e

; overlapping and backward runs: the same bytes, registers and count as
; single moves (the destination trailing or leading by less than an element)
        VS_MOVE 30, movsd, cld, 0x100, 0x0fe, 700
        VS_MOVE 31, movsd, cld, 0x100, 0x101, 300
        VS_MOVE 32, movsb, cld, 0x100, 0x103, 900
        VS_MOVE 33, movsw, cld, 0x0f01, 0x0eff, 600
        VS_MOVE 34, movsd, std, 0x1800, 0x1802, 300
        VS_MOVE 35, movsd, std, 0x1800, 0x17ff, 300
        VS_MOVE 36, movsb, std, 0x0f00, 0x0eff, 500
        VS_MOVE 37, movsw, std, 0x1000, 0x1a00, 200
        VS_MOVE 38, stosw, std, 0, 0x1ffe, 3000
        VS_MOVE 39, stosd, cld, 0, 0x0ffe, 1000

        REPORT 0x600d
        jmp $


pf_handler:
        mov [pf_ecx], ecx
        mov [pf_esi], esi
        mov [pf_edi], edi
        mov eax, cr2
        mov [pf_cr2], eax
        inc dword [pf_count]
        add esp, 4                      ; error code
        mov dword [esp], after_fault
        iret

new_code: mov eax, 2
        ret

FLAT_GDT
idt_desc: dw 15 * 8 - 1
          dd IDT
align 4
pf_count: dd 0
pf_cr2:   dd 0
pf_ecx:   dd 0
pf_esi:   dd 0
pf_edi:   dd 0
vs_esi:   dd 0
vs_edi:   dd 0
