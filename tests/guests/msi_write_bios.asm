; A 64 KiB stand-in BIOS for MSI messages written into the APIC window: a
; fixed vector to APIC 0 in physical mode (0xfee00000), one in logical mode
; to the CPU whose logical destination has bit 0 (0xfee01004), and one to
; APIC 2, which does not exist. Each vector's handler counts its runs; it
; sends "MSI", the three counts as bytes and "END" over COM1 and powers the
; machine off through the firmware's port.
bits 16
org 0
%define ROM(x) (0xffff0000 + (x))
LAPIC   equ 0xfee00000
IDT     equ 0x2000
COUNTS  equ 0x1000                      ; runs of vectors 0x41, 0x42, 0x43

%macro SEND 1
        mov al, %1
        out dx, al
%endmacro
%macro VECTOR 2                         ; vector, handler
        mov word [IDT + %1*8], %2
%endmacro

start:  cli
        o32 lgdt [cs:gdt_desc]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:ROM(pm32)
bits 32
pm32:   mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov esp, 0x7000
        mov dword [COUNTS], 0
        xor ecx, ecx
.fill:  mov dword [IDT + ecx*8], 0x00080000 | (unexpected - $$)
        mov dword [IDT + ecx*8 + 4], 0xffff8e00
        inc ecx
        cmp ecx, 256
        jb .fill
        VECTOR 0x41, v41
        VECTOR 0x42, v42
        VECTOR 0x43, v43
        lidt [ROM(idt_desc)]
        mov al, 0xff                    ; both PICs masked
        out 0x21, al
        out 0xa1, al
        mov dword [LAPIC + 0xf0], 0x1ff ; software enable, spurious vector 0xff
        mov dword [LAPIC + 0x80], 0
        mov dword [LAPIC + 0xe0], 0xffffffff    ; flat logical model
        mov dword [LAPIC + 0xd0], 0x01000000    ; logical destination bit 0
        sti
        mov dword [LAPIC + 0x0000], 0x41        ; physical, APIC 0
        call settle
        mov dword [LAPIC + 0x1004], 0x42        ; logical, destination 1
        call settle
        mov dword [LAPIC + 0x2000], 0x43        ; physical, APIC 2: nobody
        call settle
        cli
        mov dx, 0x3f8
        SEND 'M'
        SEND 'S'
        SEND 'I'
        mov al, [COUNTS]
        out dx, al
        mov al, [COUNTS + 1]
        out dx, al
        mov al, [COUNTS + 2]
        out dx, al
        SEND 'E'
        SEND 'N'
        SEND 'D'
shutdown:
        mov dx, 0x8900
        SEND 'S'
        SEND 'h'
        SEND 'u'
        SEND 't'
        SEND 'd'
        SEND 'o'
        SEND 'w'
        SEND 'n'
halt:   hlt
        jmp halt

settle: mov ecx, 10000                  ; room for the interrupt to come
.spin:  loop .spin
        ret

v41:    inc byte [COUNTS]
        jmp eoi
v42:    inc byte [COUNTS + 1]
        jmp eoi
v43:    inc byte [COUNTS + 2]
eoi:    mov dword [LAPIC + 0xb0], 0
        iretd

unexpected:
        mov dx, 0x3f8
        SEND '?'
        jmp shutdown

align 8
gdt:    dq 0
        dq 0x00cf9b000000ffff           ; 0x08 code
        dq 0x00cf93000000ffff           ; 0x10 data
gdt_desc: dw 23
          dd ROM(gdt)
idt_desc: dw 256 * 8 - 1
          dd IDT

        times 0xfff0 - ($ - $$) db 0
bits 16
reset:  jmp start                       ; EIP 0xfff0, CS base 0xffff0000
        times 0x10000 - ($ - $$) db 0
