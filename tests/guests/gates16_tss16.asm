; 16-bit gates and 16-bit TSSs: an INT through a 16-bit interrupt gate and a
; far CALL through a 16-bit call gate, both with junk in the gate's upper
; offset word, land at the 16-bit offset; a virtual-8086 task enters a 16-bit
; TSS through a task gate, which runs as protected mode and IRETs back; the
; vm86 task runs on and returns to the first task. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
TSS_A   equ 0xa000
TSS_V   equ 0xa100
TSS_T   equ 0xa200

start:  BOOT_PM32 fs, gs
        xor ecx, ecx
.fill:  mov eax, unexpected
        IDT_GATE ecx, 0x8e00
        inc ecx
        cmp ecx, 0x48
        jb .fill
        mov word [IDT + 0x40*8], int16_handler   ; 16-bit interrupt gate
        mov word [IDT + 0x40*8 + 4], 0x8600
        mov word [IDT + 0x40*8 + 6], 0xdead      ; not part of the offset
        mov dword [IDT + 0x41*8], 0x00300000     ; task gates, DPL 3: to T
        mov dword [IDT + 0x41*8 + 4], 0x0000e500
        mov dword [IDT + 0x42*8], 0x00200000     ; and to A
        mov dword [IDT + 0x42*8 + 4], 0x0000e500
        lidt [idt_desc]

        int 0x40
        cmp dword [marker], 1
        CHECK 1, e
        cmp esp, 0x7000                 ; the 16-bit frame came off again
        CHECK 2, e
        call 0x18:0                     ; the 16-bit call gate
        cmp dword [marker], 2
        CHECK 3, e
        cmp esp, 0x7000
        CHECK 4, e

; A is the current task, V a vm86 task at 0:v_entry, T a 16-bit TSS
        mov edi, TSS_A
        mov ecx, (TSS_T + 0x2c - TSS_A) / 4
        xor eax, eax
        rep stosd
        TSS_BASE 0x20, TSS_A
        TSS_BASE 0x28, TSS_V
        TSS_BASE 0x30, TSS_T
        mov dword [TSS_V + 4], 0x6800   ; ring-0 stack for faults in vm86
        mov dword [TSS_V + 8], 0x10
        mov dword [TSS_V + 0x20], v_entry
        mov dword [TSS_V + 0x24], 0x23002   ; VM, IOPL 3
        mov dword [TSS_V + 0x38], 0x6000
        mov word [TSS_V + 0x66], 0x68
        mov word [TSS_T + 0x0e], t_entry
        mov word [TSS_T + 0x10], 0x0002
        mov word [TSS_T + 0x1a], 0x5000 ; SP
        mov word [TSS_T + 0x22], 0x10   ; ES
        mov word [TSS_T + 0x24], 0x08   ; CS
        mov word [TSS_T + 0x26], 0x10   ; SS
        mov word [TSS_T + 0x28], 0x10   ; DS
        mov ax, 0x20
        ltr ax
        jmp 0x28:0
; back here from V through the task gate of INT 0x42
        cmp dword [t_runs], 1
        CHECK 5, e
        cmp word [t_link], 0x28
        CHECK 6, e
        cmp dword [v_after], 1
        CHECK 7, e
        pushfd
        pop eax
        test eax, 0x4000                ; A was called by V
        CHECK 8, nz
        REPORT 0x600d
        jmp $

; T: a 16-bit TSS entered from vm86; protected mode at CPL 0
t_entry:
        inc dword [t_runs]
        mov ax, [TSS_T]
        mov [t_link], ax
        mov ax, 0x10                    ; a selector, not a paragraph
        mov es, ax
        cmp dword [es:TSS_A + 0x20], 0  ; A's saved EIP through base 0
        je .bad
        iretd                           ; NT: back to V
.bad:   REPORT 9
        jmp $

int16_handler:
        cmp word [esp + 2], 0x08        ; CS of a 16-bit frame
        jne .bad
        mov dword [marker], 1
.bad:   iretw
gate16_callee:
        cmp word [esp + 2], 0x08
        jne .bad
        mov dword [marker], 2
.bad:   o16 retf

unexpected:
        REPORT 99
        jmp $

bits 16
v_entry:
        int 0x41                        ; into T, back by its IRET
        mov dword [v_after], 1
        int 0x42                        ; to A
        jmp $
bits 32

align 8
gdt:    dq 0
        dq 0x00cf9a000000ffff           ; 0x08 code, ring 0
        dq 0x00cf92000000ffff           ; 0x10 data, ring 0
        dw gate16_callee, 0x08, 0x8400, 0xbeef   ; 0x18 16-bit call gate, junk above
        dq 0x0000890000000067           ; 0x20 TSS A
        dq 0x0000890000000067           ; 0x28 TSS V (vm86)
        dq 0x000081000000002b           ; 0x30 TSS T, 16-bit
gdt_end:
gdt_desc: dw gdt_end - gdt - 1
          dd gdt
idt_desc: dw 0x48 * 8 - 1
          dd IDT
align 4
marker:   dd 0
t_runs:   dd 0
t_link:   dd 0
v_after:  dd 0
