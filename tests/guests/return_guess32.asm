; Near returns and indirect jumps go straight to the successor they took last
; time while EIP matches it: every other successor must still be reached (a
; second call site, a return address moved on the stack, a jump table, a
; return to another page), and a successor whose code is rewritten must run
; its new code. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
FAR_FN  equ 0x20000

start:  BOOT_PM32
        mov ecx, 100            ; one call site
        xor ebx, ebx
.a:     call bump
        add ebx, 1
        loop .a
        cmp ebx, 200
        CHECK 1, e

        mov ecx, 100            ; two call sites in turn
        xor ebx, ebx
.b:     call bump
        add ebx, 10
        call bump
        add ebx, 100
        loop .b
        cmp ebx, 100 * 112
        CHECK 2, e

        mov ecx, 100            ; every odd count returns past the first add
        xor ebx, ebx
.c:     mov edx, ecx
        and edx, 1
        call skip
        add ebx, byte 1
        add ebx, 1000
        loop .c
        cmp ebx, 50 + 100 * 1000
        CHECK 3, e

        mov ecx, 100            ; jt1 while ECX >= 64, then jt0
        xor ebx, ebx
d_loop: mov eax, ecx
        shr eax, 6
        jmp [table + eax * 4]
jt0:    add ebx, 1
        jmp d_next
jt1:    add ebx, 5
d_next: loop d_loop
        cmp ebx, 37 * 5 + 63
        CHECK 4, e

        xor ebp, ebp            ; the return's successor rewritten
        mov ecx, 50
e_loop: call nothing
patched: mov eax, 1
        loop e_loop
        test ebp, ebp
        jnz e_done
        inc ebp
        mov dword [patched + 1], 1000
        mov ecx, 1
        jmp e_loop
e_done: cmp eax, 1000
        CHECK 5, e

        mov byte [FAR_FN], 0xc3 ; a return from another page
        mov ecx, 50
        xor ebx, ebx
.f:     mov eax, FAR_FN
        call eax
        add ebx, 3
        loop .f
        cmp ebx, 150
        CHECK 6, e
        REPORT 0x600D
        jmp $

bump:   inc ebx
        ret
skip:   lea edx, [edx + edx * 2]
        add [esp], edx
        ret
nothing:
        ret
align 4
table:  dd jt0, jt1

FLAT_GDT
