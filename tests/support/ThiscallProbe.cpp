// The thiscall probe of ThiscallProbe.h: pushes the arguments, calls with
// `self` in ECX, and measures ESP against where the callee should leave it.
#include "tests/support/ThiscallProbe.h"

#if defined(_WIN32) && defined(__i386__)
asm(R"(
    .text
    .globl _probeThiscall
_probeThiscall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 16(%ebp), %esi
    movl 20(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl 20(%ebp), %ebx
    leal (%esp,%ebx,4), %edi
    movl 12(%ebp), %ecx
    call *8(%ebp)
    movl %esp, %edx
    subl %edi, %edx
    movl 24(%ebp), %ecx
    movl %edx, (%ecx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
#endif
