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

COM1 equ 0x3f8

elf_header:
        db 0x7f, "ELF", 1, 1, 1, 0          ; 32-bit, little-endian, version 1
        times 8 db 0
        dw 2                                ; executable
        dw 3                                ; i386
        dd 1
        dd start                            ; entry
        dd program_header - elf_header
        dd 0                                ; no section headers
        dd 0
        dw 52                               ; header size
        dw 32                               ; program header size
        dw 1
        dw 40
        dw 0
        dw 0
program_header:
        dd 1                                ; loadable
        dd 0                                ; from file offset 0
        dd LOAD_ADDR
        dd LOAD_ADDR
        dd IMAGE_END - LOAD_ADDR
        dd IMAGE_END - LOAD_ADDR
        dd 7                                ; read, write, execute
        dd 0x1000

        align 4
multiboot_header:
        dd 0x1badb002
        dd 0
        dd -(0x1badb002)

putc:   push edx
        push eax
        mov dx, COM1 + 5
.wait:  in al, dx
        test al, 0x20
        jz .wait
        pop eax
        mov dx, COM1
        out dx, al
        pop edx
        ret
puts:   push eax
.next:  lodsb
        test al, al
        jz .done
        call putc
        jmp .next
.done:  pop eax
        ret
puthex: push ecx
        push eax
        mov ecx, 8
.digit: rol eax, 4
        push eax
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 'A' - '0' - 10
.out:   call putc
        pop eax
        loop .digit
        pop eax
        pop ecx
        ret
%macro FIELD 2          ; label text, value
        mov esi, %%text
        call puts
        mov eax, %2
        call puthex
        mov al, 10
        call putc
        jmp %%after
%%text: db %1, 0
%%after:
%endmacro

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
        mov dx, 0x8900
        mov esi, shutdown_text
.shutdown:
        lodsb
        test al, al
        jz .halt
        out dx, al
        jmp .shutdown
.halt:  cli
        hlt
        jmp .halt

cmdline_text:   db "cmdline=", 0
end_text:       db "END", 10, 0
shutdown_text:  db "Shutdown", 0
        align 16
        times 256 db 0
stack_top:
filler: times IMAGE_END - LOAD_ADDR - ($ - $$) db 0x5a
