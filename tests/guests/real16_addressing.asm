; 16-bit addressing modes and the 16 conditions after CMP, ADD and logic ops.
; Loaded at 0x7c00, real mode, CS = DS = ES = 0; the test sets SS to base
; 0x1000 so that the BP forms show their default segment.
bits 16
org 0x7c00
%include "report.inc"
MASK equ 0x600
start:  mov sp, 0xe000
; BP forms address SS, BX forms DS
        mov bp, 0x10
        mov byte [bp], 0x55             ; SS:0x10 = linear 0x1010
        mov bx, 0x10
        mov byte [bx], 0x66             ; DS:0x10
        mov al, [0x1010]
        cmp al, 0x55
        CHECK 1, e
        mov al, [0x10]
        cmp al, 0x66
        CHECK 2, e
        mov bp, 0xfff0                  ; [bp+di+1] wraps to SS:0x11
        mov di, 0x20
        mov byte [bp+di+1], 0x77
        mov al, [0x1011]
        cmp al, 0x77
        CHECK 3, e
        mov bx, 0xffff                  ; [bx+si] wraps to DS:1
        mov si, 2
        mov byte [1], 0x42
        mov al, [bx+si]
        cmp al, 0x42
        CHECK 4, e
        mov bx, 0x2000                  ; [bx+si+disp16] and [di+disp8]
        mov si, 0x0100
        mov word [bx+si+0x1234], 0xbeef
        mov ax, [0x3334]
        cmp ax, 0xbeef
        CHECK 5, e
        mov di, 0x3330
        mov ax, [di+4]
        cmp ax, 0xbeef
        CHECK 6, e
        push word 0x1234                ; stack on SS: SP 0xe000 - 2 at linear 0xeffe
        mov ax, [0xeffe]
        cmp ax, 0x1234
        CHECK 7, e
        pop ax
        lea cx, [bp+si-1]               ; LEA takes no segment
        cmp cx, 0x00ef
        CHECK 8, e

; cmp 0x0, 0x0: expected condition mask 0x665a
        mov word [MASK], 0
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jo .t10_0
        jmp .n10_0
.t10_0: or word [MASK], 0x1
.n10_0:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jno .t10_1
        jmp .n10_1
.t10_1: or word [MASK], 0x2
.n10_1:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jb .t10_2
        jmp .n10_2
.t10_2: or word [MASK], 0x4
.n10_2:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jnb .t10_3
        jmp .n10_3
.t10_3: or word [MASK], 0x8
.n10_3:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jz .t10_4
        jmp .n10_4
.t10_4: or word [MASK], 0x10
.n10_4:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jnz .t10_5
        jmp .n10_5
.t10_5: or word [MASK], 0x20
.n10_5:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jbe .t10_6
        jmp .n10_6
.t10_6: or word [MASK], 0x40
.n10_6:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        ja .t10_7
        jmp .n10_7
.t10_7: or word [MASK], 0x80
.n10_7:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        js .t10_8
        jmp .n10_8
.t10_8: or word [MASK], 0x100
.n10_8:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jns .t10_9
        jmp .n10_9
.t10_9: or word [MASK], 0x200
.n10_9:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jp .t10_10
        jmp .n10_10
.t10_10: or word [MASK], 0x400
.n10_10:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jnp .t10_11
        jmp .n10_11
.t10_11: or word [MASK], 0x800
.n10_11:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jl .t10_12
        jmp .n10_12
.t10_12: or word [MASK], 0x1000
.n10_12:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jge .t10_13
        jmp .n10_13
.t10_13: or word [MASK], 0x2000
.n10_13:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jle .t10_14
        jmp .n10_14
.t10_14: or word [MASK], 0x4000
.n10_14:
        mov ax, 0x0
        mov bx, 0x0
        cmp ax, bx
        jg .t10_15
        jmp .n10_15
.t10_15: or word [MASK], 0x8000
.n10_15:
        cmp word [MASK], 0x665a
        CHECK 10, e
; cmp 0x1, 0x2: expected condition mask 0x5566
        mov word [MASK], 0
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jo .t11_0
        jmp .n11_0
.t11_0: or word [MASK], 0x1
.n11_0:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jno .t11_1
        jmp .n11_1
.t11_1: or word [MASK], 0x2
.n11_1:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jb .t11_2
        jmp .n11_2
.t11_2: or word [MASK], 0x4
.n11_2:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jnb .t11_3
        jmp .n11_3
.t11_3: or word [MASK], 0x8
.n11_3:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jz .t11_4
        jmp .n11_4
