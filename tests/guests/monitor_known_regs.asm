; A 64 KiB stand-in BIOS that loads known values into the general registers
; and halts, for the monitor's '$' registers; "R" on COM1 just before the halt.
bits 16
org 0

start:  cli
        mov     ebx, 0xcafe0001
        mov     ecx, 0x00000003
        mov     esi, 0x0000beef
        mov     edi, 0x7fffffff
        mov     ebp, 0x00001000
        mov     esp, 0x00007c00
        mov     dx, 0x3f8
        mov     al, 'R'
        out     dx, al
        mov     eax, 0x12345678
        mov     edx, 0x80000000
halt:   hlt
        jmp     halt

        times 0xfff0 - ($ - $$) db 0
reset:  jmp     0xf000:start
        times 0x10000 - ($ - $$) db 0
