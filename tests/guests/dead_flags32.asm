; A block whose direct jump leads to code that writes every flag before it
; reads one need not leave its flags behind. Each case sets CF by CMP, takes
; a JB to code elsewhere, and counts CF there: readers right away, readers
; behind instructions whose immediates, displacements or SIB bytes read as
; flag writers when mis-sized, and writers later rewritten into readers (the
; jumping block must then be translated again). An interrupt taken on such a
; jump sees sane flags in its frame; a page fault before the writer sees the
; jumping block's own. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
IDT      equ 0x9800
IRQ_PORT equ 0x502
VEC      equ 0x40
PD       equ 0x20000
PT       equ 0x21000
DATA     equ 0x50000                ; not present when a case wants a fault
%define PTE(v) (PT + ((v) >> 12) * 4)
FLAGS    equ 0x8d5

; JB_TO (report.inc) jumps to a target more than a copy's reach away, which
; adds CF to EDX.
; RUN n, case: the case twice (translated, then chained); EDX must be 1.
%macro RUN 2
        CALL_BLOCK %2
        cmp edx, 1
        CHECK %1, e
        CALL_BLOCK %2
        cmp edx, 1
        CHECK %1 + 1, e
%endmacro

start:  BOOT_PM32
        PAGING_ON PD, PT, 2
        mov eax, irq_handler
        IDT_GATE VEC, 0x8e00
        mov eax, pf_handler
        IDT_GATE 14, 0x8e00
        lidt [idt_desc]

        RUN 1, c_adc
        RUN 3, c_setc
        RUN 5, c_inc_adc
        RUN 7, c_mov_imm
        RUN 9, c_lea_disp
        RUN 11, c_lea_sib
        RUN 13, c_mov_imm16
        RUN 15, c_movzx
        RUN 17, c_adc_reg

        ; a writer rewritten into a reader after it, and one before it
        CALL_BLOCK c_fwd
        cmp edx, 0
        CHECK 30, e
        mov byte [fwd_insn + 1], 0xd2   ; add edx, 0 -> adc edx, 0
        CALL_BLOCK c_fwd
        cmp edx, 1
        CHECK 31, e
        CALL_BLOCK c_back
        cmp edx, 0
        CHECK 32, e
        mov byte [back_insn + 1], 0xd2
        CALL_BLOCK c_back
        cmp edx, 1
        CHECK 33, e

        ; a load that faults before the writer: the frame holds the flags
        ; of 1 - 2 (CF PF AF SF)
        and dword [PTE(DATA)], ~1
        invlpg [DATA]
        CALL_BLOCK c_load
        cmp dword [pf_count], 1
        CHECK 50, e
        cmp dword [pf_flags], 0x95
        CHECK 51, e

        ; an interrupt at the start of the writer
        mov dword [irq_count], 0
        mov dword [irq_bad], 0
        sti
        mov ecx, 50
.irq:   CALL_BLOCK c_irq
        cmp edx, 5
        CHECK 40, e
        dec ecx
        jnz .irq
        cli
        cmp dword [irq_count], 50
        CHECK 41, e
        cmp dword [irq_bad], 0
        CHECK 42, e

        REPORT 0x600d
        jmp $

        ; the cases and their targets on one page: a jump is chained, and
        ; its flags dropped, only onto a page its block is on
        times 0x8400 - 0x7c00 - ($ - $$) db 0
c_adc:       JB_TO b_adc
c_setc:      JB_TO b_setc
c_inc_adc:   JB_TO b_inc_adc
c_mov_imm:   JB_TO b_mov_imm
c_lea_disp:  JB_TO b_lea_disp
c_lea_sib:   JB_TO b_lea_sib
c_mov_imm16: JB_TO b_mov_imm16
c_movzx:     JB_TO b_movzx
c_adc_reg:   JB_TO b_adc_reg
c_fwd:       JB_TO b_fwd
c_load:      JB_TO b_load

back_body:
back_insn:
        add edx, strict byte 0
        ret
        times 40 nop
c_back:      JB_TO back_body

c_irq:  mov dx, IRQ_PORT
        mov al, VEC
        out dx, al
        xor edx, edx
        mov ebx, 1
        cmp ebx, 2
        jb b_irq
        jmp $

        times 64 nop

b_adc:  adc edx, 0
        ret
b_setc: setc dl                 ; a writer right after it
        add ebx, ebx
        ret
b_inc_adc:                      ; INC keeps CF
        inc ecx
        dec ecx
        adc edx, 0
        ret
b_mov_imm:                      ; the immediate reads as ADD EAX, EAX
        mov ecx, 0x9090c001
        adc edx, 0
        ret
b_lea_disp:                     ; so does the displacement
        lea ecx, [ebx + 0x9090c001]
        adc edx, 0
        ret
b_lea_sib:                      ; unless the SIB byte is taken, -0x58 reads as TEST AL
        lea ecx, [esp - 0x58]
        adc edx, 0
        ret
b_mov_imm16:                    ; four bytes of immediate would swallow ADC
        mov ecx, 0
        mov cx, 0
        adc edx, ecx
        add bl, al
        ret
b_movzx:
        movzx ecx, bl
        movsx ecx, cx
        adc edx, 0
        ret
b_adc_reg:
        xchg ecx, ebx
        mov ebx, 0
        adc edx, ebx
        add ebx, ebx
        ret
b_fwd:
fwd_insn:
        add edx, strict byte 0
        ret
b_irq:  add edx, 5
        ret
b_load: mov ecx, [DATA]                 ; ModRM form, not A1
        add ecx, ecx
        ret
%if $ - $$ > 0x9000 - 0x7c00
%error the cases must stay on one page
%endif

irq_handler:
        push eax
        mov eax, [esp + 12]             ; the frame's EFLAGS: IF and bit 1 beyond the six
        and eax, ~0x8d5
        cmp eax, 0x202
        je .ok
        inc dword [irq_bad]
.ok:    inc dword [irq_count]
        pop eax
        iret

pf_handler:
        push eax
        mov eax, [esp + 16]             ; the frame's EFLAGS, past the error code
        and eax, FLAGS
        mov [pf_flags], eax
        inc dword [pf_count]
        or dword [PTE(DATA)], 1
        pop eax
        add esp, 4
        iret

align 4
pf_count:  dd 0
pf_flags:  dd 0
irq_count: dd 0
irq_bad:   dd 0
FLAT_GDT
idt_desc: dw VEC * 8 + 7             ; vector 14 too
          dd IDT