.t11_4: or word [MASK], 0x10
.n11_4:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jnz .t11_5
        jmp .n11_5
.t11_5: or word [MASK], 0x20
.n11_5:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jbe .t11_6
        jmp .n11_6
.t11_6: or word [MASK], 0x40
.n11_6:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        ja .t11_7
        jmp .n11_7
.t11_7: or word [MASK], 0x80
.n11_7:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        js .t11_8
        jmp .n11_8
.t11_8: or word [MASK], 0x100
.n11_8:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jns .t11_9
        jmp .n11_9
.t11_9: or word [MASK], 0x200
.n11_9:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jp .t11_10
        jmp .n11_10
.t11_10: or word [MASK], 0x400
.n11_10:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jnp .t11_11
        jmp .n11_11
.t11_11: or word [MASK], 0x800
.n11_11:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jl .t11_12
        jmp .n11_12
.t11_12: or word [MASK], 0x1000
.n11_12:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jge .t11_13
        jmp .n11_13
.t11_13: or word [MASK], 0x2000
.n11_13:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jle .t11_14
        jmp .n11_14
.t11_14: or word [MASK], 0x4000
.n11_14:
        mov ax, 0x1
        mov bx, 0x2
        cmp ax, bx
        jg .t11_15
        jmp .n11_15
.t11_15: or word [MASK], 0x8000
.n11_15:
        cmp word [MASK], 0x5566
        CHECK 11, e
; cmp 0x2, 0x1: expected condition mask 0xaaaa
        mov word [MASK], 0
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jo .t12_0
        jmp .n12_0
.t12_0: or word [MASK], 0x1
.n12_0:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jno .t12_1
        jmp .n12_1
.t12_1: or word [MASK], 0x2
.n12_1:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jb .t12_2
        jmp .n12_2
.t12_2: or word [MASK], 0x4
.n12_2:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jnb .t12_3
        jmp .n12_3
.t12_3: or word [MASK], 0x8
.n12_3:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jz .t12_4
        jmp .n12_4
.t12_4: or word [MASK], 0x10
.n12_4:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jnz .t12_5
        jmp .n12_5
.t12_5: or word [MASK], 0x20
.n12_5:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jbe .t12_6
        jmp .n12_6
.t12_6: or word [MASK], 0x40
.n12_6:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        ja .t12_7
        jmp .n12_7
.t12_7: or word [MASK], 0x80
.n12_7:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        js .t12_8
        jmp .n12_8
.t12_8: or word [MASK], 0x100
.n12_8:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jns .t12_9
        jmp .n12_9
.t12_9: or word [MASK], 0x200
.n12_9:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jp .t12_10
        jmp .n12_10
.t12_10: or word [MASK], 0x400
.n12_10:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jnp .t12_11
        jmp .n12_11
.t12_11: or word [MASK], 0x800
.n12_11:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jl .t12_12
        jmp .n12_12
.t12_12: or word [MASK], 0x1000
.n12_12:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jge .t12_13
        jmp .n12_13
.t12_13: or word [MASK], 0x2000
.n12_13:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jle .t12_14
        jmp .n12_14
.t12_14: or word [MASK], 0x4000
.n12_14:
        mov ax, 0x2
        mov bx, 0x1
        cmp ax, bx
        jg .t12_15
        jmp .n12_15
.t12_15: or word [MASK], 0x8000
.n12_15:
        cmp word [MASK], 0xaaaa
        CHECK 12, e
; cmp 0x8000, 0x1: expected condition mask 0x56a9
        mov word [MASK], 0
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jo .t13_0
        jmp .n13_0
.t13_0: or word [MASK], 0x1
.n13_0:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jno .t13_1
        jmp .n13_1
.t13_1: or word [MASK], 0x2
.n13_1:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jb .t13_2
        jmp .n13_2
.t13_2: or word [MASK], 0x4
.n13_2:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jnb .t13_3
        jmp .n13_3
.t13_3: or word [MASK], 0x8
.n13_3:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jz .t13_4
        jmp .n13_4
.t13_4: or word [MASK], 0x10
.n13_4:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jnz .t13_5
        jmp .n13_5
.t13_5: or word [MASK], 0x20
.n13_5:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jbe .t13_6
        jmp .n13_6
.t13_6: or word [MASK], 0x40
.n13_6:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        ja .t13_7
        jmp .n13_7
.t13_7: or word [MASK], 0x80
.n13_7:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        js .t13_8
        jmp .n13_8
