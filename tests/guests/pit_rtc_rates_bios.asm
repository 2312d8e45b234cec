; A 64 KiB stand-in BIOS for the timer rates through the PIC pair: the PIT
; (channel 0, mode 2, divisor 1193: about 1 kHz) on IRQ0 and the RTC's
; periodic interrupt (rate 6: 1024 Hz) on IRQ8. Once 250 PIT interrupts
; have come it sends "RATE", the PIT and RTC counts as 16-bit little-endian
; words and "END" over COM1, and powers the machine off through the
; firmware's shutdown port. Real mode throughout; the IVT is at 0.
bits 16
org 0
%include "bios.inc"
PIT_COUNT equ 0x500
RTC_COUNT equ 0x502

start:  cli
        REAL_MODE_STACK
        mov word [PIT_COUNT], 0
        mov word [RTC_COUNT], 0
        mov word [0x08 * 4], pit_irq
        mov [0x08 * 4 + 2], cs
        mov word [0x70 * 4], rtc_irq
        mov [0x70 * 4 + 2], cs
        PIC_INIT 0xfa, 0xfe             ; IRQ0 and the cascade; IRQ8
        PIT_RATE 1193                   ; about 1 kHz
        RTC_PERIODIC_1024
        sti
.wait:  hlt
        cmp word [PIT_COUNT], 250
        jb .wait
        cli
        mov dx, 0x3f8
        SEND_TEXT 'RATE'
        mov al, [PIT_COUNT]
        out dx, al
        mov al, [PIT_COUNT + 1]
        out dx, al
        mov al, [RTC_COUNT]
        out dx, al
        mov al, [RTC_COUNT + 1]
        out dx, al
        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

pit_irq: PIT_COUNT_IRQ PIT_COUNT
rtc_irq:
        push ax
        mov al, 0x0c                    ; reading C acknowledges the RTC
        out 0x70, al
        in al, 0x71
        inc word [RTC_COUNT]
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        pop ax
        iret

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
