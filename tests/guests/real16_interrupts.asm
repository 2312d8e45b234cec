; Real mode: INT/IRET through the IVT, far CALL/RETF (direct and through
; memory), #DE with the saved IP at the DIV and the CMP's flags in the frame,
; INT3, INTO, BOUND, HLT woken by an injected interrupt, the STI and MOV SS
; interrupt shadows. Loaded at 0x7c00, CS = 0; the machine delivers events
; through the IVT.
bits 16
org 0x7c00
%include "report.inc"
IRQ_PORT equ 0x502
IRQ_VEC  equ 0x40
%macro VECTOR 2
        mov word [%1*4], %2
        mov word [%1*4+2], 0
%endmacro
start:  xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        lidt [ivt_desc]
        VECTOR 0, de_handler
        VECTOR 3, trap_handler
        VECTOR 4, trap_handler
        VECTOR 5, br_handler
        VECTOR 0x21, int21
        VECTOR IRQ_VEC, irq_handler

; INT n: the handler runs with IF clear and returns past the INT
        sti
        mov bx, 0
        int 0x21
        cmp bx, 0x1234
        CHECK 1, e
        test word [int21_flags], 0x200
        CHECK 2, z
        pushf
        pop ax
        test ax, 0x200                  ; IRET restored IF
        CHECK 3, nz
        cli

; far CALL/RETF, direct and through memory; RETF imm drops the arguments
        mov cx, 0
        call 0:far_proc
        cmp cx, 1
        CHECK 4, e
        push word 0xaaaa
        push word 0xbbbb
        call far [far_ptr]
        cmp cx, 2
        CHECK 5, e
        cmp sp, 0x7000
        CHECK 6, e
        jmp far [jmp_ptr]
        REPORT 7
after_jmp:

; #DE: the frame's IP is the DIV's, its flags those of the CMP before it
        mov ax, 1
        cmp ax, 2                       ; CF SF set
de_at:  div byte [zero]
        cmp word [de_ip], de_at
        CHECK 8, e
        mov ax, [de_flags]
        and ax, 0x81
        cmp ax, 0x81
        CHECK 9, e

; INT3 and INTO are traps: the frame's IP follows them
        int3
int3_next:
        cmp word [trap_ip], int3_next
        CHECK 10, e
        mov al, 0x7f
        add al, 1                       ; OF set
        into
into_next:
        cmp word [trap_ip], into_next
        CHECK 11, e
        mov word [trap_ip], 0
        mov al, 1
        add al, 1                       ; OF clear: no trap
        into
        cmp word [trap_ip], 0
        CHECK 12, e

; BOUND: #BR is a fault at the BOUND
        mov ax, 5
        bound ax, [bounds]              ; inside 1..9
        mov ax, 0xfff0
        add ax, 0x20                    ; 0x10, out of bounds; CF set
br_at:  bound ax, [bounds]
        cmp word [br_ip], br_at
        CHECK 13, e
        test byte [br_flags], 1         ; the #BR frame has the ADD's CF
        CHECK 18, nz

; HLT woken by an interrupt posted while IF is clear
        mov dx, IRQ_PORT
        mov al, IRQ_VEC
        out dx, al
        sti
        hlt
        cli
        cmp word [irq_count], 1
        CHECK 14, e

; STI shadow: the pending interrupt comes after the instruction after STI
        mov al, IRQ_VEC
        out dx, al
        sti
        inc si
sti_next:
        cli
        cmp word [irq_ip], sti_next
        CHECK 15, e

; MOV SS shadow: posted with IF set, the interrupt waits for the end of the
; block; MOV SS ends it and holds the interrupt off one more instruction
        sti
        mov bx, ss
        mov al, IRQ_VEC
        out dx, al
        mov ss, bx
        inc si
ss_next:
        cli
        cmp word [irq_ip], ss_next
        CHECK 16, e
        cmp word [irq_count], 3
        CHECK 17, e

        REPORT 0x600d
        jmp $

int21:  mov bx, 0x1234
        pushf
        pop word [int21_flags]
        iret
far_proc:
        inc cx
        retf
far_proc2:
        inc cx
        retf 4
de_handler:
        push bp
        mov bp, sp
        mov ax, [bp+2]
        mov [de_ip], ax
        mov ax, [bp+6]
        mov [de_flags], ax
        add word [bp+2], 4              ; skip div byte [zero]
        pop bp
        iret
trap_handler:
        push bp
        mov bp, sp
        mov ax, [bp+2]
        mov [trap_ip], ax
        pop bp
        iret
br_handler:
        push bp
        mov bp, sp
        mov ax, [bp+2]
        mov [br_ip], ax
        mov ax, [bp+6]
        mov [br_flags], ax
        add word [bp+2], 4              ; skip the BOUND
        pop bp
        iret
irq_handler:
        push bp
        mov bp, sp
        push ax
        mov ax, [bp+2]
        mov [irq_ip], ax
        inc word [irq_count]
        pop ax
        pop bp
        iret

ivt_desc: dw 0x3ff
          dd 0
far_ptr:  dw far_proc2, 0
jmp_ptr:  dw after_jmp, 0
bounds:   dw 1, 9
zero:     db 0
align 2
int21_flags: dw 0
de_ip:    dw 0
de_flags: dw 0
trap_ip:  dw 0
br_ip:    dw 0
br_flags: dw 0
irq_ip:   dw 0
irq_count: dw 0