.t13_8: or word [MASK], 0x100
.n13_8:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jns .t13_9
        jmp .n13_9
.t13_9: or word [MASK], 0x200
.n13_9:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jp .t13_10
        jmp .n13_10
.t13_10: or word [MASK], 0x400
.n13_10:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jnp .t13_11
        jmp .n13_11
.t13_11: or word [MASK], 0x800
.n13_11:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jl .t13_12
        jmp .n13_12
.t13_12: or word [MASK], 0x1000
.n13_12:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jge .t13_13
        jmp .n13_13
.t13_13: or word [MASK], 0x2000
.n13_13:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jle .t13_14
        jmp .n13_14
.t13_14: or word [MASK], 0x4000
.n13_14:
        mov ax, 0x8000
        mov bx, 0x1
        cmp ax, bx
        jg .t13_15
        jmp .n13_15
.t13_15: or word [MASK], 0x8000
.n13_15:
        cmp word [MASK], 0x56a9
        CHECK 13, e
; cmp 0x7fff, 0xffff: expected condition mask 0xa565
        mov word [MASK], 0
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jo .t14_0
        jmp .n14_0
.t14_0: or word [MASK], 0x1
.n14_0:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jno .t14_1
        jmp .n14_1
.t14_1: or word [MASK], 0x2
.n14_1:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jb .t14_2
        jmp .n14_2
.t14_2: or word [MASK], 0x4
.n14_2:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jnb .t14_3
        jmp .n14_3
.t14_3: or word [MASK], 0x8
.n14_3:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jz .t14_4
        jmp .n14_4
.t14_4: or word [MASK], 0x10
.n14_4:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jnz .t14_5
        jmp .n14_5
.t14_5: or word [MASK], 0x20
.n14_5:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jbe .t14_6
        jmp .n14_6
.t14_6: or word [MASK], 0x40
.n14_6:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        ja .t14_7
        jmp .n14_7
.t14_7: or word [MASK], 0x80
.n14_7:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        js .t14_8
        jmp .n14_8
.t14_8: or word [MASK], 0x100
.n14_8:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jns .t14_9
        jmp .n14_9
.t14_9: or word [MASK], 0x200
.n14_9:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jp .t14_10
        jmp .n14_10
.t14_10: or word [MASK], 0x400
.n14_10:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jnp .t14_11
        jmp .n14_11
.t14_11: or word [MASK], 0x800
.n14_11:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jl .t14_12
        jmp .n14_12
.t14_12: or word [MASK], 0x1000
.n14_12:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jge .t14_13
        jmp .n14_13
.t14_13: or word [MASK], 0x2000
.n14_13:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jle .t14_14
        jmp .n14_14
.t14_14: or word [MASK], 0x4000
.n14_14:
        mov ax, 0x7fff
        mov bx, 0xffff
        cmp ax, bx
        jg .t14_15
        jmp .n14_15
.t14_15: or word [MASK], 0x8000
.n14_15:
        cmp word [MASK], 0xa565
        CHECK 14, e
; cmp 0xffff, 0xffff: expected condition mask 0x665a
        mov word [MASK], 0
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jo .t15_0
        jmp .n15_0
.t15_0: or word [MASK], 0x1
.n15_0:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jno .t15_1
        jmp .n15_1
.t15_1: or word [MASK], 0x2
.n15_1:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jb .t15_2
        jmp .n15_2
.t15_2: or word [MASK], 0x4
.n15_2:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jnb .t15_3
        jmp .n15_3
.t15_3: or word [MASK], 0x8
.n15_3:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jz .t15_4
        jmp .n15_4
.t15_4: or word [MASK], 0x10
.n15_4:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jnz .t15_5
        jmp .n15_5
.t15_5: or word [MASK], 0x20
.n15_5:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jbe .t15_6
        jmp .n15_6
.t15_6: or word [MASK], 0x40
.n15_6:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        ja .t15_7
        jmp .n15_7
.t15_7: or word [MASK], 0x80
.n15_7:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        js .t15_8
        jmp .n15_8
.t15_8: or word [MASK], 0x100
.n15_8:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jns .t15_9
        jmp .n15_9
.t15_9: or word [MASK], 0x200
.n15_9:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jp .t15_10
        jmp .n15_10
.t15_10: or word [MASK], 0x400
.n15_10:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jnp .t15_11
        jmp .n15_11
.t15_11: or word [MASK], 0x800
.n15_11:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jl .t15_12
        jmp .n15_12
.t15_12: or word [MASK], 0x1000
.n15_12:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jge .t15_13
        jmp .n15_13
