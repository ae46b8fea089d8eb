#include "standins/host/StandInHost.h"

#include <atomic>

#if defined(_WIN32)
#define STANDIN_EXPORT
#else
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif

namespace {
CapturePlugin* registered = nullptr;
int registrations = 0;
int callsToMake = STANDIN_CALLS_NONE;
int results[4];
int resultCount = 0;
std::atomic<int> plugEvents{0};

#if !defined(STANDIN_HOST_WITHOUT_ENTRY)
void CAP_CALLBACK countPlugEvent(const char*, int) {
    ++plugEvents;
}

void record(int result) {
    if (resultCount < 4)
        results[resultCount++] = result;
}
#endif
} // namespace

#if defined(STANDIN_HOST_CDECL_ENTRY)
#define STANDIN_HOST_ENTRY CAP_CALLBACK
#else
#define STANDIN_HOST_ENTRY CAP_HOST_ENTRY
#endif

extern "C" {

#if !defined(STANDIN_HOST_WITHOUT_ENTRY)
#if defined(STANDIN_HOST_SYMBOL_NAME)
// The symbol itself carries the exported name where no decoration of the
// compiler's gives it (the stdcall-decorated name on x64).
STANDIN_EXPORT int STANDIN_HOST_ENTRY
LqCapAddPlugin(CapturePlugin* plugin) __asm__(STANDIN_HOST_SYMBOL_NAME);
#endif
STANDIN_EXPORT int STANDIN_HOST_ENTRY LqCapAddPlugin(CapturePlugin* plugin) {
    registered = plugin;
    ++registrations;
    resultCount = 0;
    if (callsToMake != STANDIN_CALLS_NONE)
        record(plugin->initialize(&countPlugEvent));
    if (callsToMake == STANDIN_CALLS_INITIALIZE_FINALIZE)
        record(plugin->finalize());
    if (callsToMake == STANDIN_CALLS_INITIALIZE_DESTROY) {
        record(plugin->destroy(1) == plugin ? 0 : 1);
        registered = nullptr;
    }
    return 0;
}
#endif

STANDIN_EXPORT CapturePlugin* LqTest_RegisteredPlugin(void) {
    return registered;
}
STANDIN_EXPORT int LqTest_RegistrationCount(void) {
    return registrations;
}
STANDIN_EXPORT void LqTest_Reset(void) {
    registered = nullptr;
    registrations = 0;
}
STANDIN_EXPORT void LqTest_SetRegistrationCalls(int calls) {
    callsToMake = calls;
}
STANDIN_EXPORT int LqTest_RegistrationResults(int* out, int size) {
    for (int i = 0; i < resultCount && i < size; ++i)
        out[i] = results[i];
    return resultCount;
}
STANDIN_EXPORT int LqTest_PlugEvents(void) {
    return plugEvents.load();
}
}
