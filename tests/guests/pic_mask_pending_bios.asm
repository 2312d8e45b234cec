; A 64 KiB stand-in BIOS for a request masked while it is pending: 1000
; times the PIC pair is set up with only IRQ0 open, the PIT (about 4 kHz)
; brings a request into the master's IRR while interrupts are off, OCW1 then
; masks every input and STI opens the CPU for a few instructions; no
; interrupt may come, not even the spurious IRQ 7. Then IRQ0 is opened and
; must arrive. It sends "MASK", the number of interrupts taken inside the
; loop and the number of IRQ0s after it as 16-bit little-endian words, and
; "END" over COM1, and powers the machine off. Real mode; the IVT is at 0.
bits 16
org 0
%include "bios.inc"
LOOP_IRQS equ 0x500
IRQ0S     equ 0x502

start:  cli
        REAL_MODE_STACK
        mov word [LOOP_IRQS], 0
        mov word [IRQ0S], 0
        mov bx, 0x08 * 4                ; vectors 0x08-0x0f: counted as taken in the loop
.ivt:   mov word [bx], loop_irq
        mov [bx + 2], cs
        add bx, 4
        cmp bx, 0x10 * 4
        jb .ivt
        PIT_RATE 298
        mov cx, 1000
.round: PIC_INIT 0xfe, 0xff             ; ICW1 empties IRR; only IRQ0 open
.wait:  mov al, 0x0a                    ; OCW3: read IRR
        out 0x20, al
        in al, 0x20
        test al, 1
        jz .wait
        mov al, 0xff                    ; OCW1: everything masked, IRQ0 still in IRR
        out 0x21, al
        sti
        nop
        nop
        nop
        nop
        cli
        loop .round

        mov word [0x08 * 4], irq0       ; now IRQ0 opened: it must come
        mov al, 0xfe
        out 0x21, al
        sti
.idle:  hlt
        cmp word [IRQ0S], 0
        je .idle
        cli
        mov dx, 0x3f8
        SEND_TEXT 'MASK'
        mov al, [LOOP_IRQS]
        out dx, al
        mov al, [LOOP_IRQS + 1]
        out dx, al
        mov al, [IRQ0S]
        out dx, al
        mov al, [IRQ0S + 1]
        out dx, al
        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

loop_irq:                               ; DS is 0 throughout
        inc word [LOOP_IRQS]
        iret
irq0:   PIT_COUNT_IRQ IRQ0S

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
