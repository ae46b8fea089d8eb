// Win32 back end of platform/WakeSignal.h: an event.
#include "platform/WakeSignal.h"
#include "platform/win32/Win32.h"

namespace platform {

struct WakeSignal {};

WakeSignal* createWakeSignal() {
    // An auto-reset, initially clear event; the handle itself is the object.
    return reinterpret_cast<WakeSignal*>(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

void destroyWakeSignal(WakeSignal* signal) {
    if (signal != nullptr)
        CloseHandle(reinterpret_cast<HANDLE>(signal));
}

void raiseWakeSignal(WakeSignal* signal) {
    SetEvent(reinterpret_cast<HANDLE>(signal));
}

bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(signal), milliseconds) == WAIT_OBJECT_0;
}

} // namespace platform
