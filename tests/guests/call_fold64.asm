; Long mode (vexa-pc64): near calls whose callee is translated in line with
; the caller. The callee's RET must go where the stack says when the callee
; changed its return address, also in the upper half only (the code is mapped
; again 4 GiB up); RET n, a nested call, a 16-bit RET, a callee rewritten by
; the calling block, one before its caller's block rewritten by another
; block, and an interrupt requested inside the callee stay exact. Loaded at
; 0x7c00.
bits 16
org 0x7c00
%include "long64.inc"
HIGH     equ 0x100000000        ; PDPT entry 4: the same 1 GiB again
IDT      equ 0x9800
IRQ_PORT equ 0x502
VEC      equ 0x40

start:  BOOT_LONG64 0x100, PDPT + 32, PD | 7
        IDT64_GATE VEC, irq_handler
        lidt [idt_desc]

        mov ecx, 1000           ; the plain fold
        xor eax, eax
sum:    call add_rcx
        loop sum
        cmp rax, 500500
        CHECK 1, e

        mov ecx, 100            ; the callee returns past the next instruction
        xor ebx, ebx
        xor edx, edx
        mov rsi, rsp
skip_l: call skip4
        add rbx, byte 1         ; 4 bytes
        add rdx, 1
        loop skip_l
        test rbx, rbx
        CHECK 2, z
        cmp rdx, 100
        CHECK 3, e
        cmp rsp, rsi            ; each RET popped its return address
        CHECK 14, e

        mov ecx, 50             ; the callee moves its return address 4 GiB up:
        xor ebx, ebx            ; the same low half, the upper copy of the code
high_l: call go_high
        lea rax, [rel $]
        shr rax, 32
        add rbx, rax
        mov rax, high_back      ; back down
        jmp rax
high_back:
        loop high_l
        cmp rbx, 50
        CHECK 4, e

        mov ecx, 50             ; and from the upper copy back down
        xor ebx, ebx
        mov rax, down_l + HIGH
        jmp rax
down_l: call go_low
        lea rax, [rel $]
        shr rax, 32
        add rbx, rax
        mov rax, down_back + HIGH
        jmp rax
down_back:
        loop down_l
        mov rax, down_done
        jmp rax
down_done:
        test rbx, rbx
        CHECK 5, z

        mov ecx, 100            ; RET 8 after a pushed argument, a nested call
        xor ebx, ebx
        mov rsi, rsp
argl:   push rcx
        call take_arg
        call nest
        loop argl
        cmp rsp, rsi
        CHECK 6, e
        cmp rbx, 2 * 5050
        CHECK 7, e

        mov ecx, 100            ; a 16-bit RET pops two bytes of the eight
        xor ebx, ebx
        mov rsi, rsp
o16_l:  call ret16
        add rbx, 1              ; never reached
o16_b:  add rsp, 6
        loop o16_l
        cmp rsp, rsi
        CHECK 8, e
        test rbx, rbx
        CHECK 9, z

        mov ecx, 100            ; rewritten inside the calling block
        xor ebx, ebx
        call write_loop
        cmp rbx, 5050
        CHECK 10, e

        mov ecx, 100            ; an interrupt requested inside the callee
        xor eax, eax
        mov dword [irq_count], 0
        sti
irq_l:  call raise_irq
        loop irq_l
        cli
        cmp dword [irq_count], 100
        CHECK 11, e
        cmp rax, 100 * 3
        CHECK 12, e

        xor ebx, ebx            ; a callee before its caller block, rewritten
        mov edx, 1              ; before each of 12 runs
back_r: mov [back_fn + 1], edx
        mov ecx, 3
        mov rax, back_loop
        call rax
        inc edx
        cmp edx, 12
        jbe back_r
        cmp rbx, 3 * (12 * 13 / 2)
        CHECK 13, e

        REPORT 0x600d
        jmp $


add_rcx: add rax, rcx
        ret

skip4:  add qword [rsp], 4
        ret

go_high: add dword [rsp + 4], 1
        ret
go_low: sub dword [rsp + 4], 1
        ret

take_arg: add rbx, [rsp + 8]
        ret 8
nest:   call add_rcx_rbx
        ret
add_rcx_rbx: add rbx, rcx
        ret

ret16:  mov word [rsp], o16_b
        o16 ret

raise_irq:
        push rax
        mov al, VEC
        mov dx, IRQ_PORT
        out dx, al
        pop rax
        add rax, 3
        ret

irq_handler:
        inc dword [irq_count]
        iretq

write_loop:
        mov [write_fn + 1], ecx
        call write_fn
        add rbx, rax
        dec ecx
        jnz write_loop
        ret
write_fn: mov eax, 0
        ret

; Past every callee that a caller above folds.
back_fn: mov eax, 0
        ret
back_loop:
        call back_fn
        add rbx, rax
        dec ecx
        jnz back_loop
        ret

align 4
irq_count: dd 0
LONG_GDT
idt_desc: dw VEC * 16 + 15
          dq IDT
