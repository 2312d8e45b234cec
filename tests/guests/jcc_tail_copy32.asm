; Forward conditional jumps over a few instructions, whose taken path the
; translator copies into the same block: each loop runs once in that shape
; and once with 40 bytes of NOPs in the skipped part (too far to copy), and
; both must agree. The flags seen after either path, interrupts requested in
; the loop, a divide fault inside the copied tail (its EIP and flags), and
; the tail's code rewritten between runs, and a tail ending in RET; a fault
; in a block whose copy had more exits than slots (translated without it). Loaded
; at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
IDT      equ 0x9800
IRQ_PORT equ 0x502
VEC      equ 0x40

; FLAGS_LOOP pad[, irq]: EBX sums the flags after "je" skipped or ran the
; add; ESI counts with it, near a carry.
%macro FLAGS_LOOP 1-2 0
        mov ecx, 300
        mov esi, 0xfffffe00
        xor ebx, ebx
        mov dx, IRQ_PORT
%%top:
%if %2
        mov al, VEC
        out dx, al
%endif
        test cl, 3
        je %%s
        add esi, 5
        times %1 nop
%%s:    pushfd
        pop eax
        and eax, 0x8d5
        add ebx, eax
        dec ecx
        jnz %%top
%endmacro

; FAULT_LOOP pad: the divisor is zero on every 8th round (taken path, the
; flags of "test") and on every round with ECX = 1 mod 4 (fall-through
; path, the flags of "and"); the handler checks the EIP, sums the flags and
; retries with divisor 1. With a second argument of 1 each path also has an
; exit never taken: more exits than the block has slots.
%macro FAULT_LOOP 1-2 0
        mov dword [de_count], 0
        mov dword [de_flags], 0
        mov dword [de_bad], 0
        mov dword [div_at], %%div
        mov ecx, 256
        xor ebx, ebx
%%top:  mov ebp, ecx
        and ebp, 7
        test cl, 3
        je %%s
        lea ebp, [ecx - 1]
        and ebp, 3
        times %1 nop
%%s:    mov eax, 1000
        mov edx, 0
%%div:  div ebp
        add ebx, eax
%if %2
        cmp ebx, 0x7fffffff
        je %%out
%endif
        dec ecx
        jnz %%top
%%out:
%endmacro

start:  BOOT_PM32
        mov eax, irq_handler
        IDT_GATE VEC, 0x8e00
        mov eax, de_handler
        IDT_GATE 0, 0x8e00
        lidt [idt_desc]

        FLAGS_LOOP 0                    ; the flags after either path
        mov [res], ebx
        mov [res + 4], esi
        FLAGS_LOOP 40
        cmp ebx, [res]
        CHECK 1, e
        cmp esi, [res + 4]
        CHECK 2, e

        mov dword [irq_count], 0        ; an interrupt requested each round
        sti
        FLAGS_LOOP 0, 1
        cli
        cmp dword [irq_count], 300
        CHECK 3, e
        cmp ebx, [res]
        CHECK 4, e

        FAULT_LOOP 0                    ; a divide fault in the copied tail
        mov [res], ebx
        mov eax, [de_count]
        mov [res + 4], eax
        mov eax, [de_flags]
        mov [res + 8], eax
        cmp dword [de_bad], 0
        CHECK 5, e
        FAULT_LOOP 40
        cmp dword [de_bad], 0
        CHECK 6, e
        cmp ebx, [res]
        CHECK 7, e
        mov eax, [de_count]
        cmp eax, [res + 4]
        CHECK 8, e
        cmp eax, 96                     ; 32 on the taken path, 64 on the other
        CHECK 9, e
        mov eax, [de_flags]
        cmp eax, [res + 8]
        CHECK 10, e
        FAULT_LOOP 0, 1                 ; the same with too many exits to copy
        cmp dword [de_bad], 0
        CHECK 30, e
        cmp ebx, [res]
        CHECK 31, e
        mov eax, [de_count]
        cmp eax, [res + 4]
        CHECK 32, e
        mov eax, [de_flags]
        cmp eax, [res + 8]
        CHECK 33, e

        call tail_fn                    ; the copied tail rewritten between runs
        cmp ebx, 64 * 5
        CHECK 11, e
        cmp esi, 48
        CHECK 12, e
        mov dword [tail_imm + 2], 9
        call tail_fn
        cmp ebx, 64 * 9
        CHECK 13, e
        cmp esi, 48
        CHECK 14, e

        mov ecx, 64                     ; a copied tail ending in RET, reached
        xor ebx, ebx                    ; from two call sites in turn
        xor esi, esi
ret_l:  mov eax, ret_fn
        call eax
        add ebx, 100
        mov eax, ret_fn
        call eax
        add ebx, 1000
        dec ecx
        jnz ret_l
        cmp ebx, 64 * 1102
        CHECK 15, e
        cmp esi, 96
        CHECK 16, e

        REPORT 0x600d
        jmp $

ret_fn: test cl, 3
        je ret_s
        inc esi
ret_s:  add ebx, 1
        ret

tail_fn:
        mov ecx, 64
        xor ebx, ebx
        xor esi, esi
tail_top:
        test cl, 3
        je tail_imm
        inc esi
tail_imm:
        add ebx, strict dword 5
        dec ecx
        jnz tail_top
        ret

irq_handler:
        inc dword [irq_count]
        iret

de_handler:
        push eax
        mov eax, [esp + 4]
        cmp eax, [div_at]
        je .at
        inc dword [de_bad]
.at:    mov eax, [esp + 12]
        and eax, 0x8d5
        add [de_flags], eax
        inc dword [de_count]
        mov ebp, 1
        pop eax
        iret

align 4
irq_count: dd 0
de_count: dd 0
de_flags: dd 0
de_bad:  dd 0
div_at:  dd 0
res:     dd 0, 0, 0
FLAT_GDT
idt_desc: dw VEC * 8 + 7
          dd IDT
