; A 64 KiB stand-in BIOS for the debugger tests. From the reset vector it
; counts the dword at 0x1000 up to 1000 in real mode, reading the dword at
; 0x1004 once per round, then enters protected mode with flat segments and
; counts the dword at 0x2000 for ever. The code sits at fixed places so the
; tests can name them (CS base 0xf0000 in both modes):
;   0xf0100 real_loop, 0xf0400 prot_loop.
; At 0xf0500 a loop that nothing enters by itself calls a counter of the dword
; at 0x2004 at 0xf0510, its RET at 0xf0516, back at 0xf0505.
; GDT: 0x08 flat code, 0x10 flat data, 0x18 data with base 0x00100000.
bits 16
org 0
%include "bios.inc"

start:  cli
        REAL_MODE_STACK
        mov dword [0x1000], 0
        mov dword [0x1004], 0x11223344
        jmp real_loop

        times 0x100 - ($ - $$) db 0x90
real_loop:
        inc dword [0x1000]              ; read and write
        mov eax, [0x1004]               ; read only
        cmp dword [0x1000], 1000
        jb real_loop
        jmp to_prot

        times 0x200 - ($ - $$) db 0x90
to_prot:
        lgdt [cs:gdtr]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(0xf0000 + prot)

        times 0x300 - ($ - $$) db 0x90
bits 32
prot:   mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0x7000
        mov dword [0x2000], 0
        mov dword [0x2004], 0
        jmp prot_loop

        times 0x400 - ($ - $$) db 0x90
prot_loop:
        inc dword [0x2000]
        jmp prot_loop

        times 0x500 - ($ - $$) db 0x90
call_loop:
        call count_call
        jmp call_loop
        times 0x510 - ($ - $$) db 0x90
count_call:
        inc dword [0x2004]
        ret

        times 0x800 - ($ - $$) db 0
gdt:    dq 0
        dq 0x00cf9b000000ffff           ; 0x08 code, base 0, 4 GiB
        dq 0x00cf93000000ffff           ; 0x10 data, base 0, 4 GiB
        dq 0x00cf93100000ffff           ; 0x18 data, base 0x00100000
gdt_end:
gdtr:   dw gdt_end - gdt - 1
        dd 0xf0000 + gdt

RESET_VECTOR 0xf000:start               ; EIP 0xfff0, CS base 0xffff0000
