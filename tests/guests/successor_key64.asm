; Long mode (vexa-pc64): the same code mapped twice, 4 GiB apart, reached
; through an indirect call and a return many times at the lower address,
; then at the upper one. Both addresses share their low 32 bits, so the
; successor lookup must tell them apart by the upper half. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "long64.inc"
HIGH    equ 0x100000000         ; PDPT entry 4: the same 1 GiB again

start:  BOOT_LONG64 0x100, PDPT + 32, PD | 7

        mov ecx, 50
.low:   mov rbx, where
        call rbx
        mov rbx, get_ip
        cmp rax, rbx
        CHECK 1, e
        loop .low
        mov rbx, where + HIGH
        call rbx
        mov rbx, get_ip + HIGH
        cmp rax, rbx
        CHECK 2, e
        mov rbx, where
        call rbx
        mov rbx, get_ip
        cmp rax, rbx
        CHECK 3, e
        REPORT 0x600D
        jmp $

where:  call nothing
        call get_ip             ; reached through a return; pushes RIP
get_ip: pop rax
        ret
nothing: ret

LONG_GDT
