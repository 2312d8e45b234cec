; A Multiboot kernel in ELF form for -kernel: it reports what the loader and
; multiboot.bin hand over, one "name=value" line each on COM1 (hexadecimal
; values), then powers the machine off through the firmware's shutdown port.
;   magic=2BADB002 flags= lower= upper= cmdline=<text> mods=<n>
;   mod=<start>,<end>,<text> per module, mmap=<map length>, entry1=<type of
;   the first map entry>, END
; The ELF header is written by hand: nasm makes a flat file here.
bits 32
LOAD_ADDR equ 0x100000
org LOAD_ADDR
%include "multiboot.inc"

        MULTIBOOT_ELF image_end - elf_header, 5

        COM1_OUTPUT
        COM1_PUTHEX

start:
        mov esp, stack_top
        mov ebp, ebx                        ; the information block
        FIELD "magic=", eax
        FIELD "flags=", [ebp]
        FIELD "lower=", [ebp + 4]
        FIELD "upper=", [ebp + 8]
        mov esi, cmdline_text
        call puts
        mov esi, [ebp + 16]
        call puts
        mov al, 10
        call putc
        FIELD "mods=", [ebp + 20]

        mov ecx, [ebp + 20]
        mov edi, [ebp + 24]
.module:
        jecxz .modules_done
        mov esi, mod_text
        call puts
        mov eax, [edi]
        call puthex
        mov al, ','
        call putc
        mov eax, [edi + 4]
        call puthex
        mov al, ','
        call putc
        mov esi, [edi + 8]
        call puts
        mov al, 10
        call putc
        add edi, 16
        dec ecx
        jmp .module
.modules_done:
        FIELD "mmap=", [ebp + 44]
        mov edi, [ebp + 48]
        FIELD "entry1=", [edi + 20]         ; size, base, length, then the type
        mov esi, end_text
        call puts

        POWER_OFF

cmdline_text:   db "cmdline=", 0
mod_text:       db "mod=", 0
end_text:       db "END", 10, 0

        KERNEL_STACK
image_end:
