; An option ROM for the Cirrus adapter: after the VGA BIOS has run it reports
; the text the BIOSes left, the chip registers, then drives the BitBLT engine
; through the ports, the register block at 0xb8000 and the bank window, and
; reports video memory over COM1 before powering the machine off.
; Report: "TXT" + three text rows; "CLG" + CR27, SR06 after unlock, SR15;
; "BLT" + GR31 after an out-of-bounds fill; "MEM" + video bytes 0-255; "END".
; Blits: bytes 0-255 hold their offsets; a solid fill of 0x5a, 8x4 at 0
; (pitch 32); an XOR copy of it to offset 8 through the register block; a
; system-to-screen copy 5x2 at 0x80 from 16 bytes 0xa0.. written as a word,
; three dwords (the second across the line end) and a word.
bits 16
org 0

%include "option_rom.inc"
; Blit geometry through the graphics registers: width, height, pitch, dst, src.
%macro GEOM 5
        SETREG 0x3ce, 0x20, ((%1) - 1) & 0xff
        SETREG 0x3ce, 0x21, ((%1) - 1) >> 8
        SETREG 0x3ce, 0x22, ((%2) - 1) & 0xff
        SETREG 0x3ce, 0x23, ((%2) - 1) >> 8
        SETREG 0x3ce, 0x24, (%3) & 0xff
        SETREG 0x3ce, 0x25, (%3) >> 8
        SETREG 0x3ce, 0x26, (%3) & 0xff
        SETREG 0x3ce, 0x27, (%3) >> 8
        SETREG 0x3ce, 0x28, (%4) & 0xff
        SETREG 0x3ce, 0x29, ((%4) >> 8) & 0xff
        SETREG 0x3ce, 0x2a, (%4) >> 16
        SETREG 0x3ce, 0x2c, (%5) & 0xff
        SETREG 0x3ce, 0x2d, ((%5) >> 8) & 0xff
        SETREG 0x3ce, 0x2e, (%5) >> 16
%endmacro

        db 0x55, 0xaa, 2                ; two 512-byte blocks
        jmp start

start:  SEND_TEXT_ROWS

        SEND 'C'
        SEND 'L'
        SEND 'G'
        REG 0x3d4, 0x27
        SETREG 0x3c4, 0x06, 0x12
        REG 0x3c4, 0x06
        REG 0x3c4, 0x15

        ; Extended 8-bit addressing, one bank at 0.
        SETREG 0x3c4, 0x07, 0x01
        SETREG 0x3ce, 0x0b, 0x00
        SETREG 0x3ce, 0x09, 0x00
        mov ax, 0xa000
        mov es, ax
        xor di, di
.init:  mov ax, di
        mov [es:di], al
        inc di
        cmp di, 256
        jb .init

        ; Solid fill through the ports.
        GEOM 8, 4, 32, 0, 0
        SETREG 0x3ce, 0x01, 0x5a
        SETREG 0x3ce, 0x33, 0x04
        SETREG 0x3ce, 0x30, 0xc0
        SETREG 0x3ce, 0x32, 0x0d
        SETREG 0x3ce, 0x31, 0x02
        SETREG 0x3ce, 0x33, 0x00

        ; XOR copy through the register block at 0xb8000.
        SETREG 0x3c4, 0x17, 0x04
        mov ax, 0xb800
        mov es, ax
        mov dword [es:0x08], 0x00030007       ; width 8, height 4
        mov word [es:0x0c], 32                ; dst pitch
        mov word [es:0x0e], 32                ; src pitch
        mov dword [es:0x10], 8                ; dst offset
        mov dword [es:0x14], 0                ; src offset
        mov byte [es:0x18], 0x00
        mov byte [es:0x1a], 0x59
        mov byte [es:0x40], 0x02

        ; System-to-screen through bank 0.
        GEOM 5, 2, 32, 0x80, 0
        SETREG 0x3ce, 0x30, 0x04
        SETREG 0x3ce, 0x32, 0x0d
        SETREG 0x3ce, 0x31, 0x02
        mov ax, 0xa000
        mov es, ax
        mov word [es:0x4000], 0xa1a0
        mov dword [es:0x4000], 0xa5a4a3a2
        mov dword [es:0x4000], 0xa9a8a7a6
        mov dword [es:0x4000], 0xadacabaa
        mov word [es:0x4000], 0xafae

        ; Out of bounds: refused, and the engine is idle again.
        GEOM 64, 2048, 4095, 0x3f0000, 0
        SETREG 0x3ce, 0x33, 0x04
        SETREG 0x3ce, 0x30, 0xc0
        SETREG 0x3ce, 0x31, 0x02
        SETREG 0x3ce, 0x33, 0x00
        SEND 'B'
        SEND 'L'
        SEND 'T'
        REG 0x3ce, 0x31

        SEND 'M'
        SEND 'E'
        SEND 'M'
        xor si, si
.mem:   mov al, [es:si]
        SENDAL
        inc si
        cmp si, 256
        jb .mem

        REPORT_END

        times 1023 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
