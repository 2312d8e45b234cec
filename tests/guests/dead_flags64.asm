; Long mode (vexa-pc64): jumps to code that writes every flag before reading
; one drop their flags, and only those. Each case sets CF by CMP, takes a JB
; to code elsewhere, and counts CF there behind instructions that read as
; flag writers when their REX.W immediate or RIP-relative displacement is
; mis-sized, or after a REX-prefixed reader. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "long64.inc"

; RUN n, case: the case twice (translated, then chained); EDX must be 1.
%macro RUN 2
        mov eax, %2
        call rax
        cmp edx, 1
        CHECK %1, e
        mov eax, %2
        call rax
        cmp edx, 1
        CHECK %1 + 1, e
%endmacro

start:  BOOT_LONG64 0x100
        RUN 1, c_imm64
        RUN 3, c_rip
        RUN 5, c_rex_adc
        RUN 7, c_movsxd
        mov eax, c_write                ; a writer: the flags may go
        call rax
        cmp edx, 5
        CHECK 9, e
        REPORT 0x600d
        jmp $

        ; the cases and their targets on one page
        times 0x8000 - 0x7c00 - ($ - $$) db 0
c_imm64:  JB_TO b_imm64
c_rip:    JB_TO b_rip
c_rex_adc: JB_TO b_rex_adc
c_movsxd: JB_TO b_movsxd
c_write:  JB_TO b_write

b_imm64:                        ; the immediate's high half reads as ADD EAX, EAX
        mov rcx, 0x9090c00100000000
        adc edx, 0
        ret
b_rip:                          ; so does the displacement
        db 0x48, 0x8d, 0x0d, 0x01, 0xc0, 0x90, 0x90    ; lea rcx, [rip + 0x9090c001]
        adc edx, 0
        ret
b_rex_adc:
        mov r9d, 7
        adc rdx, 0
        add r9, r9
        ret
b_movsxd:
        movsxd rcx, ecx
        setc dl
        add ebx, ebx
        ret
b_write:
        add edx, 5
        ret
%if $ - $$ > 0x800
%error the cases must stay on one page
%endif

LONG_GDT
