; A 64 KiB stand-in BIOS for the timer rates through the PIC pair: the PIT
; (channel 0, mode 2, divisor 1193: about 1 kHz) on IRQ0 and the RTC's
; periodic interrupt (rate 6: 1024 Hz) on IRQ8. Once 250 PIT interrupts
; have come it sends "RATE", the PIT and RTC counts as 16-bit little-endian
; words and "END" over COM1, and powers the machine off through the
; firmware's shutdown port. Real mode throughout; the IVT is at 0.
bits 16
org 0
PIT_COUNT equ 0x500
RTC_COUNT equ 0x502

%macro SEND 1
        mov al, %1
        out dx, al
%endmacro

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        mov word [PIT_COUNT], 0
        mov word [RTC_COUNT], 0
        mov word [0x08 * 4], pit_irq
        mov [0x08 * 4 + 2], cs
        mov word [0x70 * 4], rtc_irq
        mov [0x70 * 4 + 2], cs
        mov al, 0x11                    ; both PICs: edge, cascade, ICW4
        out 0x20, al
        out 0xa0, al
        mov al, 0x08
        out 0x21, al
        mov al, 0x70
        out 0xa1, al
        mov al, 0x04
        out 0x21, al
        mov al, 0x02
        out 0xa1, al
        mov al, 0x01
        out 0x21, al
        out 0xa1, al
        mov al, 0xfa                    ; IRQ0 and the cascade
        out 0x21, al
        mov al, 0xfe                    ; IRQ8
        out 0xa1, al
        mov al, 0x34                    ; PIT channel 0, mode 2
        out 0x43, al
        mov al, 1193 & 0xff
        out 0x40, al
        mov al, 1193 >> 8
        out 0x40, al
        mov al, 0x0a                    ; RTC A: 32768 Hz base, rate 6
        out 0x70, al
        mov al, 0x26
        out 0x71, al
        mov al, 0x0b                    ; RTC B: periodic interrupt on
        out 0x70, al
        in al, 0x71
        or al, 0x40
        mov ah, al
        mov al, 0x0b
        out 0x70, al
        mov al, ah
        out 0x71, al
        mov al, 0x0c                    ; nothing left over from before
        out 0x70, al
        in al, 0x71
        sti
.wait:  hlt
        cmp word [PIT_COUNT], 250
        jb .wait
        cli
        mov dx, 0x3f8
        SEND 'R'
        SEND 'A'
        SEND 'T'
        SEND 'E'
        mov al, [PIT_COUNT]
        out dx, al
        mov al, [PIT_COUNT + 1]
        out dx, al
        mov al, [RTC_COUNT]
        out dx, al
        mov al, [RTC_COUNT + 1]
        out dx, al
        SEND 'E'
        SEND 'N'
        SEND 'D'
        mov dx, 0x8900
        SEND 'S'
        SEND 'h'
        SEND 'u'
        SEND 't'
        SEND 'd'
        SEND 'o'
        SEND 'w'
        SEND 'n'
halt:   hlt
        jmp halt

pit_irq:
        push ax
        inc word [PIT_COUNT]
        mov al, 0x20
        out 0x20, al
        pop ax
        iret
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

        times 0xfff0 - ($ - $$) db 0
reset:  jmp start                       ; EIP 0xfff0, CS base 0xffff0000
        times 0x10000 - ($ - $$) db 0
