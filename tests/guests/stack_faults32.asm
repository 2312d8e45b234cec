; Runs of stack ops and flag-setting ops in one straight block, where a
; PUSH, POP, load, CALL or RET faults on a page that is not mapped (also a
; CALL, indirect CALL, RET or LEAVE inside a run of PUSHes or POPs, and a PUSH after a
; folded callee that pushed and popped): the host
; checks the state the fault leaves, every register and flag exactly as
; after the instruction before it. The scenario number is the dword at SEL;
; the bare machine maps the windows W1 and W2 (nothing below W1, nothing
; above W2). Loaded at 0x7c00 in flat 32-bit protected mode; the faulting
; instructions' addresses are at fault_eips (0x7c08).
bits 32
org 0x7c00
SEL     equ 0x600
W1      equ 0x10000000
W2      equ 0x10002000

        jmp start
align 8
fault_eips:                             ; read by the host
        dd push_at, pop_at, load_at, call_at, ret_at, run_at
        dd call_run_at, ret_run_at, fold_at, leave_at, ind_at

start:  mov esp, 0x7000
        mov dword [W1], 0               ; both windows in the TLB first
        mov dword [W2 + 0xff0], 0x80000001
        mov dword [W2 + 0xff4], 0x0f0f0f0f
        mov dword [W2 + 0xff8], 0
        mov dword [W2 + 0xffc], 0xdeadbeef
        mov eax, [SEL]
        jmp [table + eax * 4]

table:  dd 0, pushes, pops, load, call_fault, ret_fault, push_run
        dd call_run, ret_run, fold_run, leave_run, ind_run

; from memory, so that the translator knows none of the values
%macro INIT 0
        mov eax, [vals]
        mov ebx, [vals + 4]
        mov ecx, [vals + 8]
        mov edx, [vals + 12]
        mov esi, [vals + 16]
        mov edi, [vals + 20]
        mov ebp, [vals + 24]
%endmacro

pushes: mov esp, [tops]
        INIT
        push eax
        add ebx, ecx                    ; 0x55555555
        push ebx
        inc edx                         ; 0x44444445, CF kept
        push edx
        sub ecx, eax                    ; 0x22222222
        push ecx
        add esi, [vals + 28]            ; + 0x90000000 + 0x20000000: 0x05555555, CF
        add esi, 0x20000000
push_at:
        push esi                        ; below W1
        jmp $

pops:   mov esp, [tops + 4]
        INIT
        mov ebx, [vals + 28]            ; 0x90000000
        pop eax                         ; 0x80000001
        add eax, ebx                    ; 0x10000001, CF OF
        pop ecx                         ; 0x0f0f0f0f
        xor ecx, eax                    ; 0x1f0f0f0e
        pop edx                         ; 0
        sub edx, 1                      ; 0xffffffff, CF SF
        pop ebp                         ; 0xdeadbeef
        shl ebx, 1                      ; 0x20000000, CF OF
pop_at:
        pop edi                         ; above W2
        jmp $

load:   mov esp, [tops]
        INIT
        mov edx, [vals + 32]            ; 1
        push eax
        pop ebx
        push ecx
        dec edx                         ; ZF
        mov esi, [esp]
        cmp esi, edi                    ; CF SF
load_at:
        mov ebp, [esp - 0x20]           ; below W1
        push ebp
        jmp $

call_fault:
        mov esp, [tops + 8]
        INIT
        push eax
        add eax, ebx                    ; 0x33333333
call_at:
        call callee                     ; the return address goes below W1
        jmp $
callee: ret

ret_fault:
        mov esp, [tops + 12]
        INIT
        mov dword [W2 + 0xff8], 5
        mov dword [W2 + 0xffc], 7
        pop eax
        pop ebx
        sub ebx, eax                    ; 2
ret_at: ret                             ; above W2

push_run:                               ; PUSHes back to back, the third below W1
        mov esp, [tops + 16]
        INIT
        push eax
        push ebx
run_at: push ecx
        jmp $

call_run:                               ; the CALL's push, the third, below W1
        mov esp, [tops + 16]
        INIT
        push eax
        push ebx
call_run_at:
        call callee
        jmp $

ret_run:                                ; the RET's pop, the third, above W2
        mov esp, [tops + 12]
        INIT
        pop eax                         ; 0
        pop ebx                         ; 0xdeadbeef
ret_run_at:
        ret
        jmp $

fold_run:                               ; push, call, push, pop, ret, then the
        mov esp, [tops + 20]            ; third push past the return site below W1
        INIT
        push eax
        call push_pop
        push ecx
        push edx
fold_at:
        push esi
        jmp $
push_pop:
        push ebx
        pop ebx
        ret

leave_run:                              ; LEAVE after two pushes, its frame
        mov esp, [tops + 16]            ; above W2
        INIT
        mov ebp, W2 + 0x1000
        push eax
        push ebx
leave_at:
        leave
        jmp $

ind_run:                                ; an indirect CALL's push, the third,
        mov esp, [tops + 16]            ; below W1
        INIT
        push eax
        push ebx
ind_at: call [ind_ptr]
        jmp $

align 4
ind_ptr: dd callee
vals:   dd 0x11111111, 0x22222222, 0x33333333, 0x44444444
        dd 0x55555555, 0x66666666, 0x77777777, 0x90000000, 1
tops:   dd W1 + 16, W2 + 0xff0, W1 + 4, W2 + 0xff8, W1 + 8, W1 + 12
