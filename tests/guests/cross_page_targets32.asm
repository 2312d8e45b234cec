; More direct jumps onto other pages than the engine keeps chained at once:
; its list of chained targets starts over while the jumps run, and every jump
; still reaches its own target. N sources on one stretch of pages jump to N
; targets on another, each target adds its number and jumps to the next
; source; the round runs three times. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
%assign N 1500

start:  BOOT_PM32
        xor eax, eax
        mov ecx, 3
round:  jmp src0
done:   loop round
        cmp eax, 3 * (N * (N - 1) / 2)
        CHECK 1, e
        REPORT 0x600d
        jmp $

FLAT_GDT

        align 4096
%assign i 0
%rep N
src %+ i: jmp tgt %+ i
%assign i i + 1
%endrep
src %+ N: jmp done

        align 4096
%assign i 0
%rep N
%assign j i + 1
tgt %+ i: add eax, i
        jmp src %+ j
%assign i j
%endrep
