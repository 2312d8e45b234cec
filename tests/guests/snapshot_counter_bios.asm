; A 64 KiB stand-in BIOS for the snapshot tests: it counts the dword at
; 0x1000 up from 0 and sends each new value on COM1 as 8 hex digits and a
; line feed, with a pause between lines. A restored RAM and CPU go on from
; the saved count; a fresh start begins again at 00000001.
bits 16
org 0

start:  cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     dword [0x1000], 0
next:   inc     dword [0x1000]
        mov     ebx, [0x1000]
        mov     dx, 0x3f8
        mov     cx, 8
digit:  rol     ebx, 4
        mov     al, bl
        and     al, 0x0f
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'a' - '0' - 10
.out:   out     dx, al
        loop    digit
        mov     al, 10
        out     dx, al
        mov     ecx, 0x400000
pause:  dec     ecx
        jnz     pause
        jmp     next

        times 0xfff0 - ($ - $$) db 0
reset:  jmp     0xf000:start
        times 0x10000 - ($ - $$) db 0
