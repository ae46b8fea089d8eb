// A stand-in for the host fingerprint library, built as "lumarq.dll" and as
// "lumarqjava.dll". It exports the host's registration entry point and
// records what registered, for the tests and the capture tool.
#ifndef CERTIS_SIMULATOR_HOST_STANDINHOST_H
#define CERTIS_SIMULATOR_HOST_STANDINHOST_H

#include "contract/CapturePlugin.h"

// Names of the query functions, resolved at run time (plain C, cdecl).
#define STANDIN_HOST_REGISTERED_PLUGIN "LqTest_RegisteredPlugin"
#define STANDIN_HOST_REGISTRATION_COUNT "LqTest_RegistrationCount"
#define STANDIN_HOST_RESET "LqTest_Reset"

extern "C" {
// The plugin most recently registered, or null.
typedef CapturePlugin* (*StandInRegisteredPluginFunction)(void);
// How many registrations this module has received since load or reset.
typedef int (*StandInRegistrationCountFunction)(void);
// Forgets every registration (the plugin objects are not touched).
typedef void (*StandInResetFunction)(void);
}

#endif
