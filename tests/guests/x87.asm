; x87 snippets for the differential runner: each runs natively in the test
; process and in the emulator from the same data block at EDI:
;   [edi+0]  A, 80-bit        [edi+16] B, 80-bit       [edi+32] control word
;   [edi+40] a double         [edi+48] two int32       [edi+56] int64
;   [edi+64] packed BCD (10)
; Results go to [esi+0x200...], 12-byte slots (status word, then a value).
; Every snippet leaves the x87 unit initialised and MXCSR as it found it.
; Table: dword count, then per snippet: offset, length, flags (bit 0: the
; results are not exact on every host, bit 1: operands from a narrow table).
bits 32
        dd (table_end - table) / 12
table:
        dd arith, arith_end - arith, 0
        dd compare, compare_end - compare, 0
        dd ldst, ldst_end - ldst, 0
        dd env, env_end - env, 2
        dd images, images_end - images, 2
        dd trans, trans_end - trans, 1
        dd rem, rem_end - rem, 0
        dd xtract, xtract_end - xtract, 2
        dd consts, consts_end - consts, 0
table_end:

%assign slot 0
%define R esi + 0x200 + slot * 12
; The emulated unit records no exception flags but divide-by-zero (and no C1
; rounding indication), by design: a stored status word keeps C0-C3 and TOP.
%define SWMASK 0x7d00
%macro SW 1
        fnstsw [%1]
        and word [%1], SWMASK
%endmacro
%macro AB 0                    ; ST0 = A, ST1 = B
        fld tword [edi+16]
        fld tword [edi]
%endmacro
%macro NEXT 0
        fninit
        fldcw [edi+32]
%assign slot slot + 1
%endmacro
%macro PUT 0                   ; status word and ST0 into this slot
        SW R
        fstp tword [R+2]
        NEXT
%endmacro
%macro OP 1                    ; ST0 = A, ST1 = B; the operation; ST0 stored
        AB
        %1
        PUT
%endmacro

; ---- arithmetic in every form ---------------------------------------------------
arith:
%assign slot 0
        fninit
        fldcw [edi+32]
        OP {fadd st0, st1}
        OP {fmul st0, st1}
        OP {fsub st0, st1}
        OP {fsubr st0, st1}
        OP {fdiv st0, st1}
        OP {fdivr st0, st1}
        OP {fadd st1, st0}
        OP {fmul st1, st0}
        OP {fsub st1, st0}
        OP {fsubr st1, st0}
        OP {fdiv st1, st0}
        OP {fdivr st1, st0}
        OP {faddp st1, st0}
        OP {fmulp st1, st0}
        OP {fsubp st1, st0}
        OP {fsubrp st1, st0}
        OP {fdivp st1, st0}
        OP {fdivrp st1, st0}
        OP {fadd qword [edi+40]}
        OP {fsub qword [edi+40]}
        OP {fdivr qword [edi+40]}
        OP {fmul dword [edi+40]}
        OP {fsubr dword [edi+44]}
        OP {fdiv dword [edi+44]}
        OP {fiadd dword [edi+48]}
        OP {fisub dword [edi+52]}
        OP {fimul word [edi+48]}
        OP {fidivr word [edi+50]}
        AB
        fsqrt
        SW R
        and byte [R+1], 0xfb   ; C2 after a negative operand is the emulated unit's own
        fstp tword [R+2]
        NEXT
        OP fabs
        OP fchs
        OP frndint
        OP fscale
        AB                     ; the stack moves: FLD ST(i), FXCH, FST(P) ST(i), FFREE
        fld st1
        fxch st2
        fst st1
        fstp st2
        SW R
        fstp tword [R+2]
%assign slot slot + 1
        fstp tword [R+2]
%assign slot slot + 1
        ffree st0
        fincstp
        fldz
        SW R
        fstp tword [R+2]
        NEXT
        fninit
arith_end:

; ---- compares: C0-C3, FCOMI flags, FCMOVcc, FSTSW AX ----------------------------
%macro CMP 1                   ; condition codes of the compare, then clear the stack
        AB
        %1
        SW R
        NEXT
%endmacro
%macro CMPI 1                  ; EFLAGS of FCOMI/FUCOMI as bytes
        AB
        %1 st0, st1
        setc [R]
        setz [R+1]
        setp [R+2]
        seta [R+3]
        SW R+4
        NEXT
%endmacro
%macro CMPIP 1
        AB
        %1 st0, st1
        setc [R]
        setz [R+1]
        setp [R+2]
        SW R+4
        fstp tword [R+6]       ; the pop left B on top
        NEXT
%endmacro
%macro FCMOV 1                 ; ST0 := B when the condition holds after FUCOMI
        AB
        fucomi st0, st1
        fld tword [edi+16]
        fld tword [edi]
        %1 st0, st1
        fstp tword [R+2]
        NEXT
