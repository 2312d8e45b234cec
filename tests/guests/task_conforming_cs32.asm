; Task switches into code segments whose DPL differs from the selector's
; RPL: CALL to a task whose CS is conforming code of DPL 0 with RPL 3 runs it
; at CPL 3 and its IRET comes back; a non-conforming CS of DPL 0 with RPL 3
; and a conforming CS of DPL 3 with RPL 0 both fault #TS with the selector as
; error code, in the new task, whose handler returns to the first task by
; IRET through NT and the back link. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
TSS_A   equ 0xa000
TSS_B   equ 0xa100
TSS_C   equ 0xa200
TSS_D   equ 0xa300

; TASK tss, cs, ss (and the data segments), esp, ss0: the 32-bit TSS at tss
; entered at task_entry with flags 2 and ring-0 stack ss0:0x6800.
%macro TASK 5
        mov dword [%1 + 0x20], task_entry
        mov dword [%1 + 0x24], 2
        mov dword [%1 + 0x38], %4
        mov dword [%1 + 0x04], 0x6800
        mov dword [%1 + 0x08], %5
        mov dword [%1 + 0x4c], %2
        mov eax, %3
        mov [%1 + 0x48], eax
        mov [%1 + 0x50], eax
        mov [%1 + 0x54], eax
        mov [%1 + 0x58], eax
        mov [%1 + 0x5c], eax
        mov word [%1 + 0x66], 0x68
%endmacro

start:  BOOT_PM32 fs, gs
        xor ecx, ecx
.fill:  mov eax, unexpected
        cmp ecx, 10
        jne .gate
        mov eax, ts_handler
.gate:  IDT_GATE ecx, 0x8e00
        inc ecx
        cmp ecx, 0x20
        jb .fill
        lidt [idt_desc]

        mov edi, TSS_A                  ; RAM is not zero: LDT fields and the rest cleared
        mov ecx, (TSS_D + 0x68 - TSS_A) / 4
        xor eax, eax
        rep stosd
        TSS_BASE 0x28, TSS_A
        TSS_BASE 0x30, TSS_B
        TSS_BASE 0x38, TSS_C
        TSS_BASE 0x40, TSS_D
        TASK TSS_B, 0x1b, 0x23, 0x6400, 0x10    ; conforming DPL 0, RPL 3
        TASK TSS_C, 0x0b, 0x23, 0x6400, 0x10    ; non-conforming DPL 0, RPL 3
        TASK TSS_D, 0x48, 0x10, 0x6c00, 0x10    ; conforming DPL 3, RPL 0
        mov ax, 0x28
        ltr ax

        call 0x30:0
        cmp dword [b_runs], 1
        CHECK 1, e
        cmp dword [b_cs], 0x1b
        CHECK 2, e
        cmp dword [ts_count], 0
        CHECK 3, e

        call 0x38:0
        cmp dword [ts_count], 1
        CHECK 4, e
        cmp dword [ts_err], 0x08
        CHECK 5, e

        call 0x40:0
        cmp dword [ts_count], 2
        CHECK 6, e
        cmp dword [ts_err], 0x48
        CHECK 7, e
        cmp dword [b_runs], 1
        CHECK 8, e
        str ax
        cmp ax, 0x28
        CHECK 9, e
        REPORT 0x600d
        jmp $

task_entry:                             ; only B gets here, at CPL 3
        inc dword [b_runs]
        mov ax, cs
        mov [b_cs], eax
        iretd
        jmp $

; #TS in the new task: back to A through its back link.
ts_handler:
        mov ax, 0x10
        mov ds, ax
        pop dword [ts_err]
        inc dword [ts_count]
        pushfd
        or dword [esp], 0x4000          ; NT
        popfd
        iretd

unexpected:
        REPORT 99
        jmp $

align 8
gdt:    dq 0
        dq 0x00cf9a000000ffff           ; 0x08 code, DPL 0
        dq 0x00cf92000000ffff           ; 0x10 data, DPL 0
        dq 0x00cf9e000000ffff           ; 0x18 conforming code, DPL 0
        dq 0x00cff2000000ffff           ; 0x20 data, DPL 3
        dq 0x0000890000000067           ; 0x28 TSS A
        dq 0x0000890000000067           ; 0x30 TSS B
        dq 0x0000890000000067           ; 0x38 TSS C
        dq 0x0000890000000067           ; 0x40 TSS D
        dq 0x00cffe000000ffff           ; 0x48 conforming code, DPL 3
gdt_end:
gdt_desc: dw gdt_end - gdt - 1
          dd gdt
idt_desc: dw 0x20 * 8 - 1
          dd IDT
align 4
b_runs:   dd 0
b_cs:     dd 0
ts_err:   dd -1
ts_count: dd 0
