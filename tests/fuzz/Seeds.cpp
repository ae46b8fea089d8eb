// Writes the named seeds of the fuzz corpus: one program for each fault the
// plugin has had fixed, and for each awkward moment the tests force, so that
// replaying the corpus finds a regression at once and a campaign starts from
// them. Written from Program.h's names, so they keep their meaning when the
// format's numbers are read from there.
//
//     certis_fuzz_seeds FOLDER     writes FOLDER/seed-NAME for each
#include "standins/reader/CertisSimulator.h"
#include "tests/fuzz/Program.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

using namespace fuzz;

namespace {

// Host call arguments: the thread, and what the call does besides.
constexpr uint8_t locked = 4; // the host holds its own lock across the call
constexpr uint8_t async = 8;  // the program goes on without waiting for the answer
constexpr uint8_t noPlug = 16;
// Hold points, as ReleaseHold and HoldNext take them.
constexpr uint8_t atStart = 0, atEnd = 1, inAbort = 2;
constexpr uint8_t waitOnly = 4;

Operation op(Code code, uint8_t argument = 0) {
    return Operation{code, argument};
}
Operation initialize(uint8_t argument = 0) {
    return op(Code::Initialize, argument);
}
Operation finalize(uint8_t argument = 0) {
    return op(Code::Finalize, argument);
}
Operation start(uint8_t argument = 0) {
    return op(Code::StartCapture, argument);
}
Operation stop(uint8_t argument = 0) {
    return op(Code::StopCapture, argument);
}
Operation destroy(uint8_t argument = 0) {
    return op(Code::Destroy, argument);
}
Operation finger() {
    return op(Code::Finger, 0);
}
Operation pause(uint8_t ms) {
    return op(Code::Pause, static_cast<uint8_t>(ms - 1));
}
Operation holdNext(uint8_t point) {
    return op(Code::HoldNext, point);
}
Operation release(uint8_t point) {
    return op(Code::ReleaseHold, point);
}
Operation waitForHold(uint8_t point) {
    return op(Code::ReleaseHold, point | waitOnly);
}
Operation waitForAcquisition() {
    return op(Code::WaitForAcquisition);
}
Operation settle(uint8_t thread) {
    return op(Code::Settle, thread);
}
// The next `count` (1 to 3) calls of `function` fail.
Operation failNext(int function, int count) {
    return op(Code::FailNext, static_cast<uint8_t>(function | (count - 1) << 2));
}

// The callbacks' actions: the first, third ... call, then the second, fourth ...
uint8_t acts(Action first, Action second) {
    return static_cast<uint8_t>(static_cast<int>(first) | static_cast<int>(second) << 4);
}
uint8_t always(Action action) {
    return acts(action, action);
}

struct Callbacks {
    uint8_t plug = 0, fingerDown = 0, image = 0, fingerUp = 0;
};

int registrationNamed(const char* name) {
    for (int i = 0; i < registrationSequenceCount; ++i)
        if (strcmp(registrationSequences[i].name, name) == 0)
            return i;
    fprintf(stderr, "no registration sequence \"%s\"\n", name);
    return -1;
}

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<Seed> seeds;
bool bad = false;

void seed(const char* name, const char* registration, Callbacks callbacks,
          std::initializer_list<Operation> operations) {
    const int sequence = registrationNamed(registration);
    if (sequence < 0 || operations.size() > static_cast<size_t>(maxOperations)) {
        fprintf(stderr, "seed %s: bad program\n", name);
        bad = true;
        return;
    }
    Seed made{name,
              {static_cast<uint8_t>(sequence), callbacks.plug, callbacks.fingerDown,
               callbacks.image, callbacks.fingerUp}};
    for (const Operation& operation : operations) {
        made.bytes.push_back(static_cast<uint8_t>(operation.code));
        made.bytes.push_back(operation.argument);
    }
    seeds.push_back(made);
}

void writeSeeds() {
    const Callbacks none;
    Callbacks c;

    // --- Stopping while the host holds its lock and the callbacks take it --------
    // stopCapture once waited for a delivery that had begun: with the host's
    // lock held across it and a callback waiting for that lock, neither went on.
    c = Callbacks();
    c.fingerDown = c.image = c.fingerUp = always(Action::HostLock);
    seed("stop-holding-host-lock-while-callbacks-take-it", "none", c,
         {initialize(), op(Code::FingerEvery, 1), start(),
          pause(1),     stop(1 | locked),         start(),
          pause(2),     stop(1 | locked),         start(0 | locked),
          pause(1),     stop(1 | locked),         start(),
          pause(3),     stop(2 | locked),         start(1 | locked),
          pause(1),     stop(0 | locked),         start(),
          pause(2),     stop(1 | locked),         start(),
          pause(1),     stop(2 | locked),         start(),
          pause(4),     stop(1 | locked),         op(Code::FingerEvery, 0),
          finalize()});
    // The same with the stop held in the reader's abort, the lock held all
    // the while, and a bracket waiting for it.
    c = Callbacks();
    c.fingerDown = c.image = always(Action::HostLock);
    seed("stop-holding-host-lock-in-slow-abort", "none", c,
         {initialize(), start(), holdNext(atEnd), finger(), waitForHold(atEnd), holdNext(inAbort),
          stop(1 | locked | async), waitForHold(inAbort), release(atEnd), pause(2), start(2),
          release(inAbort), settle(1), finalize()});
    // A host holding its lock across initialize and startCapture too, with
    // every callback taking it.
    c = Callbacks();
    c.plug = c.fingerDown = c.image = c.fingerUp = always(Action::HostLock);
    seed("host-lock-across-initialize-start-stop", "none", c,
         {initialize(0 | locked), start(1 | locked), finger(), pause(2), stop(2 | locked),
          initialize(1 | locked), start(0 | locked), finger(), stop(0 | locked), finalize(2),
          initialize(1 | locked | async), start(2 | locked), finger(), finalize(0)});

    // --- Slot 0 from the callbacks ---------------------------------------------------
    // Slot 0 once finalized and then touched the object; from a callback it
    // ends the object once the capture thread is out, and no host call follows.
    c = Callbacks();
    c.fingerDown = always(Action::Destroy);
    seed("slot0-in-finger-down-callback", "none", c,
         {initialize(), start(), finger(), pause(2), start(1), finger()});
    c = Callbacks();
    c.image = always(Action::Destroy);
    seed("slot0-in-image-callback", "none", c, {initialize(), start(), finger(), pause(2)});
    c = Callbacks();
    c.fingerUp = always(Action::Destroy);
    seed("slot0-in-finger-up-callback", "none", c,
         {initialize(), start(), op(Code::FingerEvery, 1), pause(3), stop(1)});
    c = Callbacks();
    c.plug = always(Action::Destroy);
    seed("slot0-in-plug-callback", "none", c, {initialize(), pause(2), start(1)});
    // Slot 0 on a host thread that meets a slot 0 from a callback: the
    // callback's stop is held in the reader's abort while the host's slot 0
    // joins, then the image callback ends the object too.
    c = Callbacks();
    c.fingerDown = always(Action::Stop);
    c.image = always(Action::Destroy);
    seed("slot0-host-meets-slot0-from-callback", "none", c,
         {initialize(), start(), holdNext(inAbort), finger(), waitForHold(inAbort),
          destroy(1 | async), pause(3), release(inAbort)});
    // Slot 0 from a callback while a finalize on a host thread joins the
    // capture thread: the finalize ends the object as it ends the stop.
    c = Callbacks();
    c.fingerDown = always(Action::Stop);
    c.image = always(Action::Destroy);
    seed("slot0-from-callback-during-finalize", "none", c,
         {initialize(), start(), holdNext(inAbort), finger(), waitForHold(inAbort),
          finalize(1 | async), pause(3), release(inAbort)});
    // Slot 0 on a host thread while an initialize loads the reader.
    seed("slot0-host-during-initialize", "none", none, {initialize(0 | async), destroy(1 | async)});
    // Slot 0 on a host thread while a finalize waits for an acquisition that
    // holds on to its finger and an initialize waits for that finalize: the
    // object is freed only after both are out.
    seed("slot0-host-meets-waiting-finalize-and-initialize", "none", none,
         {initialize(), start(), holdNext(atEnd), finger(), waitForHold(atEnd), finalize(1 | async),
          pause(2), initialize(2 | async), pause(1), stop(0 | async), destroy(0 | async), pause(3),
          release(atEnd)});
    // Slot 0 while a stopCapture is in a slow abort of the reader.
    seed("slot0-host-during-slow-abort-of-stop", "none", none,
         {initialize(), start(), waitForAcquisition(), holdNext(inAbort), stop(1 | async),
          waitForHold(inAbort), destroy(0 | async), pause(3), release(inAbort)});
    // Slot 0 on a host thread joins a capture thread that ended itself after a
    // finalize while registering.
    seed("slot0-host-joins-self-ending-thread", "initialize, finalize", none, {destroy()});
    seed("slot0-host-while-idle", "none", none, {destroy(), initialize(), finalize()});
    seed("slot0-host-while-capturing", "none", none,
         {initialize(), start(), finger(), destroy(2), start()});

    // --- Calls while the plugin registers ------------------------------------------
    // The loader's lock is held then: finalize once hung for good there.
    seed("finalize-while-registering", "initialize, finalize", none,
         {initialize(), start(), finger(), pause(2), finalize()});
    seed("slot0-while-registering", "initialize, slot 0", none, {pause(2)});
    seed("slot0-alone-while-registering", "slot 0", none, {});
    seed("initialize-again-while-registering", "initialize, finalize, initialize", none,
         {initialize(1), finalize(2), initialize(), start(), finger(), finalize()});
    seed("start-stop-while-registering", "initialize, start, stop", none,
         {start(), finger(), pause(2), stop(), finalize()});
    seed("start-finalize-while-registering", "initialize, start, finalize", none,
         {start(), initialize(1 | async), start(2), finalize()});
    seed("initialize-while-registering", "initialize", none,
         {start(), finger(), pause(2), stop(), finalize(), initialize(), finalize()});
    // Callbacks that call back while the plugin registers.
    c = Callbacks();
    c.plug = acts(Action::Start, Action::Stop);
    c.fingerDown = always(Action::Stop);
    seed("callbacks-while-registering", "initialize, start, finalize", c,
         {initialize(), finger(), pause(3), finalize()});

    // --- Aborts that the reader loses or ignores -----------------------------------
    // A lost abort: stopCapture's retry ends the acquisition.
    seed("lost-abort-stop-retries", "none", none,
         {initialize(), start(), waitForAcquisition(), failNext(CERTIS_SIM_ABORT, 1), stop(),
          start(1), finger(), pause(3), finalize()});
    // Lost aborts that finalize waits out, however many.
    seed("lost-aborts-finalize-waits-out", "none", none,
         {initialize(), start(), waitForAcquisition(), failNext(CERTIS_SIM_ABORT, 3), finalize(),
          initialize(), start(), waitForAcquisition(), failNext(CERTIS_SIM_ABORT, 3), destroy()});
    // An abort that reaches the reader before its acquisition waits is
    // ignored: a retry ends it.
    seed("abort-before-acquisition-waits", "none", none,
         {holdNext(atStart), initialize(), start(), waitForHold(atStart), holdNext(inAbort),
          stop(1 | async), waitForHold(inAbort), release(atStart), waitForAcquisition(),
          release(inAbort), settle(1), start(), finger(), pause(3), finalize()});
    // The same, with the acquisition held past every retry of the stop; and
    // finalize, whose retries once never came on a busy machine.
    seed("abort-too-early-for-every-retry", "none", none,
         {holdNext(atStart),
          initialize(),
          start(),
          waitForHold(atStart),
          stop(1 | async),
          pause(8),
          pause(8),
          pause(8),
          pause(8),
          pause(8),
          pause(8),
          pause(8),
          pause(8),
          release(atStart),
          settle(1),
          start(),
          finger(),
          pause(3),
          stop(),
          holdNext(atStart),
          start(),
          waitForHold(atStart),
          finalize(2 | async),
          pause(3),
          release(atStart),
          settle(2)});
    // One stop inside a slow abort while another stops the next capture: the
    // second skips its abort (one at a time).
    seed("stop-during-another-stops-slow-abort", "none", none,
         {initialize(), start(), waitForAcquisition(), holdNext(inAbort), stop(1 | async),
          waitForHold(inAbort), start(0), waitForAcquisition(), stop(2), release(inAbort),
          settle(1), start(0), finger(), pause(3), finalize()});
    // A slow abort while the other slots are called: none waits for it.
    seed("other-slots-during-slow-abort", "none", none,
         {initialize(), start(), waitForAcquisition(), holdNext(inAbort), stop(1 | async),
          waitForHold(inAbort), op(Code::WrongId, 2), initialize(2), start(2), stop(0), start(2),
          finalize(0 | async), release(inAbort), settle(0)});
    // An acquisition that ignores aborts: stopCapture answers after its
    // retries, finalize waits it out.
    seed("acquisition-ignores-aborts", "none", none,
         {initialize(), op(Code::BlockAcquisition, 2), start(), waitForAcquisition(), stop(),
          start(1), finger(), op(Code::BlockAcquisition, 3), stop(1), start(), finalize()});
    // A stop as the reader takes a finger and holds on to it: the image is
    // nobody's, and the next finger goes to the next capture.
    seed("stop-as-finger-taken", "none", none,
         {initialize(), start(), holdNext(atEnd), finger(), waitForHold(atEnd), stop(1 | async),
          settle(1), release(atEnd), start(), finger(), pause(3), stop(), finalize()});
    // A capture started and stopped while the first acquisition of another is
    // held at its end: that image must not reach the new capture.
    seed("old-image-not-on-new-capture", "none", none,
         {initialize(), start(), holdNext(atEnd), finger(), waitForHold(atEnd), stop(1), start(2),
          release(atEnd), finger(), pause(3), finalize()});

    // --- Unplugging during a capture -------------------------------------------------
    // An unplug ends the capture before 20 is reported: a start inside the
    // unplug callback, or on a host thread after it, answers 0 and stays.
    c = Callbacks();
    c.plug = acts(Action::Nothing, Action::Start);
    seed("unplug-during-capture-start-in-callback", "none", c,
         {initialize(), start(), waitForAcquisition(), op(Code::Unplug, 0), pause(8), pause(8),
          pause(8), pause(8), pause(8), pause(8), pause(8), op(Code::Replug), start(1), finger(),
          finalize()});
    c = Callbacks();
    c.plug = acts(Action::Nothing, Action::Stop);
    seed("unplug-during-capture-stop-in-callback", "none", c,
         {initialize(), start(), waitForAcquisition(), op(Code::Unplug, 0), pause(8), pause(8),
          pause(8), pause(8), pause(8), pause(8), pause(8), start(1), op(Code::Replug), finger(),
          stop(2), finalize()});
    seed("unplug-during-held-acquisition", "none", none,
         {initialize(), start(), holdNext(atEnd), finger(), waitForHold(atEnd), op(Code::Unplug, 0),
          release(atEnd), pause(8), pause(8), pause(8), pause(8), pause(8), pause(8), pause(8),
          start(1), op(Code::Replug), stop(), finalize()});
    // The probe fails: the reader looks unplugged and back.
    seed("probe-fails", "none", none,
         {initialize(), failNext(CERTIS_SIM_GET_HEATING, 3), start(), finger(), pause(4), stop(),
          failNext(CERTIS_SIM_GET_FINGERPRINT, 3), start(), pause(4), finger(),
          failNext(CERTIS_SIM_CLOSE_DLL, 1), finalize()});

    // --- Callbacks that call the plugin --------------------------------------------
    c = Callbacks();
    c.fingerUp = acts(Action::Stop, Action::Start);
    c.fingerDown = acts(Action::Nothing, Action::Start);
    seed("restart-from-finger-up", "none", c,
         {initialize(), start(), op(Code::FingerEvery, 1), pause(8), pause(8), stop(1), start(2),
          pause(4), op(Code::FingerEvery, 0), finalize()});
    c = Callbacks();
    c.plug = c.fingerDown = c.image = c.fingerUp = always(Action::Finalize);
    seed("finalize-in-every-callback", "none", c,
         {initialize(), start(), finger(), pause(3), finger(), pause(2), finalize()});
    c = Callbacks();
    c.fingerDown = always(Action::Stop);
    c.image = always(Action::Start);
    seed("stop-and-start-inside-a-bracket", "none", c,
         {initialize(), start(), finger(), pause(2), finger(), pause(2), stop(1), finalize()});

    // --- Lifecycle calls that meet ---------------------------------------------------
    seed("finalize-meets-finalize-and-initialize", "none", none,
         {initialize(), start(), op(Code::BlockAcquisition, 2), finger(), pause(1),
          finalize(0 | async), finalize(1 | async), initialize(2 | async), stop(0 | async),
          settle(0), settle(1), settle(2), start(1), finalize()});
    seed("start-stop-while-initialize-loads", "none", none,
         {initialize(0 | async | noPlug), start(1 | async), stop(2 | async), settle(0), start(1),
          initialize(2), finalize(0 | async), initialize(1 | async), start(2), settle(0), settle(1),
          finalize(2)});
    seed("initialize-finalize-cycles", "none", none,
         {initialize(), finalize(), initialize(1), start(1), finalize(2), initialize(2 | noPlug),
          start(), stop(), finalize(), finalize(1), stop(2), start(0)});
    seed("wrong-ids-in-every-state", "none", none,
         {op(Code::WrongId), initialize(), op(Code::WrongId, 1), start(), op(Code::WrongId, 2),
          finalize(), op(Code::WrongId)});

    // --- The reader's probe never returns ---------------------------------------------
    // finalize and slot 0 on a reader stuck in a call, and initialize while it
    // is (the simulated reader cannot do this yet: the operation is a no-op).
    seed("probe-never-returns", "none", none,
         {initialize(), start(), op(Code::ProbeNeverReturns), pause(3), finalize(), initialize(),
          finalize(), initialize(), op(Code::ProbeNeverReturns), destroy()});

    seed("empty", "none", none, {});
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: certis_fuzz_seeds FOLDER\n");
        return 2;
    }
    writeSeeds();
    if (bad)
        return 1;
    for (const Seed& s : seeds) {
        const std::string path = std::string(argv[1]) + "/seed-" + s.name;
        FILE* file = fopen(path.c_str(), "wb");
        if (file == nullptr || fwrite(s.bytes.data(), 1, s.bytes.size(), file) != s.bytes.size() ||
            fclose(file) != 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("%zu seeds written to %s\n", seeds.size(), argv[1]);
    return 0;
}
