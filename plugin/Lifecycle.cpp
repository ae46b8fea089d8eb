// The lifecycle's states: the table's look-ups, the checks and moveTo.
#include "plugin/Lifecycle.h"

#include "platform/Failure.h"
#include "trace/Trace.h"

namespace {

#if defined(CERTIS_TEST_SEAMS)
std::atomic<unsigned long> rowsTaken[Lifecycle::transitionCount];
#endif

// A stop in progress: the Stopping and Ending states. Every state is named,
// so that a new one cannot be left out unnoticed.
bool isStopState(Lifecycle::State state) {
    using State = Lifecycle::State;
    switch (state) {
    case State::Stopping:
    case State::StoppingToDestroy:
    case State::Ending:
    case State::EndingToDestroy:
        return true;
    case State::Idle:
    case State::Starting:
    case State::StartingToDestroy:
    case State::Running:
    case State::Stranded:
    case State::StrandedToDestroy:
    case State::Destroyed:
        return false;
    }
    return false;
}

} // namespace

Lifecycle::Lifecycle(platform::Condition& changedSignal)
    : current(State::Idle), changed(changedSignal) {}

size_t Lifecycle::rowOf(State from, State to) {
    for (size_t row = 0; row < transitionCount; ++row)
        if (transitions[row].from == from && transitions[row].to == to)
            return row;
    return transitionCount;
}

namespace {

// The states' names, in their order (trace::words::nth).
constexpr char stateNames[] = "Idle\0Starting\0StartingToDestroy\0Running\0Stopping\0"
                              "StoppingToDestroy\0Ending\0EndingToDestroy\0Stranded\0"
                              "StrandedToDestroy\0Destroyed";
static_assert(trace::words::countOf(stateNames) ==
                  static_cast<size_t>(LifecycleTable::State::Destroyed) + 1,
              "a name for each state");

} // namespace

__attribute__((cold)) const char* Lifecycle::nameOf(State state) {
    const size_t index = static_cast<size_t>(state);
    return index < trace::words::countOf(stateNames) ? trace::words::nth(stateNames, index) : "?";
}

void Lifecycle::checkTransition(State from, State to) {
    if (rowOf(from, to) != transitionCount)
        return;
    // A state the table does not know of would be worse than no plugin.
    const char* const parts[] = {
        "CertisPlugin: a transition missing from the table: ", nameOf(from), " -> ", nameOf(to)};
    char message[96];
    size_t length = 0;
    for (const char* part : parts)
        for (const char* c = part; *c != '\0' && length + 1 < sizeof message; ++c)
            message[length++] = *c;
    message[length] = '\0';
    platform::failFast(message);
}

#if defined(CERTIS_TEST_SEAMS)
unsigned long Lifecycle::transitionsTakenForTesting(State from, State to) {
    const size_t row = rowOf(from, to);
    return row < transitionCount ? rowsTaken[row].load() : 0;
}
#endif

bool Lifecycle::isStopInProgress() const {
    return isStopState(state());
}

bool Lifecycle::isStranded() const {
    const State now = state();
    return now == State::Stranded || now == State::StrandedToDestroy;
}

bool Lifecycle::isTransitional() const {
    const State now = state();
    return now == State::Starting || now == State::StartingToDestroy || isStopState(now);
}

Lifecycle::State Lifecycle::toDestroy() const {
    const State now = state();
    switch (now) {
    case State::Idle:
        return State::Destroyed;
    case State::Starting:
        return State::StartingToDestroy;
    case State::Stopping:
        return State::StoppingToDestroy;
    case State::Ending:
        return State::EndingToDestroy;
    case State::Stranded:
        return State::StrandedToDestroy;
    case State::Running:
    case State::StartingToDestroy:
    case State::StoppingToDestroy:
    case State::EndingToDestroy:
    case State::StrandedToDestroy:
    case State::Destroyed:
        break;
    }
    return now;
}

// Out of line: every transition goes through this one copy of the check.
__attribute__((noinline)) void Lifecycle::moveTo(State next) {
    const State from = state();
    checkTransition(from, next);
    if (trace::on())
        trace::line<trace::words::transition>(nameOf(from), nameOf(next));
#if defined(CERTIS_TEST_SEAMS)
    ++rowsTaken[rowOf(from, next)];
#endif
    current = next;
    changed.notifyAll();
}
