// A library in the host library's place, as a host ships it: it exports the
// registration entry (under the name its build's export list gives) and
// nothing of certis-capture's stand-in. Built as FAKE_HOST_WITHOUT_ENTRY it
// exports something else only.
#include "contract/CapturePlugin.h"

#if defined(_WIN32)
#define HOST_EXPORT
#else
#define HOST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

#if defined(FAKE_HOST_WITHOUT_ENTRY)
HOST_EXPORT int LqCapVersion(void) {
    return 5;
}
#else
HOST_EXPORT int CAP_HOST_ENTRY LqCapAddPlugin(CapturePlugin*) {
    return 0;
}
#endif
}
