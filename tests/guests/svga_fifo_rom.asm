; An option ROM for the VMware SVGA tests: it finds the adapter on PCI,
; enables 640x480 and reports the WIDTH and HEIGHT it reads back ("SVG",
; then each as two bytes, low first), draws through the command FIFO (a red
; frame, a green 200x100 box at 100,50 copied to 400,300, an update) with
; one SYNC, reports BUSY ('B' and a byte) and "ON". A key from the keyboard
; controller then turns SVGA mode off again, sets text mode 3 through the
; VGA BIOS and writes "SVGA MODE LEFT" on the first row: "TXT", and the CPU
; halts.
; The frame buffer and FIFO lie above 1 MB: they are reached through FS with
; a 4 GB limit (unreal mode).
bits 16
org 0
        db 0x55, 0xaa, 2                ; two 512-byte blocks
        jmp start

%include "option_rom.inc"

IOBASE  equ 0x630                       ; in segment 0: the adapter's index port
FIFO    equ 0x634                       ; FIFO's linear address

; SVW index, value: writes an SVGA register (EAX, DX used).
%macro SVW 2
        mov dx, [IOBASE]
        mov eax, %1
        out dx, eax
        inc dx
        mov eax, %2
        out dx, eax
%endmacro
; SVR index: reads an SVGA register into EAX (DX used).
%macro SVR 1
        mov dx, [IOBASE]
        mov eax, %1
        out dx, eax
        inc dx
        in eax, dx
%endmacro

start:  cli
        xor ax, ax
        mov ds, ax
        ; A flat 4 GB data descriptor, loaded into FS in protected mode; FS
        ; keeps its limit back in real mode.
        mov dword [0x600], 0
        mov dword [0x604], 0
        mov dword [0x608], 0x0000ffff
        mov dword [0x60c], 0x00cf9200
        mov word [0x610], 15
        mov dword [0x612], 0x600
        lgdt [0x610]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        mov bx, 8
        mov fs, bx
        and al, 0xfe
        mov cr0, eax
        xor bx, bx
        mov fs, bx

        ; Bus 0: the first function with vendor 0x15ad, device 0x0405.
        mov ebx, 0x80000000
.find:  mov eax, ebx
        mov dx, 0xcf8
        out dx, eax
        mov dx, 0xcfc
        in eax, dx
        cmp eax, 0x040515ad
        je .found
        add ebx, 0x800
        cmp ebx, 0x80010000
        jb .find
        SEND 'N'
        jmp halt
.found: lea eax, [ebx + 0x10]
        mov dx, 0xcf8
        out dx, eax
        mov dx, 0xcfc
        in eax, dx
        and ax, 0xfffc
        mov [IOBASE], ax

        SVW 0, 0x90000002               ; ID
        SVW 2, 640                      ; WIDTH
        SVW 3, 480                      ; HEIGHT
        SVW 1, 1                        ; ENABLE
        SEND 'S'
        SEND 'V'
        SEND 'G'
        SVR 2
        call send_word
        SVR 3
        call send_word

        SVR 18                          ; MEM_START: the FIFO
        mov [FIFO], eax
        mov edi, eax
        mov si, fifo_words
        mov cx, (fifo_end - fifo_words) / 4
.copy:  cs lodsd
        mov [fs:edi], eax
        add edi, 4
        loop .copy
        SVW 20, 1                       ; CONFIG_DONE
        SVW 21, 1                       ; SYNC
        SEND 'B'
        SVR 22                          ; BUSY
        SENDAL
        SEND 'O'
        SEND 'N'

        ; Whatever the keyboard held before, then the key the test sends.
.drain: in al, 0x64
        test al, 1
        jz .wait
        in al, 0x60
        jmp .drain
.wait:  in al, 0x64
        test al, 1
        jz .wait
        in al, 0x60
        SVW 1, 0                        ; ENABLE off: back to the VGA
        ; The frame overwrote the text planes and the font: mode 3 again,
        ; through the VGA BIOS, and a line of text.
        mov ax, 0x0003
        int 0x10
        mov ah, 0x01                    ; no cursor over the text
        mov cx, 0x2000
        int 0x10
        mov ax, 0xb800
        mov es, ax
        xor di, di
        mov si, text
.text:  cs lodsb
        test al, al
        jz .shown
        mov ah, 0x07
        stosw
        jmp .text
.shown: SEND 'T'
        SEND 'X'
        SEND 'T'
halt:   hlt
        jmp halt

text:   db "SVGA MODE LEFT", 0

; The low 16 bits of EAX to COM1, low byte first.
send_word:
        push ax
        SENDAL
        pop ax
        mov al, ah
        SENDAL
        ret

; The FIFO as the adapter finds it: min, max, next command, stop, then the
; commands.
fifo_words:
        dd 16, 0x10000, 16 + 4 * 24, 16
        dd 2, 0x00ff0000, 0, 0, 640, 480        ; fill: colour, x, y, w, h
        dd 2, 0x0000ff00, 100, 50, 200, 100
        dd 3, 100, 50, 400, 300, 200, 100       ; copy: sx, sy, dx, dy, w, h
        dd 1, 0, 0, 640, 480                    ; update: x, y, w, h
fifo_end:

        times 1023 - ($ - $$) db 0
        db 0                            ; checksum, set by the test
