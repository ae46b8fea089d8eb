// A library whose static initialiser and finaliser record each load and
// unload the loader really made, so that a test sees when the last unload
// freed it and when a load mapped it afresh.
#include "tests/library/FakeLibraries.h"

namespace {

int initialised = 0;

struct Lifecycle {
    Lifecycle() {
        initialised = 1;
        recordFakeLifecycleEvent("load");
    }
    ~Lifecycle() { recordFakeLifecycleEvent("unload"); }
};

const Lifecycle lifecycle;

} // namespace

extern "C" FAKE_EXPORT int FakeLifecycle_Initialised(void) {
    return initialised;
}