%endmacro
compare:
%assign slot 0
%define SWMASK 0x7f00          ; C1 is FXAM's sign here
        fninit
        fldcw [edi+32]
        CMP fcom st1
        CMP fucom st1
        CMP fcomp st1
        CMP fucomp st1
        CMP fcompp
        CMP fucompp
        CMP ftst
        CMP fxam
        CMP {fcom qword [edi+40]}
        CMP {fcomp dword [edi+40]}
        CMP {ficom dword [edi+48]}
        CMP {ficomp word [edi+52]}
        CMPI fcomi
        CMPI fucomi
        CMPIP fcomip
        CMPIP fucomip
        FCMOV fcmovb
        FCMOV fcmove
        FCMOV fcmovbe
        FCMOV fcmovu
        FCMOV fcmovnb
        FCMOV fcmovne
        FCMOV fcmovnbe
        FCMOV fcmovnu
        AB                     ; FCMOV after an integer compare (lazy SUB flags)
        mov eax, [edi+48]
        cmp eax, [edi+52]
        fcmovbe st0, st1
        fstp tword [R+2]
        NEXT
        AB
        mov eax, 0x12345678    ; FNSTSW AX writes AX only
        fcom st1
        fnstsw ax
        and ax, SWMASK
        mov [R], eax
        NEXT
        fninit
        xor eax, eax
compare_end:

; ---- loads and stores: real, integer, truncating, 80-bit, packed BCD --------------
%macro ST1 1                   ; store A by the instruction, status after it
        AB
        %1 [R+2]
        SW R
        NEXT
%endmacro
%macro LD1 1                   ; load from memory, store as 80 bits
        %1
        PUT
%endmacro
ldst:
%assign slot 0
%define SWMASK 0x7d00
        fninit
        fldcw [edi+32]
        ST1 {fst dword}
        ST1 {fstp dword}
        ST1 {fst qword}
        ST1 {fstp qword}
        ST1 {fstp tword}
        ST1 {fist word}
        ST1 {fistp word}
        ST1 {fist dword}
        ST1 {fistp dword}
        ST1 {fistp qword}
        ST1 {fisttp word}
        ST1 {fisttp dword}
        ST1 {fisttp qword}
        ST1 fbstp
        LD1 {fld dword [edi+40]}
        LD1 {fld dword [edi+44]}
        LD1 {fld qword [edi+40]}
        LD1 {fld tword [edi+16]}
        LD1 {fild word [edi+48]}
        LD1 {fild word [edi+50]}
        LD1 {fild dword [edi+52]}
        LD1 {fild qword [edi+56]}
        LD1 {fbld [edi+64]}
        fld tword [edi]        ; round trips through every format
        fst dword [R+2]
        fld dword [R+2]
        fst qword [R+2]
        fld qword [R+2]
        fistp qword [R+2]
        fild qword [R+2]
        fbstp [R+2]
        fbld [R+2]
        fstp tword [R+2]
        SW R
        NEXT
        fninit
ldst_end:

; ---- control word, environment and the rounding after each load of it ------------
; [edi+32] holds a control word with a directed rounding mode (bit 1 of the flags).
%macro ROUNDED 0               ; 1/3, and A + B, rounded by the current mode
        fld1
        fidiv dword [edi+48]
        fld tword [edi]
        fld tword [edi+16]
        fadd st0, st1
        fstp tword [R+2]
%assign slot slot + 1
        fstp st0
        fstp tword [R+2]
%assign slot slot + 1
%endmacro
env:
%assign slot 0
        fninit
        fnstcw [R]
%assign slot slot + 1
        ROUNDED                ; nearest after FNINIT
        fldcw [edi+32]
        fnstcw [R]
%assign slot slot + 1
        ROUNDED                ; the loaded mode
%assign env32 slot
        fnstenv [R]            ; 32-bit environment: 28 bytes
        and word [R+4], SWMASK
        mov dword [R+12], 0    ; no last-instruction pointers on either side
        mov dword [R+16], 0
        mov dword [R+20], 0
        mov dword [R+24], 0
%assign slot slot + 3
        fninit
        ROUNDED
        fldenv [esi + 0x200 + env32 * 12]   ; the mode comes back with the environment
        ROUNDED
        fninit
%assign env16 slot
        o16 fnstenv [R]        ; 16-bit environment: 14 bytes
        and word [R+2], SWMASK
        mov dword [R+6], 0
        mov dword [R+10], 0
%assign slot slot + 2
        fldcw [edi+32]
        o16 fldenv [esi + 0x200 + env16 * 12]   ; back to nearest
        ROUNDED
        fldcw [edi+32]
        fld tword [edi]
        fld tword [edi+16]
