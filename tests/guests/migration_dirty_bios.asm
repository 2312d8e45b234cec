; A 64 KiB stand-in BIOS that keeps writing memory for the migration tests:
; each pass fills 0x10000-0x9ffff with the pass number, and every 256th
; pass sends the pass count on COM1 as 8 hex digits and a line feed. Its
; pages are dirty again long before a slow migration has sent them.
bits 16
org 0
%include "bios.inc"

start:  cli
        REAL_MODE_STACK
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
        SEND_HEX32_LINE
        jmp     pass

RESET_VECTOR 0xf000:start
