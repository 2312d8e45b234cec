; Protected-mode far transfers: far CALL/RETF at one privilege (direct and
; through memory, RETF imm), task switches by JMP and by CALL with the return
; by IRET through NT and the back link, ring 3 entered by IRET, a call gate
; with parameter copy into ring 0 and RETF imm back out, IN at CPL 3 against
; the TSS I/O bitmap, INT back to ring 0. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
TSS_A   equ 0xa000
TSS_B   equ 0xa100

start:  BOOT_PM32 fs, gs
; IDT: #GP resumes at [resume]; 0x31 (DPL 3) comes back from ring 3
        xor ecx, ecx
.fill:  mov eax, unexpected
        cmp ecx, 13
        jne .gate
        mov eax, gp_handler
.gate:  IDT_GATE ecx, 0x8e00
        inc ecx
        cmp ecx, 0x32
        jb .fill
        mov eax, user_int
        mov [IDT + 0x31*8], ax
        mov word [IDT + 0x31*8 + 4], 0xee00
        lidt [idt_desc]

; same-privilege far calls
        xor ecx, ecx
        call 0x08:far_proc
        cmp ecx, 1
        CHECK 1, e
        push dword 0x1234
        push dword 0x5678
        call far [far_ptr]
        cmp ecx, 2
        CHECK 2, e
        cmp esp, 0x7000                 ; RETF 8 dropped the arguments
        CHECK 3, e

; the tasks: A is the current one, B starts at task_b
        TSS_BASE 0x28, TSS_A
        TSS_BASE 0x30, TSS_B
        mov edi, TSS_A                  ; RAM is not zero: LDT fields and the rest cleared
        mov ecx, (TSS_B + 0x68 - TSS_A) / 4
        xor eax, eax
        rep stosd
        mov dword [TSS_A + 4], 0x6000   ; ring-0 stack for ring 3's events
        mov dword [TSS_A + 8], 0x10
        mov word [TSS_A + 0x66], 0x68   ; I/O bitmap: all ports denied but 0x80
        mov edi, TSS_A + 0x68
        mov ecx, 33
        mov al, 0xff
        rep stosb
        mov byte [TSS_A + 0x68 + 0x10], 0xfe
        mov dword [TSS_B + 0x20], task_b
        mov dword [TSS_B + 0x24], 2
        mov dword [TSS_B + 0x38], 0x6800
        mov dword [TSS_B + 0x4c], 0x08
        mov eax, 0x10
        mov [TSS_B + 0x48], eax
        mov [TSS_B + 0x50], eax
        mov [TSS_B + 0x54], eax
        mov [TSS_B + 0x58], eax
        mov [TSS_B + 0x5c], eax
        mov word [TSS_B + 0x66], 0x68
        mov ax, 0x28
        ltr ax
        mov ebx, 0xa5a5
        jmp 0x30:0
        cmp dword [b_runs], 1           ; back from B by its JMP
        CHECK 4, e
        cmp word [b_tr], 0x30
        CHECK 5, e
        cmp ebx, 0xa5a5                 ; A's registers came back from its TSS
        CHECK 6, e
        call 0x30:0
        cmp dword [b_runs], 2           ; back by B's IRET
        CHECK 7, e
        test dword [b_flags], 0x4000    ; NT inside the called task
        CHECK 8, nz
        cmp word [b_link], 0x28
        CHECK 9, e
        pushfd
        pop eax
        test eax, 0x4000
        CHECK 10, z
        str ax
        cmp ax, 0x28
        CHECK 11, e

; ring 3 by IRET
        push dword 0x23
        push dword 0x5000
        push dword 0x2
        push dword 0x1b
        push dword user_code
        iretd

user_code:
        push dword 0x1111
        push dword 0x2222
        call 0x3b:0                     ; the call gate: two dwords copied
        mov [ss:after_gate_esp], esp
        mov dword [ss:resume], .denied
        in al, 0x80                     ; allowed by the bitmap
        mov [ss:port80], al
        in al, 0x81                     ; denied: #GP(0)
.denied:
        int 0x31
        jmp $

gate_target:
        mov ax, 0x10
        mov ds, ax
        mov eax, [esp + 4]
        mov [gate_cs], eax
        mov eax, [esp + 8]
        mov [gate_p0], eax
        mov eax, [esp + 12]
        mov [gate_p1], eax
        mov eax, [esp + 16]
        mov [gate_esp3], eax
        mov [gate_esp], esp
        mov ax, cs
        mov [gate_cpl], ax
        retf 8

user_int:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov esp, 0x7000
        cmp word [gate_cpl], 0x08
        CHECK 12, e
        cmp dword [gate_cs], 0x1b
        CHECK 13, e
        cmp dword [gate_p0], 0x2222
        CHECK 14, e
        cmp dword [gate_p1], 0x1111
        CHECK 15, e
        cmp dword [gate_esp3], 0x5000 - 8
        CHECK 16, e
        cmp dword [gate_esp], 0x6000 - 24
        CHECK 17, e
        cmp dword [after_gate_esp], 0x5000
        CHECK 18, e
        cmp byte [port80], 0xff
        CHECK 19, e
        cmp dword [gp_count], 1
        CHECK 20, e
        cmp dword [gp_err], 0
        CHECK 20, e
        REPORT 0x600d
        jmp $

task_b: inc dword [b_runs]
        str ax
        mov [b_tr], ax
        xor ebx, ebx
        jmp 0x28:0
        inc dword [b_runs]              ; entered again by A's CALL
        pushfd
        pop eax
        mov [b_flags], eax
        mov ax, [TSS_B]
        mov [b_link], ax
        iretd
        jmp task_b

far_proc:
        inc ecx
        retf
far_proc2:
        inc ecx
        retf 8
gp_handler:
        pop dword [ss:gp_err]
        inc dword [ss:gp_count]
        push eax
        mov eax, [ss:resume]
        mov [esp + 4], eax
        pop eax
        iretd
unexpected:
        REPORT 99
        jmp $

align 8
gdt:    dq 0
        dq 0x00cf9a000000ffff           ; 0x08 code, ring 0
        dq 0x00cf92000000ffff           ; 0x10 data, ring 0
        dq 0x00cffa000000ffff           ; 0x18 code, ring 3
        dq 0x00cff2000000ffff           ; 0x20 data, ring 3
        dq 0x0000890000000088           ; 0x28 TSS A with its bitmap
        dq 0x0000890000000067           ; 0x30 TSS B
        dw gate_target - 0x7c00 + 0x7c00, 0x08, 0xec02, 0   ; 0x38 call gate, DPL 3, 2 dwords
gdt_end:
gdt_desc: dw gdt_end - gdt - 1
          dd gdt
idt_desc: dw 0x32 * 8 - 1
          dd IDT
far_ptr:  dd far_proc2
          dw 0x08
align 4
resume:   dd 0
gp_err:   dd -1
gp_count: dd 0
b_runs:   dd 0
b_tr:     dd 0
b_flags:  dd 0
b_link:   dd 0
gate_cs:  dd 0
gate_p0:  dd 0
gate_p1:  dd 0
gate_esp3: dd 0
gate_esp: dd 0
gate_cpl: dd 0
after_gate_esp: dd 0
port80:   dd 0