.t15_13: or word [MASK], 0x2000
.n15_13:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jle .t15_14
        jmp .n15_14
.t15_14: or word [MASK], 0x4000
.n15_14:
        mov ax, 0xffff
        mov bx, 0xffff
        cmp ax, bx
        jg .t15_15
        jmp .n15_15
.t15_15: or word [MASK], 0x8000
.n15_15:
        cmp word [MASK], 0x665a
        CHECK 15, e
; cmp 0x7fff, 0x8000: expected condition mask 0xa565
        mov word [MASK], 0
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jo .t16_0
        jmp .n16_0
.t16_0: or word [MASK], 0x1
.n16_0:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jno .t16_1
        jmp .n16_1
.t16_1: or word [MASK], 0x2
.n16_1:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jb .t16_2
        jmp .n16_2
.t16_2: or word [MASK], 0x4
.n16_2:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jnb .t16_3
        jmp .n16_3
.t16_3: or word [MASK], 0x8
.n16_3:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jz .t16_4
        jmp .n16_4
.t16_4: or word [MASK], 0x10
.n16_4:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jnz .t16_5
        jmp .n16_5
.t16_5: or word [MASK], 0x20
.n16_5:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jbe .t16_6
        jmp .n16_6
.t16_6: or word [MASK], 0x40
.n16_6:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        ja .t16_7
        jmp .n16_7
.t16_7: or word [MASK], 0x80
.n16_7:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        js .t16_8
        jmp .n16_8
.t16_8: or word [MASK], 0x100
.n16_8:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jns .t16_9
        jmp .n16_9
.t16_9: or word [MASK], 0x200
.n16_9:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jp .t16_10
        jmp .n16_10
.t16_10: or word [MASK], 0x400
.n16_10:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jnp .t16_11
        jmp .n16_11
.t16_11: or word [MASK], 0x800
.n16_11:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jl .t16_12
        jmp .n16_12
.t16_12: or word [MASK], 0x1000
.n16_12:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jge .t16_13
        jmp .n16_13
.t16_13: or word [MASK], 0x2000
.n16_13:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jle .t16_14
        jmp .n16_14
.t16_14: or word [MASK], 0x4000
.n16_14:
        mov ax, 0x7fff
        mov bx, 0x8000
        cmp ax, bx
        jg .t16_15
        jmp .n16_15
.t16_15: or word [MASK], 0x8000
.n16_15:
        cmp word [MASK], 0xa565
        CHECK 16, e
; add 0x7fff, 0x1: expected condition mask 0xa5a9
        mov word [MASK], 0
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jo .t17_0
        jmp .n17_0
.t17_0: or word [MASK], 0x1
.n17_0:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jno .t17_1
        jmp .n17_1
.t17_1: or word [MASK], 0x2
.n17_1:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jb .t17_2
        jmp .n17_2
.t17_2: or word [MASK], 0x4
.n17_2:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jnb .t17_3
        jmp .n17_3
.t17_3: or word [MASK], 0x8
.n17_3:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jz .t17_4
        jmp .n17_4
.t17_4: or word [MASK], 0x10
.n17_4:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jnz .t17_5
        jmp .n17_5
.t17_5: or word [MASK], 0x20
.n17_5:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jbe .t17_6
        jmp .n17_6
.t17_6: or word [MASK], 0x40
.n17_6:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        ja .t17_7
        jmp .n17_7
.t17_7: or word [MASK], 0x80
.n17_7:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        js .t17_8
        jmp .n17_8
.t17_8: or word [MASK], 0x100
.n17_8:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jns .t17_9
        jmp .n17_9
.t17_9: or word [MASK], 0x200
.n17_9:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jp .t17_10
        jmp .n17_10
.t17_10: or word [MASK], 0x400
.n17_10:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jnp .t17_11
        jmp .n17_11
.t17_11: or word [MASK], 0x800
.n17_11:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jl .t17_12
        jmp .n17_12
.t17_12: or word [MASK], 0x1000
.n17_12:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jge .t17_13
        jmp .n17_13
.t17_13: or word [MASK], 0x2000
.n17_13:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jle .t17_14
        jmp .n17_14
.t17_14: or word [MASK], 0x4000
.n17_14:
        mov ax, 0x7fff
        mov bx, 0x1
        add ax, bx
        jg .t17_15
        jmp .n17_15
.t17_15: or word [MASK], 0x8000
.n17_15:
        cmp word [MASK], 0xa5a9
        CHECK 17, e
