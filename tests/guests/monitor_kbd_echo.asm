; A 64 KiB stand-in BIOS for the monitor's key injection: it turns on the
; keyboard controller's translation (set 1 codes, no interrupts), sends "K"
; on COM1, then copies every byte the controller offers to COM1.
bits 16
org 0

start:  cli
        call    wait_input
        mov     al, 0x60                ; write the command byte
        out     0x64, al
        call    wait_input
        mov     al, 0x40                ; translation on, interrupts off
        out     0x60, al
        mov     dx, 0x3f8
        mov     al, 'K'
        out     dx, al
echo:   in      al, 0x64
        test    al, 1
        jz      echo
        in      al, 0x60
        out     dx, al
        jmp     echo

wait_input:
        in      al, 0x64
        test    al, 2
        jnz     wait_input
        ret

        times 0xfff0 - ($ - $$) db 0
reset:  jmp     0xf000:start
        times 0x10000 - ($ - $$) db 0
