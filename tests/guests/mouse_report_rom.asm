; An option ROM that turns the PS/2 mouse into a wheel mouse (sample rates
; 200, 100, 80), enables its reports and copies every byte the keyboard
; controller then delivers to COM1, after the marker "MOU".
bits 16
org 0
        db 0x55, 0xaa, 1                ; one 512-byte block
        jmp start
start:  cli
        push cs
        pop ds
        mov al, 0xa8                    ; aux port on
        call ctl
        mov si, mouse_cmds
.cmd:   cmp si, mouse_cmds_end
        je .go
        lodsb
        push ax
        mov al, 0xd4                    ; next data byte to the mouse
        call ctl
        pop ax
        call put
        call get                        ; its acknowledgement
        jmp .cmd
.go:    mov dx, 0x3f8
        mov al, 'M'
        out dx, al
        mov al, 'O'
        out dx, al
        mov al, 'U'
        out dx, al
.relay: call get
        mov dx, 0x3f8
        out dx, al
        jmp .relay

ctl:    mov ah, al                      ; a controller command once input is free
.w:     in al, 0x64
        test al, 2
        jnz .w
        mov al, ah
        out 0x64, al
        ret
put:    mov ah, al                      ; a data byte once input is free
.w:     in al, 0x64
        test al, 2
        jnz .w
        mov al, ah
        out 0x60, al
        ret
get:    in al, 0x64                     ; the next output byte
        test al, 1
        jz get
        in al, 0x60
        ret

mouse_cmds:
        db 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf4
mouse_cmds_end:
        times 511 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
