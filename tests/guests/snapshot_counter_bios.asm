; A 64 KiB stand-in BIOS for the snapshot tests: it counts the dword at
; 0x1000 up from 0 and sends each new value on COM1 as 8 hex digits and a
; line feed, with a pause between lines. A restored RAM and CPU go on from
; the saved count; a fresh start begins again at 00000001.
bits 16
org 0
%include "bios.inc"

start:  cli
        REAL_MODE_STACK
        mov     dword [0x1000], 0
next:   inc     dword [0x1000]
        mov     ebx, [0x1000]
        SEND_HEX32_LINE
        mov     ecx, 0x400000
pause:  dec     ecx
        jnz     pause
        jmp     next

RESET_VECTOR 0xf000:start
