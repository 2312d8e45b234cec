; An option ROM for the VNC mode-change and copy test: it sends "ROM" on
; COM1 and waits for a byte from the keyboard controller; then it sets the
; Cirrus 640x480x8 mode, draws stripes into the first bank and sends "DRW";
; after a second byte the BitBLT engine copies the 64x32 pixels at (0, 0)
; to (320, 200) on the screen, and "BLT" follows.
bits 16
org 0
        db 0x55, 0xaa, 1                ; one 512-byte block
        jmp start

%macro GR 2                             ; graphics controller register %1 = %2
        mov dx, 0x3ce
        mov al, %1
        out dx, al
        inc dx
        mov al, %2
        out dx, al
%endmacro
%macro SEND 1
        mov dx, 0x3f8
        mov al, %1
        out dx, al
%endmacro

start:  cli
        SEND 'R'
        SEND 'O'
        SEND 'M'
        call wait_key
        mov ax, 0x4f02
        mov bx, 0x0101                  ; 640x480, 256 colours, banked
        int 0x10
        mov dx, 0x3c4                   ; unlock the extended registers
        mov ax, 0x1206
        out dx, ax
        mov ax, 0xa000
        mov es, ax
        xor di, di
        xor cx, cx
.draw:  mov ax, di
        shr ax, 3
        xor al, ah                      ; stripes that differ row by row
        stosb
        loop .draw
        SEND 'D'
        SEND 'R'
        SEND 'W'
        call wait_key

        GR 0x20, 63                     ; width - 1, bytes
        GR 0x21, 0
        GR 0x22, 31                     ; height - 1
        GR 0x23, 0
        GR 0x24, 0x80                   ; destination pitch 640
        GR 0x25, 0x02
        GR 0x26, 0x80                   ; source pitch 640
        GR 0x27, 0x02
        GR 0x28, 0x40                   ; destination 200 * 640 + 320
        GR 0x29, 0xf5
        GR 0x2a, 0x01
        GR 0x2c, 0                      ; source 0
        GR 0x2d, 0
        GR 0x2e, 0
        GR 0x30, 0                      ; forward, screen to screen
        GR 0x32, 0x0d                   ; source copy
        GR 0x31, 0x02                   ; start
        SEND 'B'
        SEND 'L'
        SEND 'T'
.halt:  hlt
        jmp .halt

wait_key:
        in al, 0x64
        test al, 1
        jz wait_key
        in al, 0x60
        ret
        times 511 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
