; 64-bit runs of PUSH and POP in one straight block, where the op at a chosen
; position faults on a page that is not mapped: the host checks RIP, RSP, every
; register and the stack memory exactly as after the op before it. The dword
; at SEL picks the run (1 pushes, 2 pops, 3 pushes with a folded CALL and a
; CALL inside it, 4 pops with a RET) and the dword at POS the position (0-4,
; 5 the load after the run) by where RSP starts; the bare machine maps the
; windows W1 and W2 (nothing below W1, nothing above W2). Loaded at 0x7c00 in
; 64-bit mode; the faulting ops' addresses are at fault_rips (0x7c08), the
; return addresses the third run pushes after them.
bits 64
org 0x7c00
SEL     equ 0x600
POS     equ 0x604
W1      equ 0x10000000
W2      equ 0x10002000

        jmp start
align 8
fault_rips:                             ; read by the host
        dq push0, push1, push2, push3, push4, push5
        dq pop0, pop1, pop2, pop3, pop4, pop5
        dq call0, call1, call2, call3, call4, call5
        dq ret0, ret1, ret2, ret3, ret4, ret5
        dq call1_ret, call4_ret

start:  mov dword [W1], 0               ; both windows in the TLB first
        mov dword [W2 + 0xffc], 0
        mov eax, [POS]
        shl eax, 3
        mov ecx, [SEL]
        jmp [table + rcx * 8]

table:  dq 0, pushes, pops, calls, rets

; from memory, so that the translator knows none of the values
%macro INIT 0
        mov rbx, [vals]
        mov rcx, [vals + 8]
        mov rdx, [vals + 16]
        mov rsi, [vals + 24]
        mov rdi, [vals + 32]
        mov rbp, [vals + 40]
        mov r8, [vals + 48]
        mov r12, [vals + 56]
%endmacro

pushes: lea rsp, [rax + W1]             ; push POS is the first below W1
        INIT
        mov rax, [vals + 64]
push0:  push rax
push1:  push rbx
push2:  push 0x12345678
push3:  push r12
push4:  push -2
push5:  mov rax, [rsp - 8]              ; the first op after the run
        jmp $

pops:   mov rsp, W2 + 0x1000            ; pop POS is the first above W2
        sub rsp, rax
        INIT
        mov rax, [vals + 64]
pop0:   pop rax
pop1:   pop rbx
pop2:   pop r8
pop3:   pop rbp
pop4:   pop rdi
pop5:   mov rax, [rsp]
        jmp $

calls:  lea rsp, [rax + W1]             ; as pushes
        INIT
        mov rax, [vals + 64]
call0:  push rax
call1:  call callee                     ; folded
call1_ret:
        jmp $
callee:
call2:  push rbx
call3:  push 0x12345678
call4:  call far_callee                 ; inside a fold: a block end
call4_ret:
        jmp $

rets:   mov rsp, W2 + 0x1000            ; as pops; the host puts ret4 in the
        sub rsp, rax                    ; RET's slot
        INIT
        mov rax, [vals + 64]
ret0:   pop rax
ret1:   pop rbx
ret2:   pop r8
ret3:   ret
ret4:   pop rdi
ret5:   mov rax, [rsp]
        jmp $

align 8
vals:   dq 0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444
        dq 0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x8888888888888888
        dq 0x9999999999999999

far_callee:
call5:  mov rax, [rsp - 8]              ; the first op after the run
        jmp $