; add 0xffff, 0x1: expected condition mask 0x6656
        mov word [MASK], 0
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jo .t18_0
        jmp .n18_0
.t18_0: or word [MASK], 0x1
.n18_0:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jno .t18_1
        jmp .n18_1
.t18_1: or word [MASK], 0x2
.n18_1:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jb .t18_2
        jmp .n18_2
.t18_2: or word [MASK], 0x4
.n18_2:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jnb .t18_3
        jmp .n18_3
.t18_3: or word [MASK], 0x8
.n18_3:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jz .t18_4
        jmp .n18_4
.t18_4: or word [MASK], 0x10
.n18_4:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jnz .t18_5
        jmp .n18_5
.t18_5: or word [MASK], 0x20
.n18_5:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jbe .t18_6
        jmp .n18_6
.t18_6: or word [MASK], 0x40
.n18_6:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        ja .t18_7
        jmp .n18_7
.t18_7: or word [MASK], 0x80
.n18_7:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        js .t18_8
        jmp .n18_8
.t18_8: or word [MASK], 0x100
.n18_8:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jns .t18_9
        jmp .n18_9
.t18_9: or word [MASK], 0x200
.n18_9:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jp .t18_10
        jmp .n18_10
.t18_10: or word [MASK], 0x400
.n18_10:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jnp .t18_11
        jmp .n18_11
.t18_11: or word [MASK], 0x800
.n18_11:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jl .t18_12
        jmp .n18_12
.t18_12: or word [MASK], 0x1000
.n18_12:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jge .t18_13
        jmp .n18_13
.t18_13: or word [MASK], 0x2000
.n18_13:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jle .t18_14
        jmp .n18_14
.t18_14: or word [MASK], 0x4000
.n18_14:
        mov ax, 0xffff
        mov bx, 0x1
        add ax, bx
        jg .t18_15
        jmp .n18_15
.t18_15: or word [MASK], 0x8000
.n18_15:
        cmp word [MASK], 0x6656
        CHECK 18, e
; add 0x8000, 0x8000: expected condition mask 0x5655
        mov word [MASK], 0
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jo .t19_0
        jmp .n19_0
.t19_0: or word [MASK], 0x1
.n19_0:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jno .t19_1
        jmp .n19_1
.t19_1: or word [MASK], 0x2
.n19_1:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jb .t19_2
        jmp .n19_2
.t19_2: or word [MASK], 0x4
.n19_2:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jnb .t19_3
        jmp .n19_3
.t19_3: or word [MASK], 0x8
.n19_3:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jz .t19_4
        jmp .n19_4
.t19_4: or word [MASK], 0x10
.n19_4:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jnz .t19_5
        jmp .n19_5
.t19_5: or word [MASK], 0x20
.n19_5:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jbe .t19_6
        jmp .n19_6
.t19_6: or word [MASK], 0x40
.n19_6:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        ja .t19_7
        jmp .n19_7
.t19_7: or word [MASK], 0x80
.n19_7:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        js .t19_8
        jmp .n19_8
.t19_8: or word [MASK], 0x100
.n19_8:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jns .t19_9
        jmp .n19_9
.t19_9: or word [MASK], 0x200
.n19_9:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jp .t19_10
        jmp .n19_10
.t19_10: or word [MASK], 0x400
.n19_10:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jnp .t19_11
        jmp .n19_11
.t19_11: or word [MASK], 0x800
.n19_11:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jl .t19_12
        jmp .n19_12
.t19_12: or word [MASK], 0x1000
.n19_12:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jge .t19_13
        jmp .n19_13
.t19_13: or word [MASK], 0x2000
.n19_13:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jle .t19_14
        jmp .n19_14
.t19_14: or word [MASK], 0x4000
.n19_14:
        mov ax, 0x8000
        mov bx, 0x8000
        add ax, bx
        jg .t19_15
        jmp .n19_15
.t19_15: or word [MASK], 0x8000
.n19_15:
        cmp word [MASK], 0x5655
        CHECK 19, e
; add 0x1, 0x2: expected condition mask 0xa6aa
        mov word [MASK], 0
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jo .t20_0
        jmp .n20_0
.t20_0: or word [MASK], 0x1
.n20_0:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jno .t20_1
        jmp .n20_1
.t20_1: or word [MASK], 0x2
.n20_1:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jb .t20_2
        jmp .n20_2
.t20_2: or word [MASK], 0x4
.n20_2:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jnb .t20_3
        jmp .n20_3
