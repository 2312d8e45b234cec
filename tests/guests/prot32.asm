; Protected mode with an IDT: entry from real mode through a flat GDT and a
; far jump; a table of segment-load faults with their error codes; #UD; #DF
; from a fault during delivery; LAR/VERR/ARPL/SGDT/STR; paging with
; not-present, read-only under WP off and on, accessed and dirty bits,
; INVLPG, a 4 MiB page and CR2; ring 3 through IRET with a supervisor-page
; fault there, and back through INT with the TSS stack. Loaded at 0x7c00.
bits 16
org 0x7c00
%include "report.inc"
IDT     equ 0x9000
TSS     equ 0xa000
PD      equ 0x20000
PT      equ 0x21000
NP_PAGE equ 0x300000
RO_PAGE equ 0x301000
AD_READ equ 0x302000
AD_WRITE equ 0x303000
ALIAS   equ 0x304000
FRAME   equ 0x305000
SUPER   equ 0x306000
NVEC    equ 0x30
%define PTE_OF(a) (PT + ((a) >> 12) * 4)

; FAULT n, vector, error code, instruction: the instruction must raise
; exactly that; the handler resumes after it.
%macro FAULT 4+
        mov dword [resume], %%after
        mov dword [last_vec], -1
        %4
%%after:
        cmp dword [last_vec], %2
        CHECK %1, e
        cmp dword [last_err], %3
        CHECK %1, e
%endmacro

start:  BOOT_PM32 fs, gs
        mov eax, cr0
        test al, 1
        CHECK 1, nz
; the IDT: interrupt gates of the stubs, 0x31 for ring 3 (DPL 3)
        xor ecx, ecx
.fill:  mov eax, [stub_table + ecx*4]
        IDT_GATE ecx, 0x8e00
        inc ecx
        cmp ecx, NVEC
        jb .fill
        mov eax, user_int
        IDT_GATE 0x31, 0xee00
        lidt [idt_desc]

; segment loads: error codes of #NP, #SS, #GP
        mov ax, 0x18                    ; data, not present
        FAULT 2, 11, 0x18, mov ds, ax
        FAULT 3, 12, 0x18, mov ss, ax
        mov ax, 0x38                    ; execute-only code
        FAULT 4, 13, 0x38, mov ds, ax
        mov ax, 0x403                   ; beyond the GDT limit
        FAULT 5, 13, 0x400, mov es, ax
        mov ax, 0x2b                    ; DPL 3 data as SS at CPL 0
        FAULT 6, 13, 0x28, mov ss, ax
        FAULT 7, 6, 0, ud2
; #DF: the #GP gate is not present, so delivering #GP faults (#NP)
        and byte [IDT + 13*8 + 5], 0x7f
        mov ax, 0x400
        FAULT 8, 8, 0, mov ds, ax
        or byte [IDT + 13*8 + 5], 0x80

; descriptor tests
        mov ax, 0x08
        lar ebx, ax
        CHECK 9, z
        and ebx, ~0x100                 ; the accessed bit set by the CS load
        cmp ebx, 0x00c09a00             ; limit bits 16-19 are not attributes
        CHECK 9, e
        mov ebx, 0x1234
        mov ax, 0x400
        lar ebx, ax
        CHECK 10, nz
        cmp ebx, 0x1234
        CHECK 10, e
        mov ax, 0x38
        verr ax
        CHECK 11, nz
        mov ax, 0x08
        verr ax
        CHECK 12, z
        mov ax, 0x21
        mov bx, 0x13
        arpl ax, bx
        CHECK 13, z
        cmp ax, 0x23
        CHECK 13, e
        arpl ax, bx                     ; RPL already 3: unchanged, ZF clear
        CHECK 14, nz
        sgdt [scratch]
        cmp word [scratch], gdt_end - gdt - 1
        CHECK 15, e
        cmp dword [scratch + 2], gdt
        CHECK 15, e

; the TSS: ring-0 stack for ring 3's events
        mov dword [TSS + 4], 0x6000
        mov dword [TSS + 8], 0x10
        mov word [TSS + 0x66], 0x68
        TSS_BASE 0x30, TSS
        mov ax, 0x30
        ltr ax
        str bx
        cmp bx, 0x30
        CHECK 16, e

; paging: an identity page table with U/W, a 4 MiB alias of the first 4 MiB
        mov edi, PT
        mov eax, 7
        mov ecx, 1024
