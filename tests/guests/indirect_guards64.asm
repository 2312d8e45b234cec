; Long mode (vexa-pc64): returns, indirect jumps and indirect calls whose
; successor changes from run to run. Each chained block end must check the
; whole EIP it just stored: a successor with the same low half in the upper
; copy of the code (mapped again 4 GiB up), or one elsewhere, is never taken
; for the last one; a CALL through the stack top reads it where the PUSH
; before it wrote. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "long64.inc"
HIGH    equ 0x100000000         ; PDPT entry 4: the same 1 GiB again

start:  BOOT_LONG64 0x100, PDPT + 32, PD | 7

        mov ecx, 100            ; a RET and a JMP reg to one site, alternately
        xor ebx, ebx            ; in either copy
        mov rdi, plain          ; called through a register: never folded
        mov rsi, HIGH
ret_l:  mov rax, site
        test cl, 1
        jz .low
        add rax, rsi
.low:   jmp rax
site:   call rdi
        lea rax, [rel $]
        shr rax, 32
        add rbx, rax
        mov rax, ret_next       ; back to the lower copy
        jmp rax
ret_next:
        loop ret_l
        cmp rbx, 50
        CHECK 1, e

        mov ecx, 100            ; a CALL through memory to either of two callees
        xor ebx, ebx
call_l: mov eax, ecx
        and eax, 1
        call [callees + rax * 8]
        loop call_l
        cmp rbx, 50 * 1 + 50 * 3
        CHECK 2, e

        mov ecx, 100            ; one RET to two sites, low halves apart
        xor ebx, ebx
two_l:  test cl, 1
        jz .even
        call rdi
        add rbx, 1
        jmp .next
.even:  call rdi
        add rbx, 3
.next:  loop two_l
        cmp rbx, 50 * 1 + 50 * 3
        CHECK 3, e

        xor ebx, ebx            ; a CALL through the stack top a PUSH just wrote
        mov rax, three
        push rax
        call [rsp]
        pop rax
        cmp rbx, 3
        CHECK 4, e

        REPORT 0x600d
        jmp $

plain:  ret
one:    add rbx, 1
        ret
three:  add rbx, 3
        ret

align 8
callees: dq one, three
LONG_GDT
