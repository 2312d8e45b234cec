; Long mode (vexa-pc64): the same code mapped twice, 4 GiB apart, reached
; through an indirect call and a return many times at the lower address,
; then at the upper one. Both addresses share their low 32 bits, so the
; successor lookup must tell them apart by the upper half. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "report.inc"
PML4    equ 0x20000
PDPT    equ 0x21000
PD      equ 0x22000
HIGH    equ 0x100000000         ; PDPT entry 4: the same 1 GiB again

start:  BOOT_GDT
        mov ax, PML4 >> 4
        mov es, ax
        mov dword [es:0], PDPT | 7      ; RAM is not zero: every upper half written
        mov dword [es:4], 0
        mov dword [es:PDPT - PML4], PD | 7
        mov dword [es:PDPT - PML4 + 4], 0
        mov dword [es:PDPT - PML4 + 32], PD | 7
        mov dword [es:PDPT - PML4 + 36], 0
        mov dword [es:PD - PML4], 0x87
        mov dword [es:PD - PML4 + 4], 0
        mov eax, cr4
        or eax, 0x20                    ; PAE
        mov cr4, eax
        mov eax, PML4
        mov cr3, eax
        mov ecx, 0xc0000080
        rdmsr
        or eax, 0x100                   ; LME
        wrmsr
        mov eax, cr0
        or eax, 0x80000001
        mov cr0, eax
        jmp 0x08:long_entry

bits 64
long_entry:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov rsp, 0x7000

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

align 8
gdt:    dq 0
        dq 0x00af9a000000ffff           ; 0x08 code, 64-bit
        dq 0x00cf92000000ffff           ; 0x10 data
gdt_end:
gdt_desc: dw gdt_end - gdt - 1
          dd gdt
