; Self-checking real-mode guest for the string and port instructions with a
; 16-bit address size: SI/DI wrap without touching the upper register halves,
; DF steps down, REPE/REPNE stop where they should, CX = 0 runs nothing, an
; unassigned port reads all ones. Ends through the exit port.
bits 16
org 0x7c00
%include "report.inc"
start:
        cld
        xor ax, ax
        mov es, ax
        ; 1. rep movsb from SI = 0xffff wraps SI to 0; the upper half of ESI stays
        mov byte [0xffff], 0x11
        mov byte [0x0000], 0x22
        mov esi, 0x1234ffff
        mov di, 0x2000
        mov ecx, 0xabcd0002
        rep movsb
        cmp esi, 0x12340001
        CHECK 1, e
        cmp ecx, 0xabcd0000
        CHECK 2, e
        cmp word [0x2000], 0x2211
        CHECK 3, e
        ; 2. rep stosb with DF set steps down
        std
        mov di, 0x3003
        mov al, 0x5a
        mov cx, 4
        rep stosb
        cld
        cmp di, 0x2fff
        CHECK 4, e
        cmp dword [0x3000], 0x5a5a5a5a
        CHECK 5, e
        ; 3. repe cmpsb stops after the first difference, past it
        mov dword [0x3000], 'abcd'
        mov dword [0x3100], 'abXd'
        mov si, 0x3000
        mov di, 0x3100
        mov cx, 4
        repe cmpsb
        CHECK 6, ne
        cmp cx, 1
        CHECK 7, e
        cmp si, 0x3003
        CHECK 8, e
        ; 4. repne scasb stops at the match
        mov di, 0x3100
        mov al, 'X'
        mov cx, 10
        repne scasb
        CHECK 9, e
        cmp di, 0x3103
        CHECK 10, e
        cmp cx, 7
        CHECK 11, e
        ; 5. CX = 0: no iteration, flags kept
        xor cx, cx
        mov si, 0x3000
        mov di, 0x4000
        stc
        rep movsw
        CHECK 12, c
        cmp di, 0x4000
        CHECK 13, e
        ; 6. an unassigned port reads all ones; lodsw
        in al, 0xe0
        cmp al, 0xff
        CHECK 14, e
        mov si, 0x3100
        lodsw
        cmp ax, 'ab'
        CHECK 15, e
        REPORT 0x600D
