; PAE paging with NX: 4 KiB and 2 MiB pages, a fetch from a no-execute page
; faults with error code 0x11 and CR2 at the target, a read of it does not;
; a not-present PAE entry gives error code 0. Loaded at 0x7c00, real mode;
; needs a CPU with NX.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
PDPT    equ 0x22000
PD      equ 0x23000
PT      equ 0x24000
NX_PAGE equ 0x1f0000
NP_PAGE equ 0x1f1000
%define PTE_OF(a) (PT + ((a) >> 12) * 8)

start:  BOOT_PM32
; every vector fails the run except #PF
        xor ecx, ecx
.fill:  mov eax, unexpected
        cmp ecx, 14
        jne .gate
        mov eax, pf_handler
.gate:  IDT_GATE ecx, 0x8e00
        inc ecx
        cmp ecx, 32
        jb .fill
        lidt [idt_desc]

; tables: PDPT[0] -> PD; PD[0] -> PT (0-2 MiB, 4 KiB pages), PD[1] a 2 MiB page
        mov edi, PT
        mov eax, 3
        mov ecx, 512
.pt:    mov [edi], eax
        mov dword [edi + 4], 0
        add eax, 0x1000
        add edi, 8
        loop .pt
        mov dword [PD], PT | 3
        mov dword [PD + 4], 0
        mov dword [PD + 8], 0x200000 | 0x83
        mov dword [PD + 12], 0
        mov dword [PDPT], PD | 1        ; RAM is not zero: every upper half written
        mov dword [PDPT + 4], 0
        or dword [PTE_OF(NX_PAGE) + 4], 0x80000000
        and dword [PTE_OF(NP_PAGE)], ~1
        mov byte [NX_PAGE], 0xc3        ; a RET that must not run
        mov ecx, 0xc0000080             ; EFER.NXE
        rdmsr
        or eax, 0x800
        wrmsr
        mov eax, cr4
        or eax, 0x20                    ; PAE
        mov cr4, eax
        mov eax, PDPT
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax

        cmp byte [NX_PAGE], 0xc3        ; reading a no-execute page is fine
        CHECK 1, e
        mov dword [resume], .after_nx
        mov eax, NX_PAGE
        jmp eax
.after_nx:
        cmp dword [last_err], 0x11
        CHECK 2, e
        cmp dword [last_cr2], NX_PAGE
        CHECK 3, e
        cmp dword [last_eip], NX_PAGE
        CHECK 4, e
        mov dword [resume], .after_np
        mov eax, [NP_PAGE + 4]
.after_np:
        cmp dword [last_err], 0
        CHECK 5, e
        cmp dword [last_cr2], NP_PAGE + 4
        CHECK 6, e
        mov dword [0x200000 + 0x1234], 0x5a5a   ; through the 2 MiB page
        mov eax, [PD + 8]
        test eax, 0x40                  ; its dirty bit
        CHECK 7, nz
        REPORT 0x600d
        jmp $

pf_handler:
        pop dword [last_err]
        push eax
        mov eax, [esp + 4]
        mov [last_eip], eax
        mov eax, cr2
        mov [last_cr2], eax
        mov eax, [resume]
        mov [esp + 4], eax
        pop eax
        iretd
unexpected:
        REPORT 99
        jmp $

FLAT_GDT
idt_desc: dw 32 * 8 - 1
          dd IDT
align 4
resume:   dd 0
last_err: dd -1
last_cr2: dd 0
last_eip: dd 0
