; A 64 KiB stand-in BIOS for the board tests: from the reset vector it sends
; over COM1 "CMOS" and 13 index/value byte pairs of the CMOS bytes the board
; writes, then "ROM" and four bytes of memory (its own reset vector in the
; copy below 1 MiB, the first two bytes at 0xc8000 and the first at 0xc9000,
; where option ROMs go), then "CFG" with the 8 bytes of firmware-configuration
; item 3 (RAM size) and the first 24 bytes of item 0x0d (NUMA), then "END",
; and powers the machine off through the firmware's shutdown port. CS keeps
; its reset base throughout.
bits 16
org 0
%include "bios.inc"

; Sends the index, then the CMOS byte at that index (DX back to COM1).
%macro CMOS 1
        mov dx, 0x3f8
        SEND %1
        mov dx, 0x70
        SEND %1
        mov dx, 0x71
        in al, dx
        mov dx, 0x3f8
        out dx, al
%endmacro

; Sends the byte at segment:offset (DX stays on COM1).
%macro MEMB 2
        mov ax, %1
        mov ds, ax
        mov al, [%2]
        out dx, al
%endmacro

; Selects firmware-configuration item %1 and sends its next %2 bytes.
%macro FWCFG 2
        mov dx, 0x510
        mov ax, %1
        out dx, ax
%rep %2
        mov dx, 0x511
        in al, dx
        mov dx, 0x3f8
        out dx, al
%endrep
%endmacro

start:  cli
        mov dx, 0x3f8
        SEND_TEXT 'CMOS'
        CMOS 0x10
        CMOS 0x14
        CMOS 0x15
        CMOS 0x16
        CMOS 0x17
        CMOS 0x18
        CMOS 0x30
        CMOS 0x31
        CMOS 0x34
        CMOS 0x35
        CMOS 0x38
        CMOS 0x3d
        CMOS 0x5f
        mov dx, 0x3f8
        SEND_TEXT 'ROM'
        MEMB 0xf000, 0xfff0
        MEMB 0xc800, 0
        MEMB 0xc800, 1
        MEMB 0xc900, 0
        SEND_TEXT 'CFG'
        FWCFG 3, 8
        FWCFG 0x0d, 24
        SEND_TEXT 'END'
        SHUTDOWN
halt:   hlt
        jmp halt

RESET_VECTOR start                      ; EIP 0xfff0, CS base 0xffff0000