.pt:    mov [edi], eax
        add eax, 0x1000
        add edi, 4
        loop .pt
        mov dword [PD], PT | 7
        mov dword [PD + 4], 0x83        ; 4 MiB page at 0x400000 -> 0
        and dword [PTE_OF(NP_PAGE)], ~1
        and dword [PTE_OF(RO_PAGE)], ~2
        and dword [PTE_OF(SUPER)], ~4
        mov eax, cr4
        or eax, 0x10                    ; PSE
        mov cr4, eax
        mov eax, PD
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
        mov eax, cr3
        cmp eax, PD
        CHECK 17, e

        FAULT 18, 14, 0, mov eax, [NP_PAGE + 0x10]
        cmp dword [last_cr2], NP_PAGE + 0x10
        CHECK 19, e
        mov dword [RO_PAGE], 0x55       ; WP off: CPL 0 writes read-only pages
        cmp dword [RO_PAGE], 0x55
        CHECK 20, e
        mov eax, cr0
        or eax, 0x10000                 ; WP
        mov cr0, eax
        FAULT 21, 14, 3, mov dword [RO_PAGE + 8], 1
        cmp dword [last_cr2], RO_PAGE + 8
        CHECK 22, e
        mov eax, [AD_READ]
        mov eax, [PTE_OF(AD_READ)]
        and eax, 0x60
        cmp eax, 0x20                   ; accessed, not dirty
        CHECK 23, e
        mov dword [AD_WRITE], 1
        mov eax, [PTE_OF(AD_WRITE)]
        and eax, 0x60
        cmp eax, 0x60
        CHECK 24, e
        mov dword [FRAME], 0xabcd
        mov eax, [ALIAS]                ; old mapping into the TLB
        mov dword [PTE_OF(ALIAS)], FRAME | 7
        invlpg [ALIAS]
        cmp dword [ALIAS], 0xabcd
        CHECK 25, e
        mov eax, [0x400000 + start]     ; through the 4 MiB page
        cmp eax, [start]
        CHECK 26, e

; ring 3 through IRET; a supervisor page faults there; INT 0x31 comes back
        push dword 0x2b
        push dword 0x5000
        push dword 0x2
        push dword 0x23
        push dword user_code
        iretd
bits 32
user_code:
        mov [ss:user_cs], cs
        mov dword [ss:resume], .after
        mov eax, [ss:SUPER]
.after: int 0x31
        jmp $

back_in_ring0:
        mov esp, 0x7000
        cmp word [user_cs], 0x23
        CHECK 27, e
        cmp dword [last_vec], 14
        CHECK 28, e
        cmp dword [last_err], 5         ; user read of a present supervisor page
        CHECK 28, e
        cmp dword [int_cs], 0x23
        CHECK 29, e
        cmp dword [int_esp], 0x6000 - 20
        CHECK 30, e
        REPORT 0x600d
        jmp $

user_int:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov eax, [esp + 4]
        mov [int_cs], eax
        mov [int_esp], esp
        jmp back_in_ring0

; exception stubs: vector and error code, then the common part
%assign i 0
%rep NVEC
stub %+ i:
%if i == 8 || (i >= 10 && i <= 14) || i == 17
        push dword i
%else
        push dword 0
        push dword i
%endif
        jmp event_common
%assign i i + 1
%endrep

; SS is the ring-0 stack's: DS may be null when the event came from ring 3.
event_common:
        pop dword [ss:last_vec]
        pop dword [ss:last_err]
        push eax
        mov eax, cr2
        mov [ss:last_cr2], eax
        mov eax, [ss:resume]
        test eax, eax
        jz .keep
        mov [esp + 4], eax
        mov dword [ss:resume], 0
.keep:  pop eax
        iretd

stub_table:
%assign i 0
%rep NVEC
        dd stub %+ i
%assign i i + 1
%endrep

align 8
gdt:    dq 0
        dq 0x00cf9a000000ffff           ; 0x08 code, ring 0
        dq 0x00cf92000000ffff           ; 0x10 data, ring 0
        dq 0x00cf12000000ffff           ; 0x18 data, not present
        dq 0x00cffa000000ffff           ; 0x20 code, ring 3
        dq 0x00cff2000000ffff           ; 0x28 data, ring 3
        dq 0x0000890000000067           ; 0x30 TSS (base filled in)
        dq 0x00cf98000000ffff           ; 0x38 code, execute only
gdt_end:
gdt_desc: dw gdt_end - gdt - 1
          dd gdt
idt_desc: dw 0x31 * 8 + 7
          dd IDT
align 4
resume:   dd 0
last_vec: dd 0
last_err: dd 0
last_cr2: dd 0
user_cs:  dd 0
int_cs:   dd 0
int_esp:  dd 0
scratch:  dq 0
