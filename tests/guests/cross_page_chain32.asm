; A block that crosses into a second page, entered by a direct jump from the
; page before: when the second page's translation changes (a new frame and
; INVLPG, or a CR3 write), the jump must run the code of the new frame; also
; when S chains anew after more jumps onto other pages than the engine keeps
; chained at once. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
PD_A    equ 0x20000
PD_B    equ 0x21000
PT_A    equ 0x22000
PT_B    equ 0x23000             ; PT_A + 0x1000
V_P1    equ 0x302000            ; S at its start, T at its last two bytes
V_P2    equ 0x303000            ; the rest of T
F_P1    equ 0x310000
F_P2A   equ 0x311000
F_P2B   equ 0x312000
%define PTE(t, v) ((t) + ((v) >> 12) * 4)

; CALLS expected, check: S returns the tag of the frame behind V_P2 in EAX.
%macro CALLS 2
        mov ebx, V_P1
        call ebx
        cmp eax, %1
        CHECK %2, e
%endmacro
; T's second part in a frame: mov eax, tag / ret.
%macro TAIL 2
        mov byte [%1], 0xb8
        mov dword [%1 + 1], %2
        mov byte [%1 + 5], 0xc3
%endmacro

start:  BOOT_PM32
        TWO_IDENTITY_DIRS PD_A, PT_A
        mov dword [PTE(PT_A, V_P1)], F_P1 | 3
        mov dword [PTE(PT_B, V_P1)], F_P1 | 3
        mov dword [PTE(PT_A, V_P2)], F_P2A | 3
        mov dword [PTE(PT_B, V_P2)], F_P2A | 3
; S: mov ecx, 1 / jmp T (rel32, to the page's last two bytes)
        mov byte [F_P1], 0xb9
        mov dword [F_P1 + 1], 1
        mov byte [F_P1 + 5], 0xe9
        mov dword [F_P1 + 6], 0xffe - 10
; T: nop / nop, then the tail in the next page
        mov word [F_P1 + 0xffe], 0x9090
        TAIL F_P2A, 0xa
        TAIL F_P2B, 0xb

        mov eax, PD_A
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax

        CALLS 0xa, 1
        CALLS 0xa, 2            ; S now jumps straight into T
        CALLS 0xa, 3
        mov dword [PTE(PT_A, V_P2)], F_P2B | 3
        invlpg [V_P2]
        CALLS 0xb, 4
        CALLS 0xb, 5
        CALLS 0xb, 6
        mov eax, PD_B           ; V_P2 still on the first frame there
        mov cr3, eax
        CALLS 0xa, 7
        CALLS 0xa, 8
        mov eax, PD_A
        mov cr3, eax
        CALLS 0xb, 9
        CALLS 0xb, 10
        call fill
        CALLS 0xb, 11
        CALLS 0xb, 12
        mov dword [PTE(PT_A, V_P2)], F_P2A | 3
        invlpg [V_P2]
        CALLS 0xa, 13
        CALLS 0xa, 14
        REPORT 0x600d
        jmp $

FLAT_GDT

; FILL jumps back and forth between two stretches of pages, then returns.
%assign FILL 1500
fill:   jmp fsrc0
        align 4096
%assign i 0
%rep FILL
fsrc %+ i: jmp ftgt %+ i
%assign i i + 1
%endrep
fsrc %+ FILL: ret
        align 4096
%assign i 0
%rep FILL
%assign j i + 1
ftgt %+ i: jmp fsrc %+ j
%assign i j
%endrep
