; Near calls whose callee is translated in line with the caller: the callee's
; RET must still go where the stack says when the callee changed its return
; address; a callee rewritten by another block (before its caller's block, or
; on the second page of it) or by the calling block itself must run its new
; code; RET n, a nested call and an interrupt requested inside the callee stay
; exact. Loaded at 0x7c00, real mode; the run uses the CPU's own interrupt
; delivery.
bits 16
org 0x7c00
%include "report.inc"
IDT      equ 0x9800
IRQ_PORT equ 0x502
VEC      equ 0x40

start:  BOOT_PM32
        mov eax, irq_handler
        IDT_GATE VEC, 0x8e00
        lidt [idt_desc]

        mov ecx, 1000           ; the plain fold
        xor eax, eax
sum:    call add_ecx
        loop sum
        cmp eax, 500500
        CHECK 1, e

        mov ecx, 100            ; the callee returns past the next instruction
        xor ebx, ebx
        xor edx, edx
        mov esi, esp
skip_l: call skip3
        add ebx, byte 1
        add edx, 1
        loop skip_l
        test ebx, ebx
        CHECK 2, z
        cmp edx, 100
        CHECK 3, e
        cmp esp, esi            ; each RET popped its return address
        CHECK 12, e

        mov ecx, 100            ; the callee returns somewhere else
        xor ebx, ebx
away_l: call go_away
        add ebx, 1000           ; never reached
away_b: add ebx, 1
        loop away_l
        cmp ebx, 100
        CHECK 4, e

        mov ecx, 100            ; RET 4 after a pushed argument, a nested call
        xor ebx, ebx
        mov esi, esp
argl:   push ecx
        call take_arg
        call nest
        loop argl
        cmp esp, esi
        CHECK 5, e
        cmp ebx, 2 * 5050
        CHECK 6, e

        mov dword [far_fn + 1], 5       ; the same caller block before and
        xor ebx, ebx                    ; after its callee is rewritten
        mov ecx, 50
        call far_loop
        mov dword [far_fn + 1], 7
        mov ecx, 50
        call far_loop
        cmp ebx, 50 * 5 + 50 * 7
        CHECK 7, e

        mov ecx, 100            ; rewritten inside the calling block
        xor ebx, ebx
        call write_loop
        cmp ebx, 5050
        CHECK 8, e

        mov ecx, 100            ; an interrupt requested inside the callee
        xor eax, eax
        mov dword [irq_count], 0
        sti
irq_l:  call raise_irq
        loop irq_l
        cli
        cmp dword [irq_count], 100
        CHECK 9, e
        cmp eax, 100 * 3
        CHECK 10, e

        xor ebx, ebx            ; a callee before its caller block, rewritten
        mov edx, 1              ; before each of 12 runs (the later ones past
back_r: mov [back_fn + 1], edx  ; the writes that give the page its bitmap);
        mov ecx, 3              ; it never starts a block of its own
        mov eax, back_loop
        call eax
        inc edx
        cmp edx, 12
        jbe back_r
        cmp ebx, 3 * (12 * 13 / 2)
        CHECK 11, e

        REPORT 0x600d
        jmp $


add_ecx: add eax, ecx
        ret

skip3:  add dword [esp], 3      ; past the 3-byte add ebx, byte 1
        ret

go_away: mov dword [esp], away_b
        ret

take_arg: add ebx, [esp + 4]
        ret 4
nest:   call add_ecx_ebx
        ret
add_ecx_ebx: add ebx, ecx
        ret

raise_irq:
        push eax
        mov al, VEC
        mov dx, IRQ_PORT
        out dx, al
        pop eax
        add eax, 3
        ret

irq_handler:
        inc dword [irq_count]
        iret

; Past every callee that a caller above folds (their blocks cover the bytes
; up to it).
back_fn: mov eax, 0
        ret
back_loop:
        call back_fn
        add ebx, eax
        dec ecx
        jnz back_loop
        ret

align 4
irq_count: dd 0
gdt:    dq 0
        dq 0x00cf9a000000ffff
        dq 0x00cf92000000ffff
gdt_end:
gdt_desc: dw gdt_end - gdt - 1
          dd gdt
idt_desc: dw VEC * 8 + 7
          dd IDT

; A caller block that starts at the end of a page and calls on the next one.
        times 0x9000 - 4 - 0x7c00 - ($ - $$) db 0x90
far_loop:
        add ebx, byte 0
        nop
        call far_fn
        add ebx, eax
        dec ecx
        jnz far_loop
        ret
write_loop:
        mov [write_fn + 1], ecx
        call write_fn
        add ebx, eax
        dec ecx
        jnz write_loop
        ret
far_fn: mov eax, 0
        ret
write_fn: mov eax, 0
        ret
