; Long mode (vexa-pc64): PAE + LME + PG and a far jump into a 64-bit code
; segment; R8-R15 and SPL; #DE through the 16-byte IDT on an IST stack (16-byte
; aligned) and back by IRETQ; #GP(0) for a non-canonical address; SWAPGS;
; SYSCALL/SYSRET to ring 3 and back with RCX and R11; REP MOVSQ and REP
; STOSD (32-bit addresses) over page ends. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "long64.inc"
IDT     equ 0x9000
TSS     equ 0xa000
IST1_TOP equ 0x6008                     ; not 16-byte aligned on purpose
USER_RSP equ 0x5000

start:  BOOT_LONG64 0x101, PD + 8, 0x200000 | 0x87    ; LME, SCE; 4 MiB mapped
        mov ecx, 0xc0000080
        rdmsr
        test eax, 0x400                 ; LMA
        CHECK 1, nz
; R8-R15 and the REX byte registers
        mov r8, 0x0123456789abcdef
        mov r15, r8
        shr r15, 32
        cmp r15d, 0x01234567
        CHECK 2, e
        mov rbx, rsp
        mov spl, 0x40                   ; the low byte of RSP, not AH
        cmp rsp, 0x7040
        CHECK 3, e
        mov rsp, rbx
; IDT: #DE on IST1, #GP; the TSS holds IST1
        mov rax, de_handler
        mov rdi, IDT + 0 * 16
        mov bl, 1
        call set_gate
        mov rax, gp_handler
        mov rdi, IDT + 13 * 16
        mov bl, 0
        call set_gate
        lidt [idt_desc]
        mov qword [TSS + 0x24], IST1_TOP
        TSS_BASE 0x30, TSS
        mov ax, 0x30
        ltr ax

; #DE: frame RIP at the DIV, RSP on IST1 aligned down to 16
        xor ecx, ecx
        mov eax, 7
de_at:  div ecx
        cmp qword [de_rip], de_at
        CHECK 4, e
        cmp qword [de_rsp], (IST1_TOP & ~15) - 40
        CHECK 5, e
        cmp rsp, 0x7000
        CHECK 6, e

; non-canonical: #GP(0)
        mov qword [gp_err], -1
        mov qword [resume], .after_gp
        mov rax, 0x8000000000000000
        mov rbx, [rax]
.after_gp:
        cmp qword [gp_err], 0
        CHECK 7, e

; SWAPGS exchanges the GS base with the kernel GS base MSR
        mov ecx, 0xc0000101
        mov eax, 0x1111
        xor edx, edx
        wrmsr
        mov ecx, 0xc0000102
        mov eax, 0x2222
        wrmsr
        swapgs
        mov ecx, 0xc0000101
        rdmsr
        cmp eax, 0x2222
        CHECK 8, e
        mov ecx, 0xc0000102
        rdmsr
        cmp eax, 0x1111
        CHECK 8, e

; SYSCALL from ring 0, SYSRET to ring 3 at the next instruction, SYSCALL back
        mov ecx, 0xc0000081             ; STAR: SYSCALL CS 0x08, SYSRET base 0x18
        xor eax, eax
        mov edx, 0x00180008
        wrmsr
        mov ecx, 0xc0000082             ; LSTAR
        mov rax, syscall_entry
        mov rdx, rax
        shr rdx, 32
        wrmsr
        mov ecx, 0xc0000084             ; FMASK: IF and DF
        mov eax, 0x600
        xor edx, edx
        wrmsr
        mov rsp, USER_RSP
        stc
        syscall
in_ring3:
        mov ax, cs
        mov [ring3_cs], ax
        std
        stc
        syscall
        jmp $

syscall_entry:
        cmp qword [phase], 0
        jne .second
        mov qword [phase], 1
        mov [first_rcx], rcx
        mov [first_r11], r11
        o64 sysret
.second:
        mov [second_r11], r11
        pushfq
        pop qword [kernel_flags]
        cld
        mov rsp, 0x7000
        cmp qword [first_rcx], in_ring3
        CHECK 9, e
        test qword [first_r11], 1       ; CF of the first SYSCALL
        CHECK 10, nz
        cmp word [ring3_cs], 0x2b
        CHECK 11, e
        mov rax, [second_r11]
        and eax, 0x401
        cmp eax, 0x401                  ; CF and DF as ring 3 left them
        CHECK 12, e
        test qword [kernel_flags], 0x400   ; DF masked by FMASK
        CHECK 13, z

; REP MOVSQ backward from one page to a misaligned destination 1 MiB away
; (one soft-TLB slot), over several page ends
        mov ecx, 1100
.fill:  imul rax, rcx, -0x61c88647
        mov [0x100000 + rcx * 8], rax
        loop .fill
        std
        mov rsi, 0x100000 + 1100 * 8
        mov rdi, 0x200004 + 1100 * 8
        mov ecx, 1100
        rep movsq
        cld
        cmp rsi, 0x100000
        CHECK 14, e
        cmp rdi, 0x200004
        CHECK 15, e
        mov rsi, 0x100008
        mov rdi, 0x20000c
        mov ecx, 1100
        repe cmpsq
        CHECK 16, e
; REP STOSD with a 32-bit address size: EDI and ECX count, upper halves cleared
        mov rdi, 0xffffffff00300000
        mov rcx, 0xffffffff00000800
        mov eax, 0x5a5aa5a5
        a32 rep stosd
        cmp rdi, 0x300000 + 0x800 * 4
        CHECK 17, e
        test rcx, rcx
        CHECK 18, z
        cmp dword [0x300000 + 0x7ff * 4], 0x5a5aa5a5
        CHECK 19, e
        REPORT 0x600d
        jmp $

; gate at rdi for handler rax, IST index bl
set_gate:
        mov [rdi], ax
        mov word [rdi + 2], 0x08
        mov [rdi + 4], bl
        mov byte [rdi + 5], 0x8e
        shr rax, 16
        mov [rdi + 6], ax
        shr rax, 16
        mov [rdi + 8], eax
        mov dword [rdi + 12], 0
        ret

de_handler:
        mov [de_rsp], rsp
        mov rax, [rsp]
        mov [de_rip], rax
        add qword [rsp], 2              ; past div ecx
        iretq
gp_handler:
        pop qword [gp_err]
        push rax
        mov rax, [resume]
        mov [rsp + 8], rax
        pop rax
        iretq

; 0x18 user code, 32-bit (SYSRET base); 0x20 user data; 0x28 user code,
; 64-bit; 0x30 the TSS (base filled in)
LONG_GDT 0x00cffa000000ffff, 0x00cff2000000ffff, 0x00affa000000ffff, 0x0000890000000067, 0
idt_desc: dw 16 * 16 - 1
          dq IDT
align 8
resume:     dq 0
gp_err:     dq 0
de_rip:     dq 0
de_rsp:     dq 0
phase:      dq 0
first_rcx:  dq 0
first_r11:  dq 0
second_r11: dq 0
kernel_flags: dq 0
ring3_cs:   dw 0
