; A 64 KiB stand-in BIOS for snapshots of a disk: each round reads sector 0
; of the first IDE disk (PIO), writes it back with its first byte one up,
; sends the byte it read on COM1 as two hex digits and a line feed, then
; waits until CMOS byte 0x40 changes (set from the monitor). A restored
; snapshot brings back the sector as it was at the save.
bits 16
org 0
BUF     equ 0x3000
LAST    equ 0x1000                      ; the CMOS byte as last seen

start:  cli
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7000
        mov     byte [LAST], 0
        mov     dx, 0x3f6               ; no interrupts from the disk
        mov     al, 2
        out     dx, al
round:  mov     al, 0x20                ; READ SECTORS
        call    command
        mov     dx, 0x1f0
        mov     di, BUF
        mov     cx, 256
        rep insw
        call    not_busy
        mov     bl, [BUF]
        inc     byte [BUF]
        mov     al, 0x30                ; WRITE SECTORS
        call    command
        mov     dx, 0x1f0
        mov     si, BUF
        mov     cx, 256
        rep outsw
        call    not_busy
        mov     dx, 0x3f8
        mov     al, bl
        shr     al, 4
        call    digit
        mov     al, bl
        call    digit
        mov     al, 10
        out     dx, al
.poll:  mov     al, 0x40
        out     0x70, al
        in      al, 0x71
        cmp     al, [LAST]
        je      .poll
        mov     [LAST], al
        jmp     round

; AL: a command on LBA 0, one sector, drive 0; returns once data is wanted.
command:
        mov     ah, al
        call    not_busy
        mov     dx, 0x1f6
        mov     al, 0xe0
        out     dx, al
        mov     dx, 0x1f2
        mov     al, 1
        out     dx, al
        xor     al, al
        inc     dx
        out     dx, al
        inc     dx
        out     dx, al
        inc     dx
        out     dx, al
        mov     dx, 0x1f7
        mov     al, ah
        out     dx, al
.drq:   in      al, dx
        test    al, 0x80
        jnz     .drq
        test    al, 0x08
        jz      .drq
        ret

not_busy:
        mov     dx, 0x1f7
.busy:  in      al, dx
        test    al, 0x80
        jnz     .busy
        ret

digit:  and     al, 0x0f                ; the low nibble of AL as a hex digit
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'a' - '0' - 10
.out:   out     dx, al
        ret

        times 0xfff0 - ($ - $$) db 0
reset:  jmp     0xf000:start
        times 0x10000 - ($ - $$) db 0
