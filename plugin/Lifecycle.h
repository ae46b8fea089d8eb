// The lifecycle's state and the one way it changes: moveTo, which checks
// every transition against the table of Constants.h in every build and ends
// the process, naming both states, on one the table lacks.
#ifndef CERTIS_PLUGIN_LIFECYCLE_H
#define CERTIS_PLUGIN_LIFECYCLE_H

#include "platform/Lock.h"
#include "plugin/Constants.h"

#include <atomic>

class Lifecycle : public LifecycleTable {
  public:
    // Starts Idle; `changed` is told of every change.
    explicit Lifecycle(platform::Condition& changed);

    // Written under the lifecycle lock (through moveTo), read without it by
    // the loop's end and by waiters.
    State state() const { return current.load(); }

    // The one way the state changes: checked against the table, in every
    // build, and waiters told. Under the lifecycle lock.
    void moveTo(State next);

    // Of the current state: a stop in progress (the Stopping and Ending
    // states), a loop left stranded, any state that a call may wait out.
    bool isStopInProgress() const;
    bool isStranded() const;
    bool isTransitional() const;
    // The ToDestroy twin of the current state (Destroyed from Idle); the
    // state itself where there is none.
    State toDestroy() const;

    // The row of `from` to `to` in the table; transitionCount when none.
    static size_t rowOf(State from, State to);
    static const char* nameOf(State state);
    // Ends the process, naming both states, unless the table has the row.
    static void checkTransition(State from, State to);

#if defined(CERTIS_TEST_SEAMS)
    // Test seam: how often the row from `from` to `to` was taken, by any
    // object.
    static unsigned long transitionsTakenForTesting(State from, State to);
#endif

  private:
    std::atomic<State> current;
    platform::Condition& changed;
};

#endif