.t20_3: or word [MASK], 0x8
.n20_3:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jz .t20_4
        jmp .n20_4
.t20_4: or word [MASK], 0x10
.n20_4:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jnz .t20_5
        jmp .n20_5
.t20_5: or word [MASK], 0x20
.n20_5:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jbe .t20_6
        jmp .n20_6
.t20_6: or word [MASK], 0x40
.n20_6:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        ja .t20_7
        jmp .n20_7
.t20_7: or word [MASK], 0x80
.n20_7:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        js .t20_8
        jmp .n20_8
.t20_8: or word [MASK], 0x100
.n20_8:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jns .t20_9
        jmp .n20_9
.t20_9: or word [MASK], 0x200
.n20_9:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jp .t20_10
        jmp .n20_10
.t20_10: or word [MASK], 0x400
.n20_10:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jnp .t20_11
        jmp .n20_11
.t20_11: or word [MASK], 0x800
.n20_11:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jl .t20_12
        jmp .n20_12
.t20_12: or word [MASK], 0x1000
.n20_12:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jge .t20_13
        jmp .n20_13
.t20_13: or word [MASK], 0x2000
.n20_13:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jle .t20_14
        jmp .n20_14
.t20_14: or word [MASK], 0x4000
.n20_14:
        mov ax, 0x1
        mov bx, 0x2
        add ax, bx
        jg .t20_15
        jmp .n20_15
.t20_15: or word [MASK], 0x8000
.n20_15:
        cmp word [MASK], 0xa6aa
        CHECK 20, e
; add 0xff, 0x1: expected condition mask 0xa6aa
        mov word [MASK], 0
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jo .t21_0
        jmp .n21_0
.t21_0: or word [MASK], 0x1
.n21_0:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jno .t21_1
        jmp .n21_1
.t21_1: or word [MASK], 0x2
.n21_1:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jb .t21_2
        jmp .n21_2
.t21_2: or word [MASK], 0x4
.n21_2:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jnb .t21_3
        jmp .n21_3
.t21_3: or word [MASK], 0x8
.n21_3:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jz .t21_4
        jmp .n21_4
.t21_4: or word [MASK], 0x10
.n21_4:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jnz .t21_5
        jmp .n21_5
.t21_5: or word [MASK], 0x20
.n21_5:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jbe .t21_6
        jmp .n21_6
.t21_6: or word [MASK], 0x40
.n21_6:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        ja .t21_7
        jmp .n21_7
.t21_7: or word [MASK], 0x80
.n21_7:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        js .t21_8
        jmp .n21_8
.t21_8: or word [MASK], 0x100
.n21_8:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jns .t21_9
        jmp .n21_9
.t21_9: or word [MASK], 0x200
.n21_9:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jp .t21_10
        jmp .n21_10
.t21_10: or word [MASK], 0x400
.n21_10:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jnp .t21_11
        jmp .n21_11
.t21_11: or word [MASK], 0x800
.n21_11:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jl .t21_12
        jmp .n21_12
.t21_12: or word [MASK], 0x1000
.n21_12:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jge .t21_13
        jmp .n21_13
.t21_13: or word [MASK], 0x2000
.n21_13:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jle .t21_14
        jmp .n21_14
.t21_14: or word [MASK], 0x4000
.n21_14:
        mov ax, 0xff
        mov bx, 0x1
        add ax, bx
        jg .t21_15
        jmp .n21_15
.t21_15: or word [MASK], 0x8000
.n21_15:
        cmp word [MASK], 0xa6aa
        CHECK 21, e
; and 0xff00, 0xff0: expected condition mask 0xa6aa
        mov word [MASK], 0
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jo .t22_0
        jmp .n22_0
.t22_0: or word [MASK], 0x1
.n22_0:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jno .t22_1
        jmp .n22_1
.t22_1: or word [MASK], 0x2
.n22_1:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jb .t22_2
        jmp .n22_2
.t22_2: or word [MASK], 0x4
.n22_2:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jnb .t22_3
        jmp .n22_3
.t22_3: or word [MASK], 0x8
.n22_3:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jz .t22_4
        jmp .n22_4
.t22_4: or word [MASK], 0x10
.n22_4:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jnz .t22_5
        jmp .n22_5
.t22_5: or word [MASK], 0x20
.n22_5:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jbe .t22_6
        jmp .n22_6
.t22_6: or word [MASK], 0x40
.n22_6:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        ja .t22_7
        jmp .n22_7
.t22_7: or word [MASK], 0x80
.n22_7:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        js .t22_8
        jmp .n22_8
