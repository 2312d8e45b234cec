; multiboot.bin: the option ROM that starts a Multiboot kernel placed by -kernel.
;
; The loader has put the kernel, its modules and the Multiboot information
; block (0x9500, or further up after a kernel that covers it) in memory and
; left three values in the firmware configuration device: the kernel entry
; (key 0x07), the information block (0x0a) and where the memory map goes
; (0x0b, page aligned, 0x500 below the block, with the page below it free for
; this ROM's stack). At the bootstrap interrupt this ROM builds the memory map
; from the BIOS's E820 list, enables A20, switches to flat 32-bit protected
; mode and jumps to the entry with EAX = 0x2BADB002 and EBX = the block.

FW_CFG_SELECT   equ 0x510
FW_CFG_DATA     equ 0x511
KEY_ENTRY       equ 0x07
KEY_MB_INFO     equ 0x0a
KEY_MB_MMAP     equ 0x0b
MMAP_ROOM       equ 0x500           ; the map must end before the information block
MB_MMAP_LENGTH  equ 0x2c
MB_BOOT_MAGIC   equ 0x2badb002
SMAP            equ 0x534d4150
STACK_TOP       equ 0xff0           ; in the page below the map

ROM_SIZE        equ 512

        bits 16
        org 0

        db 0x55, 0xaa, ROM_SIZE / 512

; Option ROM initialisation (far call from the BIOS): hook interrupt 0x19.
init:
        push ax
        push ds
        xor ax, ax
        mov ds, ax
        mov word [0x19 * 4], boot
        mov [0x19 * 4 + 2], cs
        pop ds
        pop ax
        retf

; Reads the 32-bit little-endian item of key AX into EAX.
fw_cfg_read32:
        push cx
        push dx
        mov dx, FW_CFG_SELECT
        out dx, ax
        mov dx, FW_CFG_DATA
        mov cx, 4
.byte:  in al, dx
        ror eax, 8
        loop .byte
        pop dx
        pop cx
        ret

boot:
        cli
        cld
        ; The map's segment, also the stack's (its page below) and the
        ; block's (0x500 above); all of them lie below 0xa0000.
        mov ax, KEY_MB_MMAP
        call fw_cfg_read32
        shr eax, 4
        mov es, ax
        sub ax, 0x100
        mov ss, ax
        mov sp, STACK_TOP
        xor ax, ax
        mov ds, ax

        ; Memory map: Multiboot entries are the E820 entry preceded by its size.
        mov ax, KEY_MB_INFO
        call fw_cfg_read32
        mov ebp, eax                ; information block
        xor edi, edi                ; ES:0, the start of the map
        xor ebx, ebx
.e820:  cmp di, MMAP_ROOM - 24
        ja .map_done
        mov dword [es:di], 20
        add di, 4
        mov eax, 0xe820
        mov edx, SMAP
        mov ecx, 20
        int 0x15
        jc .map_undo
        cmp eax, SMAP
        jne .map_undo
        add di, 20
        test ebx, ebx
        jnz .e820
        jmp .map_done
.map_undo:
        sub di, 4
.map_done:
        mov [es:MMAP_ROOM + MB_MMAP_LENGTH], edi

        ; A20 through the fast gate.
        in al, 0x92
        or al, 0x02
        and al, 0xfe
        out 0x92, al

        mov ax, KEY_ENTRY
        call fw_cfg_read32
        mov esi, eax                ; kernel entry
        mov ebx, ebp                ; information block

        ; GDTR on the stack: the ROM's linear address is only known now.
        xor eax, eax
        mov ax, cs
        shl eax, 4
        mov edx, eax
        add eax, gdt
        push eax
        push word gdt_end - gdt - 1
        mov bp, sp
        o32 lgdt [bp]               ; all 32 bits of the base
        add sp, 6

        mov eax, cr0
        or al, 1
        mov cr0, eax
        ; Far return into the flat 32-bit code segment.
        add edx, pm_entry
        push dword 0x08
        push edx
        o32 retf

        bits 32
pm_entry:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov eax, MB_BOOT_MAGIC
        jmp esi

        align 8
gdt:    dq 0
        dq 0x00cf9a000000ffff       ; 0x08: code, flat, 32-bit
        dq 0x00cf92000000ffff       ; 0x10: data, flat
gdt_end:

        times ROM_SIZE - 1 - ($ - $$) db 0
        db 0                        ; checksum, set by the build
