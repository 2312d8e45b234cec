; Snippets of 32-bit user code for the differential runner: each runs natively
; in the test process and in the emulator from the same registers and flags.
; ESI and EDI point into a scratch page (ESI = page, EDI = page + 0x100); EAX,
; EBX, ECX, EDX and the arithmetic flags come from the operand tables.
; Table: dword count, then per snippet: offset, length, mask of defined flags.
bits 32
ARITH equ 0x8d5          ; OF SF ZF AF PF CF
NOAF equ 0x8c5           ; logic ops leave AF undefined
        dd (table_end - table) / 12
table:
        dd s1, e1 - s1, ARITH
        dd s2, e2 - s2, ARITH
        dd s3, e3 - s3, NOAF
        dd s4, e4 - s4, NOAF
        dd s5, e5 - s5, NOAF
        dd s6, e6 - s6, ARITH
        dd s7, e7 - s7, ARITH
        dd s8, e8 - s8, ARITH
        dd s9, e9 - s9, ARITH
        dd s10, e10 - s10, ARITH
        dd s11, e11 - s11, ARITH
        dd s12, e12 - s12, ARITH
        dd s13, e13 - s13, ARITH
        dd s14, e14 - s14, NOAF
        dd s15, e15 - s15, NOAF
        dd s16, e16 - s16, NOAF
        dd s17, e17 - s17, NOAF
        dd s18, e18 - s18, NOAF
        dd s19, e19 - s19, ARITH
        dd s20, e20 - s20, ARITH
        dd s21, e21 - s21, ARITH
        dd s22, e22 - s22, ARITH
        dd s23, e23 - s23, 0x40   ; ZF alone
        dd s24, e24 - s24, ARITH
        dd s25, e25 - s25, ARITH
table_end:

; ALU, 32 bits, with the flags kept in memory after each operation
s1:     mov ebp, eax
        add eax, ebx
        setc [esi]
        seto [esi+1]
        mov eax, ebp
        adc eax, ebx
        mov [esi+4], eax
        sub eax, ebx
        setbe [esi+8]
        setl [esi+9]
        sbb eax, ebx
        mov [esi+12], eax
        cmp ebp, ebx
e1:
; ALU, 8 and 16 bits, immediates, INC/DEC keeping CF
s2:     add al, bl
        adc ah, bh
        mov [esi], eax
        sub cx, bx
        sbb dx, ax
        mov [esi+4], ecx
        inc byte [esi+1]
        dec word [esi+4]
        add ebx, -1
        sub eax, 0x7fffffff
        cmp al, 0x80
        inc eax
        dec bl
e2:
; logic forms and the XOR zeroing
s3:     and eax, ebx
        setz [esi]
        setp [esi+1]
        or ecx, edx
        xor edx, ebx
        test ecx, eax
        xor ebx, ebx
        or al, 0x80
        test dl, bl
e3:
s4:     xor eax, ebx
        and cx, dx
e4:
; SET16 off: the 16 conditions into the bytes at ESI + off
%macro SET16 1
        seto [esi+%1]
        setno [esi+%1+1]
        setb [esi+%1+2]
        setae [esi+%1+3]
        setz [esi+%1+4]
        setnz [esi+%1+5]
        setbe [esi+%1+6]
        seta [esi+%1+7]
        sets [esi+%1+8]
        setns [esi+%1+9]
        setp [esi+%1+10]
        setnp [esi+%1+11]
        setl [esi+%1+12]
        setge [esi+%1+13]
        setle [esi+%1+14]
        setg [esi+%1+15]
%endmacro
; all 16 conditions after CMP, ADD, SUB byte and logic, through SETcc
s5:     cmp eax, ebx
        call setall
        add ecx, edx
        lea esi, [esi+16]
        call setall
        sub al, bl
        lea esi, [esi+16]
        call setall
        and ecx, ebx
        lea esi, [esi+16]
        call setall
        lea esi, [esi-48]
        jmp e5
setall: SET16 0
        ret
