; Read-modify-write instructions and load/store pairs whose two accesses share
; one address: on a read-only page (CR0.WP) the store faults after the load,
; and the fault leaves memory, registers and flags as they were before the
; instruction; on a page holding the code of the same block the store drops
; the block, so the next pass runs the new code; across a page end both halves
; are written, or neither when the second page is read-only; a push/pop pair
; across a page end reads back what it wrote. Stores of an immediate (MOV,
; PUSH) fault the same way, rewrite code the same way, and write only their
; own width.
; Loaded at 0x7c00, real mode. Reports 0x600D or the number of the first
; failed check.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
PD      equ 0x20000
PT      equ 0x21000
RO      equ 0x300000            ; read-only page
RO_T    equ RO + 0x10           ; the word the faulting stores aim at
W_RO    equ RO - 2              ; a dword ending on the read-only page
W_W     equ RO + 0x1ffe         ; a dword across two writable pages
RO_VAL  equ 0x11223344

; RO_FAULT check, instruction: the instruction's store to [ebx] = RO_T faults;
; memory, ECX and the carry (set before it) stay as they were.
%macro RO_FAULT 2
        mov dword [resume], %%after
        mov dword [pf_count], 0
        mov ebx, RO_T
        mov ecx, 0x77
        mov eax, RO_VAL
        stc
%%insn: %2
        REPORT %1
        jmp $
%%after:
        cmp dword [pf_count], 1
        CHECK %1, e
        cmp dword [pf_eip], %%insn
        CHECK %1, e
        cmp dword [pf_err], 3           ; present, write
        CHECK %1, e
        cmp dword [pf_cr2], RO_T
        CHECK %1, e
        cmp dword [RO_T], RO_VAL
        CHECK %1, e
        cmp dword [pf_ecx], 0x77
        CHECK %1, e
        test byte [pf_flags], 1
        CHECK %1, nz
%endmacro

start:  BOOT_PM32
        mov eax, pf_handler
        IDT_GATE 14, 0x8e00
        lidt [idt_desc]
        IDENTITY_DIR PD, PT, 1
        mov dword [PT + (RO >> 12) * 4], RO | 1
        ; the data, before paging makes RO read-only
        mov dword [RO_T], RO_VAL
        mov dword [W_RO], 0xa1b2c3d4
        mov dword [W_W], 0x01020304
        mov eax, PD
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80010000              ; PG, WP
        mov cr0, eax

        RO_FAULT 1, {add dword [ebx], 5}
        RO_FAULT 2, {inc dword [ebx]}
        RO_FAULT 3, {not dword [ebx]}
        RO_FAULT 4, {neg word [ebx]}
        RO_FAULT 5, {shl dword [ebx], 3}
        RO_FAULT 6, {rol byte [ebx], 1}
        RO_FAULT 7, {xchg [ebx], ecx}
        RO_FAULT 8, {xadd [ebx], ecx}
        RO_FAULT 9, {cmpxchg [ebx], ecx}
        RO_FAULT 10, {bts dword [ebx], 3}
        RO_FAULT 11, {lock or dword [ebx], 0x100}
        RO_FAULT 12, {sub byte [ebx], cl}
        RO_FAULT 18, {mov dword [ebx], 0x5a5a5a5a}
        RO_FAULT 19, {mov word [ebx], 0xbeef}
        RO_FAULT 20, {mov byte [ebx], 0x5a}

; a load and a store back to the same address: the store faults, the
; instructions before it are done
        mov dword [resume], .a13
        mov dword [pf_count], 0
        mov ebx, RO_T
        mov eax, [ebx]
        add eax, 1
.st13:  mov [ebx], eax
        REPORT 13
        jmp $
.a13:   cmp dword [pf_eip], .st13
        CHECK 13, e
        cmp dword [pf_eax], RO_VAL + 1
        CHECK 13, e
        cmp dword [RO_T], RO_VAL
        CHECK 13, e

; across a page end into the read-only page: neither half is written
        mov dword [resume], .a14
        mov dword [pf_count], 0
        mov ebx, W_RO
.i14:   add dword [ebx], 0x01010101
        REPORT 14
        jmp $
.a14:   cmp dword [pf_eip], .i14
        CHECK 14, e
        cmp dword [W_RO], 0xa1b2c3d4
        CHECK 14, e
; across a page end between writable pages: both halves
        mov ebx, W_W
        add dword [ebx], 0x10101010
        cmp dword [W_W], 0x11121314
        CHECK 15, e
        mov esi, esp
        mov esp, W_W + 4
        mov eax, 0x5566aa77
        push eax
        mov eax, 0
        pop eax
        mov esp, esi
        cmp eax, 0x5566aa77
        CHECK 16, e
        cmp dword [W_W], 0x5566aa77
        CHECK 16, e

; the code of the block rewritten by an instruction of the same block: each
; pass runs the immediate the previous pass wrote
        mov ecx, 3
        xor edx, edx
.smc:   add dword [.imm + 1], 1
.imm:   mov eax, 0x100
        add edx, eax
        mov edi, [.imm2 + 1]
        add edi, 0x10
        mov [.imm2 + 1], edi
.imm2:  mov esi, 0x200
        add edx, esi
        dec ecx
        jnz .smc
        cmp edx, 0x101 + 0x102 + 0x103 + 0x210 + 0x220 + 0x230
        CHECK 17, e

; immediates of each width into writable memory: only their bytes change;
; a push of an immediate reads back across the page end
        mov dword [W_W], 0x01020304
        mov word [W_W + 1], 0xbeef
        mov byte [W_W + 3], 0x5a
        cmp dword [W_W], 0x5abeef04
        CHECK 22, e
        mov esi, esp
        mov esp, W_W + 4
        push dword 0x66778899
        pop eax
        mov esp, esi
        cmp eax, 0x66778899
        CHECK 22, e

; an immediate stored into the code of the same block: the next instruction
; runs the new immediate on every pass
        mov ecx, 3
        xor edx, edx
.smc2:  mov dword [.imm3 + 1], 0x300
.imm3:  mov eax, 0x111
        add edx, eax
        dec ecx
        jnz .smc2
        cmp edx, 3 * 0x300
        CHECK 23, e

        REPORT 0x600d
        jmp $

pf_handler:
        mov [pf_eax], eax
        mov [pf_ecx], ecx
        pop eax                         ; error code
        mov [pf_err], eax
        mov eax, [esp]
        mov [pf_eip], eax
        mov eax, [esp + 8]
        mov [pf_flags], eax
        mov eax, cr2
        mov [pf_cr2], eax
        inc dword [pf_count]
        mov eax, [resume]
        mov [esp], eax
        mov eax, [pf_eax]
        iret

FLAT_GDT
idt_desc: dw 15 * 8 - 1
          dd IDT
align 4
resume:   dd 0
pf_count: dd 0
pf_eip:   dd 0
pf_err:   dd 0
pf_cr2:   dd 0
pf_eax:   dd 0
pf_ecx:   dd 0
pf_flags: dd 0
