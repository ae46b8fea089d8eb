// The probe process of certis-capture --check: certis-capture run again
// with a hidden option to load the reader library and call it, so that a
// library that crashes or hangs ends that process, not the check. Both
// sides: what the probe process does, and what the check makes of it.
#ifndef CERTIS_TOOLS_CAPTURE_PROBE_H
#define CERTIS_TOOLS_CAPTURE_PROBE_H

#include <stdint.h>

#include <string>

// A reader library that has not loaded and answered the presence probe by
// then, in its own process, is stuck.
const unsigned probeTimeoutMs = 10000;

// What the probe process told, and how it ended.
struct Probe {
    bool started = false;
    // Probed in this process, where no separate one could be started; one
    // that hung leaves a call this process cannot end but by ending.
    bool inProcess = false;
    bool mustEnd = false;
    bool loaded = false;
    bool notLoaded = false;
    std::string loadError;
    bool noEntry = false;
    bool answered = false;
    uint32_t code = 0;
    bool closed = false;
    bool timedOut = false;
    int exitCode = 0;
};

// Loads the library and calls it in a process of its own: certis-capture
// run again with the hidden option. Where no process can be started, in
// this one.
Probe probeReader(const std::string& path);

// What to say of a probe that stopped short at `step` ("loaded", or
// "called" for the function `function`): "crashed when ...: wrong build or
// damaged (...)" or "hung ...".
std::string howItEnded(const Probe& probe, const char* step, const char* function);

#endif
