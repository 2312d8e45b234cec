; An option ROM that reports every byte the keyboard controller delivers:
; with interrupts off it polls the status port and copies each byte read
; from the data port to COM1, after the marker "KBD".
bits 16
org 0
        db 0x55, 0xaa, 1                ; one 512-byte block
        jmp start
start:  cli
        mov dx, 0x3f8
        mov al, 'K'
        out dx, al
        mov al, 'B'
        out dx, al
        mov al, 'D'
        out dx, al
.poll:  in al, 0x64
        test al, 1
        jz .poll
        in al, 0x60
        mov dx, 0x3f8
        out dx, al
        jmp .poll
        times 511 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
