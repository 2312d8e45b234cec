; A floppy boot sector for the BIOS boot tests. The host copies bytes 0-2 and
; 0x3e-0x1ff of it over a FAT image, keeping the image's own BPB. It reads
; sectors 1 .. 4 x (sectors per track) and the last sector of the medium one
; at a time through INT 13h (geometry from the BPB), hashes their bytes with
; 32-bit FNV-1a and sends "FDSUM hhhhhhhh CMOS cc\r\n" over COM1 (cc: CMOS
; byte 0x10), or "FDERR aa llll\r\n" (INT 13h status, LBA) on a failed read,
; then powers off through the firmware's shutdown port.
bits 16
org 0x7c00

        jmp short start
        nop
        times 0x3e - ($ - $$) db 0

bpb_spt   equ 0x7c18
bpb_heads equ 0x7c1a
bpb_total equ 0x7c13

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7c00
        sti
        mov [drive], dl
        mov eax, 0x811c9dc5
        mov [hash], eax

        mov ax, [bpb_spt]
        shl ax, 2
        mov [count], ax
        mov word [lba], 1
.next:
        call read_lba
        inc word [lba]
        mov ax, [lba]
        cmp ax, [count]
        jbe .next
        mov ax, [bpb_total]
        dec ax
        mov [lba], ax
        call read_lba

        mov si, msg_sum
        call puts
        mov eax, [hash]
        mov cx, 8
.hex:
        rol eax, 4
        push eax
        call put_nibble
        pop eax
        loop .hex
        mov si, msg_cmos
        call puts
        mov al, 0x10
        out 0x70, al
        in al, 0x71
        call put_byte
        mov si, msg_end
        call puts
        jmp shutdown

; Reads sector [lba] to 0x8000 (three tries with a reset between) and hashes it.
read_lba:
        mov byte [tries], 3
.again:
        mov ax, [lba]
        xor dx, dx
        div word [bpb_spt]
        inc dl
        mov cl, dl                  ; sector
        xor dx, dx
        div word [bpb_heads]
        mov dh, dl                  ; head
        mov ch, al                  ; cylinder
        mov dl, [drive]
        mov bx, 0x8000
        mov ax, 0x0201
        int 0x13
        jnc .ok
        push ax
        xor ax, ax
        mov dl, [drive]
        int 0x13
        pop ax
        dec byte [tries]
        jnz .again
        mov si, msg_err
        call puts
        mov al, ah
        call put_byte
        mov al, ' '
        call putc
        mov al, [lba + 1]
        call put_byte
        mov al, [lba]
        call put_byte
        mov si, msg_end
        call puts
        jmp shutdown
.ok:
        mov si, 0x8000
        mov cx, 512
        mov eax, [hash]
.byte:
        movzx edx, byte [si]
        xor eax, edx
        imul eax, eax, 16777619
        inc si
        loop .byte
        mov [hash], eax
        ret

put_byte:
        push ax
        shr al, 4
        call put_nibble
        pop ax
put_nibble:
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe putc
        add al, 'a' - '0' - 10
putc:
        push dx
        mov dx, 0x3f8
        out dx, al
        pop dx
        ret

puts:
        lodsb
        test al, al
        jz .done
        call putc
        jmp puts
.done:
        ret

shutdown:
        mov si, msg_off
        mov dx, 0x8900
.s:
        lodsb
        test al, al
        jz .halt
        out dx, al
        jmp .s
.halt:
        cli
        hlt
        jmp .halt

msg_sum  db "FDSUM ", 0
msg_cmos db " CMOS ", 0
msg_err  db "FDERR ", 0
msg_end  db 13, 10, 0
msg_off  db "Shutdown", 0

drive db 0
tries db 0
lba   dw 0
count dw 0
hash  dd 0

        times 510 - ($ - $$) db 0
        dw 0xaa55
