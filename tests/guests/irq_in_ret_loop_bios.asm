; A 64 KiB stand-in BIOS that spins in a loop whose blocks never end in a
; chainable jump of their own: returns, indirect jumps and calls, a far jump
; and direct jumps onto another page. The PIT (about 1 kHz) must still get
; through: after 200 interrupts it sends "SPIN", the interrupt count and the
; low byte of the rounds run (both 16-bit little-endian) and "END" over
; COM1, and powers off.
bits 16
org 0
%include "bios.inc"
COUNT equ 0x500
ROUNDS equ 0x502
TABLE equ 0x510

start:  cli
        REAL_MODE_STACK
        mov word [COUNT], 0
        mov word [ROUNDS], 0
        mov word [0x08 * 4], pit_irq
        mov [0x08 * 4 + 2], cs
        mov word [TABLE], spin_b
        mov word [TABLE + 2], sub_c
        PIC_INIT 0xfe, 0xff             ; IRQ0 only
        PIT_RATE 1193
        sti
spin:   call sub_a
        jmp [TABLE]                     ; through memory
spin_b: mov bx, spin_c
        jmp bx                          ; through a register
spin_c: call [TABLE + 2]
        push word spin_d
        ret                             ; to a pushed address
spin_d: jmp 0xf000:spin_e               ; far, same mode
spin_e: jmp other_page
back:   inc word [ROUNDS]
        cmp word [COUNT], 200
        jae done
        mov bx, spin
        jmp bx

done:   cli
        mov dx, 0x3f8
        SEND_TEXT 'SPIN'
        mov al, [COUNT]
        out dx, al
        mov al, [COUNT + 1]
        out dx, al
        mov al, [ROUNDS]
        out dx, al
        mov al, [ROUNDS + 1]
        out dx, al
        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

sub_a:  add ax, 3
        ret
sub_c:  xor ax, 0x55
        ret

pit_irq: PIT_COUNT_IRQ COUNT

        times 0x3000 - ($ - $$) db 0
other_page:
        jmp back                        ; direct, onto the first page

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