e5:
; CMOVcc after CMP, register and memory sources, 16-bit form
s6:     mov [edi], edx
        cmp eax, ebx
        mov ebp, ecx
        cmovb ebp, edx
        mov [esi], ebp
        mov ebp, ecx
        cmovle ebp, [edi]
        mov [esi+4], ebp
        mov ebp, ecx
        cmovnz bp, dx
        mov [esi+8], ebp
        mov ebp, ecx
        cmovs ebp, edx
        cmovo ecx, ebx
        cmovp edx, eax
e6:
; Jcc over the 16 conditions after INC, short and near forms
s7:     inc al
        jo .a
        or byte [esi], 1
.a:     jb .b
        or byte [esi], 2
.b:     jz .c
        or byte [esi], 4
.c:     jbe .d
        or byte [esi], 8
.d:     js .e
        or byte [esi], 16
.e:     jp .f
        or byte [esi], 32
.f:     jl near .g
        or byte [esi], 64
.g:     jle near .h
        or byte [esi], 128
.h:     cmp ecx, edx
        jnl .i
        or byte [esi+1], 1
.i:     jnle .j
        or byte [esi+1], 2
.j:     jnbe near .k
        or byte [esi+1], 4
.k:     jnb .l
        or byte [esi+1], 8
.l:
e7:
; MOV family, LEA, XCHG, extensions
s8:     mov [esi+8], eax
        mov ebp, [esi+8]
        movzx ecx, byte [esi+9]
        movsx edx, word [esi+10]
        mov [esi+12], bh
        mov ch, al
        lea ebp, [eax+ebx*2+5]
        mov [esi+16], ebp
        lea ebp, [esi+eax*1-3]
        sub ebp, esi
        xchg eax, ebx
        xchg [esi+8], cl
        movsx ebx, bl
        movzx eax, ax
        mov [esi+20], dx
        mov al, [esi+21]
e8:
s9:     cwde
        mov [esi], eax
        mov eax, ebx
        cdq
        mov [esi+4], edx
        mov eax, ecx
        cbw
        cwd
e9:
; stack: PUSH/POP, PUSHAD/POPAD, PUSH imm, POP to memory through ESP
s10:    push eax
        push ebx
        push byte -2
        push dword 0x12345678
        pop ecx
        pop edx
        pop dword [esi]
        pushad
        mov eax, 1
        mov ebx, 2
        popad
        push esp
        pop dword [esi+4]
        push ecx
        pop dword [esp-4]
        pop ebp
        push word 0x7fff
        pop ax
e10:
; CALL/RET, RET imm, indirect CALL and JMP
s11:    call .f
        push eax
        call .g
        call .p
.p:     pop ebp
        add ebp, .h - .p
        jmp ebp
.f:     add eax, ebx
        ret
.g:     ret 4
.h:     call .q
.q:     pop ebp
        add ebp, .j - .q
        call ebp
        jmp .k
.j:     sub eax, ecx
        ret
.k:
e11:
; LOOP, LOOPZ, LOOPNZ, JECXZ
s12:    mov ecx, 5
.l:     add eax, ebx
        loop .l
        mov ecx, 3
.m:     cmp eax, eax
        loopz .m
        mov [esi], ecx
        mov ecx, 4
.n:     cmp eax, ebx
        loopnz .n
        mov [esi+4], ecx
        jecxz .o
        mov byte [esi+8], 1
.o:
e12:
; flag instructions and ADC/SBB chains reading CF
s13:    stc
        adc eax, ebx
        clc
        sbb ecx, edx
        cmc
        adc edx, 0
        setc [esi]
        std
        cld
        setc bl
e13:

; Readers of the flags of one setter, in the setter's block (where its cc_op is
; known) and after a block boundary (where it is not): SETcc and Jcc of CF, INC
; and DEC keeping CF, ADC and SBB, a rotate keeping SF ZF AF PF. %2: the flags
; the setter defines; %3: the setter's 8 bytes at ESI and 4 at EDI.
%macro FLAGS_CASE 3
        %1
        setc [esi+%3]
        jc %%taken
        or byte [esi+%3], 2
