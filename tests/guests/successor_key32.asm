; Return and far-call targets at the same linear address as a block run many
; times before, under another block key: a data segment base that turns on
; segment addition (hidden flags), then a code segment base (cs_base). Each
; must run its own translation, not the one the successor lookup last saw.
; Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
X       equ 0x20000
BASE    equ 0x1000              ; of selectors 0x18 (data) and 0x20 (code)

start:  BOOT_PM32
        mov dword [X], 0x11111111
        mov dword [X + BASE], 0x22222222

        mov ecx, 50
.flat:  call read_x
        cmp eax, 0x11111111
        CHECK 1, e
        loop .flat
        mov ax, 0x18
        mov ds, ax
        call read_x             ; the same return site, DS now based
        mov bx, 0x10
        mov ds, bx
        cmp eax, 0x22222222
        CHECK 2, e

        mov ecx, 50
.code:  call 0x08:where
        cmp eax, get_ip
        CHECK 3, e
        loop .code
        call 0x20:where - BASE  ; the same blocks, CS now based
        cmp eax, get_ip - BASE
        CHECK 4, e
        call 0x08:where
        cmp eax, get_ip
        CHECK 5, e
        REPORT 0x600D
        jmp $

read_x: call nothing
        mov eax, [X]            ; reached through a return
        ret
nothing: ret

where:  call nothing
        call get_ip             ; reached through a return; pushes EIP
get_ip: pop eax
        retf

align 8
gdt:    dq 0
        dq 0x00cf9b000000ffff
        dq 0x00cf93000000ffff
        dq 0x00cf93000000ffff | (BASE << 16)
        dq 0x00cf9b000000ffff | (BASE << 16)
gdt_desc: dw 39
          dd gdt
