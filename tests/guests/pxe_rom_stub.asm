; A 2 KiB option ROM that only returns from its init entry: stands in for a
; NIC's boot ROM so the board's placement of it can be checked.
bits 16
org 0
        db 0x55, 0xaa, 4            ; signature, 4 x 512 bytes
        jmp short init
        db "vexa pxe stub", 0
init:   retf
        times 2048 - ($ - $$) db 0