%%taken:
        %1
        inc ebp
        jmp short %%b
%%b:    setc [esi+%3+1]
        %1
        jmp short %%c
%%c:    dec ebp
        setc [esi+%3+2]
        %1
        adc ebp, ebx
        jmp short %%d
%%d:    sbb ebp, ecx
        setc [esi+%3+3]
        %1
        jmp short %%e
%%e:    rol ebp, 1
        pushf
        and dword [esp], (%2 & 0xd4) | 0x801
        pop dword [esi+%3+4]
        %1
        rol ebp, 1
        pushf
        and dword [esp], (%2 & 0xd4) | 0x801
        pop dword [edi+%3]
%endmacro
; ADC and SBB with a carry in where the result's CF rests on equal operands
%macro SBB_SELF 0
        stc
        sbb eax, eax
%endmacro
%macro ADC_ONES 0
        stc
        adc eax, -1
%endmacro
%macro SBB_SELF8 0
        stc
        sbb dl, dl
%endmacro
%macro ADC_ONES8 0
        stc
        adc bl, 0xff
%endmacro
SZPC equ 0xc5            ; shifts by more than one leave OF undefined
MULF equ 0x801           ; multiplies define only CF and OF

; every flag setter at 32 bits
s14:    FLAGS_CASE {add eax, ebx}, ARITH, 0
        FLAGS_CASE {adc eax, edx}, ARITH, 8
        FLAGS_CASE {sub ecx, ebx}, ARITH, 16
        FLAGS_CASE {sbb edx, eax}, ARITH, 24
        FLAGS_CASE {cmp eax, ecx}, ARITH, 32
        FLAGS_CASE {xor ecx, eax}, NOAF, 40
        FLAGS_CASE {test edx, ebx}, NOAF, 48
        FLAGS_CASE {inc eax}, ARITH, 56
        FLAGS_CASE {dec ecx}, ARITH, 64
        FLAGS_CASE {neg edx}, ARITH, 72
        FLAGS_CASE {shl ebx, 3}, SZPC, 80
        FLAGS_CASE {shr ecx, 1}, NOAF, 88
        FLAGS_CASE {sar edx, 7}, SZPC, 96
        FLAGS_CASE {shl eax, cl}, SZPC, 104
        FLAGS_CASE {mul ebx}, MULF, 112
        FLAGS_CASE {imul ecx, edx}, MULF, 120
        FLAGS_CASE {bt eax, 5}, 1, 128
        FLAGS_CASE {rol eax, 4}, SZPC, 136
        FLAGS_CASE cmc, NOAF, 144
        FLAGS_CASE SBB_SELF, ARITH, 152
        FLAGS_CASE ADC_ONES, ARITH, 160
e14:
; every flag setter at 16 bits
s15:    FLAGS_CASE {add ax, bx}, ARITH, 0
        FLAGS_CASE {adc cx, dx}, ARITH, 8
        FLAGS_CASE {sub dx, ax}, ARITH, 16
        FLAGS_CASE {sbb bx, cx}, ARITH, 24
        FLAGS_CASE {cmp ax, dx}, ARITH, 32
        FLAGS_CASE {or cx, bx}, NOAF, 40
        FLAGS_CASE {inc dx}, ARITH, 48
        FLAGS_CASE {dec bx}, ARITH, 56
        FLAGS_CASE {neg ax}, ARITH, 64
        FLAGS_CASE {shl cx, 3}, SZPC, 72
        FLAGS_CASE {shr dx, 1}, NOAF, 80
        FLAGS_CASE {sar bx, 4}, SZPC, 88
        FLAGS_CASE {mul bx}, MULF, 96
        FLAGS_CASE {imul cx, dx}, MULF, 104
