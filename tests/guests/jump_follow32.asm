; Short forward jumps that the translator follows inside one block: the code
; skipped over and the code jumped to both stay exact when the block itself
; rewrites its jump target, when another block does between runs, and when
; an instruction past the jump faults (its EIP). Loaded at 0x7c00, real mode;
; the run uses the CPU's own exception delivery.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9800

start:  BOOT_PM32
        mov eax, de_handler
        IDT_GATE 0, 0x8e00
        lidt [idt_desc]

        mov ecx, 100            ; the plain follow
        xor ebx, ebx
plain:  jmp short .t
        add ebx, 1000           ; skipped
.t:     add ebx, 1
        jmp .u
        add ebx, 1000
.u:     dec ecx
        jnz plain
        cmp ebx, 100
        CHECK 1, e

        mov ecx, 100            ; the block rewrites the code it jumped to
        xor ebx, ebx
self:   mov [.imm + 2], cl
        jmp short .t
        nop
.t:
.imm:   add ebx, byte 0
        dec ecx
        jnz self
        cmp ebx, 5050
        CHECK 2, e

        xor ebx, ebx            ; rewritten between runs by another block
        mov edx, 1
again:  mov [far_imm + 2], dl
        call far_run
        inc edx
        cmp edx, 10
        jbe again
        cmp ebx, 55
        CHECK 3, e

        mov dword [de_count], 0 ; a fault past the jump
        xor ecx, ecx
        mov eax, 7
        xor edx, edx
        jmp short .t
        nop
.t:
div_at: div ecx
        cmp eax, 7
        CHECK 4, e
        cmp dword [de_count], 1
        CHECK 5, e

        REPORT 0x600d
        jmp $

far_run:
        jmp short .t
        nop
.t:
far_imm: add ebx, byte 0
        ret

de_handler:
        cmp dword [esp], div_at
        CHECK 6, e
        inc dword [de_count]
        mov ecx, 1
        iret

align 4
de_count: dd 0
FLAT_GDT
idt_desc: dw 7
          dd IDT
