// A library with one export and nothing else: what DynamicLibrary loads,
// resolves and frees in its tests.
#include "tests/library/FakeLibraries.h"

extern "C" FAKE_EXPORT int FakeOne_Answer(void) {
    return FAKE_ONE_EXPORT_ANSWER;
}
