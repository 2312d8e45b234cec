; SSE compares and conversions whose memory operand is 4 or 8 bytes read only
; those bytes: each operand ends a page whose next page is not present, so
; a wider read faults. COMISD, UCOMISD, CVTPS2PD, CVTDQ2PD, CVT(T)PS2PI
; (and ROUNDSD with SSE4.1) on the page's last 8 bytes, COMISS and UCOMISS (and ROUNDSS)
; on its last 4. Reports 0x600D, the failing check, or 0x30 for a page
; fault. Loaded at 0x7c00, real mode.
bits 16
org 0x7c00
%include "report.inc"
PD      equ 0x20000
PT      equ 0x21000
IDT     equ 0x30000
EDGE    equ 0x50ff8             ; the last 8 bytes of a mapped page
%define PTE(v) (PT + ((v) >> 12) * 4)

start:  BOOT_PM32
        PAGING_ON PD, PT, 1
        mov eax, pf_handler
        IDT_GATE 14, 0x8e00
        lidt [idt_desc]
        mov eax, cr4
        or eax, 0x600                   ; OSFXSR, OSXMMEXCPT
        mov cr4, eax
        mov eax, cr0
        and al, ~4                      ; no EM
        or al, 2                        ; MP
        mov cr0, eax
        and dword [PTE(EDGE + 8)], ~1   ; the next page goes
        invlpg [EDGE + 8]

        ; the double 2.0 there; its high half is the single 2.0
        mov dword [EDGE], 0
        mov dword [EDGE + 4], 0x40000000
        movsd xmm0, [two_d]
        comisd xmm0, [EDGE]
        CHECK 1, e
        ucomisd xmm0, [EDGE]
        CHECK 2, e
        movss xmm0, [EDGE + 4]
        comiss xmm0, [EDGE + 4]
        CHECK 3, e
        ucomiss xmm0, [EDGE + 4]
        CHECK 4, e
        ; the singles 0.0 and 2.0 as doubles: the high lane is 2.0
        cvtps2pd xmm1, [EDGE]
        movhlps xmm2, xmm1
        ucomisd xmm2, [two_d]
        CHECK 5, e
        ; the integers 0 and 2^30 as doubles
        cvtdq2pd xmm1, [EDGE]
        movhlps xmm2, xmm1
        ucomisd xmm2, [two_30]
        CHECK 6, e
        ; the singles 0.0 and 2.0 as integers in MM0
        cvtps2pi mm0, [EDGE]
        movq [ints], mm0
        cmp dword [ints + 4], 2
        CHECK 9, e
        cvttps2pi mm0, [EDGE]
        movq [ints], mm0
        cmp dword [ints + 4], 2
        CHECK 10, e
        emms
        mov eax, 1
        cpuid
        bt ecx, 19                      ; SSE4.1
        jnc .done
        roundsd xmm1, [EDGE], 0
        ucomisd xmm1, [two_d]
        CHECK 7, e
        roundss xmm1, [EDGE + 4], 0
        comiss xmm1, [EDGE + 4]
        CHECK 8, e
.done:  REPORT 0x600d
        jmp $

pf_handler:
        REPORT 0x30
        jmp $

align 8
two_d:  dq 2.0
two_30: dq 1073741824.0
ints:   dq 0
FLAT_GDT
idt_desc: dw 15 * 8 - 1
          dd IDT
