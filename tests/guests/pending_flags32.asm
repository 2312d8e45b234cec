; Flags left unwritten after INC, DEC and the logic ops of a register until
; something may read them. INC and DEC at the start of a block, where the
; flags they keep CF of are
; whatever the block was entered with: the flags read after them (SETcc, ADC,
; PUSHFD) and the flags an exception frame holds when a later instruction
; faults before any flag writer (CMP, MOV, ADD to memory) are INC's or DEC's
; own with CF as it was. Entered after STC/CLC, SUB, ADD, SHL and ROR, in
; byte, word and dword forms, three of them in a row, and with the register
; then written by a faulting MOV; AND, OR and XOR of a register before a
; faulting MOV, CMP and ADD to memory. Loaded at 0x7c00, real mode; the run uses
; the CPU's own exception delivery.
bits 16
org 0x7c00
%include "report.inc"
PD      equ 0x20000
PT      equ 0x21000
IDT     equ 0x30000
DATA    equ 0x50000             ; not present when a case wants a fault
%define PTE(v) (PT + ((v) >> 12) * 4)
FLAGS   equ 0x8d5               ; OF SF ZF AF PF CF

; UNMAP: the next access to DATA faults once (the handler maps it again).
%macro UNMAP 0
        and dword [PTE(DATA)], ~1
        invlpg [DATA]
%endmacro

; EXPECT_FAULT n, flags: one #PF came, and its frame held these flags.
%macro EXPECT_FAULT 2
        cmp dword [pf_count], 1
        CHECK %1, e
        cmp dword [pf_flags], %2
        CHECK %1 + 1, e
        mov dword [pf_count], 0
%endmacro

start:  BOOT_PM32
        PAGING_ON PD, PT, 2
        mov eax, pf_handler
        IDT_GATE 14, 0x8e00
        lidt [idt_desc]

        ; readers after INC under each kind of entry flags, the routines
        ; translated under the first and run under the others
        mov esi, setters
.read:  mov ecx, -1
        call [esi]              ; CF := [esi + 4]
        CALL_BLOCK inc_read     ; BL := CF, BH := ZF, EDX := CF by ADC
        cmp bl, [esi + 4]
        CHECK 1, e
        cmp bh, 1
        CHECK 2, e
        cmp edx, [esi + 4]
        CHECK 3, e
        mov ecx, 1
        call [esi]
        CALL_BLOCK dec_pushf    ; EDX := the flags after DEC ECX to 0
        mov eax, 0x44
        or eax, [esi + 4]
        cmp edx, eax
        CHECK 4, e
        add esi, 8
        cmp esi, setters_end
        jb .read

        ; a fault right after: the frame holds the INC's flags
        UNMAP
        mov ecx, 0x7fffffff
        stc
        CALL_BLOCK inc_cmp
        EXPECT_FAULT 10, 0x895
        UNMAP
        mov ecx, 1
        mov edx, 0
        add edx, 1              ; CF 0 by ADD
        CALL_BLOCK dec_cmp
        EXPECT_FAULT 12, 0x44
        UNMAP
        mov ecx, 0x80000000
        mov edx, 0
        cmp edx, 1              ; CF 1 by SUB
        CALL_BLOCK dec_cmp
        EXPECT_FAULT 14, 0x815

        ; a MOV that faults, then the flags are read after it
        UNMAP
        mov ecx, 0x7fffffff
        stc
        CALL_BLOCK inc_mov_read
        EXPECT_FAULT 20, 0x895
        cmp edx, 0x895
        CHECK 22, e

        ; three in a row: the last one's flags, the CF from before them
        UNMAP
        mov ecx, 5
        mov edx, 0x80000000
        mov ebx, 0x80000000
        shl ebx, 1              ; CF 1 by SHL
        CALL_BLOCK inc_dec_mov
        EXPECT_FAULT 24, 0x815
        cmp ecx, 6
        CHECK 26, e

        ; an ADD to memory that faults, and the flags it writes after
        mov dword [DATA], 0xffffffff   ; mapped by the last fault
        UNMAP
        mov ecx, 0x7fffffff
        mov edx, 1
        ror edx, 1              ; CF 1 by ROR
        CALL_BLOCK inc_add_mem
        EXPECT_FAULT 28, 0x895
        cmp edx, 0x55           ; ADD's own: 0xffffffff + 1 = 0, carry
        CHECK 30, e

        ; byte and word forms
        UNMAP
        mov ecx, 0x12ff
        stc
        CALL_BLOCK inc_cl_cmp
        EXPECT_FAULT 32, 0x55
        cmp ecx, 0x1200
        CHECK 34, e
        UNMAP
        mov ecx, 0x17fff
        stc
        CALL_BLOCK inc_cx_cmp
        EXPECT_FAULT 36, 0x895
        cmp ecx, 0x18000
        CHECK 38, e

        ; the register written by the faulting MOV itself
        mov dword [DATA], 0x1234
        UNMAP
        mov ecx, 0x7fffffff
        stc
        CALL_BLOCK inc_mov_same
        EXPECT_FAULT 40, 0x895
        cmp ecx, 0x1234
        CHECK 42, e
        cmp edx, 0x895
        CHECK 43, e
        mov ecx, 0x7fffffff     ; no fault: the flags read after the MOV
        stc
        CALL_BLOCK inc_mov_same
        cmp ecx, 0x1234
        CHECK 44, e
        cmp edx, 0x895
        CHECK 45, e

        ; AND, OR, XOR of a register: the fault's frame and the readers
        ; after a MOV hold the logic op's flags, CF and OF clear
        UNMAP
        mov ecx, 0x80000001
        mov edx, 0x80000000
        stc
        CALL_BLOCK and_mov_read
        EXPECT_FAULT 50, 0x84
        cmp edx, 0x84
        CHECK 52, e
        UNMAP
        mov ecx, 0x180
        stc
        CALL_BLOCK xor_cl_cmp
        EXPECT_FAULT 54, 0x44
        cmp ecx, 0x100
        CHECK 56, e
        UNMAP
        mov ecx, 0x10000
        mov edx, 0x8000
        mov ebx, 0x7fffffff
        add ebx, 1              ; OF 1 by ADD
        CALL_BLOCK or_cx_add_mem
        EXPECT_FAULT 58, 0x84
        mov dword [DATA], 0x1234
        UNMAP
        mov ecx, 0x80000001
        mov edx, 0x80000000
        stc
        CALL_BLOCK and_mov_same
        EXPECT_FAULT 60, 0x84
        cmp ecx, 0x1234
        CHECK 62, e
        cmp edx, 0x84
        CHECK 63, e

        REPORT 0x600d
        jmp $

