; Near returns and indirect jumps go straight to the successor they took last
; time while EIP matches it: every other successor must still be reached (a
; second call site, a return address moved on the stack, a jump table, a
; return to another page), a successor whose code is rewritten must run its
; new code, and a return or direct call into a page given another frame
; (INVLPG, a CR3 write) must run the new frame's code. Loaded at 0x7c00,
; real mode.
bits 16
org 0x7c00
%include "report.inc"
FAR_FN  equ 0x20000
PD      equ 0x30000
PT0     equ 0x31000             ; identity, first 4 MiB
PT1     equ 0x32000             ; V alone
V       equ 0x400000
FRAME_A equ 0x40000
FRAME_B equ 0x41000

; At V in a frame: mov eax, tag / call ret_fn / add eax, tag / ret.
%macro CALLER 2
        mov byte [%1], 0xb8
        mov dword [%1 + 1], %2
        mov byte [%1 + 5], 0xe8
        mov dword [%1 + 6], ret_fn - (V + 10)
        mov byte [%1 + 10], 0x05
        mov dword [%1 + 11], %2
        mov byte [%1 + 15], 0xc3
%endmacro
; CALLS_V tag, check: the direct call into V and ret_fn's return into it must
; both reach that frame's code (EAX twice its tag).
%macro CALLS_V 2
        mov ecx, 20
%%again:
        call call_v
        cmp eax, 2 * %1
        CHECK %2, e
        loop %%again
%endmacro

start:  BOOT_PM32
        mov ecx, 100            ; one call site
        xor ebx, ebx
.a:     call bump
        add ebx, 1
        loop .a
        cmp ebx, 200
        CHECK 1, e

        mov ecx, 100            ; two call sites in turn
        xor ebx, ebx
.b:     call bump
        add ebx, 10
        call bump
        add ebx, 100
        loop .b
        cmp ebx, 100 * 112
        CHECK 2, e

        mov ecx, 100            ; every odd count returns past the first add
        xor ebx, ebx
.c:     mov edx, ecx
        and edx, 1
        call skip
        add ebx, byte 1
        add ebx, 1000
        loop .c
        cmp ebx, 50 + 100 * 1000
        CHECK 3, e

        mov ecx, 100            ; jt1 while ECX >= 64, then jt0
        xor ebx, ebx
d_loop: mov eax, ecx
        shr eax, 6
        jmp [table + eax * 4]
jt0:    add ebx, 1
        jmp d_next
jt1:    add ebx, 5
d_next: loop d_loop
        cmp ebx, 37 * 5 + 63
        CHECK 4, e

        xor ebp, ebp            ; the return's successor rewritten
        mov ecx, 50
e_loop: call nothing
patched: mov eax, 1
        loop e_loop
        test ebp, ebp
        jnz e_done
        inc ebp
        mov dword [patched + 1], 1000
        mov ecx, 1
        jmp e_loop
e_done: cmp eax, 1000
        CHECK 5, e

        mov byte [FAR_FN], 0xc3 ; a return from another page
        mov ecx, 50
        xor ebx, ebx
.f:     mov eax, FAR_FN
        call eax
        add ebx, 3
        loop .f
        cmp ebx, 150
        CHECK 6, e

        cld
        xor eax, eax
        mov edi, PD
        mov ecx, 3 * 1024
        rep stosd
        mov dword [PD], PT0 | 3
        mov dword [PD + 4], PT1 | 3
        mov edi, PT0
        mov eax, 3
        mov ecx, 1024
.pt:    mov [edi], eax
        add eax, 0x1000
        add edi, 4
        loop .pt
        mov dword [PT1], FRAME_A | 3
        CALLER FRAME_A, 0xa
        CALLER FRAME_B, 0xb
        mov eax, PD
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
        CALLS_V 0xa, 7
        mov dword [PT1], FRAME_B | 3
        invlpg [V]
        CALLS_V 0xb, 8
        mov dword [PT1], FRAME_A | 3
        mov eax, PD
        mov cr3, eax
        CALLS_V 0xa, 9
        REPORT 0x600D
        jmp $

bump:   inc ebx
        ret
skip:   lea edx, [edx + edx * 2]
        add [esp], edx
        ret
nothing:
        ret
ret_fn: ret
call_v: call V                  ; one call site for every frame
        ret
align 4
table:  dd jt0, jt1

FLAT_GDT