.t22_8: or word [MASK], 0x100
.n22_8:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jns .t22_9
        jmp .n22_9
.t22_9: or word [MASK], 0x200
.n22_9:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jp .t22_10
        jmp .n22_10
.t22_10: or word [MASK], 0x400
.n22_10:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jnp .t22_11
        jmp .n22_11
.t22_11: or word [MASK], 0x800
.n22_11:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jl .t22_12
        jmp .n22_12
.t22_12: or word [MASK], 0x1000
.n22_12:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jge .t22_13
        jmp .n22_13
.t22_13: or word [MASK], 0x2000
.n22_13:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jle .t22_14
        jmp .n22_14
.t22_14: or word [MASK], 0x4000
.n22_14:
        mov ax, 0xff00
        mov bx, 0xff0
        and ax, bx
        jg .t22_15
        jmp .n22_15
.t22_15: or word [MASK], 0x8000
.n22_15:
        cmp word [MASK], 0xa6aa
        CHECK 22, e
; and 0x8000, 0x8000: expected condition mask 0x55aa
        mov word [MASK], 0
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jo .t23_0
        jmp .n23_0
.t23_0: or word [MASK], 0x1
.n23_0:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jno .t23_1
        jmp .n23_1
.t23_1: or word [MASK], 0x2
.n23_1:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jb .t23_2
        jmp .n23_2
.t23_2: or word [MASK], 0x4
.n23_2:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jnb .t23_3
        jmp .n23_3
.t23_3: or word [MASK], 0x8
.n23_3:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jz .t23_4
        jmp .n23_4
.t23_4: or word [MASK], 0x10
.n23_4:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jnz .t23_5
        jmp .n23_5
.t23_5: or word [MASK], 0x20
.n23_5:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jbe .t23_6
        jmp .n23_6
.t23_6: or word [MASK], 0x40
.n23_6:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        ja .t23_7
        jmp .n23_7
.t23_7: or word [MASK], 0x80
.n23_7:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        js .t23_8
        jmp .n23_8
.t23_8: or word [MASK], 0x100
.n23_8:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jns .t23_9
        jmp .n23_9
.t23_9: or word [MASK], 0x200
.n23_9:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jp .t23_10
        jmp .n23_10
.t23_10: or word [MASK], 0x400
.n23_10:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jnp .t23_11
        jmp .n23_11
.t23_11: or word [MASK], 0x800
.n23_11:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jl .t23_12
        jmp .n23_12
.t23_12: or word [MASK], 0x1000
.n23_12:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jge .t23_13
        jmp .n23_13
.t23_13: or word [MASK], 0x2000
.n23_13:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jle .t23_14
        jmp .n23_14
.t23_14: or word [MASK], 0x4000
.n23_14:
        mov ax, 0x8000
        mov bx, 0x8000
        and ax, bx
        jg .t23_15
        jmp .n23_15
.t23_15: or word [MASK], 0x8000
.n23_15:
        cmp word [MASK], 0x55aa
        CHECK 23, e
; and 0x0, 0xffff: expected condition mask 0x665a
        mov word [MASK], 0
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jo .t24_0
        jmp .n24_0
.t24_0: or word [MASK], 0x1
.n24_0:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jno .t24_1
        jmp .n24_1
.t24_1: or word [MASK], 0x2
.n24_1:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jb .t24_2
        jmp .n24_2
.t24_2: or word [MASK], 0x4
.n24_2:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jnb .t24_3
        jmp .n24_3
.t24_3: or word [MASK], 0x8
.n24_3:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jz .t24_4
        jmp .n24_4
.t24_4: or word [MASK], 0x10
.n24_4:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jnz .t24_5
        jmp .n24_5
.t24_5: or word [MASK], 0x20
.n24_5:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jbe .t24_6
        jmp .n24_6
.t24_6: or word [MASK], 0x40
.n24_6:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        ja .t24_7
        jmp .n24_7
.t24_7: or word [MASK], 0x80
.n24_7:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        js .t24_8
        jmp .n24_8
.t24_8: or word [MASK], 0x100
.n24_8:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jns .t24_9
        jmp .n24_9
.t24_9: or word [MASK], 0x200
.n24_9:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jp .t24_10
        jmp .n24_10
.t24_10: or word [MASK], 0x400
.n24_10:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jnp .t24_11
        jmp .n24_11
.t24_11: or word [MASK], 0x800
.n24_11:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jl .t24_12
        jmp .n24_12
.t24_12: or word [MASK], 0x1000
.n24_12:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jge .t24_13
        jmp .n24_13
