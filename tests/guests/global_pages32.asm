; Global pages across address-space switches: two page directories map the
; same four virtual pages onto different frames (a global and a non-global data
; page, a non-global and a global code page). After a CR3 write the non-global
; pages show the new frames, code included, while the global ones keep the old
; translation until INVLPG, a CR4.PGE toggle or paging going off.
; Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
PD_A    equ 0x20000
PD_B    equ 0x21000
PT_A    equ 0x22000
PT_B    equ 0x23000             ; PT_A + 0x1000
V_GDATA equ 0x300000            ; global in both directories
V_NDATA equ 0x301000
V_NCODE equ 0x302000
V_GCODE equ 0x303000            ; global in both directories
A_BASE  equ 0x310000            ; A's frames: A_BASE + page * 0x1000
B_BASE  equ 0x320000
PG_G    equ 0x100
%define PTE(t, v) ((t) + ((v) >> 12) * 4)

start:  BOOT_PM32

; both directories: the low 4 MiB identity-mapped, nothing else
        TWO_IDENTITY_DIRS PD_A, PT_A
; the four pages, A's and B's frames
        xor ecx, ecx
.remap: mov eax, ecx
        shl eax, 12
        lea edx, [eax + A_BASE + 3]
        lea esi, [eax + B_BASE + 3]
        mov ebx, 1001b                  ; pages 0 and 3 are global
        bt ebx, ecx
        jnc .ng
        or edx, PG_G
        or esi, PG_G
.ng:    mov [PTE(PT_A, V_GDATA) + ecx * 4], edx
        mov [PTE(PT_B, V_GDATA) + ecx * 4], esi
        inc ecx
        cmp ecx, 4
        jb .remap
        mov dword [A_BASE], 0xa0
        mov dword [B_BASE], 0xb0
        mov dword [A_BASE + 0x1000], 0xa1
        mov dword [B_BASE + 0x1000], 0xb1
        TAG_CODE A_BASE + 0x2000, 0xa2
        TAG_CODE B_BASE + 0x2000, 0xb2
        TAG_CODE A_BASE + 0x3000, 0xa3
        TAG_CODE B_BASE + 0x3000, 0xb3

        mov eax, cr4
        or eax, 0x80                    ; PGE
        mov cr4, eax
        mov eax, PD_A
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax

        READV V_GDATA, 0xa0, 1
        READV V_NDATA, 0xa1, 2
        CALLV V_NCODE, 0xa2, 3
        CALLV V_GCODE, 0xa3, 4

        mov eax, PD_B
        mov cr3, eax
        READV V_NDATA, 0xb1, 5
        READV V_GDATA, 0xa0, 6          ; the global translation stays
        CALLV V_NCODE, 0xb2, 7          ; B's code, not the block of A's
        CALLV V_GCODE, 0xa3, 8
        invlpg [V_GCODE]
        CALLV V_GCODE, 0xb3, 9
        invlpg [V_GDATA]
        READV V_GDATA, 0xb0, 10

        mov eax, PD_A
        mov cr3, eax
        READV V_NDATA, 0xa1, 11
        CALLV V_NCODE, 0xa2, 12
        READV V_GDATA, 0xb0, 13         ; B's global translations now stay
        CALLV V_GCODE, 0xb3, 14

        mov eax, cr4
        and eax, ~0x80
        mov cr4, eax
        or eax, 0x80
        mov cr4, eax
        READV V_GDATA, 0xa0, 15
        CALLV V_GCODE, 0xa3, 16

        mov eax, PD_B
        mov cr3, eax
        READV V_GDATA, 0xa0, 17
        mov eax, cr0                    ; paging off and on drops everything
        and eax, 0x7fffffff
        mov cr0, eax
        or eax, 0x80000000
        mov cr0, eax
        READV V_GDATA, 0xb0, 18
        CALLV V_GCODE, 0xb3, 19
        REPORT 0x600d
        jmp $

FLAT_GDT
