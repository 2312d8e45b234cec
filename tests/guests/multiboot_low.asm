; A Multiboot kernel in ELF form whose load segment covers 0x8000-0xa84c,
; where the information block, memory map, command line and the boot ROM's
; stack go by default. It checks that its image arrived intact (the filler
; up to its end still holds its pattern) and reports on COM1:
;   intact=<1 or 0> above=<1 when the block lies past the image> mmap=<length>
;   cmdline=<text> END
; then powers the machine off through the firmware's shutdown port.
bits 32
LOAD_ADDR equ 0x8000
IMAGE_END equ 0xa84c
org LOAD_ADDR
%include "multiboot.inc"

        MULTIBOOT_ELF IMAGE_END - LOAD_ADDR, 7

        COM1_OUTPUT
        COM1_PUTHEX

start:  mov esp, stack_top
        mov ebp, ebx
        mov edi, filler                     ; the pattern first, before anything writes
        mov ecx, IMAGE_END - filler
        mov al, 0x5a
        repe scasb
        sete dl
        movzx edx, dl
        FIELD "intact=", edx
        xor eax, eax
        cmp ebp, IMAGE_END
        setae al
        FIELD "above=", eax
        FIELD "mmap=", [ebp + 44]
        mov esi, cmdline_text
        call puts
        mov esi, [ebp + 16]
        call puts
        mov al, 10
        call putc
        mov esi, end_text
        call puts
        POWER_OFF

cmdline_text:   db "cmdline=", 0
end_text:       db "END", 10, 0
        KERNEL_STACK
filler: times IMAGE_END - LOAD_ADDR - ($ - $$) db 0x5a
