; A boot sector for the disk tests: the BIOS loads it at 0x7c00; it reads
; sectors 1-100 of the boot disk with INT 13h (LBA packet), sends "SUM",
; the 32-bit sum of their bytes as eight hex digits and a newline over COM1
; (or "ERR" and the error code), and powers the machine off through the
; firmware's shutdown port.
bits 16
org 0x7c00

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7c00
        sti
        mov [drive], dl
        mov si, packet
        mov ah, 0x42
        int 0x13
        jc fail

        ; Sum 51200 bytes at 0x1000:0.
        mov ax, 0x1000
        mov es, ax
        xor ebx, ebx
        xor di, di
        mov cx, 51200 / 2
.sum:   movzx eax, byte [es:di]
        add ebx, eax
        movzx eax, byte [es:di + 1]
        add ebx, eax
        add di, 2
        loop .sum

        mov si, sum_text
        call puts
        mov cx, 8
.hex:   rol ebx, 4
        mov al, bl
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe .put
        add al, 'a' - '9' - 1
.put:   call putc
        loop .hex
        jmp finish

fail:   mov bl, ah
        mov si, err_text
        call puts
        mov al, bl
        add al, 'A'
        call putc

finish: mov al, 10
        call putc
        mov si, shutdown
        mov dx, 0x8900
.off:   lodsb
        out dx, al
        test al, al
        jnz .off
        cli
        hlt
        jmp $

putc:   mov dx, 0x3f8
        out dx, al
        ret

puts:   lodsb
        test al, al
        jz .done
        call putc
        jmp puts
.done:  ret

drive:    db 0
sum_text: db "SUM", 0
err_text: db "ERR", 0
shutdown: db "Shutdown", 0
align 4
packet:   db 16, 0
          dw 100          ; sectors
          dw 0, 0x1000    ; buffer offset, segment
          dq 1            ; first sector

times 510 - ($ - $$) db 0
        dw 0xaa55