e15:
; every flag setter at 8 bits
s16:    FLAGS_CASE {add al, bl}, ARITH, 0
        FLAGS_CASE {adc ah, cl}, ARITH, 8
        FLAGS_CASE {sub dl, bh}, ARITH, 16
        FLAGS_CASE {sbb ch, al}, ARITH, 24
        FLAGS_CASE {cmp bl, dh}, ARITH, 32
        FLAGS_CASE {and al, cl}, NOAF, 40
        FLAGS_CASE {inc bh}, ARITH, 48
        FLAGS_CASE {dec dl}, ARITH, 56
        FLAGS_CASE {neg ch}, ARITH, 64
        FLAGS_CASE {shl al, 3}, SZPC, 72
        FLAGS_CASE {shr bl, 1}, NOAF, 80
        FLAGS_CASE {sar dh, 2}, SZPC, 88
        FLAGS_CASE {mul bl}, MULF, 96
        FLAGS_CASE {imul ch}, MULF, 104
        FLAGS_CASE SBB_SELF8, ARITH, 112
        FLAGS_CASE ADC_ONES8, ARITH, 120
e16:
; conditions of a logic result read in its own block, where CF and OF are 0
s17:    test eax, ebx
        setbe [esi]
        seta [esi+1]
        setl [esi+2]
        setge [esi+3]
        setle [esi+4]
        setg [esi+5]
        seto [esi+6]
        setb [esi+7]
        cmovle ecx, edx
        cmovg ebp, eax
        jle .a
        or byte [esi+8], 1
.a:     and al, bl
        jg .b
        or byte [esi+8], 2
.b:     or dx, cx
        jbe .c
        or byte [esi+8], 4
.c:     xor bl, dl
        ja .d
        or byte [esi+8], 8
.d:     test ecx, ecx
        jl .e
        or byte [esi+8], 16
.e:     and edx, eax
        jge .f
        or byte [esi+8], 32
.f:     test ah, ah
        jo .g
        jb .g
        jno .h
.g:     or byte [esi+8], 64
.h:
e17:
; shared readers entered after a different setter each time, so that the flags
; at their block start are mostly not those of the first entry
%macro SHARED_READERS 1
        %1
        call .rd
        %1
        call .rr
%endmacro
s18:    SHARED_READERS {add eax, ebx}
        SHARED_READERS {sub ecx, edx}
        SHARED_READERS {inc eax}
        SHARED_READERS {xor edx, ebx}
        SHARED_READERS {shl ecx, 1}
        SHARED_READERS {cmp al, bl}
        SHARED_READERS {dec dx}
        SHARED_READERS {neg bl}
        SHARED_READERS {sar eax, 1}
        SHARED_READERS stc
        jmp .end
.rd:    setc [esi]
        setbe [esi+1]
        setl [esi+2]
        setle [esi+3]
        seto [esi+4]
        setp [esi+5]
        sets [esi+6]
        inc ebp
        setc [esi+7]
        ret
.rr:    rol ebp, 1
        pushf
        and dword [esp], 0x8c5
        pop dword [esi+8]
        lea esi, [esi+16]
        ret
.end:
e18:
; A rotate keeps SF ZF AF PF of the setter before it and sets CF and OF: the
; readers of the mix, in the rotate's block and after a block end. %1: setter,
; %2: rotate, %3: its 16 bytes at ESI, %4: 1 when OF is defined (count 1).
%macro ROT_CASE 4
        %1
        %2
        setc [esi+%3]
        setz [esi+%3+1]
        sets [esi+%3+2]
        setp [esi+%3+3]
        setbe [esi+%3+4]
%if %4
        seto [esi+%3+5]
        setle [esi+%3+6]
%endif
        lahf
        mov [esi+%3+7], ah
        %1
        %2
        jmp short %%a
%%a:    setnbe [esi+%3+8]
        jnz %%b
        or byte [esi+%3+9], 1
%%b:    jc %%c
        or byte [esi+%3+9], 2
%%c:
%if %4
        jno %%d
        or byte [esi+%3+9], 4
%%d:
%endif
        %1
        %2
        adc ebp, ebx
        %1
        %2
        jmp short %%e
