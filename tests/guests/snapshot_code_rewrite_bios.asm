; A 64 KiB stand-in BIOS for snapshots and translated code: it copies a
; routine into RAM, runs it and sends its result on COM1, waits until CMOS
; byte 0x40 turns non-zero (set from the monitor), then rewrites the
; routine's immediate in RAM and runs it again. Snapshots taken in the wait
; must leave the rewrite dropping the stale translation: "A" then "B".
bits 16
org 0
ROUTINE equ 0x2000

start:  cli
        xor     ax, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7000
        push    cs
        pop     ds
        mov     si, routine
        mov     di, ROUTINE
        mov     cx, routine_end - routine
        rep movsb
        xor     ax, ax
        mov     ds, ax
        call    0x0000:ROUTINE
        call    send
.poll:  mov     al, 0x40
        out     0x70, al
        in      al, 0x71
        test    al, al
        jz      .poll
        mov     byte [ROUTINE + 1], 'B'
        call    0x0000:ROUTINE
        call    send
halt:   hlt
        jmp     halt

send:   mov     dx, 0x3f8               ; AL and a line feed on COM1
        out     dx, al
        mov     al, 10
        out     dx, al
        ret

routine:
        mov     al, 'A'
        retf
routine_end:

        times 0xfff0 - ($ - $$) db 0
reset:  jmp     0xf000:start
        times 0x10000 - ($ - $$) db 0
