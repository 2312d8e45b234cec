; A 64 KiB stand-in BIOS for the HPET's legacy route: the PIT at about 1 kHz
; on IRQ0 and the RTC's periodic interrupt at 1024 Hz on IRQ8 are counted
; over 200 ms of HPET counter time; then comparator 0 is made periodic at
; 100 Hz and the legacy route turned on, and IRQ0 and IRQ8 are counted over
; another 200 ms: only the comparator's interrupts come, the PIT and the RTC
; are silent. It sends "HPET", the four counts as 16-bit little-endian words
; and "END" over COM1 and powers the machine off through the firmware's
; port. Real mode with FS reaching the HPET (a 4 GiB limit from a moment in
; protected mode); the IVT is at 0.
bits 16
org 0
%define ROM(x) (0xffff0000 + (x))
HPET    equ 0xfed00000
IRQ0    equ 0x500
IRQ8    equ 0x502
COUNTS  equ 0x510                       ; the four reported words
START   equ 0x520
WINDOW  equ 20000000                    ; 200 ms in 10 ns ticks
PERIOD  equ 1000000                     ; 10 ms

%macro SEND 1
        mov al, %1
        out dx, al
%endmacro
%macro HPET_WR 2
        mov dword [fs:dword HPET + %1], %2
%endmacro

start:  cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        mov bx, 0x10
        mov fs, bx
        and al, 0xfe
        mov cr0, eax
        mov word [0x08 * 4], irq0
        mov [0x08 * 4 + 2], cs
        mov word [0x70 * 4], irq8
        mov [0x70 * 4 + 2], cs
        mov al, 0x11                    ; both PICs: edge, cascade, ICW4
        out 0x20, al
        out 0xa0, al
        mov al, 0x08
        out 0x21, al
        mov al, 0x70
        out 0xa1, al
        mov al, 0x04
        out 0x21, al
        mov al, 0x02
        out 0xa1, al
        mov al, 0x01
        out 0x21, al
        out 0xa1, al
        mov al, 0xfa                    ; IRQ0 and the cascade
        out 0x21, al
        mov al, 0xfe                    ; IRQ8
        out 0xa1, al
        mov al, 0x34                    ; PIT channel 0, mode 2
        out 0x43, al
        mov al, 1193 & 0xff
        out 0x40, al
        mov al, 1193 >> 8
        out 0x40, al
        mov al, 0x0a                    ; RTC A: 32768 Hz base, rate 6
        out 0x70, al
        mov al, 0x26
        out 0x71, al
        mov al, 0x0b                    ; RTC B: periodic interrupt on
        out 0x70, al
        in al, 0x71
        or al, 0x40
        mov ah, al
        mov al, 0x0b
        out 0x70, al
        mov al, ah
        out 0x71, al
        mov al, 0x0c
        out 0x70, al
        in al, 0x71
        HPET_WR 0x010, 1                ; counter on, no legacy route
        call window
        mov eax, [IRQ0]
        mov [COUNTS], eax               ; IRQ0 and IRQ8 words
        ; Comparator 0: 32-bit, periodic, interrupt on, value set first.
        HPET_WR 0x100, 0x14c
        mov eax, [fs:dword HPET + 0xf0]
        add eax, PERIOD
        mov [fs:dword HPET + 0x108], eax
        HPET_WR 0x108, PERIOD
        HPET_WR 0x010, 3                ; the legacy route
        call window
        mov eax, [IRQ0]
        mov [COUNTS + 4], eax
        cli
        mov dx, 0x3f8
        SEND 'H'
        SEND 'P'
        SEND 'E'
        SEND 'T'
        mov si, COUNTS
        mov cx, 8
.out:   lodsb
        out dx, al
        loop .out
        SEND 'E'
        SEND 'N'
        SEND 'D'
        mov dx, 0x8900
        SEND 'S'
        SEND 'h'
        SEND 'u'
        SEND 't'
        SEND 'd'
        SEND 'o'
        SEND 'w'
        SEND 'n'
halt:   hlt
        jmp halt

; Zeroes both counts and returns, interrupts off, once WINDOW ticks of the
; HPET counter have passed with interrupts on.
window: cli
        mov dword [IRQ0], 0
        mov eax, [fs:dword HPET + 0xf0]
        mov [START], eax
        sti
.wait:  hlt
        mov eax, [fs:dword HPET + 0xf0]
        sub eax, [START]
        cmp eax, WINDOW
        jb .wait
        cli
        ret

irq0:   push ax
        inc word [IRQ0]
        mov al, 0x20
        out 0x20, al
        pop ax
        iret
irq8:   push ax
        mov al, 0x0c                    ; reading C acknowledges the RTC
        out 0x70, al
        in al, 0x71
        inc word [IRQ8]
        mov al, 0x20
        out 0xa0, al
        out 0x20, al
        pop ax
        iret

align 8
gdt:    dq 0
        dq 0x00cf9b000000ffff           ; 0x08 code
        dq 0x00cf93000000ffff           ; 0x10 data, 4 GiB
gdt_desc: dw 23
          dd ROM(gdt)

        times 0xfff0 - ($ - $$) db 0
reset:  jmp start                       ; EIP 0xfff0, CS base 0xffff0000
        times 0x10000 - ($ - $$) db 0
