; Long mode (vexa-pc64) with 4 KiB pages: misaligned 8-, 4- and 2-byte loads
; and stores inside a page, up to its last byte before a page that is not
; present, and across page ends; an access crossing into a page that is not
; present faults (#PF) with nothing of a store written, the frame holding the
; faulting instruction and the flags before it, and completes once the
; handler maps the page; an 8-byte POP, RET or PUSH faulting on the stack's
; page leaves RSP and RIP as before it. Reports 0x600D or the number of the
; failing check.
bits 16
org 0x7c00
%include "long64.inc"
PT      equ 0x23000                     ; the first 2 MiB, 4 KiB pages
IDT     equ 0x9000
P1      equ 0x30000                     ; present
P2      equ 0x31000                     ; present, followed by HOLE1
HOLE1   equ 0x32000                     ; not present; the handler maps it to FILL1
FILL1   equ 0x33000
HOLE2   equ 0x34000                     ; not present; the handler maps it to FILL2
FILL2   equ 0x35000

start:  cli
        mov ax, PT >> 4                 ; RAM is not zero: every upper half written
        mov es, ax
        xor di, di
        mov eax, 3
.pte:   mov [es:di], eax
        mov dword [es:di + 4], 0
        add eax, 0x1000
        add di, 8
        jnz .pte
        mov dword [es:(HOLE1 >> 12) * 8], 0
        mov dword [es:(HOLE2 >> 12) * 8], 0
        BOOT_LONG64 0x100, PD, PT | 3   ; LME; the first 2 MiB through PT
        IDT64_GATE 14, pf_handler
        lidt [idt_desc]
        mov rbx, 0x8877665544332211

; inside one page: every misalignment of a quadword, read back by bytes
        mov edi, P1 + 0xff1
.inpage:
        mov [rdi], rbx
        mov rax, [rdi]
        cmp rax, rbx
        CHECK 1, e
        movzx eax, byte [rdi + 7]
        cmp eax, 0x88
        CHECK 2, e
        movzx eax, byte [rdi]
        cmp eax, 0x11
        CHECK 3, e
        mov dword [rdi + 1], 0xa1b2c3d4
        mov eax, [rdi + 1]
        cmp eax, 0xa1b2c3d4
        CHECK 4, e
        mov word [rdi + 3], 0xe5f6
        movzx eax, word [rdi + 3]
        cmp eax, 0xe5f6
        CHECK 5, e
        mov rax, [rdi]
        mov rdx, 0x887766e5f6c3d411     ; bytes 11 d4 c3 f6 e5 66 77 88
        cmp rax, rdx
        CHECK 6, e
        inc edi
        cmp edi, P1 + 0xff8
        jbe .inpage

; across a page end, both pages present
        mov edi, P1 + 0xffd
        mov [rdi], rbx
        cmp dword [P2], 0x77665544
        CHECK 7, e
        cmp byte [P1 + 0xfff], 0x33
        CHECK 8, e
        mov rax, [rdi]
        cmp rax, rbx
        CHECK 9, e
        mov dword [P1 + 0xffe], 0x0a0b0c0d
        cmp word [P2], 0x0a0b
        CHECK 10, e
        mov eax, [P1 + 0xffe]
        cmp eax, 0x0a0b0c0d
        CHECK 11, e

; up to the last byte before a page that is not present: no fault
        mov qword [P2 + 0xff8], rbx
        mov qword [P2 + 0xff7], rbx
        mov rax, [P2 + 0xff7]
        cmp rax, rbx
        CHECK 12, e
        mov dword [P2 + 0xffc], 0x01020304
        mov eax, [P2 + 0xffb]
        cmp eax, 0x02030455
        CHECK 13, e
        mov word [P2 + 0xffe], 0x0506
        movzx eax, word [P2 + 0xffe]
        cmp eax, 0x0506
        CHECK 14, e
        cmp dword [pf_count], 0
        CHECK 15, e

; a quadword load crossing into HOLE1 by one byte: #PF, then the load completes from FILL1
        mov rax, 0x0f0e0d0c0b0a0908
        mov [FILL1], rax
        mov qword [fix_pte], PT + (HOLE1 >> 12) * 8
        mov qword [fix_val], FILL1 | 3
        mov r8, 5
        mov rax, -1
        cmp r8, 7                       ; the frame holds these flags: CF SF AF PF
load_at:
        mov rax, [P2 + 0xff9]
        cmp dword [pf_count], 1
        CHECK 16, e
        cmp qword [pf_rip], load_at
        CHECK 17, e
        cmp qword [pf_err], 0           ; not present, read, supervisor
        CHECK 18, e
        cmp qword [pf_cr2], HOLE1       ; the first byte on the missing page
        CHECK 19, e
        cmp r8, 7
        pushfq
        pop rdx
        xor rdx, [pf_flags]
        test edx, 0x8d5
        CHECK 20, z
        mov rdx, 0x0805060304554433     ; 33 44 55 04 03 06 05 | 08
        cmp rax, rdx
        CHECK 21, e

; a quadword store crossing into HOLE2 by one byte: #PF with nothing written, then it completes
        mov dword [FILL2], 0x5a5a5a5a
        mov dword [FILL2 + 4], 0x5a5a5a5a
        mov dword [HOLE2 - 4], 0x3c3c3c3c
        mov qword [fix_pte], PT + (HOLE2 >> 12) * 8
        mov qword [fix_val], FILL2 | 3
store_at:
        mov [HOLE2 - 7], rbx
        cmp dword [pf_count], 2
        CHECK 22, e
        cmp qword [pf_rip], store_at
        CHECK 23, e
        cmp qword [pf_err], 2           ; not present, write
        CHECK 24, e
        cmp dword [pf_first], 0x3c3c3c3c
        CHECK 25, e
        cmp dword [HOLE2 - 4], 0x77665544
        CHECK 26, e
        cmp dword [FILL2], 0x5a5a5a88
        CHECK 27, e
        cmp rbx, [HOLE2 - 7]
        CHECK 28, e

; a dword and a word load crossing into HOLE1 by one byte fault too
        mov qword [fix_pte], PT + (HOLE1 >> 12) * 8
        mov qword [fix_val], FILL1 | 3
        mov qword [PT + (HOLE1 >> 12) * 8], 0
        invlpg [HOLE1]
        mov eax, [HOLE1 - 3]
        cmp dword [pf_count], 3
        CHECK 29, e
        cmp eax, 0x08050603
        CHECK 30, e
        mov qword [PT + (HOLE1 >> 12) * 8], 0
        invlpg [HOLE1]
        movzx eax, word [HOLE1 - 1]
        cmp dword [pf_count], 4
        CHECK 31, e
        cmp eax, 0x0805
        CHECK 32, e
; a dword store reaching three bytes into HOLE1: CR2 is the page's first byte, as for a load
        mov qword [PT + (HOLE1 >> 12) * 8], 0
        invlpg [HOLE1]
        mov dword [HOLE1 - 1], 0x11223344
        cmp dword [pf_count], 5
        CHECK 33, e
        cmp qword [pf_cr2], HOLE1
        CHECK 34, e

; an 8-byte POP, RET and PUSH faulting on the stack's page: the frame holds
; RSP and RIP from before the instruction, which completes once retried
        mov rax, 0x1122334455667788
        mov [FILL1], rax
        mov qword [PT + (HOLE1 >> 12) * 8], 0
        invlpg [HOLE1]
        mov qword [fix_pte], PT + (HOLE1 >> 12) * 8
        mov qword [fix_val], FILL1 | 3
        mov r9, rsp
        mov rsp, HOLE1
pop_at:
        pop rcx
        mov r10, rsp
        mov rsp, r9
        cmp dword [pf_count], 6
        CHECK 35, e
        cmp qword [pf_rip], pop_at
        CHECK 36, e
        cmp qword [pf_rsp], HOLE1
        CHECK 37, e
        cmp r10, HOLE1 + 8
        CHECK 38, e
        cmp rcx, rax
        CHECK 39, e
        mov qword [FILL1], ret_back
        mov qword [PT + (HOLE1 >> 12) * 8], 0
        invlpg [HOLE1]
        mov rsp, HOLE1
ret_at:
        ret
ret_back:
        mov r10, rsp
        mov rsp, r9
        cmp dword [pf_count], 7
        CHECK 40, e
        cmp qword [pf_rip], ret_at
        CHECK 41, e
        cmp qword [pf_rsp], HOLE1
        CHECK 42, e
        cmp r10, HOLE1 + 8
        CHECK 43, e
        mov qword [PT + (HOLE2 >> 12) * 8], 0
        invlpg [HOLE2]
        mov qword [fix_pte], PT + (HOLE2 >> 12) * 8
        mov qword [fix_val], FILL2 | 3
        mov rsp, HOLE2 + 8
push_at:
        push rbx
        mov r10, rsp
        mov rsp, r9
        cmp dword [pf_count], 8
        CHECK 44, e
        cmp qword [pf_rip], push_at
        CHECK 45, e
        cmp qword [pf_rsp], HOLE2 + 8
        CHECK 46, e
        cmp r10, HOLE2
        CHECK 47, e
        cmp rbx, [FILL2]
        CHECK 48, e
        REPORT 0x600d
        jmp $

; records the fault, maps [fix_pte] := [fix_val] and retries
pf_handler:
        push rax
        push rdx
        mov rax, cr2
        mov [pf_cr2], rax
        mov rax, [rsp + 16]
        mov [pf_err], rax
        mov rax, [rsp + 24]
        mov [pf_rip], rax
        mov rax, [rsp + 40]
        mov [pf_flags], rax
        mov rax, [rsp + 48]
        mov [pf_rsp], rax
        mov eax, [HOLE2 - 4]
        mov [pf_first], eax
        inc dword [pf_count]
        mov rax, [fix_val]
        mov rdx, [fix_pte]
        mov [rdx], rax
        mov rax, [pf_cr2]
        invlpg [rax]
        pop rdx
        pop rax
        add rsp, 8
        iretq

LONG_GDT
idt_desc: dw 16 * 16 - 1
          dq IDT
align 8
pf_count:       dq 0
pf_cr2:         dq 0
pf_err:         dq 0
pf_rip:         dq 0
pf_flags:       dq 0
pf_rsp:         dq 0
pf_first:       dq 0
fix_pte:        dq 0
fix_val:        dq 0
