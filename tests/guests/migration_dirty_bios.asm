; A 64 KiB stand-in BIOS that keeps writing memory for the migration tests:
; each pass fills 0x10000-0x9ffff with the pass number, and every 256th
; pass sends the pass count on COM1 as 8 hex digits and a line feed. Its
; pages are dirty again long before a slow migration has sent them.
bits 16
org 0

start:  cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     dword [0x1000], 0
        cld
pass:   inc     dword [0x1000]
        mov     eax, [0x1000]
        mov     bx, 0x1000
fill:   mov     es, bx
        xor     di, di
        mov     cx, 0x4000
        rep     stosd
        add     bx, 0x1000
        cmp     bx, 0xa000
        jb      fill
        test    eax, 0xff
        jnz     pass
        mov     ebx, eax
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
        jmp     pass

        times 0xfff0 - ($ - $$) db 0
reset:  jmp     0xf000:start
        times 0x10000 - ($ - $$) db 0
