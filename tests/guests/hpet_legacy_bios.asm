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
%include "bios.inc"
%define ROM(x) (0xffff0000 + (x))
HPET    equ 0xfed00000
IRQ0    equ 0x500
IRQ8    equ 0x502
COUNTS  equ 0x510                       ; the four reported words
START   equ 0x520
WINDOW  equ 20000000                    ; 200 ms in 10 ns ticks
PERIOD  equ 1000000                     ; 10 ms

%macro HPET_WR 2
        mov dword [fs:dword HPET + %1], %2
%endmacro

start:  cli
        REAL_MODE_STACK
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
        PIC_INIT 0xfa, 0xfe             ; IRQ0 and the cascade; IRQ8
        PIT_RATE 1193                   ; about 1 kHz
        RTC_PERIODIC_1024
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
        SEND_TEXT 'HPET'
        mov si, COUNTS
        mov cx, 8
.out:   lodsb
        out dx, al
        loop .out
        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

; Zeroes both counts and returns, interrupts off, once WINDOW ticks of the
; HPET counter have passed with interrupts on. A request the PIC latched while
; interrupts were off (an RTC tick just before the route changed) is taken
; first: each HLT waits for a tick.
window: sti
        hlt
        hlt
        cli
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

FLAT_GDT

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