.t24_13: or word [MASK], 0x2000
.n24_13:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jle .t24_14
        jmp .n24_14
.t24_14: or word [MASK], 0x4000
.n24_14:
        mov ax, 0x0
        mov bx, 0xffff
        and ax, bx
        jg .t24_15
        jmp .n24_15
.t24_15: or word [MASK], 0x8000
.n24_15:
        cmp word [MASK], 0x665a
        CHECK 24, e
; or 0x8001, 0x100: expected condition mask 0x59aa
        mov word [MASK], 0
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jo .t25_0
        jmp .n25_0
.t25_0: or word [MASK], 0x1
.n25_0:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jno .t25_1
        jmp .n25_1
.t25_1: or word [MASK], 0x2
.n25_1:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jb .t25_2
        jmp .n25_2
.t25_2: or word [MASK], 0x4
.n25_2:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jnb .t25_3
        jmp .n25_3
.t25_3: or word [MASK], 0x8
.n25_3:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jz .t25_4
        jmp .n25_4
.t25_4: or word [MASK], 0x10
.n25_4:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jnz .t25_5
        jmp .n25_5
.t25_5: or word [MASK], 0x20
.n25_5:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jbe .t25_6
        jmp .n25_6
.t25_6: or word [MASK], 0x40
.n25_6:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        ja .t25_7
        jmp .n25_7
.t25_7: or word [MASK], 0x80
.n25_7:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        js .t25_8
        jmp .n25_8
.t25_8: or word [MASK], 0x100
.n25_8:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jns .t25_9
        jmp .n25_9
.t25_9: or word [MASK], 0x200
.n25_9:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jp .t25_10
        jmp .n25_10
.t25_10: or word [MASK], 0x400
.n25_10:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jnp .t25_11
        jmp .n25_11
.t25_11: or word [MASK], 0x800
.n25_11:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jl .t25_12
        jmp .n25_12
.t25_12: or word [MASK], 0x1000
.n25_12:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jge .t25_13
        jmp .n25_13
.t25_13: or word [MASK], 0x2000
.n25_13:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jle .t25_14
        jmp .n25_14
.t25_14: or word [MASK], 0x4000
.n25_14:
        mov ax, 0x8001
        mov bx, 0x100
        or ax, bx
        jg .t25_15
        jmp .n25_15
.t25_15: or word [MASK], 0x8000
.n25_15:
        cmp word [MASK], 0x59aa
        CHECK 25, e
; xor 0x5555, 0x5555: expected condition mask 0x665a
        mov word [MASK], 0
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jo .t26_0
        jmp .n26_0
.t26_0: or word [MASK], 0x1
.n26_0:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jno .t26_1
        jmp .n26_1
.t26_1: or word [MASK], 0x2
.n26_1:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jb .t26_2
        jmp .n26_2
.t26_2: or word [MASK], 0x4
.n26_2:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jnb .t26_3
        jmp .n26_3
.t26_3: or word [MASK], 0x8
.n26_3:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jz .t26_4
        jmp .n26_4
.t26_4: or word [MASK], 0x10
.n26_4:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jnz .t26_5
        jmp .n26_5
.t26_5: or word [MASK], 0x20
.n26_5:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jbe .t26_6
        jmp .n26_6
.t26_6: or word [MASK], 0x40
.n26_6:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        ja .t26_7
        jmp .n26_7
.t26_7: or word [MASK], 0x80
.n26_7:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        js .t26_8
        jmp .n26_8
.t26_8: or word [MASK], 0x100
.n26_8:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jns .t26_9
        jmp .n26_9
.t26_9: or word [MASK], 0x200
.n26_9:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jp .t26_10
        jmp .n26_10
.t26_10: or word [MASK], 0x400
.n26_10:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jnp .t26_11
        jmp .n26_11
.t26_11: or word [MASK], 0x800
.n26_11:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jl .t26_12
        jmp .n26_12
.t26_12: or word [MASK], 0x1000
.n26_12:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jge .t26_13
        jmp .n26_13
.t26_13: or word [MASK], 0x2000
.n26_13:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jle .t26_14
        jmp .n26_14
.t26_14: or word [MASK], 0x4000
.n26_14:
        mov ax, 0x5555
        mov bx, 0x5555
        xor ax, bx
        jg .t26_15
        jmp .n26_15
.t26_15: or word [MASK], 0x8000
.n26_15:
        cmp word [MASK], 0x665a
        CHECK 26, e
        REPORT 0x600D
