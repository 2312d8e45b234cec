; A Multiboot kernel in ELF form for -kernel that detects an AdLib at 0x388
; the way games do and reports on COM1 "status=XX timer=XX alias=XX" (expect
; 00, C0, C0), then keys a sine on channel 0 (multiple 1, F-number 0x244,
; block 4: 440 Hz) for about half a second timed by PIT channel 2 with the
; speaker off, keys it off, lets it ring out and powers the machine off.
bits 32
LOAD_ADDR equ 0x100000
org LOAD_ADDR
%include "multiboot.inc"

        MULTIBOOT_ELF image_end - elf_header, 5

; opl: register AH = value AL.
opl:
        push eax
        push edx
        mov dx, 0x388
        xchg al, ah
        out dx, al
        inc dx
        xchg al, ah
        out dx, al
        pop edx
        pop eax
        ret

        COM1_OUTPUT

; hex2: AL as two hexadecimal digits.
hex2:
        push eax
        push eax
        shr al, 4
        call .digit
        pop eax
        and al, 15
        call .digit
        pop eax
        ret
.digit: add al, '0'
        cmp al, '9'
        jbe .out
        add al, 7
.out:   call putc
        ret

; wait_edges: ECX rising edges of PIT channel 2's output (port 0x61 bit 5).
wait_edges:
.edge:  in al, 0x61
        test al, 0x20
        jnz .edge
.high:  in al, 0x61
        test al, 0x20
        jz .high
        loop .edge
        ret

start:
        mov esp, stack_top
        mov ax, 0x0460                      ; reset both timers
        call opl
        mov ax, 0x0480                      ; reset the IRQ
        call opl
        mov dx, 0x388
        in al, dx
        and al, 0xe0
        mov bl, al
        mov ax, 0x02ff                      ; timer 1 at 0xff
        call opl
        mov ax, 0x0421                      ; start timer 1
        call opl
        mov dx, 0x388
        in al, dx
        and al, 0xe0
        mov bh, al
        mov dx, 0x38a
        in al, dx
        and al, 0xe0
        mov cl, al
        mov ax, 0x0460
        call opl
        mov ax, 0x0480
        call opl
        mov esi, status_text
        call puts
        mov al, bl
        call hex2
        mov esi, timer_text
        call puts
        mov al, bh
        call hex2
        mov esi, alias_text
        call puts
        mov al, cl
        call hex2
        mov al, 10
        call putc

        mov esi, patch
.reg:   lodsw
        test ax, ax
        jz .keyed
        call opl
        jmp .reg
.keyed:
        mov al, 0xb6                        ; PIT channel 2: 440 Hz square wave
        out 0x43, al
        mov al, 2711 & 0xff
        out 0x42, al
        mov al, 2711 >> 8
        out 0x42, al
        mov al, 1                           ; gate on, speaker data off
        out 0x61, al
        mov ecx, 220
        call wait_edges
        mov ax, 0xb012                      ; key off, block 4, F-number 0x244
        call opl
        mov ecx, 88
        call wait_edges

        POWER_OFF

; register, value pairs (value in the low byte), ending with zero.
patch:  dw 0x2021, 0x2321                   ; multiple 1, sustain
        dw 0x403f, 0x4300                   ; operator 1 silent, operator 2 loud
        dw 0x60f0, 0x63b0                   ; attack rate 11: a short rise
        dw 0x800f, 0x8307                   ; full sustain, release 7: a decay
        dw 0xc000                           ; FM, no feedback
        dw 0xa044                           ; F-number low byte
        dw 0xb032                           ; key on, block 4, F-number high bits
        dw 0

status_text:    db "status=", 0
timer_text:     db " timer=", 0
alias_text:     db " alias=", 0

        KERNEL_STACK
image_end:
