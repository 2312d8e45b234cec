; Calls of the routines 32-bit position-independent code uses to read its own
; address (MOV r32,[ESP]; RET) from blocks translated after the routines ran:
; each register gets its return address with the stack pointer unchanged and
; the return address left below it; a routine rewritten into other code (or
; into a loader of another register) runs its new code; a routine whose page
; left the TLB, or is no longer present (the fetch fault names the routine,
; with the CALL done), or that holds a debug breakpoint (DR0) stays exact.
; Loaded at 0x7c00, real mode; the run uses the CPU's own exception delivery.
bits 16
org 0x7c00
%include "report.inc"
PD      equ 0x20000
PT      equ 0x21000
IDT     equ 0x30000
LOADERS equ 0xa000              ; the routines' page, apart from the callers
%define PTE(v) (PT + ((v) >> 12) * 4)

start:  BOOT_PM32
        PAGING_ON PD, PT, 2
        mov eax, pf_handler
        IDT_GATE 14, 0x8e00
        mov eax, db_handler
        IDT_GATE 1, 0x8e00
        lidt [idt_desc]

        ; every routine runs once first: its page is then in the TLB when
        ; the blocks below are translated
        call ld_ax
        call ld_cx
        call ld_dx
        call ld_bx
        call ld_bp
        call ld_si
        call ld_di
        call ld_bx2
        CALL_BLOCK run_bx
        xor edi, edi
        CALL_BLOCK run_bx2
        jmp regs

regs:   mov esi, esp            ; each register, 100 times
        mov ecx, 100
.l:     push ecx
        call ld_ax
.a:     cmp eax, .a
        CHECK 1, e
        call ld_cx
.c:     cmp ecx, .c
        CHECK 2, e
        call ld_dx
.d:     cmp edx, .d
        CHECK 3, e
        call ld_bx
.b:     cmp ebx, .b
        CHECK 4, e
        mov edi, ebp
        call ld_bp
.p:     cmp ebp, .p
        mov ebp, edi
        CHECK 5, e
        mov edi, esi
        call ld_si
.s:     cmp esi, .s
        mov esi, edi
        CHECK 6, e
        call ld_di
.i:     cmp edi, .i
        CHECK 7, e
        cmp dword [esp - 4], .i ; the return address stays below the stack
        CHECK 8, e
        pop ecx
        dec ecx
        jnz .l
        cmp esp, esi
        CHECK 9, e

        ; a routine rewritten between runs of its caller's block
        mov edi, 0              ; 0: expect the return address
        mov ecx, 3
rewr:   CALL_BLOCK run_bx2
        dec ecx
        jz .done
        cmp ecx, 2
        jne .other
        mov byte [ld_bx2], 0xbb          ; mov ebx, 0x1234 / ret
        mov dword [ld_bx2 + 1], 0x1234
        mov byte [ld_bx2 + 5], 0xc3
        mov edi, 0x1234
        jmp rewr
.other: mov dword [ld_bx2], 0xc324148b   ; mov edx, [esp] / ret: EDX loaded instead
        mov ebx, 0x5555
        mov edi, 0x5555
        jmp rewr
.done:  cmp ebx, 0x5555
        CHECK 12, e

        ; the routines' page dropped from the TLB, then not present
        mov ecx, 3
tlb:    invlpg [LOADERS]
        CALL_BLOCK run_bx
        loop tlb
        and dword [PTE(LOADERS)], ~1
        invlpg [LOADERS]
        mov dword [pf_count], 0
        mov esi, esp
        CALL_BLOCK run_bx       ; the fault maps the page again
        cmp dword [pf_count], 1
        CHECK 15, e
        cmp esp, esi
        CHECK 16, e

        ; a breakpoint on a routine: its call traps there once
        mov dword [db_count], 0
        mov eax, ld_bx
        mov dr0, eax
        mov eax, 0x401          ; L0, execute, 1 byte
        mov dr7, eax
        CALL_BLOCK run_bx
        xor eax, eax
        mov dr7, eax
        cmp dword [db_count], 1
        CHECK 17, e

        REPORT 0x600d
        jmp $

; Callers translated once their routine has run (in the first round above).
run_bx: call ld_bx
.r:     cmp ebx, .r
        CHECK 13, e
        ret
run_bx2:
        call ld_bx2
.r:     test edi, edi
        jnz .fixed
        cmp ebx, .r
        CHECK 10, e
        ret
.fixed: cmp ebx, edi
        CHECK 11, e
        ret

; #PF: from the routine's own fetch, after its CALL pushed the return address
pf_handler:
        add esp, 4              ; error code
        mov eax, cr2
        cmp eax, ld_bx
        CHECK 20, e
        cmp dword [esp], ld_bx
        CHECK 21, e
        cmp dword [esp + 12], run_bx.r
        CHECK 22, e
        inc dword [pf_count]
        or dword [PTE(LOADERS)], 1
        iret

; #DB: the breakpoint hit at the routine
db_handler:
        cmp dword [esp], ld_bx
        CHECK 23, e
        inc dword [db_count]
        or dword [esp + 8], 0x10000     ; RF: run the instruction this time
        iret

align 4
pf_count: dd 0
db_count: dd 0
FLAT_GDT
idt_desc: dw 15 * 8 - 1
          dd IDT

        times LOADERS - 0x7c00 - ($ - $$) db 0x90
ld_ax:  mov eax, [esp]
        ret
ld_cx:  mov ecx, [esp]
        ret
ld_dx:  mov edx, [esp]
        ret
ld_bx:  mov ebx, [esp]
        ret
ld_bp:  mov ebp, [esp]
        ret
ld_si:  mov esi, [esp]
        ret
ld_di:  mov edi, [esp]
        ret
ld_bx2: mov ebx, [esp]
        ret
        times 16 db 0x90