; Entry flags: each sets CF to the value after it (the other flags vary).
set_stc: stc
        ret
set_clc: clc
        ret
set_sub: mov eax, 0
        cmp eax, 1
        ret
set_add: mov eax, -1
        add eax, 1
        ret
set_add0: mov eax, 1
        add eax, 1
        ret
set_shl: mov eax, 0x80000000
        shl eax, 1
        ret
set_ror: mov eax, 1
        ror eax, 1
        ret
align 4
setters: dd set_sub, 1, set_stc, 1, set_clc, 0, set_add, 1, set_add0, 0
         dd set_shl, 1, set_ror, 1
setters_end:

inc_read:
        inc ecx
        setc bl
        setz bh
        mov edx, 0
        adc edx, 0
        ret
dec_pushf:
        dec ecx
        pushfd
        pop edx
        and edx, FLAGS
        ret
inc_cmp:
        inc ecx
        cmp byte [DATA], 0
        ret
dec_cmp:
        dec ecx
        cmp byte [DATA], 0
        ret
inc_mov_read:
        inc ecx
        mov eax, [DATA]
        pushfd
        pop edx
        and edx, FLAGS
        ret
inc_dec_mov:
        inc ecx
        dec ebx
        dec edx
        mov eax, [DATA]
        ret
inc_add_mem:
        inc ecx
        add dword [DATA], 1
        pushfd
        pop edx
        and edx, FLAGS
        ret
inc_cl_cmp:
        inc cl
        cmp byte [DATA], 0
        ret
inc_cx_cmp:
        inc cx
        cmp byte [DATA], 0
        ret
inc_mov_same:
        inc ecx
        mov ecx, [DATA]
        pushfd
        pop edx
        and edx, FLAGS
        ret

and_mov_read:
        and ecx, edx
        mov eax, [DATA]
        pushfd
        pop edx
        and edx, FLAGS
        ret
xor_cl_cmp:
        xor cl, 0x80
        cmp byte [DATA], 0
        ret
or_cx_add_mem:
        or cx, dx
        add dword [DATA], 1
        ret
and_mov_same:
        and ecx, edx
        mov ecx, [DATA]
        pushfd
        pop edx
        and edx, FLAGS
        ret

; #PF: the flags of the frame, then DATA mapped again
pf_handler:
        push eax
        mov eax, [esp + 16]
        and eax, FLAGS
        mov [pf_flags], eax
        inc dword [pf_count]
        or dword [PTE(DATA)], 1
        pop eax
        add esp, 4              ; error code
        iret

align 4
pf_count: dd 0
pf_flags: dd 0
FLAT_GDT
idt_desc: dw 15 * 8 - 1
          dd IDT