%%e:    rcl ebp, 1
        %1
        %2
        inc dword [esi+%3+12]
        setc [esi+%3+10]
        %1
        %2
        jmp short %%f
%%f:    dec byte [esi+%3+11]
        sbb ebp, ecx
        %1
        %2
        pushf
        and dword [esp], (0xd5 | (%4 * 0x800))
        pop dword [esi+%3+12]
%endmacro
%macro ROT_TWICE 0
        rol eax, 1
        ror ebx, 1
%endmacro
%macro ROT_CL0 0
        mov ch, cl
        mov cl, 32
        rol edx, cl
        mov cl, ch
%endmacro
%macro ROT_CL 0
        rol ax, cl
%endmacro
s19:    ROT_CASE {add eax, ebx}, {rol eax, 1}, 0, 1
        ROT_CASE {sub cl, dl}, {ror cl, 1}, 16, 1
        ROT_CASE {inc ebx}, {rol bl, 1}, 32, 1
        ROT_CASE {neg ecx}, {ror dword [edi], 1}, 48, 1
        ROT_CASE {cmp eax, edx}, ROT_TWICE, 64, 1
        ROT_CASE {stc}, {ror dx, 1}, 80, 1
        ROT_CASE {dec dx}, {rol dh, 1}, 96, 1
        ROT_CASE {sub al, 0x80}, {ror ebx, 1}, 112, 1
        ROT_CASE {add al, bl}, ROT_CL, 128, 0
        ROT_CASE {sub edx, eax}, ROT_CL0, 144, 1
        ROT_CASE {adc ecx, ebx}, {rol byte [edi+1], 4}, 160, 0
        ROT_CASE {sbb eax, edx}, {ror ax, 16}, 176, 0
        ROT_CASE {add ebx, ecx}, {rol ecx, 1}, 192, 1
e19:
; a rotate at a block start, over the cc_op of the block before; then more
; rotates over that, and the flags readers
s20:    add eax, ebx
        jmp short .a
.a:     rol eax, 1
        ror eax, 3
        pushf
        and dword [esp], 0xd5
        pop dword [esi]
        sub ecx, edx
        jmp short .b
.b:     rol cx, cl
        jmp short .c
.c:     ror ecx, 1
        lahf
        mov [esi+4], ah
        setc [esi+5]
        seto [esi+6]
        jmp short .d
.d:     ror ebx, 1
e20:
; readers at a block start that take CF or all flags through the entry guess:
; memory ADC, SBB and INC, LAHF, SAHF and PUSHF, register DEC and INC, after a
; different setter each time
%macro GUESS_READERS 1
        %1
        call .rm
        %1
        call .ri
        %1
        call .rj
%endmacro
s21:    GUESS_READERS {add eax, ebx}
        GUESS_READERS {sub ecx, edx}
        GUESS_READERS {inc eax}
        GUESS_READERS {cmp al, bl}
        GUESS_READERS {dec dx}
        GUESS_READERS {neg bl}
        GUESS_READERS {rol ebx, 1}
        GUESS_READERS stc
        GUESS_READERS {add eax, ebx}
        jmp .end
.rm:    adc [esi], ebx
        sbb ecx, [esi+4]
        call .rp
        inc dword [esi+8]
        lahf
        mov [esi+12], ah
        xor ah, bl
        sahf
        seto [esi+13]
        pushf
        pop dword [esi+16]
        lea esi, [esi+20]
        ret
.rp:    pushf
        and dword [esp], 0x8d5
        pop dword [esi+24]
        dec byte [esi+28]
        ret
.ri:    dec ebp
        jmp short .rf
.rj:    inc bl
.rf:    pushf
        and dword [esp], 0x8d5
        pop dword [edi]
        lea edi, [edi+4]
        ret
.end:
e21:
; after ADC or SBB the CPU holds the ADD or SUB code or its carry partner:
; each reader in the block, after a block end, and in a block shared with
; other setters (so that its entry guess is the pair, and then misses)
%macro PAIR_READERS 1
        %1
        call .rd
