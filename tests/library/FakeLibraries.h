// The tiny libraries that DynamicLibrary's tests load instead of the
// simulated reader, so that a loader fault shows as one: their names, the
// one export of each, and how the lifecycle library records its loads and
// unloads. Shared by the libraries and the test program.
#ifndef CERTIS_TESTS_LIBRARY_FAKELIBRARIES_H
#define CERTIS_TESTS_LIBRARY_FAKELIBRARIES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define FAKE_EXPORT
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

// Below the bin folder, each built by tests/library/CMakeLists.txt.
#define FAKE_ONE_EXPORT_FILE "library-fakes/OneExport.dll"
#define FAKE_LIFECYCLE_FILE "library-fakes/Lifecycle.dll"
// A text file under a library's name, which no loader takes.
#define FAKE_NOT_A_LIBRARY_FILE "library-fakes/NotALibrary.dll"
#define FAKE_MISSING_FILE "library-fakes/Missing.dll"

// OneExport.dll's only export, and what it answers.
#define FAKE_ONE_EXPORT_NAME "FakeOne_Answer"
#define FAKE_ONE_EXPORT_ANSWER 42
typedef int (*FakeOneAnswer)(void);

// Lifecycle.dll's only export: 1 once its static initialiser has run in
// this mapping.
#define FAKE_LIFECYCLE_EXPORT_NAME "FakeLifecycle_Initialised"
typedef int (*FakeLifecycleInitialised)(void);

// Lifecycle.dll's static initialiser appends "load", its finaliser "unload",
// to this variable of the process, space-separated: what it records outlives
// the mapping, and the test reads it without calling into the library. Both
// sides use the same C runtime's copy of the environment.
#define FAKE_LIFECYCLE_EVENTS "CERTIS_FAKE_LIFECYCLE_EVENTS"

inline const char* fakeLifecycleEvents() {
    const char* events = getenv(FAKE_LIFECYCLE_EVENTS);
    return events != nullptr ? events : "";
}

// Replaces the events; "" clears them.
inline void setFakeLifecycleEvents(const char* events) {
#ifdef _WIN32
    // "NAME=" removes the variable, which reads as "" above.
    char assignment[256];
    snprintf(assignment, sizeof assignment, "%s=%s", FAKE_LIFECYCLE_EVENTS, events);
    _putenv(assignment);
#else
    setenv(FAKE_LIFECYCLE_EVENTS, events, 1);
#endif
}

inline void recordFakeLifecycleEvent(const char* event) {
    char events[200];
    const char* before = fakeLifecycleEvents();
    snprintf(events, sizeof events, "%s%s%s", before, *before != '\0' ? " " : "", event);
    setFakeLifecycleEvents(events);
}

#endif
