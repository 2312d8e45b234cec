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
        dd image_end - elf_header
        dd image_end - elf_header
        dd 5                                ; read, execute
        dd 0x1000

        align 4
multiboot_header:
        dd 0x1badb002
        dd 0                                ; no requests: the ELF header says where
        dd -(0x1badb002)

; ---- output helpers ---------------------------------------------------------
; putc: AL to COM1 once the transmitter is empty.
putc:
        push edx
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

; puts: the NUL-terminated text at ESI.
puts:
        push eax
.next:  lodsb
        test al, al
        jz .done
        call putc
        jmp .next
.done:  pop eax
        ret

; puthex: EAX as eight hexadecimal digits.
puthex:
        push ecx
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

        mov dx, 0x8900                      ; "Shutdown" powers the machine off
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
mod_text:       db "mod=", 0
end_text:       db "END", 10, 0
shutdown_text:  db "Shutdown", 0

        align 16
        times 256 db 0
stack_top:
image_end:
