; A 64 KiB stand-in BIOS that spins in a loop whose blocks all end in a
; conditional jump with both exits chained: forward and backward, taken and
; not taken. The PIT (about 1 kHz) must still get through: after 200
; interrupts it sends "JCC" and, one hex line each, the rounds run, the odd
; rounds and the odd rounds with bit 1 set, then "END"
; over COM1, and powers off.
bits 16
org 0
%include "bios.inc"
COUNT equ 0x500

start:  cli
        REAL_MODE_STACK
        mov word [COUNT], 0
        mov word [0x08 * 4], pit_irq
        mov [0x08 * 4 + 2], cs
        xor esi, esi
        xor edi, edi
        xor ebp, ebp
        PIC_INIT 0xfe, 0xff             ; IRQ0 only
        PIT_RATE 1193
        sti
spin:   inc esi
        test si, 1
        jnz odd                         ; forward: both halves of the time
even:   test si, 2
        jnz spin                        ; backward, its fall-through stays in the loop
        cmp word [COUNT], 200
        jb spin                         ; backward, mostly taken
        jmp done
odd:    inc ebp
        test si, 2
        jz skip                         ; forward, its target stays in the loop
        inc edi
skip:   cmp word [COUNT], 200
        jb spin
        jmp done

done:   cli
        mov dx, 0x3f8
        SEND_TEXT 'JCC'
        mov ebx, esi
        SEND_HEX32_LINE
        mov ebx, ebp
        SEND_HEX32_LINE
        mov ebx, edi
        SEND_HEX32_LINE
        mov dx, 0x3f8
        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

pit_irq: PIT_COUNT_IRQ COUNT

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
