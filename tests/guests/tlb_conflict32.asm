; Two virtual pages that share a soft-TLB slot (V1, V2: 4 MiB apart) keep
; displacing each other: alternating accesses stay right, and the displaced
; page's translation goes on INVLPG and on a CR3 write, and its write access
; sees code translated meanwhile through an alias (V3) on the same frame.
; Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
PD      equ 0x20000
PT      equ 0x21000
V1      equ 0x340000
V2      equ 0x740000            ; same slot as V1, through the second table
V3      equ 0x341000            ; another slot, V1's frame
F1      equ 0x350000
F2      equ 0x351000
F3      equ 0x352000
%define PTE(v) (PT + ((v) >> 12) * 4)

; V1 -> frame, with the old translation dropped.
%macro MAP_V1 1
        mov dword [PTE(V1)], %1 | 3
        invlpg [V1]
%endmacro

start:  BOOT_PM32

        IDENTITY_DIR PD, PT, 2
        mov dword [PTE(V1)], F1 | 3
        mov dword [PTE(V2)], F2 | 3
        mov dword [PTE(V3)], F1 | 3
        mov dword [F1], 0x11
        mov dword [F2], 0x22
        mov dword [F3], 0x33
        mov dword [F1 + 4], 0
        mov dword [F2 + 4], 0
        mov eax, PD
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax

; alternating reads and writes of the two pages
        mov ecx, 100
.pingpong:
        READV V1, 0x11, 1
        READV V2, 0x22, 2
        inc dword [V1 + 4]
        inc dword [V2 + 4]
        loop .pingpong
        READV F1 + 4, 100, 3
        READV F2 + 4, 100, 4

; INVLPG of the displaced page
        READV V1, 0x11, 5
        READV V2, 0x22, 6               ; V1 displaced
        MAP_V1 F3
        READV V1, 0x33, 7

; a CR3 write drops the displaced page too
        MAP_V1 F1
        READV V1, 0x11, 8
        READV V2, 0x22, 9
        mov dword [PTE(V1)], F3 | 3     ; no INVLPG
        mov eax, cr3
        mov cr3, eax
        READV V1, 0x33, 10

; code translated through V3 while V1's write access sits displaced
        MAP_V1 F1
        mov byte [V1], 0xb8             ; mov eax, 1 / ret
        mov dword [V1 + 1], 1
        mov byte [V1 + 5], 0xc3
        READV V2, 0x22, 11              ; V1 displaced
        mov ebx, V3
        call ebx
        cmp eax, 1
        CHECK 12, e
        mov dword [V1 + 1], 2           ; through the displaced write access
        call ebx
        cmp eax, 2
        CHECK 13, e
        REPORT 0x600d
        jmp $

FLAT_GDT
