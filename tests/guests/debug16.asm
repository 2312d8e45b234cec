; Debug traps in real mode: the number of single-step traps while TF is set
; (POPF sets it: the trap comes after the next instruction; the POPF that
; clears it still traps), and a DR0 execute breakpoint on the linear address
; of code reached through a segment with a non-zero base. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "report.inc"
start:  xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        lidt [ivt_desc]
        mov word [1*4], db_handler
        mov word [1*4+2], 0

        pushf
        pop ax
        or ax, 0x100
        push ax
        popf                            ; TF on
        nop
        nop
        nop
        pushf
        pop ax
        and ax, ~0x100
        push ax
        popf                            ; TF off
        cmp word [steps], 8
        CHECK 1, e

        mov eax, bp_target              ; linear address; the code runs with CS 0x700
        mov dr0, eax
        mov eax, 1                      ; L0, execute, one byte
        mov dr7, eax
        xor cx, cx
        call 0x0700:(bp_target - 0x7000)
        cmp cx, 1                       ; the breakpoint faults, the INC runs once
        CHECK 2, e
        cmp word [bp_cs], 0x0700
        CHECK 3, e
        cmp word [bp_ip], bp_target - 0x7000
        CHECK 4, e
        test byte [bp_dr6], 1
        CHECK 5, nz
        REPORT 0x600d
        jmp $

bp_target:
        inc cx
        retf

db_handler:
        push bp
        mov bp, sp
        push eax
        mov eax, dr6
        test al, 1
        jz .step
        mov [bp_dr6], ax
        mov ax, [bp+2]
        mov [bp_ip], ax
        mov ax, [bp+4]
        mov [bp_cs], ax
        xor eax, eax
        mov dr7, eax                    ; let the instruction run on return
        mov dr6, eax
        jmp .out
.step:  inc word [steps]
.out:   pop eax
        pop bp
        iret

ivt_desc: dw 0x3ff
          dd 0
steps:    dw 0
bp_dr6:   dw 0
bp_ip:    dw 0
bp_cs:    dw 0
