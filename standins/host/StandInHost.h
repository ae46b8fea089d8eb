// A stand-in for the host fingerprint library, built as "lumarq.dll" and as
// "lumarqjava.dll". It exports the host's registration entry point (in the
// build "other-entry-name" under the name of the other architecture's) and
// records what registered, for the tests and the capture tool. A test can
// also make the entry point call the plugin while it registers, as some hosts
// do.
#ifndef CERTIS_STANDINS_HOST_STANDINHOST_H
#define CERTIS_STANDINS_HOST_STANDINHOST_H

#include "contract/CapturePlugin.h"

// Names of the query functions, resolved at run time (plain C, cdecl).
#define STANDIN_HOST_REGISTERED_PLUGIN "LqTest_RegisteredPlugin"
#define STANDIN_HOST_REGISTRATION_COUNT "LqTest_RegistrationCount"
#define STANDIN_HOST_RESET "LqTest_Reset"
#define STANDIN_HOST_SET_REGISTRATION_CALLS "LqTest_SetRegistrationCalls"
#define STANDIN_HOST_REGISTRATION_RESULTS "LqTest_RegistrationResults"
#define STANDIN_HOST_PLUG_EVENTS "LqTest_PlugEvents"

// What the entry point does with the plugin before it returns.
enum {
    STANDIN_CALLS_NONE = 0,
    STANDIN_CALLS_INITIALIZE = 1,          // initialize
    STANDIN_CALLS_INITIALIZE_FINALIZE = 2, // initialize, then finalize
    STANDIN_CALLS_INITIALIZE_DESTROY = 3   // initialize, then slot 0
};

extern "C" {
// The plugin most recently registered, or null (also once the entry point
// has destroyed it).
typedef CapturePlugin* (*StandInRegisteredPluginFunction)(void);
// How many registrations this module has received since load or reset.
typedef int (*StandInRegistrationCountFunction)(void);
// Forgets every registration (the plugin objects are not touched).
typedef void (*StandInResetFunction)(void);
// Chooses what the entry point calls (STANDIN_CALLS_...); none by default.
typedef void (*StandInSetRegistrationCallsFunction)(int calls);
// Copies up to `size` results of the calls the entry point made, in order
// (slot 0 counts as 0 when it returned the object), and returns how many.
typedef int (*StandInRegistrationResultsFunction)(int* results, int size);
// Plug events received by the plug callback the entry point passes.
typedef int (*StandInPlugEventsFunction)(void);
}

#endif
