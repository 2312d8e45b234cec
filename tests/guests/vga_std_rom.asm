; An option ROM for the standard VGA: after the VGA BIOS has run, it sets
; modes through INT 10h and reports over COM1 what the adapter's registers,
; window, DAC and planes then hold, and powers the machine off.
; Report: "TXT" and the characters of the first three text rows, "VGA", mode 13h: misc, seq 4, gfx 5, crtc 0x13, crtc 1, a window
; byte read back, three DAC bytes read back, the VBE id (low, high); mode 3:
; crtc 9, a text cell read back (2 bytes); mode 12h: planes 0, 1 and 3 after
; a write-mode-2 write of colour 9, the read-mode-1 compare with 9; "END".
; The test fixes the checksum byte at the end.
bits 16
org 0

%include "option_rom.inc"

        db 0x55, 0xaa, 1                ; one 512-byte block
        jmp start

start:  SEND_TEXT_ROWS
        mov ax, 0x0013
        int 0x10
        SEND 'V'
        SEND 'G'
        SEND 'A'
        mov dx, 0x3cc
        in al, dx
        SENDAL
        REG 0x3c4, 4
        REG 0x3ce, 5
        REG 0x3d4, 0x13
        REG 0x3d4, 0x01
        mov ax, 0xa000
        mov es, ax
        mov byte [es:5], 0x5a
        mov al, [es:5]
        SENDAL
        mov dx, 0x3c8
        mov al, 7
        out dx, al
        inc dx
        mov al, 0x11
        out dx, al
        mov al, 0x22
        out dx, al
        mov al, 0x33
        out dx, al
        mov dx, 0x3c7
        mov al, 7
        out dx, al
        mov dx, 0x3c9
        in al, dx
        mov bl, al
        in al, dx
        mov bh, al
        in al, dx
        mov cl, al
        mov al, bl
        SENDAL
        mov al, bh
        SENDAL
        mov al, cl
        SENDAL
        mov dx, 0x1ce
        xor ax, ax
        out dx, ax
        inc dx
        in ax, dx
        mov bx, ax
        mov al, bl
        SENDAL
        mov al, bh
        SENDAL

        mov ax, 0x0003
        int 0x10
        REG 0x3d4, 0x09
        mov ax, 0xb800
        mov es, ax
        mov word [es:0], 0x1f41
        mov bx, [es:0]
        mov al, bl
        SENDAL
        mov al, bh
        SENDAL

        mov ax, 0x0012
        int 0x10
        mov ax, 0xa000
        mov es, ax
        SETREG 0x3ce, 5, 2              ; write mode 2
        mov byte [es:0], 9
        SETREG 0x3ce, 5, 0              ; read mode 0
        SETREG 0x3ce, 4, 0
        mov al, [es:0]
        SENDAL
        SETREG 0x3ce, 4, 1
        mov al, [es:0]
        SENDAL
        SETREG 0x3ce, 4, 3
        mov al, [es:0]
        SENDAL
        SETREG 0x3ce, 5, 0x08           ; read mode 1
        SETREG 0x3ce, 2, 9
        SETREG 0x3ce, 7, 0x0f
        mov al, [es:0]
        SENDAL

        REPORT_END

        times 511 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
