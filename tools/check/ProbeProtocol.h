// What certis-capture --check and its probe process say to each other: the
// probe process's options and the lines it tells, one for each step it
// reached; and the steps, which the check runs on a thread of its own where
// no process can be started (Probe.cpp), as the probe process does
// (ProbeProcess.cpp).
#ifndef CERTIS_TOOLS_CHECK_PROBEPROTOCOL_H
#define CERTIS_TOOLS_CHECK_PROBEPROTOCOL_H

#include "tools/check/Probe.h"

#include <functional>
#include <string>

// What the probe process writes, one line for each step it reached.
const char* const probeStarted = "probe: started";
const char* const pluginLoading = "plugin: loading";
const char* const pluginNoStandIn = "plugin: no stand-in: ";
const char* const pluginLoaded = "plugin: loaded";
const char* const pluginNotLoaded = "plugin: not loaded: ";
const char* const pluginRegistered = "plugin: registered";
const char* const pluginNotRegistered = "plugin: not registered";
const char* const pluginShortName = "plugin: short name ";
const char* const pluginDone = "plugin: done";
const char* const readerLoading = "reader: loading";
const char* const readerLoaded = "reader: loaded";
const char* const readerNotLoaded = "reader: not loaded: ";
const char* const readerNoEntry = "reader: no entry";
const char* const readerCalling = "reader: calling";
const char* const readerAnswered = "reader: answered ";
const char* const readerNoAcquireEntry = "reader: no acquire entry";
const char* const readerAcquiring = "reader: acquiring";
const char* const readerAcquired = "reader: acquired ";
const char* const readerClosing = "reader: closing";
const char* const readerClosed = "reader: closed";
const char* const readerDone = "reader: done";

const char* const pluginOption = "--plugin";
const char* const standInFolderOption = "--stand-in-folder";
const char* const readerOption = "--reader";
const char* const acquireOption = "--acquire";

typedef std::function<void(const std::string&)> Tell;

// The probe's steps, each told as it is reached, so that whoever reads them
// knows where a crash or a hang came.
void probeSteps(const ProbeRequest& request, const Tell& tell);

#endif
