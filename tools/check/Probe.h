// The probe process of certis-capture --check: certis-capture run again
// with a hidden option to load the plugin, which registers with the
// stand-in host library, and the reader library, and call them, so that a
// library that crashes or hangs ends that process, not the check. Both
// sides: what the probe process does (ProbeProcess.cpp), and what the check
// makes of it, step by step as the process tells it (Probe.cpp), in the
// lines of ProbeProtocol.h.
#ifndef CERTIS_TOOLS_CHECK_PROBE_H
#define CERTIS_TOOLS_CHECK_PROBE_H

#include <stdint.h>

#include <functional>
#include <string>

// Each stage of the probe that has not ended by then, in its own process,
// is stuck: the plugin's load and registration, the reader library's load
// and presence probe, and its close. An acquisition has its own limit.
const unsigned probeTimeoutMs = 10000;

// The hidden option: --probe [--plugin PATH] [--stand-in-folder DIR]
// [--reader PATH] [--acquire MILLISECONDS].
extern const char* const probeOption;

// What the probe is asked to do.
struct ProbeRequest {
    // Load this plugin, with the stand-in host library loaded first, and
    // call its shortName; empty for none.
    std::string plugin;
    // The private folder for the stand-in host library, made and removed by
    // the check whatever the probe does; empty: the probe makes its own.
    std::string standInFolder;
    // Load this reader library (an absolute path) and call its presence
    // probe, then Certis_CloseDll; empty for none.
    std::string reader;
    // With a reader present: one acquisition, waited for this long; 0 for
    // none.
    unsigned acquireMs = 0;
};

// What the probe told, and how it ended.
struct Probe {
    bool started = false;
    // Probed in this process, where no separate one could be started; one
    // that hung leaves a call this process cannot end but by ending.
    bool inProcess = false;
    bool mustEnd = false;
    bool ended = false;
    bool timedOut = false;
    int exitCode = 0;

    struct Plugin {
        bool loading = false;
        bool noStandIn = false; // the stand-in host library could not be loaded
        bool loaded = false;
        bool notLoaded = false;
        std::string error; // the system's reason for either
        bool registered = false;
        bool notRegistered = false;
        bool named = false;
        std::string shortName; // escaped for printing
        bool done = false;
        // The probe process ended while the plugin loaded or registered,
        // how, and so the reader was probed in a process of its own.
        bool cut = false;
        bool timedOut = false;
        int exitCode = 0;
    } plugin;

    struct Reader {
        bool loading = false;
        bool loaded = false;
        bool notLoaded = false;
        std::string loadError;
        bool noEntry = false;
        bool calling = false;
        bool answered = false;
        uint32_t code = 0;
        // The bytes of arguments Certis_GetHeating took off the stack: on
        // 32-bit Windows 0 for cdecl, 4 for stdcall; elsewhere always 0.
        int32_t popped = 0;
        bool acquiring = false;
        bool noAcquireEntry = false;
        bool acquired = false;
        uint32_t acquireCode = 0;
        int32_t imageBytes = 0;
        bool closing = false;
        bool closed = false;
        bool done = false;
    } reader;
};

// Runs the probe in a process of its own, or, where none can be started,
// in this one. `changed` is called whenever the probe has told more, and
// once it has ended (`probe.ended`); `waiting` when a stage has lasted
// longer than a second, with what it waits for and its limit in seconds.
Probe runProbe(const ProbeRequest& request, const std::function<void(const Probe&)>& changed,
               const std::function<void(const std::string&)>& waiting);

// What to say of a probe that stopped short while `what` ran ("loading it",
// or a function's name): "crashed ...: wrong build or damaged (...)" or
// "hung ...". `step` is "loaded" or "called".
std::string howItEnded(const Probe& probe, const char* step, const std::string& what,
                       unsigned limitMs = probeTimeoutMs);

// What the probe process does: the steps of `arguments` (after the hidden
// option), told on standard output. Its exit code.
int runProbeProcess(int argc, char** argv);

#endif