%endmacro
s22:    sub eax, ebx
        sbb ecx, edx
        setl [esi]
        setbe [esi+1]
        seto [esi+2]
        setg [esi+3]
        adc edx, ebx
        setc [esi+4]
        setle [esi+5]
        sbb al, bl
        setl [esi+6]
        sbb bx, 0x7fff
        seta [esi+7]
        cmovl ebp, ecx
        mov [esi+8], ebp
        adc dword [esi+12], 0x80
        jo .a
        inc byte [esi+16]
.a:     adc ah, 1
        jmp short .b
.b:     sbb ecx, ebx
        jnl .c
        add byte [esi+17], 1
.c:     lea esi, [esi+20]
        PAIR_READERS {sbb eax, ebx}
        PAIR_READERS {sub cx, dx}
        PAIR_READERS {adc ebx, ecx}
        PAIR_READERS {add dl, 0x81}
        PAIR_READERS {xor eax, edx}
        PAIR_READERS {sbb ax, cx}
        PAIR_READERS {inc ecx}
        PAIR_READERS {cmp eax, ecx}
        PAIR_READERS {adc al, dl}
        jmp .end
.rd:    jl .r1
        or byte [esi], 1
.r1:    setbe [esi+1]
        seto [esi+2]
        setp [esi+3]
        adc byte [esi+4], 3
        sbb edx, ecx
        setg [esi+5]
        call .r2
        lea esi, [esi+8]
        ret
.r2:    dec word [esi+6]
        ret
.end:
e22:
; BSF from registers and memory at 32 and 16 bits: a zero source keeps the
; destination
s23:    mov ebp, ecx
        bsf ebp, eax
        setz [esi]
        mov [esi+4], ebp
        mov [edi], ebx
        mov ebp, ecx
        bsf ebp, [edi]
        setz [esi+1]
        mov [esi+8], ebp
        mov ebp, ecx
        bsf bp, ax
e23:
; all 16 conditions right after ADC and SBB of each size, with moves and
; CMOVcc (which keep the flags) between the setter and its readers
s24:    sbb ecx, edx
        SET16 0
        mov ebp, eax
        cmovg ebp, edx
        mov [esi+16], ebp
        adc al, bl
        SET16 20
        sbb bx, dx
        SET16 36
        adc eax, 0x7fffffff
        mov ebp, ecx
        movzx edx, byte [esi+3]
        cmovle ebp, edx
        SET16 52
        sbb dl, 0x80
        lea ebp, [ebp+ecx*2]
        cmovb ebp, eax
        SET16 68
e24:
; conditional jumps at a block start after a different setter each time: the
; entry guess (the first setter's) holds for some and misses for the others.
; Each reader is reached by a backward JMP, which always ends a block.
%macro JCC_READERS 1
        %1
        call .cja
        %1
        call .cjl
        %1
        call .cjbe
        %1
        call .cjg
        %1
        call .cjb
        %1
        call .cjs
%endmacro
s25:    jmp .go
.ja:    ja .t
        jmp .n
.jl:    jl .t
        jmp .n
.jbe:   jbe .t
        jmp .n
.jg:    jg .t
        jmp .n
.jb:    jb .t
        jmp .n
.js:    js .t
.n:     mov byte [edi], 2
        lea edi, [edi+1]
        ret
.t:     mov byte [edi], 1
        lea edi, [edi+1]
        ret
.go:    JCC_READERS {cmp eax, ebx}
        JCC_READERS {add eax, ebx}
        JCC_READERS {and ecx, edx}
        JCC_READERS {cmp al, bl}
        JCC_READERS {inc edx}
        JCC_READERS {sub cx, dx}
        JCC_READERS {shl ebx, 1}
        JCC_READERS {cmp eax, ebx}
        jmp .end
.cja:   jmp .ja
.cjl:   jmp .jl
.cjbe:  jmp .jbe
.cjg:   jmp .jg
.cjb:   jmp .jb
.cjs:   jmp .js
.end:
e25:
