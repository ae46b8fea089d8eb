#include "trace/TraceRepeats.h"

#include "trace/Trace.h"

#include "platform/Identity.h"
#include "platform/Time.h"

namespace trace {

namespace {

// Lines other than a series' own, so far: a call is a likely repeat only
// when none came since the series' last call.
std::atomic<uint32_t> otherLines{0};

// Every series that has been called, so that any line can flush them. A
// series is a static object: it never goes.
const size_t registryRoom = 8;
std::atomic<Series*> registry[registryRoom] = {};
std::atomic<size_t> registeredCount{0};

} // namespace

// The series that have been called and hold something back. Out of line in
// the registry's loops.
size_t seriesCount() {
    const size_t count = registeredCount.load();
    return count < registryRoom ? count : registryRoom;
}

void beforeOtherLine(uint64_t now) {
    otherLines.fetch_add(1);
    Series::tellRepeatsOf(platform::systemThreadNumber(), now);
    for (size_t i = 0; i < seriesCount(); ++i)
        if (Series* series = registry[i].load())
            series->flush();
}

void Series::tellRepeatsOf(unsigned long of, uint64_t by) {
    // Few series: the one that ended first, again and again.
    for (;;) {
        Series* first = nullptr;
        uint64_t firstEnd = 0;
        for (size_t i = 0; i < seriesCount(); ++i) {
            Series* series = registry[i].load();
            const uint64_t end = series != nullptr ? series->repeatsEnd(of) : 0;
            if (end != 0 && end <= by && (first == nullptr || end < firstEnd)) {
                first = series;
                firstEnd = end;
            }
        }
        if (first == nullptr)
            return;
        first->writeRepeats();
    }
}

uint64_t Series::repeatsEnd(unsigned long of) const {
    return repeats.load() != 0 && thread.load() == of ? lastAt.load() : 0;
}

Series::Call Series::begins(const char* called, const char* beginsForm, uintptr_t one,
                            int32_t two) {
    if (!registered.exchange(true)) {
        const size_t at = registeredCount.fetch_add(1);
        if (at < registryRoom)
            registry[at].store(this);
    }
    const uint64_t now = platform::monotonicMicroseconds();
    const unsigned long self = platform::systemThreadNumber();
    const bool likely = answered.load() && linesThen.load() == otherLines.load() &&
                        thread.load() == self && function.load() == called;
    function.store(called);
    form.store(beginsForm);
    first.store(one);
    second.store(two);
    if (!likely) {
        tellRepeatsOf(self, now);
        writeRepeats(); // of another thread's calls, which it did not tell
        writeBegins(now, self);
        return {now, true};
    }
    heldAt.store(now);
    held.store(Held);
    return {now, false};
}

void Series::returns(const Call& call, int32_t result) {
    const uint64_t now = platform::monotonicMicroseconds();
    const unsigned long self = platform::systemThreadNumber();
    if (!call.written) {
        int state = Held;
        if (held.compare_exchange_strong(state, None)) {
            // Nobody wrote its begins line: a repeat, or the first call of a
            // new answer.
            if (result == answer.load()) {
                if (repeats.load() == 0)
                    firstAt.store(call.began);
                lastAt.store(now);
                repeats.fetch_add(1);
                return;
            }
            tellRepeatsOf(self, call.began);
            writeBegins(call.began, self);
        } else {
            // Another thread is writing its begins line: the returns line
            // comes after it.
            while (held.load() == Flushing)
                platform::yieldThread();
            held.store(None);
        }
    }
    Line line(now);
    append<words::readerReturns>(line, function.load(), result, call.began);
    line.sendAlone();
    settle(result, self);
}

void Series::flush() {
    int state = Held;
    if (!held.compare_exchange_strong(state, Flushing))
        return;
    // Its thread is inside the call: what it holds back is told for it, in
    // its order. Otherwise only the thread itself tells its repeats.
    const unsigned long of = thread.load();
    const uint64_t at = heldAt.load();
    tellRepeatsOf(of, at);
    writeBegins(at, of);
    held.store(Flushed);
}

void Series::writeBegins(uint64_t at, unsigned long on) {
    Line line(at, on);
    appendValues(line, form.load(), function.load(), first.load(), second.load());
    line.sendAlone();
}

void Series::writeRepeats() {
    const uint32_t count = repeats.exchange(0);
    if (count == 0)
        return;
    const uint64_t from = firstAt.load(), to = lastAt.load();
    Line line(to, thread.load());
    append<words::readerRepeated>(line, function.load(), answer.load(), count,
                                  to >= from ? to - from : 0);
    line.sendAlone();
}

void Series::settle(int32_t result, unsigned long on) {
    answer.store(result);
    thread.store(on);
    linesThen.store(otherLines.load());
    answered.store(true);
}

} // namespace trace
