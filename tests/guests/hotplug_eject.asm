; A 64 KiB stand-in BIOS for PCI hot-plug: with GPE enable bit 1 set it
; waits for GPE status bit 1, reports the slot bitmaps of 0xae00 and 0xae04
; on COM1 ("U" and "D", eight hex digits each), then "I" and the slave PIC's
; request bit for IRQ 9 (the SCI), clears the status and waits again. When a
; slot is reported down it ejects it at 0xae08 and sends "E". "R" comes first.
bits 16
org 0
%include "bios.inc"

start:  cli
        xor     ax, ax                  ; the stack in RAM
        mov     ss, ax
        mov     sp, 0x7c00
        ; Both PICs initialised with every line masked: requests latch in IRR.
        PIC_INIT 0xff, 0xff
        mov     al, 0x0a                ; OCW3: reads of 0xa0 give IRR
        out     0xa0, al
        mov     dx, 0xafe2              ; GPE enable bit 1
        mov     al, 0x02
        out     dx, al
        mov     al, 'R'
        call    putc

poll:   mov     dx, 0xafe0
        in      al, dx
        test    al, 0x02
        jz      poll
        mov     al, 'U'
        call    putc
        mov     dx, 0xae00
        in      eax, dx
        call    hex32
        mov     al, 'D'
        call    putc
        mov     dx, 0xae04
        in      eax, dx
        mov     ebx, eax
        call    hex32
        mov     al, 'I'
        call    putc
        in      al, 0xa0
        shr     al, 1
        and     al, 1
        add     al, '0'
        call    putc
        mov     dx, 0xafe0              ; status bits clear by writing 1
        mov     al, 0x02
        out     dx, al
        test    ebx, ebx
        jz      poll
        mov     eax, ebx
        mov     dx, 0xae08
        out     dx, eax
        mov     al, 'E'
        call    putc
        jmp     poll

putc:   push    dx
        mov     dx, 0x3f8
        out     dx, al
        pop     dx
        ret

hex32:  mov     cx, 8
.digit: rol     eax, 4
        push    eax
        and     al, 0x0f
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 7
.out:   call    putc
        pop     eax
        loop    .digit
        ret

RESET_VECTOR 0xf000:start
