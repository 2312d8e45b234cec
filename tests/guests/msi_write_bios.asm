; A 64 KiB stand-in BIOS for MSI messages written into the APIC window: a
; fixed vector to APIC 0 in physical mode (0xfee00000), one in logical mode
; to the CPU whose logical destination has bit 0 (0xfee01004), and one to
; APIC 2, which does not exist. Each vector's handler counts its runs; it
; sends "MSI", the three counts as bytes and "END" over COM1 and powers the
; machine off through the firmware's port.
bits 16
org 0
%include "bios.inc"
%define ROM(x) (0xffff0000 + (x))
LAPIC   equ 0xfee00000
IDT     equ 0x2000
COUNTS  equ 0x1000                      ; runs of vectors 0x41, 0x42, 0x43

%macro VECTOR 2                         ; vector, handler
        mov word [IDT + %1*8], %2
%endmacro

start:  cli
        ENTER_PM32
        mov dword [COUNTS], 0
        IDT_FILL unexpected
        VECTOR 0x41, v41
        VECTOR 0x42, v42
        VECTOR 0x43, v43
        lidt [ROM(idt_desc)]
        mov al, 0xff                    ; both PICs masked
        out 0x21, al
        out 0xa1, al
        LAPIC_ENABLE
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
        SEND_TEXT 'MSI'
        mov al, [COUNTS]
        out dx, al
        mov al, [COUNTS + 1]
        out dx, al
        mov al, [COUNTS + 2]
        out dx, al
        SEND_TEXT 'END'
shutdown:
        SHUTDOWN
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

FLAT_GDT
idt_desc: dw 256 * 8 - 1
          dd IDT

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
