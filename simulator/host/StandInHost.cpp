#include "simulator/host/StandInHost.h"

#if defined(_WIN32)
#define STANDIN_EXPORT
#else
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif

namespace {
CapturePlugin* registered = nullptr;
int registrations = 0;
} // namespace

extern "C" {

#if !defined(STANDIN_HOST_WITHOUT_ENTRY)
STANDIN_EXPORT int CAP_HOST_ENTRY LqCapAddPlugin(CapturePlugin* plugin) {
    registered = plugin;
    ++registrations;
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
}
