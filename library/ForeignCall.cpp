#include "library/ForeignCall.h"

#if CERTIS_FOREIGN_THUNK
// certisForeignCall(function, popped, count, word...), called as cdecl:
//   8(%ebp) function, 12(%ebp) popped, 16(%ebp) count, 20(%ebp) the words.
// EBP holds the stack pointer from before the call: the callee preserves it
// in either convention, so the stack is restored whatever the callee popped.
// The copy starts on a 16-byte boundary. At most a few words and 15 bytes of
// alignment: far less than a page, so no stack probe is needed. No handler is
// registered and no canary is needed: nothing is stored in this frame but
// EBP.
asm(R"(
    .text
    .p2align 4
    .globl certisForeignCall
    .def certisForeignCall; .scl 2; .type 32; .endef
certisForeignCall:
    pushl %ebp
    movl %esp, %ebp
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    leal 20(%ebp), %edx
1:  subl $1, %ecx
    jb 2f
    movl (%edx,%ecx,4), %eax
    movl %eax, (%esp,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl 12(%ebp), %edx
    testl %edx, %edx
    jz 3f
    # Where the call left ESP, recomputed as above, against where it is now.
    movl 16(%ebp), %ecx
    shll $2, %ecx
    negl %ecx
    addl %ebp, %ecx
    andl $-16, %ecx
    negl %ecx
    addl %esp, %ecx
    movl %ecx, (%edx)
3:  movl %ebp, %esp
    popl %ebp
    ret
)");
#endif
