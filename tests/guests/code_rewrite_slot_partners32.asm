; Code rewritten while its block sits in a partner slot of the jump cache: two
; blocks on one page share a slot (page offsets 0x000 and 0x101), so the second
; one run pushes the first aside. Rewriting either must run the new code, and
; the other keeps its own. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
PAGE    equ 0x30000
A       equ PAGE                ; slot of A: (pc ^ pc >> 8) & 0xff = 0
B       equ PAGE + 0x101        ; the same slot

start:  BOOT_PM32
        TAG_CODE A, 0xa1
        TAG_CODE B, 0xb1
        CALLV A, 0xa1, 1
        CALLV B, 0xb1, 2        ; B takes the slot, A goes to a partner
        CALLV A, 0xa1, 3
        TAG_CODE A, 0xa2
        CALLV A, 0xa2, 4
        CALLV B, 0xb1, 5
        TAG_CODE B, 0xb2
        CALLV B, 0xb2, 6
        CALLV A, 0xa2, 7
        TAG_CODE A, 0xa3
        CALLV A, 0xa3, 8
        REPORT 0x600d
        jmp $

FLAT_GDT
