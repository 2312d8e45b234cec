; MOV to and from control and debug registers ignore the ModRM mod field:
; r/m names a general register whatever mod says, and no displacement or
; SIB byte follows, under 16- and 32-bit addressing alike. Each form is
; followed by code that would be eaten as its displacement. Real mode; a #UD
; reports its own failure. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "report.inc"
start:  xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7000
        lidt [ivt_desc]
        mov word [6*4], ud_handler
        mov word [6*4+2], 0

        mov eax, 0x12345678
        db 0x0f, 0x23, 0x00             ; mov dr0, eax (mod 0)
        mov bx, 0x1111
        mov ecx, dr0
        cmp ecx, 0x12345678
        CHECK 1, e
        cmp bx, 0x1111
        CHECK 2, e

        db 0x0f, 0x21, 0x46             ; mov esi, dr0 (mod 1, r/m 6: [bp+disp8])
        mov bx, 0x2222
        cmp esi, 0x12345678
        CHECK 3, e
        cmp bx, 0x2222
        CHECK 4, e

        mov edx, 0x00a5a5a0
        db 0x0f, 0x23, 0x9a             ; mov dr3, edx (mod 2)
        mov bx, 0x3333
        mov eax, dr3
        cmp eax, 0x00a5a5a0
        CHECK 5, e
        cmp bx, 0x3333
        CHECK 6, e

        mov ebx, 0xfeedf00d
        db 0x0f, 0x22, 0x53             ; mov cr2, ebx (mod 1)
        mov cx, 0x4444
        mov eax, cr2
        cmp eax, 0xfeedf00d
        CHECK 7, e
        cmp cx, 0x4444
        CHECK 8, e

        mov eax, cr0
        mov ebp, eax
        db 0x0f, 0x20, 0x06             ; mov esi, cr0 (mod 0, r/m 6: [disp16])
        mov bx, 0x5555
        cmp esi, ebp
        CHECK 9, e
        cmp bx, 0x5555
        CHECK 10, e

        db 0x67, 0x0f, 0x20, 0x17       ; a32 mov edi, cr2 (mod 0, r/m 7)
        mov bx, 0x6666
        cmp edi, 0xfeedf00d
        CHECK 11, e
        cmp bx, 0x6666
        CHECK 12, e

        db 0x67, 0x0f, 0x21, 0x05       ; a32 mov ebp, dr0 (mod 0, r/m 5: [disp32])
        mov bx, 0x7777
        mov cx, 0x8888
        cmp ebp, 0x12345678
        CHECK 13, e
        cmp bx, 0x7777
        CHECK 14, e

        db 0x67, 0x0f, 0x21, 0x9c       ; a32 mov esp, dr3 (mod 2, r/m 4: SIB)
        mov bx, 0x9999
        mov ecx, esp
        mov esp, 0x7000
        cmp ecx, 0x00a5a5a0
        CHECK 15, e
        cmp bx, 0x9999
        CHECK 16, e

        REPORT 0x600d
        jmp $

ud_handler:
        REPORT 0x0d0d
        jmp $

ivt_desc: dw 0x3ff
          dd 0
