; Short jumps that the translator follows inside one block, forward and back
; to a loop's test: the code skipped over and the code jumped to both stay
; exact when the block itself rewrites its jump target, when another block
; does between runs, and when an instruction past the jump faults (its EIP,
; and the CF an INC before the jump kept). Loaded at 0x7c00, real mode; the
; run uses the CPU's own exception delivery.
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
        mov dword [de_eip], div_at
        mov dword [de_cf], 0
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

        xor ebx, ebx            ; a loop's jump back to its test
        mov ecx, 100
loop_head:  test ecx, ecx
        jz loop_done
        add ebx, ecx
        dec ecx
        jmp loop_head
loop_done: cmp ebx, 5050
        CHECK 8, e

        mov ecx, 10             ; the block that went back rewrites the test
        xor ebx, ebx
rw_head:
rw_imm:  add ebx, byte 0
        dec ecx
        jz rw_done
        mov [rw_imm + 2], cl
        jmp rw_head
rw_done: cmp ebx, 45             ; 9 + 8 + ... + 1
        CHECK 9, e

        mov dword [de_count], 0 ; a fault back past the jump, CF owed by an INC
        mov dword [de_eip], div_back
        mov dword [de_cf], 1
        xor ecx, ecx
        mov eax, 7
        xor edx, edx
        cmp eax, eax
        je cf_start                  ; a block end: the taken path is too far to copy
div_back: div ecx
        jmp cf_done
        times 40 nop
cf_start: stc
        inc esi
        jmp div_back
cf_done: cmp eax, 7
        CHECK 10, e
        cmp dword [de_count], 1
        CHECK 11, e

        REPORT 0x600d
        jmp $

far_run:
        jmp short .t
        nop
.t:
far_imm: add ebx, byte 0
        ret

de_handler:
        push eax
        mov eax, [de_eip]
        cmp [esp + 4], eax
        CHECK 6, e
        mov eax, [esp + 12]     ; EFLAGS
        and eax, 1
        cmp eax, [de_cf]
        CHECK 7, e
        pop eax
        inc dword [de_count]
        mov ecx, 1
        iret

align 4
de_count: dd 0
de_eip: dd 0
de_cf:  dd 0
FLAT_GDT
idt_desc: dw 7
          dd IDT
