; A Multiboot kernel in ELF form for -kernel that plays two tones on the PC
; speaker, 440 Hz (count 2711) and then 1000 Hz (count 1193), each for a fifth
; of a second timed by the tone's own edges on port 0x61 bit 5, then powers the
; machine off through the firmware's shutdown port.
bits 32
LOAD_ADDR equ 0x100000
org LOAD_ADDR
%include "multiboot.inc"

        MULTIBOOT_ELF image_end - elf_header, 5

; tone: count in BX, number of rising output edges to wait in ECX.
tone:
        mov al, 0xb6                        ; channel 2, low then high byte, mode 3
        out 0x43, al
        mov al, bl
        out 0x42, al
        mov al, bh
        out 0x42, al
        mov al, 3                           ; gate and speaker data on
        out 0x61, al
.edge:  in al, 0x61                         ; wait for the output low ...
        test al, 0x20
        jnz .edge
.high:  in al, 0x61                         ; ... then high again
        test al, 0x20
        jz .high
        loop .edge
        xor al, al
        out 0x61, al
        ret

start:
        mov esp, stack_top
        mov bx, 2711
        mov ecx, 88
        call tone
        mov bx, 1193
        mov ecx, 200
        call tone

        POWER_OFF


        KERNEL_STACK
image_end:
