// The wake signal. Back ends: win32/WakeSignalWin32.cpp,
// posix/WakeSignalPosix.cpp.
#ifndef CERTIS_PLATFORM_WAKESIGNAL_H
#define CERTIS_PLATFORM_WAKESIGNAL_H

#include <stdint.h>

namespace platform {

// An auto-reset wake-up signal: one waiter, any number of signallers.
struct WakeSignal;

// Returns a new, unsignalled WakeSignal, or null when none can be made.
WakeSignal* createWakeSignal();

// Destroys a signal nobody waits on. Null is ignored.
void destroyWakeSignal(WakeSignal* signal);

// Sets the signal, ending a current wait or the next one. Does not block.
void raiseWakeSignal(WakeSignal* signal);

// Blocks until the signal is set or `milliseconds` have passed, whichever
// comes first, and clears it. Returns true when the signal ended the wait.
bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds);

} // namespace platform

#endif
