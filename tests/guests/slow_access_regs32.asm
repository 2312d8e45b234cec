; Registers that stay live across guest memory accesses taking the slow path
; (page-crossing words never hit the TLB), one straight block per pass, then
; a page fault between two writes of registers: the host checks the state the
; fault leaves (EIP of the faulting load, registers and flags written before
; it, none of those after). Loaded at 0x7c00 in flat 32-bit protected mode;
; the mailbox holds the faulting load's address when the fault comes, or the
; number of a failed check.
bits 32
org 0x7c00
%include "report.inc"
BUF     equ 0x10000
W1      equ BUF + 0xffe         ; each word crosses a page boundary
W2      equ BUF + 0x1ffe
W3      equ BUF + 0x2ffe

start:  mov esp, 0x7000
        mov dword [W1], 0x44332211
        mov ecx, 200
.pass:  mov eax, 0x1000
        mov ebx, 0x2000
        mov edx, 0x3000
        mov esi, 0x4000
        mov edi, 0x5000
        mov ebp, 0x6000
        add eax, [W1]
        add ebx, eax
        mov [W2], ebx
        add edx, ebx
        add esi, [W2]
        add edi, esi
        add edi, edx
        mov [W3], edi
        add ebp, edi
        add ebp, eax
        push ebp                ; the fast path between slow ones
        add ebp, [W3]
        sub ebp, [esp]
        pop eax
        sub eax, [W1]
        cmp eax, 0xcc9af633 - 0x44332211
        CHECK 1, e
        cmp ebx, 0x44335211
        CHECK 2, e
        cmp edx, 0x44338211
        CHECK 3, e
        cmp esi, 0x44339211
        CHECK 4, e
        cmp edi, 0x88676422
        CHECK 5, e
        cmp ebp, 0x88676422
        CHECK 6, e
        cmp dword [W2], 0x44335211
        CHECK 7, e
        dec ecx
        jnz .pass

        mov dword [BARE_MAILBOX], fault_at
        mov ebx, 0xd0001234
        mov edx, [W1]
        add ebx, edx            ; 0x14333445, CF set
        mov esi, ebx
fault_at:
        mov ecx, [0x500000]     ; past the machine's RAM
        mov ebx, 0x5678
        mov esi, 0
        add ebx, esi
        REPORT 0xbad
        jmp $

BARE_MAILBOX equ 0x500
