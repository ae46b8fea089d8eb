// The plugin's constants that more than its code reads: the capture loop's
// time bounds and the lifecycle's states with the table of every transition.
// The capture tool's tests and the documents' figure check read the bounds
// from here as text, and scripts/model-check the table's rows, each in the
// model's order: keep each bound a plain `NAME = NUMBER;` and each row of the
// table one pair of states. Nothing else goes in.
#ifndef CERTIS_PLUGIN_CONSTANTS_H
#define CERTIS_PLUGIN_CONSTANTS_H

#include <stddef.h>
#include <stdint.h>

// How long the loop pauses between presence probes while not capturing, and
// after a failed acquisition while the reader is absent.
constexpr uint32_t CAP_IDLE_PAUSE_MS = 1000;
// How long it pauses after a failed acquisition while the reader is there.
constexpr uint32_t CAP_RETRY_PAUSE_MS = 50;
// How long stopCapture goes on retrying the reader's abort, not counting the
// abort calls themselves, before it answers.
constexpr uint32_t CAP_STOP_RETRY_MS = 40;
// The longest gap between the aborts of a finalize or slot 0 that waits for
// a reader which ignores them.
constexpr uint32_t CAP_ABORT_BACKOFF_MAX_MS = 50;
// How long finalize and slot 0 wait for a loop that the reader holds on to
// (a call that never returns, an acquisition that ignores every abort), not
// counting the abort calls, before they answer and leave the capture thread
// to release everything once the reader lets go. A loop inside a host
// callback is waited for however long it takes.
constexpr uint32_t CAP_STUCK_READER_MS = 5000;

// The lifecycle's states and transitions (Lifecycle.h moves between them).
struct LifecycleTable {
    // The lifecycle, under the lifecycle lock. Calls from host threads that
    // come during a transitional state (Starting, or one of the four stop
    // states) and must wait for its outcome wait for its end and then answer
    // as after it.
    //
    // In the Stopping states the host thread that stops joins the capture
    // thread and releases; in the Ending and Stranded states nobody waits, so
    // whoever comes out of the reader last releases everything: the capture
    // thread as it ends, or a thread whose abort, made with the lock
    // released, returns after the loop has ended. A slot 0
    // on a host thread that can wait never turns a state into a ToDestroy
    // one: it waits for the end of the transition and then ends the object
    // itself, joining the capture thread first, so that nothing of the
    // plugin holds the module once it returns.
    enum class State : uint8_t {
        Idle,              // nothing loaded, no capture thread
        Starting,          // initialize loads the reader, the lock released
        StartingToDestroy, // the same, and the object goes afterwards
        Running,           // the loop runs, watching or capturing
        Stopping,          // a host thread is ending the loop
        StoppingToDestroy, // the same, and the object goes afterwards
        Ending,            // the loop is ending itself
        EndingToDestroy,   // the same, and the loop frees the object
        Stranded,          // a stop gave up on the reader, which holds the
                           // loop or another thread's abort; released by
                           // whoever comes out of it last
        StrandedToDestroy, // the same, and the loop frees the object
        Destroyed          // released for good; about to be freed
    };
    // Every transition there is; moveTo() allows no other.
    struct Transition {
        State from, to;
    };
    static constexpr Transition transitions[] = {
        {State::Idle, State::Starting},               // initialize
        {State::Idle, State::Destroyed},              // slot 0
        {State::Starting, State::Running},            // the reader loaded and the thread started
        {State::Starting, State::Idle},               // the load or the thread start failed
        {State::Starting, State::StartingToDestroy},  // slot 0 that cannot wait
        {State::StartingToDestroy, State::Destroyed}, // the start undone
        {State::Running, State::Stopping},            // finalize on a host thread
        {State::Running, State::StoppingToDestroy},   // slot 0 on a host thread
        {State::Running, State::Ending},              // finalize during registration
        {State::Running, State::EndingToDestroy}, // slot 0 from a callback or during registration
        {State::Stopping, State::StoppingToDestroy},  // slot 0 that cannot wait
        {State::Ending, State::EndingToDestroy},      // slot 0 that cannot wait
        {State::Stopping, State::Idle},               // released
        {State::Ending, State::Idle},                 // released
        {State::StoppingToDestroy, State::Destroyed}, // released
        {State::EndingToDestroy, State::Destroyed},   // released
        {State::Stopping, State::Stranded},           // finalize's bound ran out on the reader
        {State::StoppingToDestroy, State::StrandedToDestroy}, // slot 0's bound ran out
        {State::Ending, State::Stranded}, // a waiter's bound ran out on the reader
        {State::EndingToDestroy, State::StrandedToDestroy}, // the same, with slot 0 pending
        {State::Stranded, State::StrandedToDestroy},        // slot 0
        {State::Stranded, State::Idle},               // released once the reader let go of all
        {State::StrandedToDestroy, State::Destroyed}, // the same, and the object freed
    };
    static constexpr size_t transitionCount = sizeof transitions / sizeof transitions[0];
};

#endif
