; A 64 KiB stand-in BIOS that rewrites code reached through returns and
; indirect jumps, after that code has run often enough to sit in the block
; caches. Its code runs from RAM (copied to 0x1000:same offsets, pages at
; 0x11000 and 0x12000). Each case runs the code before and after the
; rewrite and sends the byte it produced: "SMC", then 11 22 (a call target
; on another page, rewritten from the first), 33 44 (a jump target on the
; writer's page), 55 66 (the return site, rewritten by the callee on
; another page), 77 88 (the next instruction of the writing block), "END".
bits 16
org 0
%include "bios.inc"
ROUNDS equ 50

start:  cli
        REAL_MODE_STACK
        mov ax, 0x1000
        mov es, ax
        mov si, ram_start
        mov di, si
        mov cx, ram_end - ram_start
        cld
        cs rep movsb
        jmp 0x1000:ram_start

        times 0x1000 - ($ - $$) db 0
ram_start:                              ; page 0x11000
        mov ax, 0x1000
        mov ds, ax
        mov dx, 0x3f8
        SEND_TEXT 'SMC'

        call run_b                      ; another page
        out dx, al
        mov byte [target_b + 1], 0x22
        call run_b
        out dx, al

        call run_a                      ; the same page
        out dx, al
        mov byte [target_a + 1], 0x44
        call run_a
        out dx, al

        mov cx, ROUNDS                  ; the return site
.c:     call run_c
        loop .c
        out dx, al
        mov byte [armed], 1
        call run_c
        out dx, al

        mov bl, 0x77                    ; the same block
        call run_d
        out dx, al
        mov bl, 0x88
        call run_d
        out dx, al

        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

run_b:  mov cx, ROUNDS
.l:     mov bx, target_b
        call bx
        loop .l
        ret

run_a:  mov cx, ROUNDS
again_a:
        mov bx, target_a
        jmp bx
back_a: loop again_a
        ret
target_a:
        mov al, 0x33
        jmp back_a

run_c:  mov bx, target_c
        call bx
ret_site:
        mov al, 0x55
        ret

run_d:  mov [.imm + 1], bl
.imm:   mov al, 0
        ret

armed:  db 0

        times 0x2000 - ($ - $$) db 0
target_b:                               ; page 0x12000
        mov al, 0x11
        ret
target_c:
        cmp byte [armed], 0
        je .r
        mov byte [ret_site + 1], 0x66
.r:     ret
ram_end:

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
