; A 64 KiB stand-in BIOS for the I/O APIC's level interrupts: COM1's
; transmitter-empty interrupt is routed through I/O APIC pin 4 as a level
; interrupt (vector 0x30) and stays asserted, since the handler neither reads
; IIR nor writes THR. Each EOI must bring it back, with remote IRR set while
; it is in service; the third handler turns the interrupt off. Then it sends
; "IRQ", the number of handler runs, the number of runs that saw remote IRR,
; "END" over COM1 and powers the machine off through the firmware's port.
bits 16
org 0
%include "bios.inc"
%define ROM(x) (0xffff0000 + (x))
LAPIC   equ 0xfee00000
IOAPIC  equ 0xfec00000
IDT     equ 0x2000
COUNT   equ 0x1000                      ; handler runs
REMOTE  equ 0x1004                      ; runs that read remote IRR as 1

start:  cli
        ENTER_PM32
        mov dword [COUNT], 0
        mov dword [REMOTE], 0
        IDT_FILL unexpected
        mov word [IDT + 0x30*8], handler
        lidt [ROM(idt_desc)]
        mov al, 0xff                    ; both PICs masked
        out 0x21, al
        out 0xa1, al
        LAPIC_ENABLE
        mov dword [IOAPIC], 0x19        ; pin 4 to CPU 0
        mov dword [IOAPIC + 0x10], 0
        mov dword [IOAPIC], 0x18        ; fixed, active high, level, vector 0x30
        mov dword [IOAPIC + 0x10], 0x8030
        mov dx, 0x3fc                   ; OUT2: the UART's interrupt line
        mov al, 0x08
        out dx, al
        mov dx, 0x3f9                   ; transmitter-empty interrupt on
        mov al, 0x02
        out dx, al
        sti
        mov ecx, 2000000
.wait:  cmp dword [COUNT], 3
        jae .done
        dec ecx
        jnz .wait
.done:  cli
        mov dx, 0x3f8
        SEND_TEXT 'IRQ'
        mov al, [COUNT]
        out dx, al
        mov al, [REMOTE]
        out dx, al
        SEND_TEXT 'END'
shutdown:
        SHUTDOWN
halt:   hlt
        jmp halt

handler:
        push eax
        push edx
        inc dword [COUNT]
        mov dword [IOAPIC], 0x18
        mov eax, [IOAPIC + 0x10]
        shr eax, 14
        and eax, 1
        add [REMOTE], eax
        cmp dword [COUNT], 3
        jb .eoi
        mov dx, 0x3f9                   ; the third run turns it off
        xor al, al
        out dx, al
.eoi:   mov dword [LAPIC + 0xb0], 0
        pop edx
        pop eax
        iretd

unexpected:
        mov dx, 0x3f8
        SEND '?'
        jmp shutdown

FLAT_GDT
idt_desc: dw 256 * 8 - 1
          dd IDT

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
