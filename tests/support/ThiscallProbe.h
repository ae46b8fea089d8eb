// Calls a slot of the plugin's table as a host built by another compiler
// would on 32-bit Windows: thiscall (`this` in ECX, the callee pops its stack
// arguments), with the stack pointer checked after the call.
#ifndef CERTIS_TESTS_SUPPORT_THISCALLPROBE_H
#define CERTIS_TESTS_SUPPORT_THISCALLPROBE_H

#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
// Calls `function` as thiscall on `self` with `count` 32-bit arguments and
// stores in `*stackDelta` how far ESP ended up from where the callee should
// have left it (0 when it popped exactly `count` arguments).
extern "C" uint32_t probeThiscall(void* function, void* self, const uint32_t* arguments, int count,
                                  int32_t* stackDelta);
#endif

#endif
