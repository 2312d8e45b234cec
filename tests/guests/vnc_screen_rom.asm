; An option ROM for the VNC tests: it draws a fixed picture in mode 13h
; (no text cursor to blink), sends "SCR" on COM1, turns on the PS/2 mouse
; and then copies every byte of the keyboard controller to COM1 behind a
; tag: 'k' for a keyboard byte, 'm' for a mouse byte.
bits 16
org 0
        db 0x55, 0xaa, 1                ; one 512-byte block
        jmp start
start:  cli
        mov ax, 0x0013
        int 0x10
        mov ax, 0xa000
        mov es, ax
        xor di, di
        xor bx, bx                      ; y
.row:   xor cx, cx                      ; x
.pixel: mov ax, cx
        xor ax, bx
        and al, 0x3f
        mov dx, bx
        shr dx, 6
        shl dl, 6
        or al, dl                       ; bands of 64 colours with a xor weave
        cmp bx, 100
        jb .store
        cmp cx, 160
        jb .store
        mov al, 15                      ; a flat quarter: one-colour tiles
.store: stosb
        inc cx
        cmp cx, 320
        jb .pixel
        inc bx
        cmp bx, 200
        jb .row

        mov dx, 0x3f8
        mov al, 'S'
        out dx, al
        mov al, 'C'
        out dx, al
        mov al, 'R'
        out dx, al

        mov al, 0xa8                    ; enable the auxiliary port
        call ctl_cmd
        mov al, 0xd4                    ; next data byte to the mouse
        call ctl_cmd
        mov al, 0xf4                    ; enable reporting
        call wait_in
        out 0x60, al

.poll:  in al, 0x64
        test al, 1
        jz .poll
        mov ah, 'k'
        test al, 0x20
        jz .tag
        mov ah, 'm'
.tag:   in al, 0x60
        mov dx, 0x3f8
        xchg al, ah
        out dx, al
        xchg al, ah
        out dx, al
        jmp .poll

ctl_cmd:
        call wait_in
        out 0x64, al
        ret
wait_in:                                ; until the controller takes input
        push ax
.busy:  in al, 0x64
        test al, 2
        jnz .busy
        pop ax
        ret
        times 511 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
