// The simulated Certis reader: a "CertisExports.dll" of our own that exports
// the four vendor functions (see library/CertisApi.h) plus the control
// functions below, for tests, benchmarks and the capture tool.
//
// State: one reader per loaded module. It lives as long as the module stays
// loaded, so it survives the plugin's unload and reload whenever the caller
// holds its own reference (tests load the module by path first). It is reset
// only by CertisSim_Reset, which restores the defaults: reader plugged in,
// presence code 0xF000, no finger, no injected failures, counters at zero.
//
// Acquisition: Certis_GetFingerprint checks its arguments, then waits until a
// finger is placed, the reader is unplugged, or Certis_Abort is called from
// another thread. An abort that arrives while no acquisition waits is ignored
// and counted. A placed finger that no acquisition is waiting for stays on the
// reader: the next acquisition takes it at once.
//
// A successful acquisition writes the image's size, 128400, to *size, unless
// CertisSim_ReportSizeNext says otherwise.
//
// Every control function is safe to call from any thread, also while an
// acquisition waits.
//
// Behaviours: what the reader does by itself, a run-time setting of the one
// simulated reader (the builds differ only in the export they lack; see
// certis_sim_variants in standins/CMakeLists.txt). CertisSim_SetBehaviour
// sets one; so does the environment variable CERTIS_SIM_BEHAVIOUR, read once
// as the module loads, for a simulated reader installed where a real one
// would be, which no control call reaches. A reset forgets the behaviour.
#ifndef CERTIS_STANDINS_READER_CERTISSIMULATOR_H
#define CERTIS_STANDINS_READER_CERTISSIMULATOR_H

#include <stdint.h>

// Codes of ours for what the real reader reports in its own way.
#define CERTIS_SIM_NOT_PRESENT 0xF101  // the reader is unplugged
#define CERTIS_SIM_ABORTED 0xF102      // the acquisition was aborted
#define CERTIS_SIM_BAD_ARGUMENT 0xF103 // see CertisSim_Violations
#define CERTIS_SIM_FAILED 0xF104       // an injected failure without a code of its own
#define CERTIS_SIM_TIMED_OUT 0xF105    // a blocked acquisition gave up
#define CERTIS_SIM_NOT_PENDING 0xF106  // an abort with no acquisition to abort

// Where CertisSim_HoldNext holds the next call that gets there. Each point
// holds at most one call at a time, independently of the others.
enum {
    // An acquisition after its checks, before it waits: an abort meanwhile
    // finds nothing pending and is ignored, as a real reader's early abort is.
    CERTIS_SIM_HOLD_AT_START = 0,
    // An acquisition after it took a finger and filled the buffer, before it
    // returns: an abort meanwhile comes too late and is ignored.
    CERTIS_SIM_HOLD_AT_END = 1,
    // A Certis_Abort call after it has acted (or been ignored), before it
    // returns: a slow abort.
    CERTIS_SIM_HOLD_ABORT = 2,
    // A Certis_GetHeating call, before it answers: a presence probe that
    // does not return until released.
    CERTIS_SIM_HOLD_PROBE = 3,
    CERTIS_SIM_HOLD_POINT_COUNT = 4
};

// Function numbers for CertisSim_FailNext and CertisSim_CallCount.
enum {
    CERTIS_SIM_GET_HEATING = 0,
    CERTIS_SIM_GET_FINGERPRINT = 1,
    CERTIS_SIM_ABORT = 2,
    CERTIS_SIM_CLOSE_DLL = 3,
    CERTIS_SIM_FUNCTION_COUNT = 4
};

// The arguments of the most recent Certis_GetFingerprint call.
struct CertisSimFingerprintArguments {
    const unsigned char* buffer;
    int32_t sizeValue; // *size as passed, or -1 when size was null
    int32_t extra[5];
};

// The behaviours, one list: each is (identifier, name, what the reader does).
// The enum, the table below and the simulator's switch over the enum all come
// from it, so an entry without its case does not compile.
#define CERTIS_SIM_BEHAVIOURS(X)                                                                   \
    X(OFFERS_FINGERS, "offers-fingers", "plugged in, a finger placed about every 700 ms")          \
    X(UNPLUGGED, "unplugged", "never plugged in")

enum CertisSimBehaviourId {
#define CERTIS_SIM_BEHAVIOUR_ID(id, name, description) CERTIS_SIM_BEHAVIOUR_##id,
    CERTIS_SIM_BEHAVIOURS(CERTIS_SIM_BEHAVIOUR_ID)
#undef CERTIS_SIM_BEHAVIOUR_ID
        CERTIS_SIM_BEHAVIOUR_COUNT
};

struct CertisSimBehaviour {
    const char* name;
    const char* description;
};
// Indexed by CERTIS_SIM_BEHAVIOUR_...
inline constexpr CertisSimBehaviour certisSimBehaviours[] = {
#define CERTIS_SIM_BEHAVIOUR_ENTRY(id, name, description) {name, description},
    CERTIS_SIM_BEHAVIOURS(CERTIS_SIM_BEHAVIOUR_ENTRY)
#undef CERTIS_SIM_BEHAVIOUR_ENTRY
};
static_assert(sizeof certisSimBehaviours / sizeof certisSimBehaviours[0] ==
                  CERTIS_SIM_BEHAVIOUR_COUNT,
              "one table entry per behaviour");
inline constexpr const char* certisSimBehaviourVariable = "CERTIS_SIM_BEHAVIOUR";
// The period of "offers-fingers".
inline constexpr unsigned certisSimFingerPeriodMs = 700;

// Plain C functions, cdecl; resolved at run time by name ("CertisSim_Reset"...).
extern "C" {
typedef void (*CertisSimResetFunction)(void);
// Plugs the reader in (1) or removes it (0), at once. Removal ends a waiting
// acquisition with CERTIS_SIM_NOT_PRESENT.
typedef void (*CertisSimSetPluggedFunction)(int plugged);
// Removes the reader now and plugs it in after `ms`.
typedef void (*CertisSimPlugAfterFunction)(uint32_t ms);
// What the presence probe answers while plugged in (0xF000 or 0xF007).
typedef void (*CertisSimSetPresentCodeFunction)(int32_t code);
// Places one finger now.
typedef void (*CertisSimPlaceFingerFunction)(void);
// Places one finger after `ms`.
typedef void (*CertisSimPlaceFingerAfterFunction)(uint32_t ms);
// Places a finger every `ms`, starting `ms` from now; 0 stops.
typedef void (*CertisSimPlaceFingerEveryFunction)(uint32_t ms);
// While on, every acquisition returns an image at once (for benchmarks). The
// image is copied only when the buffer differs from the last one filled.
typedef void (*CertisSimSetInstantFunction)(int on);
// Makes the next `count` calls of `function` return `code` (0 means
// CERTIS_SIM_FAILED) without doing anything else. An injected Certis_Abort
// failure is a lost abort: the acquisition goes on.
typedef void (*CertisSimFailNextFunction)(int function, uint32_t count, int32_t code);
// Makes the next acquisition ignore fingers, aborts and unplugging, and
// return CERTIS_SIM_TIMED_OUT after `ms`.
typedef void (*CertisSimBlockNextAcquisitionFunction)(uint32_t ms);
// Holds the next call that reaches `point` (CERTIS_SIM_HOLD_...) until
// CertisSim_ReleaseHold(point); a reset releases it too.
typedef void (*CertisSimHoldNextFunction)(int point);
// Waits up to `ms` until a call is held at `point`; returns whether one is.
typedef int (*CertisSimWaitForHoldFunction)(int point, uint32_t ms);
// Lets the call held at `point` go on.
typedef void (*CertisSimReleaseHoldFunction)(int point);
// Makes the next `count` successful acquisitions fill the buffer but write
// `size` to *size instead of the image's size.
typedef void (*CertisSimReportSizeNextFunction)(uint32_t count, int32_t size);
// Calls of `function` since the last reset.
typedef uint32_t (*CertisSimCallCountFunction)(int function);
// Calls with arguments other than the plugin's (a buffer, a size of 128400,
// five zeros, a heating pointer) since the last reset.
typedef uint32_t (*CertisSimViolationsFunction)(void);
// Aborts that found no acquisition waiting, since the last reset.
typedef uint32_t (*CertisSimIgnoredAbortsFunction)(void);
// Acquisitions that have returned an image (0xF000) since the last reset.
// Counted as each returns, after any hold at its end.
typedef uint32_t (*CertisSimImagesReturnedFunction)(void);
// Waits up to `ms` until an acquisition is waiting; returns whether one is.
typedef int (*CertisSimWaitForAcquisitionFunction)(uint32_t ms);
typedef void (*CertisSimLastFingerprintArgumentsFunction)(CertisSimFingerprintArguments* out);
// Chooses the placements of the images to come; the same seed gives the same
// images.
typedef void (*CertisSimSetSeedFunction)(uint32_t seed);
// Resets the reader and sets the behaviour `name` (see certisSimBehaviours).
// Returns 0 and changes nothing for a name it does not know.
typedef int (*CertisSimSetBehaviourFunction)(const char* name);
}

#endif