%assign save slot
        fnsave [R]             ; FSAVE: 108 bytes, then the unit is reset
        and word [R+4], SWMASK
        mov dword [R+12], 0
        mov dword [R+16], 0
        mov dword [R+20], 0
        mov dword [R+24], 0
%assign k 48                   ; ST2-ST7 are empty: what they held is not kept alike
%rep 15
        mov dword [R+k], 0
%assign k k + 4
%endrep
%assign slot slot + 9
        ROUNDED                ; nearest after FNSAVE
        frstor [esi + 0x200 + save * 12]
        SW R
        fstp tword [R+2]
%assign slot slot + 1
        fstp tword [R+2]
%assign slot slot + 1
        ROUNDED                ; the saved mode again
        fninit
env_end:

; ---- FXSAVE and FXRSTOR images ----------------------------------------------------
; The 512-byte image at esi+0x800 starts as the scratch pattern: registers,
; XMM registers and the reserved area are arbitrary bytes.
images:
%assign slot 0
        stmxcsr [edi+0xf8]
        mov ax, [edi+32]
        mov [esi+0x800], ax    ; control word
        mov word [esi+0x802], 0        ; status, TOP 0
        mov byte [esi+0x804], 0x7f     ; registers 0-6 valid, 7 empty
        mov eax, [edi+0xf8]
        mov [esi+0x818], eax   ; MXCSR
        fxrstor [esi+0x800]
        fld tword [edi]        ; into physical register 7
        fadd st0, st1
        SW R
        fnstcw [R+2]
        stmxcsr [R+4]
%assign slot slot + 1
        fxsave [esi+0xa00]
        and word [esi+0xa02], SWMASK
        mov word [esi+0xa06], 0   ; last-opcode and pointer fields: none kept here
        mov dword [esi+0xa08], 0
        mov dword [esi+0xa0c], 0
        mov dword [esi+0xa10], 0
        mov dword [esi+0xa14], 0
        mov dword [esi+0xa1c], 0  ; MXCSR_MASK: the host's, not the guest model's
%assign k 0xa2a                ; the reserved six bytes after each register
%rep 8
        mov word [esi+k], 0
        mov dword [esi+k+2], 0
%assign k k + 16
%endrep
        fnsave [esi+0xc00]     ; the same state as an FSAVE image
        and word [esi+0xc04], SWMASK
        mov dword [esi+0xc0c], 0
        mov dword [esi+0xc10], 0
        mov dword [esi+0xc14], 0
        mov dword [esi+0xc18], 0
        ROUNDED                ; nearest after FNSAVE
        fxrstor [esi+0xa00]    ; the image written by FXSAVE loads back
        SW R
        fnstcw [R+2]
        fstp tword [R+4]
%assign slot slot + 2
        fstp tword [R]
        fstp tword [R+10]
%assign slot slot + 2
        ROUNDED                ; the restored mode
        fninit
        ldmxcsr [edi+0xf8]
images_end:

; ---- transcendental and other approximating operations -------------------------------
trans:
%assign slot 0
        fninit
        fldcw [edi+32]
        OP f2xm1
        OP fyl2x
        OP fyl2xp1
        OP fpatan
        OP fptan
        OP fsin
        OP fcos
        AB
        fsincos
        SW R
        fstp tword [R+2]
%assign slot slot + 1
        fstp tword [R+2]
        NEXT
        fninit
trans_end:

; ---- partial remainders, one step and to completion ------------------------------------
rem:
%assign slot 0
%define SWMASK 0x7f00          ; C0, C3, C1: quotient bits
        fninit
        fldcw [edi+32]
        OP fprem
        OP fprem1
        AB
.loop1: fprem
        fnstsw ax
        test ah, 4
        jnz .loop1
        PUT
        AB
.loop2: fprem1
        fnstsw ax
        test ah, 4
        jnz .loop2
        PUT
        fninit
        xor eax, eax
rem_end:

; ---- FXTRACT of finite nonzero operands ------------------------------------------------
xtract:
%assign slot 0
%define SWMASK 0x7d00
        fninit
        AB
        fxtract
        SW R
        fstp tword [R+2]
%assign slot slot + 1
        fstp tword [R+2]
        fninit
xtract_end:

; ---- the constants (the emulated unit loads them unrounded: tested to nearest) -------
consts:
%assign slot 0
        fninit
        fldcw [edi+32]
        fld1
        fldl2t
        fldl2e
        fldpi
        fldlg2
        fldln2
        fldz
        fdecstp
        fincstp
%rep 7
        fstp tword [R+2]
%assign slot slot + 1
%endrep
        SW R
        NEXT
        fninit
consts_end:
