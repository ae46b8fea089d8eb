// What one fuzz input asks for: a small program of host calls, reader events
// and callback behaviours, decoded from the bytes so that any bytes make a
// program and a mutated byte changes one thing only.
//
// Layout (missing bytes read as 0, extra ones are ignored):
//   byte 0       the calls made while the plugin registers: an index into
//                registrationSequences (modulo its size);
//   bytes 1..4   what the callbacks do: one byte each for the plug callback,
//                finger-down (11), the image and finger-up (10); its low
//                nibble is what the first, third ... call of that callback
//                does, its high nibble the second, fourth ...; each nibble
//                modulo the number of actions;
//   then pairs   one operation each: a code (modulo the number of
//                operations) and its argument, at most maxOperations.
// The numbers below are the format: change them and the corpus means other
// programs (tests/fuzz/Seeds.cpp writes the named seeds from these names).
#ifndef CERTIS_TESTS_FUZZ_PROGRAM_H
#define CERTIS_TESTS_FUZZ_PROGRAM_H

#include <stddef.h>
#include <stdint.h>

namespace fuzz {

constexpr int hostThreadCount = 3;
constexpr int maxOperations = 48;
constexpr size_t headerBytes = 5;

// What a callback does once it has been checked, on the capture thread.
enum class Action : uint8_t {
    Nothing,
    Stop,     // stopCapture
    Start,    // startCapture, with a capture's callbacks of its own
    Finalize, // finalize (answers -10 there)
    Destroy,  // slot 0, when no host call could meet a freed object
    HostLock, // takes the host's own lock and lets it go
    Count
};

enum class Callback : uint8_t { Plug, FingerDown, Image, FingerUp, Count };
constexpr int callbackCount = static_cast<int>(Callback::Count);

// One operation. Host calls run on host thread (argument % 3), the others on
// the thread that runs the program.
enum class Code : uint8_t {
    // Host calls. Argument bits: 0-1 the thread; 2 the host holds its own
    // lock across the call (initialize, startCapture, stopCapture only: the
    // host's rules forbid it across finalize and slot 0; for stopCapture it
    // takes the lock a little before, until a callback waits for it); 3 the program goes
    // on at once instead of waiting a little for the answer; 4 initialize
    // without a plug callback.
    Initialize,
    Finalize,
    StartCapture,
    StopCapture,
    Destroy, // slot 0; no host call is made after it
    WrongId, // startCapture and stopCapture with ids not the plugin's, the trivial slots
    // Reader events. Argument as noted.
    Finger,             // 0-1: one finger; 2: two; 3: one after 1 + (argument >> 2) % 8 ms
    Unplug,             // even: unplug; odd: unplug and plug in after 1 + (argument >> 1) % 16 ms
    Replug,             // plug in
    FailNext,           // function argument % 4 (0 probe, 1 acquisition, 2 abort: a lost abort,
                        // 3 close) fails the next 1 + (argument >> 2) % 3 calls
    HoldNext,           // hold the next call at point (argument & 3) % 3 (start, end, abort)
    ReleaseHold,        // point (argument & 3) % 3: wait a little for a call there, then let it
                        // go; with bit 2 set only wait
    BlockAcquisition,   // the next acquisition ignores aborts for 5, 15, 40 or 80 ms
    ProbeNeverReturns,  // the next probe hangs until the end of the input
    Settle,             // wait (a bounded time) until host thread argument % 3 is idle
    WaitForAcquisition, // wait (a bounded time) until an acquisition waits in the reader
    Pause,              // sleep 1 + argument % 8 ms
    FingerEvery,        // argument % 4 == 0: stop; else a finger every argument % 4 ms
    Count
};
constexpr int codeCount = static_cast<int>(Code::Count);

struct Operation {
    Code code;
    uint8_t argument;
};

// Calls made on the registering thread while the plugin registers, as a
// host's entry point would.
enum class RegistrationCall : uint8_t { None, Initialize, Finalize, Start, Stop, Destroy };
constexpr int registrationLength = 3;
struct RegistrationSequence {
    const char* name;
    RegistrationCall calls[registrationLength];
};
constexpr RegistrationSequence registrationSequences[] = {
    {"none", {}},
    {"initialize", {RegistrationCall::Initialize}},
    {"initialize, finalize", {RegistrationCall::Initialize, RegistrationCall::Finalize}},
    {"initialize, slot 0", {RegistrationCall::Initialize, RegistrationCall::Destroy}},
    {"initialize, start, stop",
     {RegistrationCall::Initialize, RegistrationCall::Start, RegistrationCall::Stop}},
    {"initialize, finalize, initialize",
     {RegistrationCall::Initialize, RegistrationCall::Finalize, RegistrationCall::Initialize}},
    {"initialize, start, finalize",
     {RegistrationCall::Initialize, RegistrationCall::Start, RegistrationCall::Finalize}},
    {"slot 0", {RegistrationCall::Destroy}},
};
constexpr int registrationSequenceCount =
    static_cast<int>(sizeof registrationSequences / sizeof registrationSequences[0]);

struct Program {
    int registration;
    Action actions[callbackCount][2];
    Operation operations[maxOperations];
    int operationCount;
};

// Any bytes decode; nothing is refused.
inline Program decode(const uint8_t* data, size_t size) {
    Program program{};
    auto byteAt = [&](size_t index) -> uint8_t { return index < size ? data[index] : 0; };
    program.registration = byteAt(0) % registrationSequenceCount;
    for (int kind = 0; kind < callbackCount; ++kind) {
        const uint8_t value = byteAt(1 + kind);
        const int actions = static_cast<int>(Action::Count);
        program.actions[kind][0] = static_cast<Action>((value & 0x0F) % actions);
        program.actions[kind][1] = static_cast<Action>((value >> 4) % actions);
    }
    for (size_t at = headerBytes; at + 1 < size && program.operationCount < maxOperations;
         at += 2) {
        program.operations[program.operationCount++] =
            Operation{static_cast<Code>(data[at] % codeCount), data[at + 1]};
    }
    return program;
}

inline const char* codeName(Code code) {
    static const char* const names[codeCount] = {"initialize",
                                                 "finalize",
                                                 "startCapture",
                                                 "stopCapture",
                                                 "slot 0",
                                                 "wrong ids",
                                                 "finger",
                                                 "unplug",
                                                 "replug",
                                                 "fail next",
                                                 "hold next",
                                                 "release",
                                                 "block acquisition",
                                                 "probe never returns",
                                                 "settle",
                                                 "wait for acquisition",
                                                 "pause",
                                                 "finger every"};
    const int index = static_cast<int>(code);
    return index >= 0 && index < codeCount ? names[index] : "?";
}

} // namespace fuzz

#endif
